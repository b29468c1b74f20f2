#pragma once

// The engine under the Kelvo grammar: an error-tolerant recursive-descent parser that writes
// straight into a GreenBuilder. Grammar rules use the operations of `Parser`; `parse` runs the
// grammar's top level over a whole text.

#include "kelvo/syntax/syntax_kind.hpp"
#include "kelvo/syntax/text_range.hpp"
#include "kelvo/syntax/token_kind.hpp"
#include "kelvo/syntax/tree.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_syntax {

struct SyntaxError {
    std::string message;
    TextRange range;
    friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

// The result of parsing: the tree and the syntax errors in the order they were recorded. The
// tree owns a copy of the source text, so the result may outlive the text it was parsed from.
class Parse {
  public:
    Parse(std::shared_ptr<const GreenTree> green, std::vector<SyntaxError> errors)
        : green_(std::move(green)), errors_(std::move(errors)) {}

    // The root node, always of kind ROOT.
    SyntaxNode tree() const;
    const std::vector<SyntaxError>& errors() const { return errors_; }
    const std::shared_ptr<const GreenTree>& green() const { return green_; }

  private:
    std::shared_ptr<const GreenTree> green_;
    std::vector<SyntaxError> errors_;
};

class Parser;

// Parses a whole text with the Kelvo grammar. Never fails. Defined beside the grammar, as
// parse_with(text, parse_top_level).
Parse parse(std::string_view text);

// Parses a whole text with `top_level` as the rule that consumes it; `parse` is
// parse_with(text, parse_top_level).
Parse parse_with(std::string_view text, void (*top_level)(Parser&));

class Parser {
  public:
    using Checkpoint = std::size_t;

    // Fuel after every consumed token.
    static constexpr std::uint32_t kFuel = 256;
    // Bound of enter_nesting().
    static constexpr std::uint32_t kMaxNesting = 256;
    // Significant tokens a look-ahead scan examines at most.
    static constexpr std::uint32_t kScanLimit = 10000;

    // Lexes the text; the lexical errors become "invalid character" errors, first in the list.
    // The tree being built keeps its own copy of the text.
    explicit Parser(std::string_view text);

    // Next significant token; nullopt at the end of input.
    std::optional<TokenKind> peek() const {
        if (next_ >= count_) {
            return std::nullopt;
        }
        return static_cast<TokenKind>(kinds_[next_]);
    }
    // The k-th significant token after the next one (nth(0) is peek()).
    std::optional<TokenKind> nth(std::size_t k) const;
    bool at(TokenKind kind) const {
        return next_ < count_ && kinds_[next_] == static_cast<std::uint8_t>(kind);
    }
    bool at_eof() const { return next_ >= count_; }
    // Text of the next significant token, "" at the end of input.
    std::string_view peek_text() const;
    // Range of the next significant token, the empty range at the text's end at end of input.
    TextRange peek_range() const;

    // Appends the pending trivia, then the next significant token, to the current node.
    void bump();
    // Appends whitespace, comments and lexical-error tokens at the current position.
    void flush_trivia();
    void start_node(SyntaxKind kind);
    void finish_node();
    Checkpoint checkpoint() const;
    // Opens a node that adopts what was appended since the checkpoint. Trivia appended right
    // after the checkpoint stay outside: no node begins with trivia.
    void start_node_at(Checkpoint checkpoint, SyntaxKind kind);
    // Heights of the nodes built so far, as the builder measures them (GreenBuilder).
    std::uint32_t height_since(Checkpoint checkpoint) const {
        return builder_.height_since(checkpoint);
    }
    void flatten_since(Checkpoint checkpoint) { builder_.flatten_since(checkpoint); }
    void raise_height_floor(std::uint32_t child_height) {
        builder_.raise_height_floor(child_height);
    }

    // Bumps the next token if it has the kind; otherwise records "expected {}, found {}".
    bool expect(TokenKind kind);
    // Records an error at the range of the next significant token.
    void error(std::string message);
    // Skips significant tokens until one in the set (or the end), wrapping them in an ERROR node.
    void recover_until(std::span<const TokenKind> set);
    // One unit of progress budget; throws InternalError when 256 are spent without a bump.
    void spend_fuel();

    // Balanced capture starting at an opener (must be at an opener): bumps through the closer
    // that ends depth 1; records "unterminated literal" at end of input and returns false.
    bool capture_balanced();
    // True when `decisive` occurs at depth 1 of the bracketed stretch that starts at the opener
    // at peek(), before the closer ending depth 1, the end of input or 10000 significant tokens.
    bool scan_for_at_depth_one(TokenKind decisive) const;

    // Guard for recursive rules: false (and no change) when kMaxNesting levels are open.
    bool enter_nesting();
    void leave_nesting();
    std::uint32_t nesting() const { return nesting_; }

    std::string_view text() const { return text_; }
    const std::vector<SyntaxError>& errors() const { return errors_; }

    // Ends parsing: the input must be consumed; flushes trailing trivia, finishes the root.
    Parse finish() &&;

  private:
    // Whitespace, comments and lexical-error tokens.
    bool is_trivia_at(std::uint32_t index) const {
        std::uint8_t k = kinds_[index];
        return k <= static_cast<std::uint8_t>(SyntaxKind::BlockComment) ||
               k == static_cast<std::uint8_t>(SyntaxKind::ERROR);
    }
    std::uint32_t skip_trivia(std::uint32_t index) const {
        while (index < count_ && is_trivia_at(index)) {
            ++index;
        }
        return index;
    }
    const TokenStore& store() const { return builder_.token_store(); }

    GreenBuilder builder_;
    std::string_view text_; // the builder's copy
    // The token kinds of the builder's store, for the hot look-ups.
    const std::uint8_t* kinds_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t pos_ = 0;
    std::uint32_t next_ = 0; // first significant token at or after pos_
    // The last answer of nth(): from next_ == nth_from_, the nth_k_-th significant token is at
    // nth_index_.
    mutable std::uint32_t nth_from_ = UINT32_MAX;
    mutable std::size_t nth_k_ = 0;
    mutable std::uint32_t nth_index_ = 0;
    std::vector<SyntaxError> errors_;
    std::uint32_t fuel_ = kFuel;
    bool started_ = false;
    std::uint32_t nesting_ = 0;
};

} // namespace kelvo_syntax

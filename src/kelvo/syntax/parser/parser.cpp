/*
 * Drives the grammar rules over the lexer's tokens while writing the tree into a GreenBuilder.
 * pos_ marks the next token not yet appended and next_ the first significant one at or after it.
 * Trivia between them are skipped by look-ahead and appended lazily, before the next bump or node
 * start. Fuel detects loops that make no progress and a counter bounds recursion depth. parse_with
 * opens ROOT, runs a top-level rule, and finish requires that all input was consumed.
 */
#include "kelvo/syntax/parser/parser.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/syntax/lexer.hpp"

#include <algorithm>
#include <string>

namespace kelvo_syntax {

namespace {

// Depth counting ignores bracket kind: any closer matches any opener, and `[[` and `]]` each count
// as one level.
bool is_opener(TokenKind k) {
    return k == TokenKind::LBrack2 || k == TokenKind::LParen || k == TokenKind::LBrack ||
           k == TokenKind::LBrace;
}

bool is_closer(TokenKind k) {
    return k == TokenKind::RBrack2 || k == TokenKind::RParen || k == TokenKind::RBrack ||
           k == TokenKind::RBrace;
}

// Collects the lexer's output as the parser's token sequence: lexical errors become ERROR
// tokens in place and "invalid character" errors.
class StoreSink final : public TokenSink {
  public:
    StoreSink(TokenStore& store, std::vector<SyntaxError>& errors)
        : store_(store), errors_(errors) {}
    // The store keeps only kind and length; because tokens and errors arrive in source order
    // covering every byte, order alone fixes each position.
    void token(TokenKind kind, std::uint32_t start, std::uint32_t end) override {
        store_.push(to_syntax_kind(kind), end - start);
    }
    // Bad bytes become ERROR tokens that is_trivia_at treats as trivia, so the grammar never sees
    // them while the tree still holds them.
    void error(std::uint32_t start, std::uint32_t end) override {
        store_.push(SyntaxKind::ERROR, end - start);
        errors_.push_back({"invalid character", {start, end}});
    }

  private:
    TokenStore& store_;
    std::vector<SyntaxError>& errors_;
};

TokenStore lex_into_store(std::string_view text, std::vector<SyntaxError>& errors) {
    TokenStore store;
    StoreSink sink(store, errors);
    scan_tokens(text, sink);
    return store;
}

} // namespace

SyntaxNode Parse::tree() const {
    SyntaxNode root = SyntaxNode::new_root(green_);
    if (root.kind() != SyntaxKind::ROOT) {
        throw kelvo::InternalError("parser always produces a ROOT node");
    }
    return root;
}

// ROOT is opened while started_ is false, so it flushes nothing; leading trivia land inside ROOT
// at the first flush.
Parse parse_with(std::string_view text, void (*top_level)(Parser&)) {
    Parser p(text);
    p.start_node(SyntaxKind::ROOT);
    top_level(p);
    return std::move(p).finish();
}

// Lexical errors go into errors_ before any parse error. text_ and kinds_ point into the builder's
// copy, so they are taken only after builder_ is assigned.
Parser::Parser(std::string_view text) {
    TokenStore store = lex_into_store(text, errors_);
    builder_ = GreenBuilder(std::string(text), std::move(store));
    text_ = builder_.text();
    kinds_ = builder_.token_store().kind_data();
    count_ = builder_.token_store().size();
    next_ = skip_trivia(0);
}

std::optional<TokenKind> Parser::nth(std::size_t k) const {
    // Look-aheads walk forward one token at a time (qualified names, lists of names); resuming
    // from the previous answer keeps such a walk linear.
    std::uint32_t i = next_;
    std::size_t at = 0;
    // The cache is reused only for the same next_ and a k at least the cached one. E.g. nth(1)
    // then nth(3) walks just two more tokens. A cached index past the end makes every larger k
    // return nullopt.
    if (nth_from_ == next_ && nth_k_ <= k) {
        i = nth_index_;
        at = nth_k_;
    }
    for (; at < k && i < count_; ++at) {
        i = skip_trivia(i + 1);
    }
    nth_from_ = next_;
    nth_k_ = at;
    nth_index_ = i;
    if (i >= count_) {
        return std::nullopt;
    }
    return static_cast<TokenKind>(kinds_[i]);
}

TextRange Parser::peek_range() const {
    if (at_eof()) {
        auto end = static_cast<std::uint32_t>(text_.size());
        return {end, end};
    }
    return store().range(next_);
}

std::string_view Parser::peek_text() const {
    TextRange r = peek_range();
    return text_.substr(r.start, r.length());
}

// Pending trivia are appended first so the tree keeps source order; any consumed token restores
// the full fuel.
void Parser::bump() {
    if (at_eof()) {
        throw kelvo::InternalError("bump() called at EOF");
    }
    flush_trivia();
    builder_.append_next_token();
    pos_ = next_ + 1;
    next_ = skip_trivia(pos_);
    fuel_ = kFuel;
}

void Parser::flush_trivia() {
    for (; pos_ < next_; ++pos_) {
        builder_.append_next_token();
    }
}

void Parser::start_node(SyntaxKind kind) {
    // Trivia before the new node go to the enclosing node, so the node begins at a significant
    // token.
    if (started_) {
        flush_trivia();
    }
    started_ = true;
    builder_.start_node(kind);
}

void Parser::finish_node() {
    builder_.finish_node();
}

Parser::Checkpoint Parser::checkpoint() const {
    return builder_.checkpoint();
}

void Parser::start_node_at(Checkpoint checkpoint, SyntaxKind kind) {
    builder_.start_node_at(builder_.past_leading_trivia(checkpoint), kind);
}

bool Parser::expect(TokenKind kind) {
    std::optional<TokenKind> next = peek();
    // A mismatch consumes nothing and leaves the caller's position unchanged; the error lands at
    // the next token's range, or at the empty range at the text's end.
    if (next == kind) {
        bump();
        return true;
    }
    std::string message = "expected ";
    message += token_kind_name(kind);
    message += ", found ";
    message += next ? token_kind_name(*next) : std::string_view("<eof>");
    error(std::move(message));
    return false;
}

void Parser::error(std::string message) {
    errors_.push_back({std::move(message), peek_range()});
}

void Parser::recover_until(std::span<const TokenKind> set) {
    auto in_set = [&] {
        std::optional<TokenKind> next = peek();
        return !next || std::find(set.begin(), set.end(), *next) != set.end();
    };
    // Already at a set member or at the end: no ERROR node is made. Otherwise at least one token
    // is bumped, so recovery always progresses.
    if (in_set()) {
        return;
    }
    // The trivia before the first skipped token stay outside the ERROR node.
    flush_trivia();
    Checkpoint cp = builder_.checkpoint();
    do {
        bump();
    } while (!in_set());
    builder_.start_node_at(cp, SyntaxKind::ERROR);
    builder_.finish_node();
}

void Parser::spend_fuel() {
    // Starting from 256, 256 calls without a bump pass and the next one throws.
    if (fuel_ == 0) {
        throw kelvo::InternalError("parser stuck without making progress");
    }
    --fuel_;
}

bool Parser::capture_balanced() {
    std::optional<TokenKind> first = peek();
    if (!first || !is_opener(*first)) {
        throw kelvo::InternalError("balanced capture must start at an opening bracket");
    }
    // The first bump raises depth to 1. In `( a [ b ] )`, depth goes 1, 2, 1, and `)` at depth 1
    // returns true after being consumed.
    std::uint32_t depth = 0;
    while (true) {
        spend_fuel();
        std::optional<TokenKind> next = peek();
        if (!next) {
            error("unterminated literal");
            return false;
        }
        bump();
        if (is_opener(*next)) {
            ++depth;
        } else if (is_closer(*next)) {
            if (depth == 1) {
                return true;
            }
            --depth;
        }
    }
}

bool Parser::scan_for_at_depth_one(TokenKind decisive) const {
    std::optional<TokenKind> first = peek();
    if (!first || !is_opener(*first)) {
        throw kelvo::InternalError("look-ahead scan must start at an opening bracket");
    }
    std::uint32_t depth = 0;
    std::uint32_t seen = 0;
    // Consumes nothing. For `[a, b]`, Comma is seen at depth 1 and the result is true; for `[(a,
    // b)]`, it is at depth 2 and the scan ends false at the final closer. Reaching kScanLimit also
    // gives false.
    for (std::uint32_t i = next_; i < count_ && seen < kScanLimit; i = skip_trivia(i + 1)) {
        ++seen;
        auto k = static_cast<TokenKind>(kinds_[i]);
        if (is_opener(k)) {
            ++depth;
        } else if (is_closer(k)) {
            if (depth == 1) {
                return false;
            }
            --depth;
        } else if (k == decisive && depth == 1) {
            return true;
        }
    }
    return false;
}

bool Parser::enter_nesting() {
    // At the bound nesting_ stays unchanged, so a caller that gets false must not call
    // leave_nesting.
    if (nesting_ >= kMaxNesting) {
        return false;
    }
    ++nesting_;
    return true;
}

void Parser::leave_nesting() {
    if (nesting_ == 0) {
        throw kelvo::InternalError("leave_nesting() without enter_nesting()");
    }
    --nesting_;
}

Parse Parser::finish() && {
    if (!at_eof()) {
        throw kelvo::InternalError("parser stopped before the end of input");
    }
    // Trailing trivia join ROOT before it is closed.
    flush_trivia();
    builder_.finish_node();
    return Parse(builder_.finish(), std::move(errors_));
}

} // namespace kelvo_syntax

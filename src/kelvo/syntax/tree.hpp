#pragma once

// The lossless syntax tree. A GreenTree is the immutable storage of one whole tree: every token
// (kind and length, in text order) and every node (kind, token span, subtree size, parent), the
// nodes in pre-order, all packed to a few bytes each. Tokens own no text; their text is a slice
// of the tree's text. SyntaxNode
// and SyntaxToken are cheap cursors into it that keep the storage alive; two cursors are equal
// when they denote the same node (or token) of the same tree.

#include "kelvo/syntax/syntax_kind.hpp"
#include "kelvo/syntax/text_range.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_syntax {

// Unsigned 32-bit values stored one byte each; values of 255 and more go to a side table that
// is searched by position. Most values in a syntax tree are small.
class SmallUintArray {
  public:
    void push_back(std::uint32_t value) {
        if (value < kEscape) {
            bytes_.push_back(static_cast<std::uint8_t>(value));
        } else {
            escapes_.emplace_back(static_cast<std::uint32_t>(bytes_.size()), value);
            bytes_.push_back(kEscape);
        }
    }
    std::uint32_t operator[](std::uint32_t index) const {
        std::uint8_t b = bytes_[index];
        return b != kEscape ? b : escaped(index);
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

    void shrink_to_fit();
    std::size_t memory_bytes() const;

  private:
    static constexpr std::uint8_t kEscape = 255;
    std::uint32_t escaped(std::uint32_t index) const;

    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> escapes_; // (index, value)
};

// Kinds and lengths of a run of tokens that cover a text from offset 0 without gaps: one byte
// of kind and one byte of length per token, plus the start offset of every 16th token.
class TokenStore {
  public:
    void push(SyntaxKind kind, std::uint32_t length) {
        auto index = static_cast<std::uint32_t>(kinds_.size());
        auto raw = static_cast<std::uint16_t>(kind);
        if ((raw >= kTokenKindCount && kind != SyntaxKind::ERROR) || index == UINT32_MAX ||
            length > UINT32_MAX - end_) {
            push_failed(kind);
        }
        if ((index & ((1u << kBlockShift) - 1)) == 0) {
            block_starts_.push_back(end_);
        }
        kinds_.push_back(static_cast<std::uint8_t>(raw));
        lengths_.push_back(length);
        end_ += length;
    }

    std::uint32_t size() const { return static_cast<std::uint32_t>(kinds_.size()); }
    SyntaxKind kind(std::uint32_t index) const { return static_cast<SyntaxKind>(kinds_[index]); }
    const std::uint8_t* kind_data() const { return kinds_.data(); }
    // Start offset of a token; start(size()) is the end of the last token.
    std::uint32_t start(std::uint32_t index) const;
    TextRange range(std::uint32_t index) const {
        std::uint32_t s = start(index);
        return {s, s + lengths_[index]};
    }
    std::uint32_t text_length() const { return end_; }

    void shrink_to_fit();
    std::size_t memory_bytes() const;

  private:
    static constexpr unsigned kBlockShift = 4;

    [[noreturn]] static void push_failed(SyntaxKind kind);

    std::vector<std::uint8_t> kinds_;
    SmallUintArray lengths_;
    std::vector<std::uint32_t> block_starts_;
    std::uint32_t end_ = 0;
};

// The nodes of a tree in pre-order, each with its kind, its token span, the size of its subtree
// and its parent. The numbers are stored as small differences (first token from the previous
// node's, end token from the first, parent from the node), one byte each in the common case.
class NodeStore {
  public:
    static constexpr std::uint32_t kNoParent = UINT32_MAX;

    // Appends the next node in pre-order.
    void push(SyntaxKind kind, std::uint32_t first_token, std::uint32_t end_token,
              std::uint32_t subtree_size, std::uint32_t parent);

    std::uint32_t size() const { return static_cast<std::uint32_t>(kinds_.size()); }
    SyntaxKind kind(std::uint32_t node) const { return static_cast<SyntaxKind>(kinds_[node]); }
    std::uint32_t first_token(std::uint32_t node) const {
        std::uint32_t t = block_first_[node >> kBlockShift];
        for (std::uint32_t i = (node & ~((1u << kBlockShift) - 1)) + 1; i <= node; ++i) {
            t += first_deltas_[i];
        }
        return t;
    }
    std::uint32_t span(std::uint32_t node) const { return spans_[node]; }
    std::uint32_t subtree_size(std::uint32_t node) const { return sizes_[node]; }
    std::uint32_t parent(std::uint32_t node) const {
        std::uint32_t d = parent_deltas_[node];
        return d == 0 ? kNoParent : node - d;
    }

    void shrink_to_fit();
    std::size_t memory_bytes() const;

  private:
    static constexpr unsigned kBlockShift = 4;

    std::vector<std::uint8_t> kinds_;
    SmallUintArray first_deltas_; // from the previous node's first token; 0 at a block start
    std::vector<std::uint32_t> block_first_;
    SmallUintArray spans_;         // end token - first token
    SmallUintArray sizes_;         // nodes in the subtree, the node included
    SmallUintArray parent_deltas_; // node - parent; 0 for the root
    std::uint32_t last_first_ = 0;
};

class GreenTree {
  public:
    static constexpr std::uint32_t kNoParent = NodeStore::kNoParent;

    std::string_view text() const { return text_; }
    const TokenStore& tokens() const { return tokens_; }

    // Nodes are numbered in pre-order; 0 is the root.
    std::uint32_t node_count() const { return nodes_.size(); }
    SyntaxKind node_kind(std::uint32_t node) const { return nodes_.kind(node); }
    std::uint32_t first_token(std::uint32_t node) const { return nodes_.first_token(node); }
    std::uint32_t end_token(std::uint32_t node) const {
        return nodes_.first_token(node) + nodes_.span(node);
    }
    // Number of nodes in the subtree, the node included.
    std::uint32_t subtree_size(std::uint32_t node) const { return nodes_.subtree_size(node); }
    std::uint32_t parent(std::uint32_t node) const { return nodes_.parent(node); }
    TextRange node_range(std::uint32_t node) const {
        std::uint32_t first = nodes_.first_token(node);
        std::uint32_t start = tokens_.start(first);
        std::uint32_t span = nodes_.span(node);
        return {start, span == 0 ? start : tokens_.start(first + span)};
    }

    // Calls f(child) for every child node in order until f returns false.
    template <class F>
    void for_each_child(std::uint32_t node, F&& f) const {
        std::uint32_t end = node + nodes_.subtree_size(node);
        for (std::uint32_t c = node + 1; c < end; c += nodes_.subtree_size(c)) {
            if (!f(c)) {
                return;
            }
        }
    }

    // Calls f(is_node, index) for every child node and every direct token of the node, in text
    // order, until f returns false. `index` is a node number or a token index.
    template <class F>
    void for_each_element(std::uint32_t node, F&& f) const {
        std::uint32_t t = nodes_.first_token(node);
        std::uint32_t node_end_token = t + nodes_.span(node);
        std::uint32_t end = node + nodes_.subtree_size(node);
        for (std::uint32_t c = node + 1; c < end; c += nodes_.subtree_size(c)) {
            std::uint32_t child_first = nodes_.first_token(c);
            for (; t < child_first; ++t) {
                if (!f(false, t)) {
                    return;
                }
            }
            if (!f(true, c)) {
                return;
            }
            t = child_first + nodes_.span(c);
        }
        for (; t < node_end_token; ++t) {
            if (!f(false, t)) {
                return;
            }
        }
    }

    // Bytes held by the tree (the source text itself not counted unless the tree owns it).
    std::size_t memory_bytes() const;

  private:
    friend class GreenBuilder;

    std::string owned_text_;
    std::string_view text_;
    TokenStore tokens_;
    NodeStore nodes_;
};

// Builds a GreenTree bottom-up. Nodes nest properly; every token must lie inside some node, and
// at the end exactly one node (the root) must enclose everything.
class GreenBuilder {
  public:
    // Opaque; taken with checkpoint() and used with start_node_at().
    using Checkpoint = std::size_t;

    // The tree keeps its own copy of the token texts.
    GreenBuilder();
    // The token texts must be the successive slices of `source` (checked); the tree views
    // `source`, which must outlive it.
    explicit GreenBuilder(std::string_view source);
    // For the parser: the tokens are known in advance and are appended in order with
    // append_next_token(); the tree owns `source`.
    GreenBuilder(std::string source, TokenStore tokens);

    GreenBuilder(GreenBuilder&&) noexcept;
    GreenBuilder& operator=(GreenBuilder&&) noexcept;
    ~GreenBuilder();

    void start_node(SyntaxKind kind);
    void token(SyntaxKind kind, std::string_view text);
    void finish_node();
    Checkpoint checkpoint() const;
    // Opens a node that adopts everything appended since the checkpoint.
    void start_node_at(Checkpoint checkpoint, SyntaxKind kind);
    std::shared_ptr<const GreenTree> finish();

    // The checkpoint moved past whitespace, comments and ERROR tokens appended right after it,
    // so that a node opened there does not begin with them.
    Checkpoint past_leading_trivia(Checkpoint checkpoint) const;

    // Heights, in node levels. A finished node stands one level above its tallest child node
    // (tokens count zero) and above the floor raised for it while it was open. The grammar
    // bounds expressions by these heights.
    // The height of the tallest node finished since the checkpoint, outside any node
    // finished since it; 0 when none was.
    std::uint32_t height_since(Checkpoint checkpoint) const;
    // The nodes finished since the checkpoint count as height 0 from now on, for the nodes
    // that enclose them (their own subtrees stay as they are).
    void flatten_since(Checkpoint checkpoint);
    // The open node stands at least one level above `child_height`, as if it had such a child.
    void raise_height_floor(std::uint32_t child_height);

    void append_next_token() {
        if (open_.empty() || appended_ >= tree_->tokens_.size()) {
            append_failed();
        }
        ++appended_;
    }
    std::uint32_t tokens_appended() const { return appended_; }
    const TokenStore& token_store() const { return tree_->tokens_; }
    // The source text of the tree being built (with the owning constructor, the tree's copy).
    std::string_view text() const { return tree_->text_; }
    std::size_t open_nodes() const { return open_.size(); }

  private:
    struct Open {
        SyntaxKind kind;
        std::uint32_t first_token;
        std::uint32_t first_node;
        std::uint32_t height_floor;
    };
    // A finished node, numbered in finish order (post-order) until the final renumbering.
    struct Done {
        std::uint32_t first_token;
        std::uint32_t end_token;
        std::uint32_t size;
    };

    void check_open(const char* operation) const;
    [[noreturn]] void append_failed() const;

    std::unique_ptr<GreenTree> tree_;
    bool prefilled_ = false;
    bool viewing_ = false;
    std::uint32_t appended_ = 0;
    std::vector<Open> open_;
    std::vector<Done> done_;
    std::vector<std::uint8_t> done_kinds_;
    std::vector<std::uint32_t> done_heights_; // parallel to done_
};

class SyntaxToken;

class SyntaxNode {
  public:
    // The root of a finished tree.
    static SyntaxNode new_root(std::shared_ptr<const GreenTree> tree);

    SyntaxKind kind() const { return tree_->node_kind(index_); }
    TextRange text_range() const { return tree_->node_range(index_); }
    // The node's text, a view into the source text.
    std::string_view text() const;

    std::optional<SyntaxNode> parent() const;
    std::vector<SyntaxNode> children() const;
    std::vector<std::variant<SyntaxNode, SyntaxToken>> children_with_tokens() const;

    // First child node of the kind / first direct token of the kind.
    std::optional<SyntaxNode> first_child(SyntaxKind kind) const;
    std::optional<SyntaxToken> first_token(SyntaxKind kind) const;

    const GreenTree& green() const { return *tree_; }
    const std::shared_ptr<const GreenTree>& tree() const { return tree_; }
    std::uint32_t index() const { return index_; }

    // A cursor to another node of the same tree.
    SyntaxNode at(std::uint32_t node) const { return SyntaxNode(tree_, node); }

    friend bool operator==(const SyntaxNode& a, const SyntaxNode& b) {
        return a.index_ == b.index_ && a.tree_ == b.tree_;
    }

  private:
    friend class SyntaxToken;

    SyntaxNode(std::shared_ptr<const GreenTree> tree, std::uint32_t index)
        : tree_(std::move(tree)), index_(index) {}

    std::shared_ptr<const GreenTree> tree_;
    std::uint32_t index_ = 0;
};

class SyntaxToken {
  public:
    SyntaxToken(std::shared_ptr<const GreenTree> tree, std::uint32_t index, std::uint32_t parent)
        : tree_(std::move(tree)), index_(index), parent_(parent) {}

    SyntaxKind kind() const { return tree_->tokens().kind(index_); }
    TextRange text_range() const { return tree_->tokens().range(index_); }
    std::string_view text() const;
    // Every token lies inside a node.
    SyntaxNode parent() const;

    std::uint32_t index() const { return index_; }
    const std::shared_ptr<const GreenTree>& tree() const { return tree_; }

    friend bool operator==(const SyntaxToken& a, const SyntaxToken& b) {
        return a.index_ == b.index_ && a.tree_ == b.tree_;
    }

  private:
    std::shared_ptr<const GreenTree> tree_;
    std::uint32_t index_ = 0;
    std::uint32_t parent_ = 0;
};

using SyntaxElement = std::variant<SyntaxNode, SyntaxToken>;

// An indented dump of the subtree, one line per node ("KIND@start..end") and per token
// ("Kind@start..end \"text\"", the text with C-style escapes; bytes outside printable ASCII
// as \xNN), two spaces per level.
std::string dump_syntax_tree(const SyntaxNode& node);

} // namespace kelvo_syntax

template <>
struct std::hash<kelvo_syntax::SyntaxNode> {
    std::size_t operator()(const kelvo_syntax::SyntaxNode& node) const noexcept {
        return std::hash<const void*>()(node.tree().get()) * 31 + node.index();
    }
};

template <>
struct std::hash<kelvo_syntax::SyntaxToken> {
    std::size_t operator()(const kelvo_syntax::SyntaxToken& token) const noexcept {
        return std::hash<const void*>()(token.tree().get()) * 37 + token.index();
    }
};

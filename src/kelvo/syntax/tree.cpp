/*
 * Builds and reads the packed syntax tree. GreenBuilder collects finished nodes in post-order as
 * token spans plus subtree sizes, while TokenStore records each appended token's kind and length.
 * finish() renumbers the nodes into pre-order and pushes them into NodeStore, whose deltas and
 * SmallUintArray escapes keep most numbers to one byte. The builder is then emptied and gives up
 * its tree. SyntaxNode and SyntaxToken cursors, and dump_syntax_tree, walk that finished GreenTree
 * through for_each_child and for_each_element.
 */
#include "kelvo/syntax/tree.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/support/text.hpp"

#include <algorithm>
#include <limits>

namespace kelvo_syntax {

namespace {

// The packed form of a builder checkpoint: nodes finished and tokens appended so far.
constexpr std::size_t pack(std::uint32_t nodes, std::uint32_t tokens) {
    // Nodes go in the high 32 bits and tokens in the low 32; for example, 3 nodes and 7 tokens
    // pack to 3·2^32 + 7.
    return (static_cast<std::size_t>(nodes) << 32) | tokens;
}
constexpr std::uint32_t packed_nodes(std::size_t cp) {
    return static_cast<std::uint32_t>(cp >> 32);
}
constexpr std::uint32_t packed_tokens(std::size_t cp) {
    return static_cast<std::uint32_t>(cp & 0xFFFFFFFFu);
}
static_assert(sizeof(std::size_t) == 8, "checkpoints pack two 32-bit counts");

// ERROR tokens are skipped along with whitespace and comments, so a node opened past leading
// trivia does not start with them either.
bool is_trivia_token(SyntaxKind kind) {
    return is_trivia(kind) || kind == SyntaxKind::ERROR;
}

} // namespace

// ---- SmallUintArray ----

std::uint32_t SmallUintArray::escaped(std::uint32_t index) const {
    // push_back appends escapes with increasing indexes, so escapes_ is sorted; a byte of 255
    // always has its pair, which the search for (index, 0) finds.
    auto it = std::lower_bound(escapes_.begin(), escapes_.end(),
                               std::pair<std::uint32_t, std::uint32_t>(index, 0));
    return it->second;
}

void SmallUintArray::shrink_to_fit() {
    bytes_.shrink_to_fit();
    escapes_.shrink_to_fit();
}

std::size_t SmallUintArray::memory_bytes() const {
    // Counts capacity, not size, so this is what the vectors actually hold.
    return bytes_.capacity() + escapes_.capacity() * sizeof(escapes_[0]);
}

// ---- TokenStore ----

void TokenStore::push_failed(SyntaxKind kind) {
    // A node kind is reported as such; any other failed check in push is index or text offset
    // overflow.
    if (!is_token_kind(kind) && kind != SyntaxKind::ERROR) {
        throw kelvo::InternalError("node kind " + std::string(syntax_kind_name(kind)) +
                                   " used as a token");
    }
    throw kelvo::InternalError("syntax tree exceeds 32-bit offsets");
}

std::uint32_t TokenStore::start(std::uint32_t index) const {
    if (index >= kinds_.size()) {
        // start(size()) is the end of the text, which node_range needs for a span reaching the
        // last token.
        return end_;
    }
    // Sums lengths from the start recorded for the block; for index 37 that is block_starts_[2]
    // plus the lengths of tokens 32 to 36, at most 15 additions.
    std::uint32_t block_first = index & ~((1u << kBlockShift) - 1);
    std::uint32_t offset = block_starts_[index >> kBlockShift];
    for (std::uint32_t i = block_first; i < index; ++i) {
        offset += lengths_[i];
    }
    return offset;
}

void TokenStore::shrink_to_fit() {
    kinds_.shrink_to_fit();
    lengths_.shrink_to_fit();
    block_starts_.shrink_to_fit();
}

std::size_t TokenStore::memory_bytes() const {
    return kinds_.capacity() + lengths_.memory_bytes() +
           block_starts_.capacity() * sizeof(std::uint32_t);
}

// ---- NodeStore ----

void NodeStore::push(SyntaxKind kind, std::uint32_t first_token, std::uint32_t end_token,
                     std::uint32_t subtree_size, std::uint32_t parent) {
    auto index = static_cast<std::uint32_t>(kinds_.size());
    // Every 16th node stores its first token outright with delta 0, so first_token sums at most 15
    // deltas.
    if ((index & ((1u << kBlockShift) - 1)) == 0) {
        block_first_.push_back(first_token);
        first_deltas_.push_back(0);
    } else {
        first_deltas_.push_back(first_token - last_first_);
    }
    last_first_ = first_token;
    // kSyntaxKindCount is 140, so every kind fits in one byte.
    kinds_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(kind)));
    spans_.push_back(end_token - first_token);
    sizes_.push_back(subtree_size);
    // Delta 0 marks the root; a parent precedes its child in pre-order, so any real delta is at
    // least 1.
    parent_deltas_.push_back(parent == kNoParent ? 0 : index - parent);
}

void NodeStore::shrink_to_fit() {
    kinds_.shrink_to_fit();
    first_deltas_.shrink_to_fit();
    block_first_.shrink_to_fit();
    spans_.shrink_to_fit();
    sizes_.shrink_to_fit();
    parent_deltas_.shrink_to_fit();
}

std::size_t NodeStore::memory_bytes() const {
    return kinds_.capacity() + first_deltas_.memory_bytes() +
           block_first_.capacity() * sizeof(std::uint32_t) + spans_.memory_bytes() +
           sizes_.memory_bytes() + parent_deltas_.memory_bytes();
}

// ---- GreenTree ----

std::size_t GreenTree::memory_bytes() const {
    // With a viewing builder owned_text_ is empty, so the caller's source is not counted.
    return sizeof(GreenTree) + owned_text_.capacity() + tokens_.memory_bytes() +
           nodes_.memory_bytes();
}

// ---- GreenBuilder ----

GreenBuilder::GreenBuilder() : tree_(std::make_unique<GreenTree>()) {}

// The tree views the caller's text; token() compares each token text with the next slice instead
// of copying it.
GreenBuilder::GreenBuilder(std::string_view source)
    : tree_(std::make_unique<GreenTree>()), viewing_(true) {
    tree_->text_ = source;
}

// The tokens must cover the source exactly. Later token() calls only check kind and length against
// them, and append_next_token() just advances.
GreenBuilder::GreenBuilder(std::string source, TokenStore tokens)
    : tree_(std::make_unique<GreenTree>()), prefilled_(true) {
    if (tokens.text_length() != source.size()) {
        throw kelvo::InternalError("tokens do not cover the source text");
    }
    tree_->owned_text_ = std::move(source);
    // text_ views the string inside the heap-allocated GreenTree, so moving the builder does not
    // invalidate it.
    tree_->text_ = tree_->owned_text_;
    tree_->tokens_ = std::move(tokens);
}

GreenBuilder::GreenBuilder(GreenBuilder&&) noexcept = default;
GreenBuilder& GreenBuilder::operator=(GreenBuilder&&) noexcept = default;
GreenBuilder::~GreenBuilder() = default;

void GreenBuilder::check_open(const char* operation) const {
    // tree_ is null once finish() has handed the tree out, or after the builder was moved from.
    if (!tree_) {
        throw kelvo::InternalError(std::string(operation) + " on a finished tree builder");
    }
    if (open_.empty()) {
        throw kelvo::InternalError(std::string(operation) + " outside of any node");
    }
}

void GreenBuilder::start_node(SyntaxKind kind) {
    if (!tree_) {
        throw kelvo::InternalError("start_node on a finished tree builder");
    }
    // The node starts at the current token count and after all nodes finished so far, with a
    // height floor of 0.
    open_.push_back({kind, appended_, static_cast<std::uint32_t>(done_.size()), 0});
}

void GreenBuilder::token(SyntaxKind kind, std::string_view text) {
    check_open("token");
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw kelvo::InternalError("token longer than 4 GiB");
    }
    auto length = static_cast<std::uint32_t>(text.size());
    TokenStore& store = tree_->tokens_;
    // The tokens already exist, so text matters only for its length.
    if (prefilled_) {
        if (appended_ >= store.size() || store.kind(appended_) != kind ||
            store.range(appended_).length() != length) {
            throw kelvo::InternalError("token does not match the expected token");
        }
        ++appended_;
        return;
    }
    if (viewing_) {
        // The next token must begin where the tokens so far end.
        std::uint32_t offset = store.text_length();
        if (tree_->text_.substr(offset, length) != text || tree_->text_.size() - offset < length) {
            throw kelvo::InternalError("token text is not the next slice of the source");
        }
    } else {
        // Text is copied; text_ is pointed at the copy only in finish(), because appending may
        // reallocate.
        tree_->owned_text_.append(text);
    }
    // push rejects node kinds and offsets beyond 32 bits.
    store.push(kind, length);
    ++appended_;
}

void GreenBuilder::append_failed() const {
    // A missing open node or a finished builder is reported first; otherwise the prefilled tokens
    // have run out.
    check_open("append_next_token");
    throw kelvo::InternalError("no token left to append");
}

void GreenBuilder::finish_node() {
    check_open("finish_node");
    Open o = open_.back();
    open_.pop_back();
    auto index = static_cast<std::uint32_t>(done_.size());
    if (index == std::numeric_limits<std::uint32_t>::max()) {
        throw kelvo::InternalError("syntax tree exceeds 32-bit node numbers");
    }
    // One above the larger of the floor and the tallest top-level node finished inside this one:
    // children of heights 2 and 1 with floor 0 give 3, and a node with only tokens gets 1.
    std::uint32_t height = std::max(o.height_floor, height_since(pack(o.first_node, 0))) + 1;
    // The size counts the nodes finished since this one opened, plus itself: opened at 5 and
    // finished as index 8, it gets 4. The node ends at the current token count.
    done_.push_back({o.first_token, appended_, index - o.first_node + 1});
    done_kinds_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(o.kind)));
    done_heights_.push_back(height);
}

// In post-order a subtree is the contiguous run ending at its root, so c + 1 - size jumps to
// before it. With sizes [1, 1, 1, 3] and checkpoint 0 this visits node 3, then node 0.
std::uint32_t GreenBuilder::height_since(Checkpoint checkpoint) const {
    std::uint32_t nodes = packed_nodes(checkpoint);
    std::uint32_t height = 0;
    // The outermost nodes finished since the checkpoint, from the last one back.
    for (auto c = static_cast<std::uint32_t>(done_.size()); c > nodes;) {
        --c;
        height = std::max(height, done_heights_[c]);
        c = c + 1 - done_[c].size;
    }
    return height;
}

// Only the top-level heights are zeroed, so finish_node of the enclosing node ignores them while
// the nested nodes keep theirs.
void GreenBuilder::flatten_since(Checkpoint checkpoint) {
    std::uint32_t nodes = packed_nodes(checkpoint);
    for (auto c = static_cast<std::uint32_t>(done_.size()); c > nodes;) {
        --c;
        done_heights_[c] = 0;
        c = c + 1 - done_[c].size;
    }
}

void GreenBuilder::raise_height_floor(std::uint32_t child_height) {
    check_open("raise_height_floor");
    open_.back().height_floor = std::max(open_.back().height_floor, child_height);
}

GreenBuilder::Checkpoint GreenBuilder::checkpoint() const {
    return pack(static_cast<std::uint32_t>(done_.size()), appended_);
}

void GreenBuilder::start_node_at(Checkpoint checkpoint, SyntaxKind kind) {
    if (!tree_) {
        throw kelvo::InternalError("start_node_at on a finished tree builder");
    }
    std::uint32_t nodes = packed_nodes(checkpoint);
    std::uint32_t tokens = packed_tokens(checkpoint);
    // The checkpoint may not lie ahead of the builder, nor before the start of the innermost open
    // node, whose content it would otherwise steal.
    bool valid =
        nodes <= done_.size() && tokens <= appended_ &&
        (open_.empty() || (open_.back().first_node <= nodes && open_.back().first_token <= tokens));
    // Every node finished since the checkpoint must lie wholly after it.
    for (auto c = static_cast<std::uint32_t>(done_.size()); valid && c > nodes;) {
        --c;
        std::uint32_t first = c + 1 - done_[c].size;
        // A node that began before the checkpoint but finished after it cannot be adopted. For
        // checkpoint nodes = 2, a node at index 4 of size 4 starts at 1 and fails.
        valid = first >= nodes && done_[c].first_token >= tokens;
        c = first;
    }
    if (!valid) {
        throw kelvo::InternalError("start_node_at with a checkpoint that is no longer valid");
    }
    // Taking the checkpoint's counts as the start makes finish_node's size and span cover the
    // adopted nodes.
    open_.push_back({kind, tokens, nodes, 0});
}

GreenBuilder::Checkpoint GreenBuilder::past_leading_trivia(Checkpoint checkpoint) const {
    std::uint32_t nodes = packed_nodes(checkpoint);
    std::uint32_t t = packed_tokens(checkpoint);
    while (t < appended_ && is_trivia_token(tree_->tokens_.kind(t))) {
        ++t;
    }
    // A child node (possibly empty) may begin before the first significant token.
    for (auto c = static_cast<std::uint32_t>(done_.size()); c > nodes;) {
        --c;
        t = std::min(t, done_[c].first_token);
        c = c + 1 - done_[c].size;
    }
    return pack(nodes, t);
}

std::shared_ptr<const GreenTree> GreenBuilder::finish() {
    if (!tree_) {
        throw kelvo::InternalError("finish on a finished tree builder");
    }
    if (!open_.empty()) {
        throw kelvo::InternalError("syntax tree finished with " + std::to_string(open_.size()) +
                                   " node(s) still open");
    }
    auto count = static_cast<std::uint32_t>(done_.size());
    // Only a last node whose size equals the count encloses every finished node.
    if (count == 0 || done_.back().size != count) {
        throw kelvo::InternalError("syntax tree must have exactly one root node");
    }
    // Only a prefilled builder can get here with tokens left unappended.
    if (appended_ != tree_->tokens_.size()) {
        throw kelvo::InternalError("tokens left outside the syntax tree");
    }
    // Renumber from post-order (finish order) to pre-order (text order, parents first).
    std::vector<std::uint32_t> order(count); // post-order number of each pre-order position
    {
        std::vector<std::uint32_t> pre(count);
        pre[count - 1] = 0;
        // Going from the last node down visits each parent before its children. Each direct child
        // is placed just before its next sibling's position: for sizes [1, 1, 3] pre becomes [1,
        // 2, 0].
        for (std::uint32_t n = count; n-- > 0;) {
            std::uint32_t next = pre[n] + done_[n].size;
            std::uint32_t first = n + 1 - done_[n].size;
            for (std::uint32_t c = n; c > first;) {
                --c;
                pre[c] = next - done_[c].size;
                next = pre[c];
                c = c + 1 - done_[c].size;
            }
        }
        for (std::uint32_t n = 0; n < count; ++n) {
            order[pre[n]] = n;
        }
    }
    // Pre-order positions of the open ancestors, innermost last.
    std::vector<std::uint32_t> ancestors;
    for (std::uint32_t p = 0; p < count; ++p) {
        const Done& d = done_[order[p]];
        // An ancestor at position a covers positions a to a + size - 1. Once p passes that range
        // it is popped, leaving the innermost enclosing node on top as the parent.
        while (!ancestors.empty() && ancestors.back() + done_[order[ancestors.back()]].size <= p) {
            ancestors.pop_back();
        }
        std::uint32_t parent = ancestors.empty() ? GreenTree::kNoParent : ancestors.back();
        tree_->nodes_.push(static_cast<SyntaxKind>(done_kinds_[order[p]]), d.first_token,
                           d.end_token, d.size, parent);
        ancestors.push_back(p);
    }
    // The post-order vectors are released; the builder cannot be reused, since tree_ is moved out
    // below.
    done_ = {};
    done_kinds_ = {};
    done_heights_ = {};
    tree_->nodes_.shrink_to_fit();
    tree_->tokens_.shrink_to_fit();
    tree_->owned_text_.shrink_to_fit();
    // This runs after owned_text_.shrink_to_fit, which may reallocate; a viewing tree keeps the
    // caller's source.
    if (!viewing_) {
        tree_->text_ = tree_->owned_text_;
    }
    // tree_ is null from here on, so any further call throws.
    return std::shared_ptr<const GreenTree>(std::move(tree_));
}

// ---- cursors ----

SyntaxNode SyntaxNode::new_root(std::shared_ptr<const GreenTree> tree) {
    if (!tree || tree->node_count() == 0) {
        throw kelvo::InternalError("syntax tree without a root node");
    }
    return SyntaxNode(std::move(tree), 0);
}

std::string_view SyntaxNode::text() const {
    TextRange r = text_range();
    return tree_->text().substr(r.start, r.length());
}

std::optional<SyntaxNode> SyntaxNode::parent() const {
    std::uint32_t p = tree_->parent(index_);
    if (p == GreenTree::kNoParent) {
        return std::nullopt;
    }
    return SyntaxNode(tree_, p);
}

std::vector<SyntaxNode> SyntaxNode::children() const {
    std::vector<SyntaxNode> out;
    tree_->for_each_child(index_, [&](std::uint32_t c) {
        out.push_back(SyntaxNode(tree_, c));
        return true;
    });
    return out;
}

std::vector<SyntaxElement> SyntaxNode::children_with_tokens() const {
    std::vector<SyntaxElement> out;
    tree_->for_each_element(index_, [&](bool is_node, std::uint32_t i) {
        if (is_node) {
            out.emplace_back(SyntaxNode(tree_, i));
        } else {
            // Direct tokens record this node as their parent, which SyntaxToken::parent returns.
            out.emplace_back(SyntaxToken(tree_, i, index_));
        }
        return true;
    });
    return out;
}

std::optional<SyntaxNode> SyntaxNode::first_child(SyntaxKind kind) const {
    std::optional<SyntaxNode> found;
    tree_->for_each_child(index_, [&](std::uint32_t c) {
        if (tree_->node_kind(c) == kind) {
            found = SyntaxNode(tree_, c);
            // Returning false stops the walk at the first match.
            return false;
        }
        return true;
    });
    return found;
}

std::optional<SyntaxToken> SyntaxNode::first_token(SyntaxKind kind) const {
    std::optional<SyntaxToken> found;
    tree_->for_each_element(index_, [&](bool is_node, std::uint32_t i) {
        // Only direct tokens are checked; tokens inside child nodes are not.
        if (!is_node && tree_->tokens().kind(i) == kind) {
            found = SyntaxToken(tree_, i, index_);
            return false;
        }
        return true;
    });
    return found;
}

std::string_view SyntaxToken::text() const {
    TextRange r = text_range();
    return tree_->text().substr(r.start, r.length());
}

SyntaxNode SyntaxToken::parent() const {
    // parent_ is whatever node created the cursor, taken on trust.
    return SyntaxNode(tree_, parent_);
}

namespace {

void append_range(std::string& out, TextRange r) {
    out += '@';
    out += std::to_string(r.start);
    out += "..";
    out += std::to_string(r.end);
}

} // namespace

std::string dump_syntax_tree(const SyntaxNode& node) {
    const GreenTree& g = node.green();
    std::string out;
    struct Item {
        bool is_node;
        std::uint32_t index;
        std::uint32_t depth;
    };
    // Iterative, so that deep trees cannot exhaust the stack.
    std::vector<Item> stack{{true, node.index(), 0}};
    std::vector<Item> children;
    while (!stack.empty()) {
        Item item = stack.back();
        stack.pop_back();
        // Two spaces per level below the dumped node.
        out.append(2 * static_cast<std::size_t>(item.depth), ' ');
        if (!item.is_node) {
            TextRange r = g.tokens().range(item.index);
            out += syntax_kind_name(g.tokens().kind(item.index));
            append_range(out, r);
            out += ' ';
            // The token text is quoted with byte escapes.
            kelvo::text::append_quoted(out, g.text().substr(r.start, r.length()),
                                       kelvo::text::Escapes::Bytes);
            out += '\n';
            continue;
        }
        out += syntax_kind_name(g.node_kind(item.index));
        append_range(out, g.node_range(item.index));
        out += '\n';
        children.clear();
        g.for_each_element(item.index, [&](bool is_node, std::uint32_t i) {
            children.push_back({is_node, i, item.depth + 1});
            return true;
        });
        // Children are pushed in reverse so the first pops first, keeping text order; the children
        // buffer is reused across nodes.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return out;
}

} // namespace kelvo_syntax

#pragma once

// Helpers shared by the grammar tests: the tree dump used by the golden files and the checks
// every parse result must pass. All walks are iterative, so they also serve deep trees.

#include "kelvo/syntax/parser/parser.hpp"
#include "kelvo/syntax/tree.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace grammar_test {

using kelvo_syntax::Parse;
using kelvo_syntax::SyntaxElement;
using kelvo_syntax::SyntaxNode;
using kelvo_syntax::SyntaxToken;

inline std::string range_text(kelvo_syntax::TextRange r) {
    return std::to_string(r.start) + ".." + std::to_string(r.end);
}

// The tree dump (one line per node and token, indented by depth: `KIND@start..end`, tokens with
// their text), then one line per syntax error.
inline std::string dump_parse(const Parse& parse) {
    std::string out = kelvo_syntax::dump_syntax_tree(parse.tree());
    for (const auto& error : parse.errors()) {
        out += "error " + range_text(error.range) + ": " + error.message + "\n";
    }
    return out;
}

// The texts of all tokens in tree order, concatenated: each node's direct tokens and child
// nodes in the order the tree gives them.
inline std::string tree_text(const SyntaxNode& root) {
    const auto& green = root.green();
    const auto& tokens = green.tokens();
    std::string out;
    struct Frame {
        std::uint32_t node;
        std::uint32_t child; // next child node
        std::uint32_t token; // next direct token
    };
    auto frame = [&](std::uint32_t n) { return Frame{n, n + 1, green.first_token(n)}; };
    std::vector<Frame> stack{frame(root.index())};
    while (!stack.empty()) {
        Frame& f = stack.back();
        std::uint32_t end = f.node + green.subtree_size(f.node);
        std::uint32_t next_child_token =
            f.child < end ? green.first_token(f.child) : green.end_token(f.node);
        if (f.token < next_child_token) {
            auto r = tokens.range(f.token++);
            out += green.text().substr(r.start, r.length());
        } else if (f.child < end) {
            std::uint32_t c = f.child;
            f.child += green.subtree_size(c);
            f.token = green.end_token(c);
            stack.push_back(frame(c));
        } else {
            stack.pop_back();
        }
    }
    return out;
}

// Largest number of nodes on a path from the root down, the root included.
inline std::size_t tree_height(const SyntaxNode& root) {
    const auto& green = root.green();
    std::vector<std::size_t> depth(green.node_count(), 1);
    std::size_t height = green.node_count() == 0 ? 0 : 1;
    for (std::uint32_t n = 1; n < green.node_count(); ++n) {
        depth[n] = depth[green.parent(n)] + 1;
        height = std::max(height, depth[n]);
    }
    return height;
}

// What every parse must satisfy; returns a description of the first violation, or "".
// - the tree's tokens spell the source exactly;
// - no node other than ROOT begins or ends with trivia (whitespace, comments, lexical errors);
// - the first errors are the lexical ones, in source order.
inline std::string check_parse(std::string_view source, const Parse& parse) {
    SyntaxNode root = parse.tree();
    if (tree_text(root) != source) {
        return "tree text differs from the source";
    }
    if (root.text_range() !=
        kelvo_syntax::TextRange{0, static_cast<std::uint32_t>(source.size())}) {
        return "root range is not the whole text";
    }
    const auto& green = root.green();
    const auto& tokens = green.tokens();
    auto trivia_like = [&](std::uint32_t t) {
        auto kind = tokens.kind(t);
        return kelvo_syntax::is_trivia(kind) || kind == kelvo_syntax::SyntaxKind::ERROR;
    };
    // Empty nodes (opened where an expected token was missing) come after the trivia that
    // opening them flushed; such trivia may end the enclosing node.
    std::vector<bool> empty_node_at(source.size() + 1, false);
    for (std::uint32_t n = 1; n < green.node_count(); ++n) {
        if (green.node_range(n).empty()) {
            empty_node_at[green.node_range(n).start] = true;
        }
    }
    for (std::uint32_t n = 1; n < green.node_count(); ++n) {
        std::uint32_t first = green.first_token(n);
        std::uint32_t end = green.end_token(n);
        bool trailing =
            first < end && trivia_like(end - 1) && !empty_node_at[green.node_range(n).end];
        if (first < end && (trivia_like(first) || trailing)) {
            return "node " + std::string(kelvo_syntax::syntax_kind_name(green.node_kind(n))) + "@" +
                   range_text(green.node_range(n)) + " begins or ends with trivia";
        }
    }
    std::size_t lexical = 0;
    for (std::uint32_t t = 0; t < tokens.size(); ++t) {
        if (tokens.kind(t) != kelvo_syntax::SyntaxKind::ERROR) {
            continue;
        }
        if (lexical >= parse.errors().size()) {
            return "missing error for a lexical error";
        }
        const auto& e = parse.errors()[lexical++];
        if (e.message != "invalid character" || e.range != tokens.range(t)) {
            return "error " + std::to_string(lexical - 1) + " is not the lexical error at " +
                   range_text(tokens.range(t));
        }
    }
    for (std::size_t i = lexical; i < parse.errors().size(); ++i) {
        if (parse.errors()[i].message == "invalid character") {
            return "an \"invalid character\" error follows the grammar errors";
        }
    }
    return "";
}

} // namespace grammar_test

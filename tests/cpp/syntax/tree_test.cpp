/*
 * Exercises the tree layer directly. GreenBuilder collects tokens inside start_node/finish_node
 * pairs, with checkpoints for wrapping earlier output afterwards; finish returns the built tree,
 * and SyntaxNode::new_root puts cursors over it that report kinds, texts, byte ranges, children
 * and parents. The tests cover cursor navigation and identity-based equality and hashing. They
 * also check that cursors keep the tree alive, that builders viewing a source buffer check each
 * token slice, and that malformed build sequences are rejected. The rest checks exact ranges for
 * long tokens, dump escaping, memory per source byte, and that text parsed from a temporary is
 * owned by the result.
 */
#include "kelvo/syntax/tree.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/syntax/lexer.hpp"
#include "kelvo/syntax/parser/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

using kelvo::InternalError;
using kelvo_syntax::GreenBuilder;
using kelvo_syntax::SyntaxElement;
using kelvo_syntax::SyntaxKind;
using kelvo_syntax::SyntaxNode;
using kelvo_syntax::SyntaxToken;
using kelvo_syntax::TextRange;

// "x + x" as BINARY_EXPR(VARIABLE_EXPR x, " ", +, " ", VARIABLE_EXPR x) under ROOT, with a
// leading and a trailing space in ROOT; built with a checkpoint as an operator parser does.
SyntaxNode sum_of_two_x(GreenBuilder b = GreenBuilder()) {
    // Takes the builder by value; a viewing builder passed in must view exactly the text " x + x
    // ".
    b.start_node(SyntaxKind::ROOT);
    b.token(SyntaxKind::Whitespace, " ");
    // The checkpoint is taken after the leading space, so the later wrap starts at the first "x"
    // and leaves ROOT's leading trivia outside.
    auto cp = b.checkpoint();
    b.start_node(SyntaxKind::VARIABLE_EXPR);
    b.token(SyntaxKind::Ident, "x");
    b.finish_node();
    b.token(SyntaxKind::Whitespace, " ");
    b.token(SyntaxKind::Plus, "+");
    b.token(SyntaxKind::Whitespace, " ");
    b.start_node(SyntaxKind::VARIABLE_EXPR);
    b.token(SyntaxKind::Ident, "x");
    b.finish_node();
    // Wraps the five elements added since cp into BINARY_EXPR; the finish_node right after closes
    // it around exactly those elements.
    b.start_node_at(cp, SyntaxKind::BINARY_EXPR);
    b.finish_node();
    b.token(SyntaxKind::Whitespace, " ");
    b.finish_node();
    // As the malformed-tree test shows, finish throws unless exactly one closed top node exists.
    return SyntaxNode::new_root(b.finish());
}

// Renders an element as "KIND[text]" so whole element lists can be compared at once.
std::string element_summary(const SyntaxElement& e) {
    if (const auto* n = std::get_if<SyntaxNode>(&e)) {
        return std::string(syntax_kind_name(n->kind())) + "[" + std::string(n->text()) + "]";
    }
    const auto& t = std::get<SyntaxToken>(e);
    return std::string(syntax_kind_name(t.kind())) + "[" + std::string(t.text()) + "]";
}

TEST(SyntaxTree, CursorsReportKindsTextsAndRanges) {
    SyntaxNode root = sum_of_two_x();
    EXPECT_EQ(root.kind(), SyntaxKind::ROOT);
    EXPECT_EQ(root.text(), " x + x ");
    // Ranges are byte offsets, 0..7 for the seven characters of the root.
    EXPECT_EQ(root.text_range(), (TextRange{0, 7}));
    EXPECT_FALSE(root.parent().has_value());

    std::vector<std::string> top;
    for (const auto& e : root.children_with_tokens()) {
        top.push_back(element_summary(e));
    }
    EXPECT_EQ(top,
              (std::vector<std::string>{"Whitespace[ ]", "BINARY_EXPR[x + x]", "Whitespace[ ]"}));

    // children() leaves out tokens, so index 0 is BINARY_EXPR at 1..6.
    SyntaxNode bin = root.children().at(0);
    EXPECT_EQ(bin.text_range(), (TextRange{1, 6}));
    std::vector<std::string> inner;
    for (const auto& e : bin.children_with_tokens()) {
        inner.push_back(element_summary(e));
    }
    EXPECT_EQ(inner, (std::vector<std::string>{"VARIABLE_EXPR[x]", "Whitespace[ ]", "Plus[+]",
                                               "Whitespace[ ]", "VARIABLE_EXPR[x]"}));
    std::vector<SyntaxNode> vars = bin.children();
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[1].text_range(), (TextRange{5, 6}));
    EXPECT_EQ(vars[1].parent(), bin);
    EXPECT_EQ(bin.parent(), root);
    // first_token returns nullopt when no token of the kind is found, as the Minus check below
    // shows.
    std::optional<SyntaxToken> plus = bin.first_token(SyntaxKind::Plus);
    ASSERT_TRUE(plus.has_value());
    EXPECT_EQ(plus->text_range(), (TextRange{3, 4}));
    EXPECT_EQ(plus->parent(), bin);
    EXPECT_FALSE(bin.first_token(SyntaxKind::Minus).has_value());
    EXPECT_EQ(bin.first_child(SyntaxKind::VARIABLE_EXPR), vars[0]);
}

// Equality and hashing follow node identity: two nodes with the same kind and text differ, while
// one node reached by two paths compares equal.
TEST(SyntaxTree, IdentityIsTheNodeNotItsContent) {
    SyntaxNode root = sum_of_two_x();
    SyntaxNode bin = root.children()[0];
    SyntaxNode left = bin.children()[0];
    SyntaxNode right = bin.children()[1];
    ASSERT_EQ(left.kind(), right.kind());
    ASSERT_EQ(left.text(), right.text());
    EXPECT_FALSE(left == right);
    EXPECT_NE(std::hash<SyntaxNode>()(left), std::hash<SyntaxNode>()(right));

    // The same node reached along another path.
    SyntaxNode again = std::get<SyntaxNode>(bin.children_with_tokens()[4]);
    EXPECT_EQ(again, right);
    EXPECT_EQ(std::hash<SyntaxNode>()(again), std::hash<SyntaxNode>()(right));

    std::unordered_map<SyntaxNode, int> table;
    table[left] = 1;
    table[right] = 2;
    // again replaces right's entry, so the table keeps two keys and right maps to 3.
    table[again] = 3;
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at(left), 1);
    EXPECT_EQ(table.at(right), 3);

    // An identical tree built separately holds different nodes.
    SyntaxNode other = sum_of_two_x();
    // Trees built separately never compare equal, even when their content is identical.
    EXPECT_FALSE(other == root);
    EXPECT_FALSE(other.children()[0] == bin);

    std::unordered_set<SyntaxToken> tokens;
    for (const auto& e : bin.children_with_tokens()) {
        if (const auto* t = std::get_if<SyntaxToken>(&e)) {
            tokens.insert(*t);
        }
    }
    // The two spaces have the same kind and text, yet they count as distinct tokens next to '+',
    // giving three.
    EXPECT_EQ(tokens.size(), 3u);
}

TEST(SyntaxTree, CursorsKeepTheTreeAlive) {
    // The temporary root dies at the end of this statement, yet var and its ancestors stay usable
    // because cursors hold the tree.
    SyntaxNode var = sum_of_two_x().children()[0].children()[1];
    EXPECT_EQ(var.text(), "x");
    EXPECT_EQ(var.parent()->parent()->text(), " x + x ");
}

TEST(SyntaxTree, ViewingBuilderChecksTheSlices) {
    std::string source = " x + x ";
    // With a source view, token texts point into the caller's string, as the data() comparison
    // shows.
    SyntaxNode root = sum_of_two_x(GreenBuilder(source));
    EXPECT_EQ(root.text().data(), source.data());

    GreenBuilder b("ab");
    b.start_node(SyntaxKind::ROOT);
    // A viewing builder checks each token against the next unread bytes: "b" does not match at
    // offset 0, and after "a" the slice "bc" runs past the end of "ab".
    EXPECT_THROW(b.token(SyntaxKind::Ident, "b"), InternalError);
    b.token(SyntaxKind::Ident, "a");
    EXPECT_THROW(b.token(SyntaxKind::Ident, "bc"), InternalError);
}

TEST(SyntaxTree, BuilderRejectsMalformedTrees) {
    {
        GreenBuilder b;
        EXPECT_THROW(b.token(SyntaxKind::Ident, "a"), InternalError); // outside any node
        EXPECT_THROW(b.finish_node(), InternalError);
    }
    {
        GreenBuilder b;
        b.start_node(SyntaxKind::ROOT);
        EXPECT_THROW(b.finish(), InternalError); // still open
    }
    {
        GreenBuilder b;
        b.start_node(SyntaxKind::ROOT);
        b.finish_node();
        b.start_node(SyntaxKind::ROOT);
        b.finish_node();
        EXPECT_THROW(b.finish(), InternalError); // two roots
    }
    {
        GreenBuilder b;
        EXPECT_THROW(b.finish(), InternalError); // no root
    }
    {
        // A checkpoint taken inside a node that has since been finished.
        GreenBuilder b;
        b.start_node(SyntaxKind::ROOT);
        b.start_node(SyntaxKind::PAREN_EXPR);
        b.token(SyntaxKind::LParen, "(");
        auto cp = b.checkpoint();
        b.token(SyntaxKind::Ident, "a");
        b.finish_node();
        // cp lies inside PAREN_EXPR, which is already finished, so wrapping at it throws.
        EXPECT_THROW(b.start_node_at(cp, SyntaxKind::BINARY_EXPR), InternalError);
    }
    {
        GreenBuilder b;
        b.start_node(SyntaxKind::ROOT);
        EXPECT_THROW(b.token(SyntaxKind::ROOT, "x"), InternalError); // node kind as token
    }
}

TEST(SyntaxTree, NestedWrapsAndEmptyNodesKeepTextOrder) {
    // ((a + b) + c) with an empty node before c; each wrap at the same checkpoint.
    GreenBuilder b;
    b.start_node(SyntaxKind::ROOT);
    auto cp = b.checkpoint();
    b.start_node(SyntaxKind::VARIABLE_EXPR);
    b.token(SyntaxKind::Ident, "a");
    b.finish_node();
    b.token(SyntaxKind::Plus, "+");
    b.start_node(SyntaxKind::VARIABLE_EXPR);
    b.token(SyntaxKind::Ident, "b");
    b.finish_node();
    b.start_node_at(cp, SyntaxKind::BINARY_EXPR);
    b.finish_node();
    b.token(SyntaxKind::Plus, "+");
    b.start_node(SyntaxKind::ERROR);
    b.finish_node();
    b.start_node(SyntaxKind::VARIABLE_EXPR);
    b.token(SyntaxKind::Ident, "c");
    b.finish_node();
    b.start_node_at(cp, SyntaxKind::BINARY_EXPR);
    b.finish_node();
    b.finish_node();
    SyntaxNode root = SyntaxNode::new_root(b.finish());
    EXPECT_EQ(dump_syntax_tree(root), "ROOT@0..5\n"
                                      "  BINARY_EXPR@0..5\n"
                                      "    BINARY_EXPR@0..3\n"
                                      "      VARIABLE_EXPR@0..1\n"
                                      "        Ident@0..1 \"a\"\n"
                                      "      Plus@1..2 \"+\"\n"
                                      "      VARIABLE_EXPR@2..3\n"
                                      "        Ident@2..3 \"b\"\n"
                                      "    Plus@3..4 \"+\"\n"
                                      "    ERROR@4..4\n"
                                      "    VARIABLE_EXPR@4..5\n"
                                      "      Ident@4..5 \"c\"\n");
    SyntaxNode inner = root.children()[0].children()[0];
    EXPECT_EQ(inner.parent(), root.children()[0]);
    EXPECT_EQ(inner.children()[1].parent(), inner);
}

// Token ranges stay exact across the compact storage's blocks and for long tokens.
TEST(SyntaxTree, TokenRangesMatchTheLexer) {
    // Block comments of growing length (from 250 bytes) and one line comment of over 70000 bytes
    // make sure ranges are checked across storage blocks and for very long tokens.
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "a ";
        if (i % 37 == 0) {
            text += "/*" + std::string(static_cast<std::size_t>(i) * 13 + 250, 'c') + "*/";
        }
        if (i == 100) {
            text += "//" + std::string(70000, 'x') + "\n";
        }
    }
    kelvo_syntax::Tokens lexed = kelvo_syntax::tokenize(text);
    ASSERT_TRUE(lexed.errors.empty());
    GreenBuilder b(text);
    b.start_node(SyntaxKind::ROOT);
    for (const auto& t : lexed.tokens) {
        // to_syntax_kind maps lexer kinds to tree kinds, and the viewing builder checks each slice
        // against text.
        b.token(to_syntax_kind(t.kind), std::string_view(text).substr(t.start, t.end - t.start));
    }
    b.finish_node();
    SyntaxNode root = SyntaxNode::new_root(b.finish());
    std::vector<SyntaxElement> elems = root.children_with_tokens();
    ASSERT_EQ(elems.size(), lexed.tokens.size());
    for (std::size_t i = 0; i < elems.size(); ++i) {
        const auto& t = std::get<SyntaxToken>(elems[i]);
        // Each cursor range must equal the lexer's byte range exactly; i names the failing token.
        ASSERT_EQ(t.text_range(), (TextRange{lexed.tokens[i].start, lexed.tokens[i].end})) << i;
        ASSERT_EQ(t.kind(), to_syntax_kind(lexed.tokens[i].kind));
    }
    EXPECT_EQ(root.text(), text);
}

TEST(SyntaxTree, DumpEscapesTokenText) {
    GreenBuilder b;
    b.start_node(SyntaxKind::ROOT);
    // The seven-byte token holds a quote, a backslash, a newline, a tab and the byte 0x01, each of
    // which the dump escapes.
    b.token(SyntaxKind::StringLit, "\"a\\\n\t\x01\"");
    b.finish_node();
    EXPECT_EQ(dump_syntax_tree(SyntaxNode::new_root(b.finish())),
              "ROOT@0..7\n  StringLit@0..7 \"\\\"a\\\\\\n\\t\\x01\\\"\"\n");
}

// A parsed tree holds less than four bytes per source byte, also for equation-heavy code where
// nodes are dense.
TEST(SyntaxTree, MemoryStaysUnderFourTimesTheSource) {
    // About 10000 short declarations and equations keep nodes dense relative to text, the hard
    // case for the four-bytes bound.
    std::string source = "affine big [N] -> { : N > 2 }\n  inputs\n    X : {[i] : 0 <= i < N};\n"
                         "  outputs\n";
    const int count = 5000;
    for (int k = 0; k < count; ++k) {
        source += "    Y" + std::to_string(k) + " : {[i] : 1 <= i < N - 1};\n";
    }
    source += "  let\n";
    for (int k = 0; k < count; ++k) {
        source += "    Y" + std::to_string(k) + "[i] = X[i - 1] + X[i] + X[i + 1];\n";
    }
    source += ".\n";
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    ASSERT_TRUE(parse.errors().empty());
    // memory_bytes of the green tree must stay below four bytes per source byte.
    EXPECT_LT(parse.green()->memory_bytes(), 4 * source.size());
    EXPECT_EQ(parse.tree().text(), source);
}

} // namespace

// The result of parsing a temporary text stays readable after the text is gone (a tree that
// viewed the caller's buffer read freed memory here, which the sanitizer build reports).
TEST(SyntaxTree, ParseOfATemporaryOwnsItsText) {
    // parse receives a temporary that is destroyed after the call; source holds an equal copy to
    // compare against.
    const std::string source = std::string(200, ' ') + "constant N = 3;";
    kelvo_syntax::Parse parse = kelvo_syntax::parse(std::string(200, ' ') + "constant N = 3;");
    std::string padding(300, 'x'); // reuses the freed buffer in an unchecked build
    // The tree text, and the node and token texts below, must come from storage owned by the
    // parse.
    EXPECT_EQ(parse.tree().text(), source);
    std::optional<kelvo_syntax::SyntaxNode> constant =
        parse.tree().first_child(kelvo_syntax::SyntaxKind::CONSTANT);
    ASSERT_TRUE(constant);
    EXPECT_EQ(constant->text(), "constant N = 3");
    std::optional<kelvo_syntax::SyntaxToken> name =
        constant->first_token(kelvo_syntax::SyntaxKind::Ident);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "N");
}

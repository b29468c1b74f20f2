/*
 * Drives the generic Parser machinery with a small test grammar (top, expr, term) passed to
 * parse_with, then checks the resulting lossless trees and error lists. The grammar functions
 * share only the Parser. They look ahead with at and scan_for_at_depth_one, open and close nodes
 * around bumped tokens, wrap earlier output through checkpoints, and spend fuel in loops so that a
 * rule making no progress turns into an InternalError. The tests cover text round-tripping on
 * random input, where trivia and lexical errors land, error order and ranges, recovery, balanced
 * capture, the look-ahead limit, the fuel and nesting limits, and misuse that must throw.
 */
#include "kelvo/syntax/parser/parser.hpp"

#include "kelvo/internal_error.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using kelvo::InternalError;
using kelvo_syntax::Parse;
using kelvo_syntax::parse_with;
using kelvo_syntax::Parser;
using kelvo_syntax::SyntaxElement;
using kelvo_syntax::SyntaxError;
using kelvo_syntax::SyntaxKind;
using kelvo_syntax::SyntaxNode;
using kelvo_syntax::SyntaxToken;
using kelvo_syntax::TextRange;
using kelvo_syntax::TokenKind;

// A small grammar that exercises every operation of the machinery:
//   top  := (item | recovery)*
//   item := expr ';'                                   STANDARD_EQUATION
//   expr := term ('+' term)*                           BINARY_EXPR via checkpoints
//   term := Ident | IntNumber | '(' expr ')' | bracketed capture (FUNCTION when an arrow is
//           at depth one, else DOMAIN)
void expr(Parser& p);

// Parses one term. When no branch matches it only records an error and consumes nothing, leaving
// recovery to the loop in top.
void term(Parser& p) {
    if (p.at(TokenKind::Ident)) {
        p.start_node(SyntaxKind::VARIABLE_EXPR);
        p.bump();
        p.finish_node();
    } else if (p.at(TokenKind::IntNumber)) {
        p.start_node(SyntaxKind::INT_LIT);
        p.bump();
        p.finish_node();
    } else if (p.at(TokenKind::LParen) && !p.scan_for_at_depth_one(TokenKind::Arrow)) {
        // enter_nesting fails past the depth limit. The rest of the group is then captured flat
        // under ERROR instead of recursing, which keeps the native stack bounded, and the early
        // return skips leave_nesting because no level was entered.
        if (!p.enter_nesting()) {
            p.error("nesting too deep");
            p.start_node(SyntaxKind::ERROR);
            p.capture_balanced();
            p.finish_node();
            return;
        }
        p.start_node(SyntaxKind::PAREN_EXPR);
        p.bump();
        expr(p);
        // expect records an error when ')' is missing, but the node is still finished, so
        // start_node and finish_node stay paired.
        p.expect(TokenKind::RParen);
        p.finish_node();
        // Pairs with the successful enter_nesting above.
        p.leave_nesting();
    } else if (p.at(TokenKind::LParen) || p.at(TokenKind::LBrace) || p.at(TokenKind::LBrack) ||
               p.at(TokenKind::LBrack2)) {
        // Reaching this with LParen means the arrow scan succeeded; braces and brackets always
        // become DOMAIN. capture_balanced consumes up to and including the closer that brings the
        // depth back to zero.
        p.start_node(p.at(TokenKind::LParen) ? SyntaxKind::FUNCTION : SyntaxKind::DOMAIN);
        p.capture_balanced();
        p.finish_node();
    } else {
        // Nothing is consumed, and the error is placed on the next significant token (see
        // ErrorOnTheNextSignificantToken).
        p.error("expected a term");
    }
}

// Left-associative sums: cp marks where the first term starts, and each '+' wraps everything from
// cp so far in a new BINARY_EXPR, so "a + b + c" nests as ((a + b) + c).
void expr(Parser& p) {
    auto cp = p.checkpoint();
    term(p);
    while (p.at(TokenKind::Plus)) {
        // Spending fuel on each pass turns a loop that never bumps into a "parser stuck" error
        // instead of a hang; the InternalErrors test shows that bump refills the fuel.
        p.spend_fuel();
        p.bump();
        term(p);
        // start_node_at opens the node back at cp, and finishing it right away closes it around
        // the term just parsed.
        p.start_node_at(cp, SyntaxKind::BINARY_EXPR);
        p.finish_node();
    }
}

// Lists the same opening tokens as the branches of term, so every equation that top starts
// consumes at least one token.
bool starts_term(const Parser& p) {
    return p.at(TokenKind::Ident) || p.at(TokenKind::IntNumber) || p.at(TokenKind::LParen) ||
           p.at(TokenKind::LBrace) || p.at(TokenKind::LBrack) || p.at(TokenKind::LBrack2);
}

// Parses items until the end of input. Each pass either starts an equation or reports an error and
// skips, so every pass makes progress or the fuel check fires.
void top(Parser& p) {
    // Tokens that can begin an item, plus ';', so that skipping stops at the end of a broken
    // statement.
    static constexpr TokenKind kRecovery[] = {TokenKind::Ident, TokenKind::IntNumber,
                                              TokenKind::LParen, TokenKind::LBrace,
                                              TokenKind::Semicolon};
    while (!p.at_eof()) {
        p.spend_fuel();
        if (starts_term(p)) {
            p.start_node(SyntaxKind::STANDARD_EQUATION);
            expr(p);
            p.expect(TokenKind::Semicolon);
            p.finish_node();
        } else {
            p.error("expected an item");
            // recover_until wraps the skipped tokens in one ERROR node, records no error itself,
            // and stops before any token of the set.
            p.recover_until(kRecovery);
            // Without this bump, a ';' met here would fail starts_term again on every pass without
            // moving, until the fuel runs out.
            if (p.at(TokenKind::Semicolon)) {
                p.bump();
            }
        }
    }
}

// Runs the test grammar over text; as the dumps below show, the root of the result is ROOT.
Parse parse_test(std::string_view text) {
    return parse_with(text, top);
}

std::string dump(const Parse& parse) {
    return dump_syntax_tree(parse.tree());
}

// Checks the tree's structure: every node's range spans its elements, which follow each other
// without gaps, and parents point back. Returns the concatenated token texts.
std::string check_and_collect(const SyntaxNode& root) {
    // Walks the tree depth-first with four parallel stacks: the element list being read, the index
    // of the next element in it, the node that owns the list, and the byte offset where the next
    // element must start.
    std::string out;
    // An explicit stack of element lists, so that deep trees need no recursion.
    std::vector<std::vector<SyntaxElement>> lists{root.children_with_tokens()};
    std::vector<std::size_t> next{0};
    std::vector<SyntaxNode> owners{root};
    std::vector<std::uint32_t> cursor{root.text_range().start};
    while (!lists.empty()) {
        // The list is used up, so the owner's range must end exactly where its last element ended.
        // The parent's cursor then moves to that end, so the next sibling is checked against it.
        if (next.back() == lists.back().size()) {
            EXPECT_EQ(cursor.back(), owners.back().text_range().end);
            std::uint32_t end = cursor.back();
            lists.pop_back();
            next.pop_back();
            owners.pop_back();
            cursor.pop_back();
            if (!cursor.empty()) {
                cursor.back() = end;
            }
            continue;
        }
        // The post-increment advances the index before any push, so the parent list resumes after
        // this child.
        const SyntaxElement& e = lists.back()[next.back()++];
        if (const auto* t = std::get_if<SyntaxToken>(&e)) {
            EXPECT_EQ(t->text_range().start, cursor.back());
            EXPECT_EQ(t->parent(), owners.back());
            cursor.back() = t->text_range().end;
            out += t->text();
        } else {
            const auto& n = std::get<SyntaxNode>(e);
            EXPECT_EQ(n.text_range().start, cursor.back());
            EXPECT_EQ(n.parent(), owners.back());
            // Descends into the child node, whose elements are checked before the remaining
            // siblings.
            lists.push_back(n.children_with_tokens());
            next.push_back(0);
            owners.push_back(n);
            cursor.push_back(n.text_range().start);
        }
    }
    return out;
}

// A third of the rounds use raw bytes and the rest use token-like pieces. The tree text and the
// concatenated token texts must both equal the input, and every error range must lie inside it.
TEST(ParserMachinery, TreeTextIsTheSourceForRandomInputs) {
    std::mt19937 rng(7);
    const char* pieces[] = {"a",  "12", "+",  ";",    "(",     ")",      "{",   "}", "[", "]",
                            " ",  "\n", "->", ":",    "/*c*/", "// x\n", "€",   "#", "'", "\"",
                            "[[", "]]", "if", "\xff", "\t",    "/*",     "'q'", "x"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t n = rng() % 30;
        for (std::size_t i = 0; i < n; ++i) {
            if (round % 3 == 0) {
                text += static_cast<char>(rng() % 256);
            } else {
                text += pieces[rng() % std::size(pieces)];
            }
        }
        Parse parse = parse_test(text);
        SyntaxNode root = parse.tree();
        ASSERT_EQ(root.text(), text) << "input #" << round;
        ASSERT_EQ(check_and_collect(root), text) << "input #" << round;
        for (const SyntaxError& e : parse.errors()) {
            ASSERT_LE(e.range.start, e.range.end);
            ASSERT_LE(e.range.end, text.size());
        }
    }
}

TEST(ParserMachinery, TriviaAttachment) {
    // Leading and trailing trivia stay directly in ROOT. Trivia between significant tokens goes
    // into the innermost open node, so the block comment sits inside BINARY_EXPR, while the space
    // before ';' sits in STANDARD_EQUATION, because the wrap ended at "b".
    Parse parse = parse_test(" // lead\n a /*in*/ + b ; // trail\n");
    EXPECT_TRUE(parse.errors().empty());
    EXPECT_EQ(dump(parse), "ROOT@0..34\n"
                           "  Whitespace@0..1 \" \"\n"
                           "  LineComment@1..8 \"// lead\"\n"
                           "  Whitespace@8..10 \"\\n \"\n"
                           "  STANDARD_EQUATION@10..24\n"
                           "    BINARY_EXPR@10..22\n"
                           "      VARIABLE_EXPR@10..11\n"
                           "        Ident@10..11 \"a\"\n"
                           "      Whitespace@11..12 \" \"\n"
                           "      BlockComment@12..18 \"/*in*/\"\n"
                           "      Whitespace@18..19 \" \"\n"
                           "      Plus@19..20 \"+\"\n"
                           "      Whitespace@20..21 \" \"\n"
                           "      VARIABLE_EXPR@21..22\n"
                           "        Ident@21..22 \"b\"\n"
                           "    Whitespace@22..23 \" \"\n"
                           "    Semicolon@23..24 \";\"\n"
                           "  Whitespace@24..25 \" \"\n"
                           "  LineComment@25..33 \"// trail\"\n"
                           "  Whitespace@33..34 \"\\n\"\n");
}

TEST(ParserMachinery, LexicalErrorIsTriviaInsideTheExpression) {
    // The invalid bytes at 4..7 give one "invalid character" error. In the tree they become an
    // ERROR element inside BINARY_EXPR, skipped like trivia, so "b" still parses as the second
    // term.
    Parse parse = parse_test("a + \xe2\x82\xac b;");
    ASSERT_EQ(parse.errors().size(), 1u);
    EXPECT_EQ(parse.errors()[0], (SyntaxError{"invalid character", {4, 7}}));
    EXPECT_EQ(dump(parse), "ROOT@0..10\n"
                           "  STANDARD_EQUATION@0..10\n"
                           "    BINARY_EXPR@0..9\n"
                           "      VARIABLE_EXPR@0..1\n"
                           "        Ident@0..1 \"a\"\n"
                           "      Whitespace@1..2 \" \"\n"
                           "      Plus@2..3 \"+\"\n"
                           "      Whitespace@3..4 \" \"\n"
                           "      ERROR@4..7 \"\\xE2\\x82\\xAC\"\n"
                           "      Whitespace@7..8 \" \"\n"
                           "      VARIABLE_EXPR@8..9\n"
                           "        Ident@8..9 \"b\"\n"
                           "    Semicolon@9..10 \";\"\n");
}

TEST(ParserMachinery, LexicalErrorsComeFirst) {
    // All lexical errors come first: '#' at 4 and '$' at 8. The parser errors follow in source
    // order: the missing ';' at "b" (2), at "c" (6) and at the end (9).
    Parse parse = parse_test("a b # c $");
    std::vector<SyntaxError> expected = {
        {"invalid character", {4, 5}},
        {"invalid character", {8, 9}},
        {"expected Semicolon, found Ident", {2, 3}},
        {"expected Semicolon, found Ident", {6, 7}},
        {"expected Semicolon, found <eof>", {9, 9}},
    };
    EXPECT_EQ(parse.errors(), expected);
}

TEST(ParserMachinery, ExpectAtEndOfInputReportsTheEmptyRangeAtTheEnd) {
    // The missing ';' is reported as the empty range 8..8 at the end of input, after the trailing
    // trivia, not at offset 5 where the expression ends.
    Parse parse = parse_test("a + 1  \n");
    std::vector<SyntaxError> expected = {{"expected Semicolon, found <eof>", {8, 8}}};
    EXPECT_EQ(parse.errors(), expected);
    // The trailing trivia still belong to ROOT, after the unfinished equation.
    SyntaxNode root = parse.tree();
    auto elems = root.children_with_tokens();
    ASSERT_EQ(elems.size(), 2u);
    EXPECT_EQ(std::get<SyntaxNode>(elems[0]).text(), "a + 1");
    EXPECT_EQ(std::get<SyntaxToken>(elems[1]).text(), "  \n");
}

TEST(ParserMachinery, ErrorOnTheNextSignificantToken) {
    // The error points at ';' (5..6), the next significant token, skipping the two spaces after
    // '+'.
    Parse parse = parse_test("a +  ;");
    std::vector<SyntaxError> expected = {{"expected a term", {5, 6}}};
    EXPECT_EQ(parse.errors(), expected);
}

TEST(ParserMachinery, RecoverUntilWrapsSkippedTokensInAnErrorNode) {
    // '}', ']' and '->' can neither start an item nor stop recovery, so all three, with the spaces
    // between them, go into one ERROR at 2..8. The single error sits on the first of them.
    Parse parse = parse_test("  } ] -> a;");
    std::vector<SyntaxError> expected = {{"expected an item", {2, 3}}};
    EXPECT_EQ(parse.errors(), expected); // recover_until itself records nothing
    EXPECT_EQ(dump(parse), "ROOT@0..11\n"
                           "  Whitespace@0..2 \"  \"\n"
                           "  ERROR@2..8\n"
                           "    RBrace@2..3 \"}\"\n"
                           "    Whitespace@3..4 \" \"\n"
                           "    RBrack@4..5 \"]\"\n"
                           "    Whitespace@5..6 \" \"\n"
                           "    Arrow@6..8 \"->\"\n"
                           "  Whitespace@8..9 \" \"\n"
                           "  STANDARD_EQUATION@9..11\n"
                           "    VARIABLE_EXPR@9..10\n"
                           "      Ident@9..10 \"a\"\n"
                           "    Semicolon@10..11 \";\"\n");
    // Already at a token of the set: nothing is wrapped.
    Parse at_set = parse_test(";");
    // Only the Semicolon appears, directly in ROOT; the "expected an item" error is still recorded
    // but is not checked here.
    EXPECT_EQ(dump(at_set), "ROOT@0..1\n  Semicolon@0..1 \";\"\n");
}

TEST(ParserMachinery, BalancedCaptureMatchesAnyCloserToAnyOpener) {
    // The capture tracks depth only, so ']' closes '(' and '}' closes '{'. The depth goes 1, 2, 1,
    // 0, and the DOMAIN ends at '}' without an error.
    Parse parse = parse_test("{ ( ] } ;");
    EXPECT_TRUE(parse.errors().empty());
    SyntaxNode eq = parse.tree().children().at(0);
    SyntaxNode domain = eq.children().at(0);
    EXPECT_EQ(domain.kind(), SyntaxKind::DOMAIN);
    EXPECT_EQ(domain.text(), "{ ( ] }");

    // The capture spans the whole bracketed group, the inner brackets and parentheses included,
    // with no error.
    Parse nested = parse_test("[[ [a, (b)] ]];");
    EXPECT_TRUE(nested.errors().empty());
    EXPECT_EQ(nested.tree().children().at(0).children().at(0).text(), "[[ [a, (b)] ]]");
}

TEST(ParserMachinery, UnterminatedCaptureReportsAtTheEnd) {
    // '{' and '(' open two levels but only '}' closes one, so the capture runs to the end of
    // input. "unterminated literal" is reported at 8..8, the captured text stops at '}' (the
    // trailing space stays outside), and then expect reports the missing ';' at the same empty
    // range.
    Parse parse = parse_test("{ a ( } ");
    std::vector<SyntaxError> expected = {{"unterminated literal", {8, 8}},
                                         {"expected Semicolon, found <eof>", {8, 8}}};
    EXPECT_EQ(parse.errors(), expected);
    EXPECT_EQ(parse.tree().text(), "{ a ( } ");
    EXPECT_EQ(parse.tree().children().at(0).children().at(0).text(), "{ a ( }");
}

TEST(ParserMachinery, LookAheadScanStopsAfterTenThousandTokens) {
    // Builds "(", then the given number of names, then "-> y);", and returns the kind of the first
    // term, which shows whether the arrow scan reached the arrow.
    auto first_term_kind = [](std::size_t names_before_arrow) {
        std::string text = "(";
        for (std::size_t i = 0; i < names_before_arrow; ++i) {
            text += " x";
        }
        text += " -> y);";
        Parse parse = parse_test(text);
        return parse.tree().children().at(0).children().at(0).kind();
    };
    // The opener and the names count; the arrow is token 10000 or 10001.
    EXPECT_EQ(first_term_kind(9998), SyntaxKind::FUNCTION);
    EXPECT_EQ(first_term_kind(9999), SyntaxKind::PAREN_EXPR);
    // The arrow must be at depth one.
    Parse parse = parse_test("((x -> y));");
    EXPECT_EQ(parse.tree().children().at(0).children().at(0).kind(), SyntaxKind::PAREN_EXPR);
    // A closer that ends depth one ends the scan.
    Parse closed = parse_test("(x) + (y -> z);");
    EXPECT_EQ(closed.tree().children().at(0).children().at(0).children().at(0).kind(),
              SyntaxKind::PAREN_EXPR);
}

TEST(ParserMachinery, PeekAndNthSkipTriviaAndLexicalErrors) {
    // The first significant token "ab" comes after a comment, a space and an invalid byte, and '#'
    // sits between '+' and "12"; peek and nth skip all of them. nth(3) lies past the last
    // significant token and returns nullopt.
    Parse parse = parse_with(
        "/* c */ \xff"
        "ab // x\n + #12 ",
        +[](Parser& p) {
            EXPECT_EQ(p.peek(), TokenKind::Ident);
            EXPECT_TRUE(p.at(TokenKind::Ident));
            EXPECT_EQ(p.nth(0), TokenKind::Ident);
            EXPECT_EQ(p.nth(1), TokenKind::Plus);
            EXPECT_EQ(p.nth(2), TokenKind::IntNumber);
            EXPECT_EQ(p.nth(3), std::nullopt);
            EXPECT_EQ(p.peek_text(), "ab");
            // "ab" starts at byte 9: seven bytes of comment, one space and one invalid byte come
            // before it.
            EXPECT_EQ(p.peek_range(), (TextRange{9, 11}));
            // Bumping until EOF also consumes the trailing trivia. Afterwards peek_range is the
            // empty range at the text length, 24.
            while (!p.at_eof()) {
                p.bump();
            }
            EXPECT_EQ(p.peek(), std::nullopt);
            EXPECT_EQ(p.nth(1), std::nullopt);
            EXPECT_EQ(p.peek_text(), "");
            EXPECT_EQ(p.peek_range(), (TextRange{24, 24}));
        });
    EXPECT_EQ(parse.tree().text_range(), (TextRange{0, 24}));
    // Both errors are lexical (the invalid byte and '#'); the rule itself reports nothing.
    EXPECT_EQ(parse.errors().size(), 2u);
}

TEST(ParserMachinery, InternalErrors) {
    // Runs a rule and returns the message of the InternalError it raises. tree() is called too, so
    // errors raised while building the tree are also caught; "no error" means both steps
    // succeeded.
    auto message_of = [](std::string_view text, void (*rule)(Parser&)) -> std::string {
        try {
            Parse parse = parse_with(text, rule);
            (void)parse.tree();
        } catch (const InternalError& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message_of(
                  "a",
                  +[](Parser& p) {
                      // Spends fuel without ever bumping, so the fuel runs out and the parser
                      // throws.
                      while (true) {
                          p.spend_fuel();
                      }
                  }),
              "parser stuck without making progress");
    EXPECT_EQ(message_of(
                  " ", +[](Parser& p) { p.bump(); }),
              "bump() called at EOF");
    EXPECT_EQ(message_of(
                  "",
                  +[](Parser& p) {
                      // Wrapping at a checkpoint after finish_node leaves SYSTEM as the outermost
                      // node instead of ROOT, which raises the error.
                      auto cp = p.checkpoint();
                      p.finish_node();
                      p.start_node_at(cp, SyntaxKind::SYSTEM);
                  }),
              "parser always produces a ROOT node");
    // 256 units between two bumps are allowed.
    EXPECT_EQ(message_of(
                  "a b",
                  +[](Parser& p) {
                      // Spending exactly kFuel units before each bump, twice in a row, stays
                      // within budget, which shows that bump refills the fuel.
                      for (int round = 0; round < 2; ++round) {
                          for (std::uint32_t i = 0; i < Parser::kFuel; ++i) {
                              p.spend_fuel();
                          }
                          p.bump();
                      }
                  }),
              "no error");
}

TEST(ParserMachinery, DeepNestingIsBoundedWithoutExhaustingTheStack) {
    // 100000 opening parentheses would exhaust the stack if each one recursed; instead term stops
    // entering at kMaxNesting and captures the rest as one ERROR.
    const std::size_t depth = 100000;
    std::string text = std::string(depth, '(') + "a" + std::string(depth, ')') + ";";
    Parse parse = parse_test(text);
    EXPECT_EQ(parse.tree().text(), text);
    ASSERT_EQ(parse.errors().size(), 1u);
    EXPECT_EQ(parse.errors()[0].message, "nesting too deep");
    // Each '(' is one byte, so the first '(' that fails enter_nesting sits at offset kMaxNesting,
    // and the error covers just that byte.
    EXPECT_EQ(parse.errors()[0].range, (TextRange{Parser::kMaxNesting, Parser::kMaxNesting + 1}));
    // Dumping the bounded tree also completes.
    EXPECT_FALSE(dump_syntax_tree(parse.tree()).empty());
}

} // namespace

/*
 * Pins down the lexer's observable contract: tokenize returns tokens and lexical errors as two
 * separate byte-offset lists, and render merges them back into one source-ordered list of
 * "Kind:text" strings, so each table case can state its expected output compactly. The table cases
 * fix longest-match and edge behaviour for hyphenated keywords, numbers, quoted identifiers,
 * strings, comments and stray bytes. Further tests check the keyword table, kind names and
 * numbering, and that offsets count bytes. On random input they check that tokens and errors tile
 * the text with no gap or overlap, and the last test walks the whole kind list through
 * token_kind_spelling and is_keyword.
 */
#include "kelvo/syntax/lexer.hpp"

#include "kelvo/syntax/token_kind.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvo_syntax::token_kind_name;
using kelvo_syntax::tokenize;
using kelvo_syntax::TokenKind;

// Tokens and errors merged in source order, each as "Kind:text" (errors as "!:text"),
// whitespace tokens left out unless `with_space`.
std::vector<std::string> render(std::string_view text, bool with_space = false) {
    // Errors come back in a list separate from the tokens; the merge below needs both lists in
    // start order, which the random coverage test checks.
    kelvo_syntax::Tokens out = tokenize(text);
    std::vector<std::string> items;
    // e is shared by every call of flush_errors and only moves forward, so each error is emitted
    // exactly once over all calls.
    std::size_t e = 0;
    // Emits, in order, every pending error that starts before `before`. For example, an error at
    // bytes 1..4 comes out just before a token that starts at 4.
    auto flush_errors = [&](std::uint32_t before) {
        for (; e < out.errors.size() && out.errors[e].start < before; ++e) {
            const auto& err = out.errors[e];
            items.push_back("!:" + std::string(text.substr(err.start, err.end - err.start)));
        }
    };
    for (const auto& t : out.tokens) {
        // Errors are flushed before the whitespace check, so errors that precede a hidden
        // whitespace token still appear.
        flush_errors(t.start);
        if (t.kind == TokenKind::Whitespace && !with_space) {
            continue;
        }
        items.push_back(std::string(token_kind_name(t.kind)) + ":" +
                        std::string(text.substr(t.start, t.end - t.start)));
    }
    // UINT32_MAX flushes the errors that follow the last token, including inputs such as "\"abc"
    // that yield no token at all.
    flush_errors(UINT32_MAX);
    return items;
}

// One table row: the input text and its full expected rendering, whitespace tokens included.
struct LexCase {
    std::string text;
    std::vector<std::string> expected;
};

class LexerCases : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerCases, ProducesTheTokens) {
    const LexCase& c = GetParam();
    // render is called with with_space set, so each expected list must also name every Whitespace
    // token.
    EXPECT_EQ(render(c.text, true), c.expected) << "input: " << c.text;
}

using namespace std::string_literals;

// Notable rules shown by these rows. A hyphenated keyword forms only from the complete word and
// then stops, so "affine-hullx" yields the keyword plus "x", while "affine-h" falls back to Ident,
// Minus, Ident. A number takes digits and at most one fraction with digits after the dot, so
// exponents, hex prefixes and underscores begin identifiers, and "1." ends at the dot.
// Two-character punctuation wins over one character. Unterminated strings, comments and quotes
// become errors over the unmatched prefix.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LexerCases,
    ::testing::Values(
        // hyphenated keywords
        LexCase{"affine-hull", {"KwAffineHull:affine-hull"}},
        LexCase{"poly-hull", {"KwPolyHull:poly-hull"}},
        LexCase{"affine - hull",
                {"KwAffine:affine", "Whitespace: ", "Minus:-", "Whitespace: ", "Ident:hull"}},
        LexCase{"affine-hullx", {"KwAffineHull:affine-hull", "Ident:x"}},
        LexCase{"affine-hull-", {"KwAffineHull:affine-hull", "Minus:-"}},
        LexCase{"affine-h", {"Ident:affine", "Minus:-", "Ident:h"}},
        LexCase{"poly-x", {"Ident:poly", "Minus:-", "Ident:x"}},
        LexCase{"affine->", {"Ident:affine", "Arrow:->"}},
        LexCase{"affine-", {"Ident:affine", "Minus:-"}},
        // numbers
        LexCase{"1.5e3", {"FloatNumber:1.5", "Ident:e3"}},
        LexCase{"0x10", {"IntNumber:0", "Ident:x10"}}, LexCase{"007", {"IntNumber:007"}},
        LexCase{"1_000", {"IntNumber:1", "Ident:_000"}},
        LexCase{"1234567890123456789012", {"IntNumber:1234567890123456789012"}},
        LexCase{"1..2", {"IntNumber:1", "Dot:.", "Dot:.", "IntNumber:2"}},
        LexCase{"12.34.56", {"FloatNumber:12.34", "Dot:.", "IntNumber:56"}},
        LexCase{"1.", {"IntNumber:1", "Dot:."}}, LexCase{".5", {"Dot:.", "IntNumber:5"}},
        LexCase{"-3", {"Minus:-", "IntNumber:3"}},
        // keywords and identifiers
        LexCase{"if iff if_ inputsX argreduce1 ifthen",
                {"KwIf:if", "Whitespace: ", "Ident:iff", "Whitespace: ", "Ident:if_",
                 "Whitespace: ", "Ident:inputsX", "Whitespace: ", "Ident:argreduce1",
                 "Whitespace: ", "Ident:ifthen"}},
        LexCase{"If IF Affine argReduce affineHull intersectrange",
                {"Ident:If", "Whitespace: ", "Ident:IF", "Whitespace: ", "Ident:Affine",
                 "Whitespace: ", "Ident:argReduce", "Whitespace: ", "Ident:affineHull",
                 "Whitespace: ", "Ident:intersectrange"}},
        LexCase{"^b^X ^_ ^if",
                {"Ident:^b", "Ident:^X", "Whitespace: ", "Ident:^_", "Whitespace: ", "Ident:^if"}},
        LexCase{"x^2", {"Ident:x", "Caret:^", "IntNumber:2"}},
        LexCase{"^^a", {"Caret:^", "Ident:^a"}},
        LexCase{"'a b' 'if'", {"Ident:'a b'", "Whitespace: ", "Ident:'if'"}},
        LexCase{"'x€'", {"Ident:'x€'"}},
        // punctuation: two characters win
        LexCase{"[[[", {"LBrack2:[[", "LBrack:["}}, LexCase{"]]]", {"RBrack2:]]", "RBrack:]"}},
        LexCase{"-->", {"Minus:-", "Arrow:->"}}, LexCase{".**", {"DotStar:.*", "Star:*"}},
        LexCase{"<=>=!=<>", {"LtEq:<=", "GtEq:>=", "NotEq:!=", "Lt:<", "Gt:>"}},
        LexCase{"==&&||", {"Eq:=", "Eq:=", "Amp:&", "Amp:&", "Pipe:|", "Pipe:|"}},
        LexCase{"(){},;:=+*/%@",
                {"LParen:(", "RParen:)", "LBrace:{", "RBrace:}", "Comma:,", "Semicolon:;",
                 "Colon::", "Eq:=", "Plus:+", "Star:*", "Slash:/", "Percent:%", "At:@"}},
        // strings
        LexCase{R"("a\"b")", {R"(StringLit:"a\"b")"}}, LexCase{"\"a\nb\"", {"StringLit:\"a\nb\""}},
        LexCase{"\"abc", {"!:\"abc"}}, LexCase{"\"ab\\", {"!:\"ab", "!:\\"}},
        LexCase{"\"ab\\\ncd\"", {"!:\"ab", "!:\\", "Whitespace:\n", "Ident:cd", "!:\""}},
        // comments
        LexCase{"//x\r\ny", {"LineComment://x\r", "Whitespace:\n", "Ident:y"}},
        LexCase{"//", {"LineComment://"}}, LexCase{"/**/", {"BlockComment:/**/"}},
        LexCase{"/* ** */", {"BlockComment:/* ** */"}}, LexCase{"/***/", {"!:/***/"}},
        LexCase{"/**", {"!:/*", "Star:*"}}, LexCase{"/*", {"!:/*"}},
        LexCase{"/* a **/", {"!:/* a **/"}},
        LexCase{"/* a **/ b */", {"BlockComment:/* a **/ b */"}},
        LexCase{"/* a /* b */ c */",
                {"BlockComment:/* a /* b */", "Whitespace: ", "Ident:c", "Whitespace: ", "Star:*",
                 "Slash:/"}},
        LexCase{"a/b", {"Ident:a", "Slash:/", "Ident:b"}},
        // quoted identifiers that do not close
        LexCase{"''", {"!:'", "!:'"}}, LexCase{"'a'b'", {"Ident:'a'", "Ident:b", "!:'"}},
        LexCase{"'abc\nx", {"!:'abc", "Whitespace:\n", "Ident:x"}},
        LexCase{"'\nx", {"!:'", "Whitespace:\n", "Ident:x"}}, LexCase{"'", {"!:'"}},
        // characters that begin no token
        LexCase{"\t\f\0x"s, {"Whitespace:\t", "!:\f", "!:\0"s, "Ident:x"}},
        LexCase{"a€b", {"Ident:a", "!:€", "Ident:b"}},
        LexCase{"!#$?`~\\", {"!:!", "!:#", "!:$", "!:?", "!:`", "!:~", "!:\\"}},
        LexCase{"\xff\x80x", {"!:\xff", "!:\x80", "Ident:x"}},
        LexCase{"\xe2\x82", {"!:\xe2", "!:\x82"}}, LexCase{"", {}}));

// Each keyword spelling must lex as a single token of its own kind that spans the whole text.
TEST(Lexer, EveryKeywordIsItsOwnKind) {
    const std::vector<std::pair<std::string, TokenKind>> keywords = {
        {"affine", TokenKind::KwAffine},
        {"define", TokenKind::KwDefine},
        {"inputs", TokenKind::KwInputs},
        {"outputs", TokenKind::KwOutputs},
        {"locals", TokenKind::KwLocals},
        {"over", TokenKind::KwOver},
        {"with", TokenKind::KwWith},
        {"while", TokenKind::KwWhile},
        {"when", TokenKind::KwWhen},
        {"else", TokenKind::KwElse},
        {"let", TokenKind::KwLet},
        {"fuzzy", TokenKind::KwFuzzy},
        {"constant", TokenKind::KwConstant},
        {"external", TokenKind::KwExternal},
        {"import", TokenKind::KwImport},
        {"package", TokenKind::KwPackage},
        {"if", TokenKind::KwIf},
        {"then", TokenKind::KwThen},
        {"val", TokenKind::KwVal},
        {"floor", TokenKind::KwFloor},
        {"auto", TokenKind::KwAuto},
        {"case", TokenKind::KwCase},
        {"reduce", TokenKind::KwReduce},
        {"argreduce", TokenKind::KwArgReduce},
        {"conv", TokenKind::KwConv},
        {"select", TokenKind::KwSelect},
        {"from", TokenKind::KwFrom},
        {"as", TokenKind::KwAs},
        {"true", TokenKind::KwTrue},
        {"false", TokenKind::KwFalse},
        {"min", TokenKind::KwMin},
        {"max", TokenKind::KwMax},
        {"prod", TokenKind::KwProd},
        {"sum", TokenKind::KwSum},
        {"and", TokenKind::KwAnd},
        {"or", TokenKind::KwOr},
        {"xor", TokenKind::KwXor},
        {"not", TokenKind::KwNot},
        {"domain", TokenKind::KwDomain},
        {"range", TokenKind::KwRange},
        {"complement", TokenKind::KwComplement},
        {"affine-hull", TokenKind::KwAffineHull},
        {"poly-hull", TokenKind::KwPolyHull},
        {"reverse", TokenKind::KwReverse},
        {"cross", TokenKind::KwCross},
        {"intersectRange", TokenKind::KwIntersectRange},
        {"subtractRange", TokenKind::KwSubtractRange},
    };
    // Guards the table itself; 47 is also the keyword count asserted in the kind-list test at the
    // end of the file.
    ASSERT_EQ(keywords.size(), 47u);
    for (const auto& [text, kind] : keywords) {
        kelvo_syntax::Tokens out = tokenize(text);
        ASSERT_EQ(out.tokens.size(), 1u) << text;
        EXPECT_EQ(out.tokens[0].kind, kind) << text;
        // An end equal to the text length shows that the token covers every byte, for example 11
        // for "affine-hull".
        EXPECT_EQ(out.tokens[0].end, text.size());
        // One more identifier character makes it an identifier.
        out = tokenize(text + "1");
        // Appending "1" turns a plain keyword into one identifier. A hyphenated keyword still
        // lexes as the keyword and then a second token, as in the "affine-hullx" table case.
        ASSERT_EQ(out.tokens.size(), text.find('-') == std::string::npos ? 1u : 2u) << text;
    }
}

// The two integer checks pin the enum positions of two kinds, so reordering the kind table makes
// this test fail.
TEST(Lexer, KindNamesFollowTheTable) {
    EXPECT_EQ(token_kind_name(TokenKind::Whitespace), "Whitespace");
    EXPECT_EQ(token_kind_name(TokenKind::KwArgReduce), "KwArgReduce");
    EXPECT_EQ(token_kind_name(TokenKind::KwAffineHull), "KwAffineHull");
    EXPECT_EQ(token_kind_name(TokenKind::Semicolon), "Semicolon");
    EXPECT_EQ(token_kind_name(TokenKind::LBrack2), "LBrack2");
    EXPECT_EQ(token_kind_name(TokenKind::Caret), "Caret");
    EXPECT_EQ(static_cast<int>(TokenKind::Arrow), 54);
    EXPECT_EQ(static_cast<int>(TokenKind::Caret), 82);
}

TEST(Lexer, OffsetsAreBytes) {
    // The character between "a" and "b" takes several bytes. Offsets are byte offsets, so the
    // error spans 1..4 and "b" starts at 4, not at 2.
    kelvo_syntax::Tokens out = tokenize("a€b");
    ASSERT_EQ(out.tokens.size(), 2u);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], (kelvo_syntax::LexicalError{1, 4}));
    EXPECT_EQ(out.tokens[1], (kelvo_syntax::Token{4, 5, TokenKind::Ident}));
}

// Tokens and errors together cover every byte once, in order, for arbitrary bytes.
TEST(Lexer, CoversRandomBytesExactlyOnce) {
    // A fixed seed makes every failing round reproducible from its index.
    std::mt19937 rng(20240611);
    // Even rounds draw from characters that start or end tokens, plus a few high bytes. Odd rounds
    // use fully random bytes instead.
    const std::string alphabet = "ab_1 .-/*\"'\\\n\r\t^[](){}<>=!#\xe2\x82\xac\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 39, so empty input is covered as well.
        std::size_t n = rng() % 40;
        for (std::size_t i = 0; i < n; ++i) {
            text +=
                (round % 2) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        }
        kelvo_syntax::Tokens out = tokenize(text);
        std::uint32_t pos = 0;
        std::size_t t = 0, e = 0;
        while (t < out.tokens.size() || e < out.errors.size()) {
            // A two-way merge by start offset. If a token and an error shared a start, the second
            // one would fail the start == pos check, so ties need no rule of their own.
            bool take_token = e == out.errors.size() ||
                              (t < out.tokens.size() && out.tokens[t].start < out.errors[e].start);
            std::uint32_t start = take_token ? out.tokens[t].start : out.errors[e].start;
            std::uint32_t end = take_token ? out.tokens[t].end : out.errors[e].end;
            // Each element must begin exactly where the previous one ended (no gap, no overlap)
            // and must be non-empty.
            ASSERT_EQ(start, pos) << "input #" << round;
            ASSERT_LT(start, end) << "input #" << round;
            pos = end;
            (take_token ? t : e)++;
        }
        // The elements must reach the end of the text; for empty text, both lists must be empty.
        ASSERT_EQ(pos, text.size()) << "input #" << round;
    }
}

} // namespace

// Every fixed spelling of token_kind.def lexes alone as its own kind, and exactly the keyword
// kinds are flagged as keywords (their spellings are words, or the two hyphenated hulls).
TEST(Lexer, SpellingsOfTheKindListLexAsTheirKinds) {
    // Counts the kinds that have a fixed spelling. A kind with an empty spelling has no fixed text
    // and must never be flagged as a keyword.
    std::size_t spelled = 0;
    for (std::size_t i = 0; i < kelvo_syntax::kTokenKindCount; ++i) {
        auto kind = static_cast<TokenKind>(i);
        std::string_view spelling = kelvo_syntax::token_kind_spelling(kind);
        if (spelling.empty()) {
            EXPECT_FALSE(kelvo_syntax::is_keyword(kind)) << token_kind_name(kind);
            continue;
        }
        ++spelled;
        kelvo_syntax::Tokens out = tokenize(spelling);
        ASSERT_EQ(out.tokens.size(), 1u) << spelling;
        EXPECT_EQ(out.tokens[0].kind, kind) << spelling;
        constexpr std::string_view kWordChars =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-";
        // A spelling counts as a word when it uses only letters and '-' and does not start with
        // '-'. This excludes the spellings of Minus and Arrow, while "affine-hull" still counts as
        // a word.
        bool word = spelling.find_first_not_of(kWordChars) == std::string_view::npos &&
                    spelling[0] != '-';
        EXPECT_EQ(kelvo_syntax::is_keyword(kind), word) << spelling;
    }
    // 47 matches the keyword table above; the other 29 spelled kinds are punctuation.
    EXPECT_EQ(spelled, 47u + 29u); // keywords and punctuation
}

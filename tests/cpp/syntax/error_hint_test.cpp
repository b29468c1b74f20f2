/*
 * Checks that syntax_error_hint rewrites parser messages that name token kinds, such as "expected
 * Semicolon, found Dot", into text that spells each token as it is written or describes it in
 * words. It also checks that some messages yield an empty hint, including those that name no token
 * kind. Each HintCase pairs an input message with the exact hint expected.
 */
#include "kelvo/syntax/error_hint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct HintCase {
    const char* message;
    const char* hint;
};

class SyntaxErrorHint : public testing::TestWithParam<HintCase> {};

// Each case runs as its own test and must match the expected hint exactly, so an empty expectation
// means that no hint is given at all.
TEST_P(SyntaxErrorHint, SpellsTokensAsWritten) {
    EXPECT_EQ(kelvo_syntax::syntax_error_hint(GetParam().message), GetParam().hint);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, SyntaxErrorHint,
    testing::Values(
        HintCase{"expected Semicolon, found Dot", "expected ';', found '.'"},
        HintCase{"expected RBrace, found <eof>", "expected '}', found the end of the text"},
        HintCase{"expected Arrow, found KwLet", "expected '->', found 'let'"},
        HintCase{"expected Ident, found IntNumber", "expected a name, found a whole number"},
        HintCase{"expected LParen", "expected '('"},
        // Messages that name no token, or a name no token has, get no hint.
        HintCase{"expected an expression", ""}, HintCase{"invalid character", ""},
        HintCase{"expected Semicolon, found Nothing", ""},
        HintCase{"expected Whitespace, found Dot", ""}));

} // namespace

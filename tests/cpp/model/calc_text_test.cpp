#include <gtest/gtest.h>

#include "kelvo/model/calc_text.hpp"

namespace kelvo_model {
namespace {

TEST(CalcTextTest, ParamPrefix) {
    EXPECT_EQ(param_prefixed({"N", "M"}, "{ [i] }"), "[N,M] -> { [i] }");
    EXPECT_EQ(param_prefixed({}, "{ [i] }"), "[] -> { [i] }");
}

struct RectCase {
    const char* text;
    Names names;
    const char* expected;
};

class RectangularTextTest : public ::testing::TestWithParam<RectCase> {};

TEST_P(RectangularTextTest, BuildsSetText) {
    EXPECT_EQ(rectangular_domain_text(GetParam().text, GetParam().names), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RectangularTextTest,
    ::testing::Values(RectCase{"[N, 1:M] as [i, j]", {"i", "j"}, "{ [i,j] : 0<=i<N and 1<=j<M }"},
                      RectCase{
                          "[N, M]", {}, "{ [__rect0,__rect1] : 0<=__rect0<N and 0<=__rect1<M }"},
                      // Two bounds and one name: only the first position is constrained and named.
                      RectCase{"[N, M] as [i]", {"i"}, "{ [i] : 0<=i<N }"},
                      RectCase{"[ a + 1 : b ]", {"x"}, "{ [x] : a + 1<=x<b }"},
                      RectCase{"[[N]]", {}, "{ [__rect0] : 0<=__rect0<N }"},
                      RectCase{"[N,,M]",
                               {},
                               "{ [__rect0,__rect1,__rect2] : 0<=__rect0<N and 0<=__rect1< and "
                               "0<=__rect2<M }"},
                      RectCase{"[1:2:3]", {"i"}, "{ [i] : 1<=i<2:3 }"}));

struct OutputsCase {
    const char* text;
    Names outputs;
};

class ArrayFunctionOutputsTest : public ::testing::TestWithParam<OutputsCase> {};

TEST_P(ArrayFunctionOutputsTest, SplitsAtDepthZero) {
    EXPECT_EQ(array_function_outputs(GetParam().text), GetParam().outputs);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ArrayFunctionOutputsTest,
    ::testing::Values(OutputsCase{"[i+1, j]", {"i+1", "j"}},
                      OutputsCase{" [ min(a, b) , floor((i + j)/2) ] ",
                                  {"min(a, b)", "floor((i + j)/2)"}},
                      OutputsCase{"[a[1, 2], b]", {"a[1, 2]", "b"}}, OutputsCase{"[]", {}},
                      OutputsCase{"[   ]", {}},
                      // Not bracketed: no outputs at all.
                      OutputsCase{"i, j", {}}, OutputsCase{"[", {}},
                      // A piece ended by a comma is kept even when empty; the last only if not.
                      OutputsCase{"[i,,j,]", {"i", "", "j"}}, OutputsCase{"[,]", {""}},
                      // Unbalanced closers lower the depth below zero: no split there.
                      OutputsCase{"[a), b, (c]", {"a), b, (c"}}));

TEST(CalcTextTest, FunctionText) {
    EXPECT_EQ(function_text({"i", "j"}, {"i+1", "j"}), "{ [i,j] -> [i+1,j] }");
    EXPECT_EQ(function_text({"i"}, {}), "{ [i] -> [] }");
}

TEST(CalcTextTest, PolynomialText) {
    EXPECT_EQ(polynomial_text("{ i*j : i < N; 0 }", {"i", "j"}),
              "{ [i,j] -> i*j : i < N; [i,j] -> 0 }");
    // A trailing ";" leaves an empty piece after the last prefix.
    EXPECT_EQ(polynomial_text("{i;}", {"i"}), "{ [i] -> i; [i] ->  }");
    // A text that is not braced has no body: one empty piece.
    EXPECT_EQ(polynomial_text("i*i", {"i"}), "{ [i] ->  }");
    EXPECT_EQ(polynomial_text("{ 3 }", {}), "{ [] -> 3 }");
}

} // namespace
} // namespace kelvo_model

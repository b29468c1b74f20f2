/*
 * Checks the two ways codegen turns isl expressions into C text. affine_text prints each output of
 * a multi-affine function, given names for the parameters and dimensions. from_ast_expr converts
 * the expressions of the loop tree that isl builds from a schedule, shown here on the bounds of a
 * tiled loop.
 */
#include "kelvo/codegen/isl_expr.hpp"

#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Affine functions print as the constant, then the parameters' terms, the dimensions' and the
// integer divisions' (as floord), over a common denominator when there is one.
TEST(AffineText, ConstantFirstThenParametersDimensionsAndDivisions) {
    isl::Context ctx = isl::Context::new_();
    auto function = isl::MultiAff::read_from_str(
        ctx, "[N] -> { [i, j] -> [2i - 1, -i + N, -2j + 3N - 4, floor(i/2), floor((i + N)/3) + 1, "
             "i, -3i, 0, (i + j)/2] }");
    ASSERT_TRUE(function) << function.error();
    // For example, -2j + 3N - 4 prints as -4 + 3*N - 2*j. The last output, (i + j)/2, keeps its
    // common denominator instead of becoming a floord.
    const std::vector<std::string> expected = {
        "-1 + 2*i", "N - i", "-4 + 3*N - 2*j", "floord(i, 2)", "1 + floord(N + i, 3)", "i",
        "-3*i",     "0",     "(i + j)/2"};
    const std::vector<std::string> params = {"N"};
    const std::vector<std::string> dims = {"i", "j"};
    ASSERT_EQ(function->n_out(), expected.size());
    for (unsigned k = 0; k < expected.size(); ++k) {
        auto aff = function->get_aff(k);
        ASSERT_TRUE(aff) << aff.error();
        auto text = kelvo_codegen::affine_text(*aff, params, dims);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, expected[k]) << k;
    }
}

// A loop nest's bounds come from isl's expression trees, operation by operation.
TEST(AstExprTree, LoopBoundsOfATiledLoop) {
    isl::Context ctx = isl::Context::new_();
    auto context = isl::Set::read_from_str(ctx, "[N] -> { : N > 0 }");
    ASSERT_TRUE(context) << context.error();
    auto build = isl::AstBuild::from_context(std::move(*context));
    ASSERT_TRUE(build) << build.error();
    auto schedule =
        isl::UnionMap::read_from_str(ctx, "[N] -> { S[i] -> [floor(i/4), i] : 0 <= i < N }");
    ASSERT_TRUE(schedule) << schedule.error();
    auto root = build->generate(std::move(*schedule));
    ASSERT_TRUE(root) << root.error();
    ASSERT_EQ(root->kind().tag, isl::AstNodeKind::For);
    auto outer_cond = kelvo_codegen::from_ast_expr(*root->for_cond());
    ASSERT_TRUE(outer_cond) << outer_cond.error();
    // The loop iterators are named c0 and c1. The outer loop ends where its tile holds i = N - 1;
    // for N = 10 that gives c0 <= 2.
    EXPECT_EQ(outer_cond->to_string(), "c0 <= (N - 1) / 4");
    auto inner = root->for_body();
    ASSERT_TRUE(inner) << inner.error();
    auto inner_init = kelvo_codegen::from_ast_expr(*inner->for_init());
    auto inner_cond = kelvo_codegen::from_ast_expr(*inner->for_cond());
    ASSERT_TRUE(inner_init && inner_cond);
    EXPECT_EQ(inner_init->to_string(), "4 * c0");
    // The inner loop covers one tile and stops at its end or at N - 1, whichever is smaller. For N
    // = 10 and c0 = 2 it runs over 8 and 9.
    EXPECT_EQ(inner_cond->to_string(), "c1 <= min(N - 1, 4 * c0 + 3)");
}

} // namespace

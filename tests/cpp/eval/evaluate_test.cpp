/*
 * Runs the reference evaluator on kCopy, which copies X into Y. A successful run returns each
 * output by name with its shape and flat data. A read outside an input's domain and a step limit
 * each end the run with a message. The last test checks the isl point helpers (membership,
 * enumeration, bounding box and evaluation), all of which match parameter values by name.
 */
#include "kelvo/eval/evaluate.hpp"

#include "kelvo/isl/point.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/module/pipeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo_eval::evaluate;
using kelvo_eval::InputArray;

constexpr std::string_view kCopy = R"(affine copy [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = X[i];
.
)";

// A source that does not compile records a failure and aborts, since there is no System to return.
kelvo_transform::System lower(std::string_view source) {
    auto lowered = kelvo_module::parse_and_lower(source);
    if (!lowered) {
        ADD_FAILURE() << lowered.error();
        std::abort();
    }
    return std::move(*lowered);
}

TEST(Evaluate, ComputesOutputsInTheInterfaceLayout) {
    kelvo_transform::System system = lower(kCopy);
    const std::vector<float> x{1, 2, 3};
    // InputArray holds the shape, then the flat values; N = 3 matches shape {3} and three values.
    auto result = evaluate(system, {{"N", 3}}, {{"X", InputArray{{3}, x}}});
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].first, "Y");
    EXPECT_EQ((*result)[0].second.shape, std::vector<std::int64_t>{3});
    EXPECT_EQ((*result)[0].second.data, x);
}

// Analysis keeps reads of undefined points out of source programs; an IR whose input domain is
// narrower than what its equation reads shows how such a read is reported.
TEST(Evaluate, ReadOfAnUndefinedPointNamesTheVariableAndThePoint) {
    kelvo_transform::System system = lower(kCopy);
    auto narrower = isl::Set::read_from_str(system.parameter_domain.context(),
                                            "[N] -> { [i] : 0 <= i < N - 1 }");
    ASSERT_TRUE(narrower);
    // The narrowed domain ends at N - 2, so computing Y[2] reads X[2], which lies outside it.
    system.inputs[0].domain = std::move(*narrower);
    const std::vector<float> x{1, 2};
    auto result = evaluate(system, {{"N", 3}}, {{"X", InputArray{{2}, x}}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "computing Y[2]: reads X[2], which is outside the domain of 'X' (an undefined point)");
}

TEST(Evaluate, StepLimitEndsALongEvaluation) {
    kelvo_transform::System system = lower(kCopy);
    const std::vector<float> x(100, 1.0f);
    // With N = 100 there are 100 points to compute, so a limit of 10 steps stops the run.
    auto result =
        evaluate(system, {{"N", 100}}, {{"X", InputArray{{100}, x}}}, kelvo_eval::Limits{10, 1000});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "evaluation stopped after 10 steps: the parameters are too large for evaluate");
}

TEST(IslPoints, MembershipEvaluationAndEnumerationMatchParametersByName) {
    kelvo_transform::System system = lower(kCopy);
    const isl::Context& ctx = system.parameter_domain.context();
    auto set = isl::Set::read_from_str(ctx, "[M, N] -> { [i, j] : 0 <= i < N and i <= j < M }");
    ASSERT_TRUE(set);
    // Values are given as N then M, the reverse of the set's [M, N], and are still matched by
    // name.
    const isl::ParamValues params{{"N", 2}, {"M", 3}};
    const std::vector<std::int64_t> inside{1, 2};
    const std::vector<std::int64_t> outside{1, 0};
    EXPECT_EQ(isl::contains_point(*set, params, inside), true);
    EXPECT_EQ(isl::contains_point(*set, params, outside), false);
    std::vector<std::vector<std::int64_t>> points;
    auto walked = isl::foreach_point(*set, params, 100, [&](std::span<const std::int64_t> p) {
        points.emplace_back(p.begin(), p.end());
    });
    ASSERT_TRUE(walked);
    // 0 <= i < 2 and i <= j < 3 hold five points, visited in lexicographic order.
    EXPECT_EQ(points, (std::vector<std::vector<std::int64_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}}));
    auto box = isl::bounding_box(*set, params);
    ASSERT_TRUE(box && *box);
    EXPECT_EQ(**box, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {0, 2}}));
    // A limit of 4 is below the five points, so the walk fails.
    EXPECT_FALSE(isl::foreach_point(*set, params, 4, [](auto) {}));
    EXPECT_EQ(isl::contains_point(*set, {{"N", 2}}, inside).error().message,
              "no value for parameter 'M'");

    auto f = isl::MultiAff::read_from_str(ctx, "[N] -> { [i, j] -> [j + N, floor(i / 2)] }");
    ASSERT_TRUE(f);
    // At (5, 1) with N = 2: j + N = 3 and floor(5 / 2) = 2.
    EXPECT_EQ(isl::eval_at_point(*f, params, std::vector<std::int64_t>{5, 1}),
              (std::vector<std::int64_t>{3, 2}));
    auto unbounded = isl::Set::read_from_str(ctx, "{ [i] : i >= 0 }");
    ASSERT_TRUE(unbounded);
    // An unbounded set is refused as unbounded, whatever the limit.
    EXPECT_EQ(isl::foreach_point(*unbounded, {}, 10, [](auto) {}).error().message,
              "the set is unbounded");
}

} // namespace

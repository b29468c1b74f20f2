/*
 * Tests `distribute`, which picks a schedule dimension to split across blocks for a scheduled
 * program, or refuses with a mapping error. For the chosen dimension it reports which points of
 * each variable blocks exchange, touch (footprint) and own. These are isl sets over extra
 * block-bound parameters. The fixture builds a `ScheduledProgram` from a source and a mapping and
 * passes its context, statements and schedule to `distribute`. Sets are compared for equality
 * after both sides are restricted to the allowed parameter values. The cases cover a time-stepped
 * stencil, matrix multiplication, and three programs that must be refused.
 */
#include "kelvo/schedule/distribute.hpp"
#include "kelvo/schedule/program.hpp"

#include "codegen_fixture.hpp"
#include "sample_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using kelvo_schedule::Distribution;
using kelvo_schedule::ScheduledProgram;

// A running sum: each S[i] with i > 0 reads S[i - 1], a recurrence along the only dimension.
constexpr std::string_view prefix_source = R"(
affine prefix [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = case {
      {: i = 0} : X[i];
      {: i > 0} : S[i - 1] + X[i];
    };
.
)";

class Distribute : public ::testing::Test {
  protected:
    // The program of `source` under `mapping`, which must be legal.
    ScheduledProgram scheduled(std::string_view source, std::string_view mapping) {
        auto program = ScheduledProgram::from_mapping(kelvo_test::lowered(source), mapping);
        // An illegal fixture mapping throws here, so it cannot be mistaken for a refusal by
        // `distribute`.
        if (!program) {
            throw kelvo::InternalError("test fixture: " + program.error().to_string());
        }
        return std::move(*program);
    }

    kelvo_schedule::Result<Distribution> distribute(const ScheduledProgram& program) {
        // The program's own context is passed, so the sets in the result live in the same isl
        // context as the schedule.
        return kelvo_schedule::distribute(program.system().parameter_domain.context(),
                                          program.statements(), program.schedule());
    }

    // Whether `got` and the set `expected` (isl text) hold the same points for the parameter
    // values `parameters` (isl text) allows.
    static void expect_same_points(const isl::Set& got, const std::string& expected,
                                   const std::string& parameters) {
        const isl::Context& ctx = got.context();
        // Both texts are read into the context of `got`, since sets can only be compared within
        // one context.
        auto want = isl::Set::read_from_str(ctx, expected);
        auto allowed = isl::Set::read_from_str(ctx, parameters);
        ASSERT_TRUE(want && allowed) << expected;
        // Both sides are first restricted to the allowed parameters. Points that exist only
        // outside those values, such as when N <= 2 for the stencil, then cannot make the sets
        // differ.
        auto left = got.copy().intersect_params(allowed->copy());
        auto right = std::move(*want).intersect_params(std::move(*allowed));
        ASSERT_TRUE(left && right);
        // `is_equal` can fail, so it is asserted first; a mismatch prints both restricted sets.
        auto equal = left->is_equal(*right);
        ASSERT_TRUE(equal);
        EXPECT_TRUE(*equal) << "got      " << left->to_string() << "\nexpected "
                            << right->to_string();
    }
};

// Time runs outside and space inside: space is distributed, and each step sends the points of X
// that the next step (or the output, after the last step) reads across the block boundary.
TEST_F(Distribute, StencilExchangesTheHaloAfterEachStep) {
    const ScheduledProgram program = scheduled(
        kelvo_test::kJacobi1dSource, "[T, N] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }");
    auto found = distribute(program);
    ASSERT_TRUE(found) << found.error();
    // Dimension 1 is the space index i under the mapping [t, i]; dimension 0, time, carries the
    // stencil's dependence between steps.
    EXPECT_EQ(found->dimension, 1u);
    ASSERT_EQ(found->exchanged.size(), 1u);
    EXPECT_EQ(found->exchanged[0].variable, "X");
    const std::string params = "[T, N] -> { : T > 0 and N > 2 }";
    // For the block's step p, the first piece holds the points X[p, i] in the sender's range that
    // some receiver point j in the target range reads: interior j reads i within one, and border j
    // reads only itself. The second piece, where p = T, holds the points the output A reads from
    // the last step.
    expect_same_points(
        found->exchanged[0].points,
        "[T, N, _kelvo_p0, _kelvo_from_lo, _kelvo_from_hi, _kelvo_to_lo, _kelvo_to_hi] -> { "
        "X[p, i] : p = _kelvo_p0 and 0 <= p < T and 0 <= i < N and _kelvo_from_lo <= i <= "
        "_kelvo_from_hi and exists j : _kelvo_to_lo <= j <= _kelvo_to_hi and ((0 < j < N - 1 and "
        "-1 <= j - i <= 1) or ((j = 0 or j = N - 1) and j = i)); "
        "X[p, i] : p = _kelvo_p0 and p = T and 0 <= i < N and _kelvo_from_lo <= i <= "
        "_kelvo_from_hi and _kelvo_to_lo <= i <= _kelvo_to_hi }",
        params);
    // A block reads its own points of the input, and of the local its own columns and the
    // neighbouring ones its interior points read.
    for (const kelvo_schedule::VariablePoints& touched : found->footprint) {
        // A0 is read pointwise, so a block touches only its own range.
        if (touched.variable == "A0") {
            expect_same_points(touched.points,
                               "[T, N, _kelvo_lo, _kelvo_hi] -> { A0[i] : 0 <= i < N and _kelvo_lo "
                               "<= i <= _kelvo_hi }",
                               params);
        } else if (touched.variable == "X") {
            // X is touched in the block's own columns at every step, and for t < T also at the
            // neighbours of its interior points.
            expect_same_points(
                touched.points,
                "[T, N, _kelvo_lo, _kelvo_hi] -> { X[t, i] : 0 <= t <= T and 0 <= i < N and "
                "_kelvo_lo <= i <= _kelvo_hi; X[t, i] : 0 <= t < T and 0 <= i < N and exists j : "
                "_kelvo_lo <= j <= _kelvo_hi and 0 < j < N - 1 and -1 <= j - i <= 1 }",
                params);
        }
    }
    // The loop compares only A0 and X; the third entry is counted here but its points are not
    // checked.
    EXPECT_EQ(found->footprint.size(), 3u);
    // The output's points are owned where they are computed; the local is listed as well.
    ASSERT_EQ(found->owned.size(), 2u);
    for (const kelvo_schedule::VariablePoints& owned : found->owned) {
        // Only A's points are compared; the second owned entry is only counted by the size check.
        if (owned.variable == "A") {
            expect_same_points(owned.points,
                               "[T, N, _kelvo_from_lo, _kelvo_from_hi] -> { A[i] : 0 <= i < N and "
                               "_kelvo_from_lo <= i <= _kelvo_from_hi }",
                               params);
        }
    }
}

// Without outer loops nothing crosses a block: matmul distributes its rows.
TEST_F(Distribute, OuterParallelDimensionExchangesNothing) {
    const ScheduledProgram program =
        scheduled(kelvo_test::kMatmulSource,
                  "[N] -> { C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, j, k + 1] }");
    auto found = distribute(program);
    ASSERT_TRUE(found) << found.error();
    // The outermost dimension, row i, carries no dependence under this mapping, so it is chosen
    // and no block reads another block's points.
    EXPECT_EQ(found->dimension, 0u);
    EXPECT_TRUE(found->exchanged.empty());
    ASSERT_EQ(found->owned.size(), 1u);
    // A block owns the points of C whose row lies in its range.
    expect_same_points(found->owned[0].points,
                       "[N, _kelvo_from_lo, _kelvo_from_hi] -> { C[i, j] : 0 <= i < N and 0 <= j "
                       "< N and _kelvo_from_lo <= i <= _kelvo_from_hi }",
                       "[N] -> { : N > 0 }");
}

// A program `distribute` must refuse, with a substring its error payload must contain.
struct Refusal {
    const char* label;
    std::string_view source;
    const char* mapping;
    const char* says;
};

// With the second mapping, the first dimension is constant, so the recurrence lands on dimension
// 1. In the matmul mapping, the reduction updates of one C[i, j] for different k fall at i + k on
// dimension 1, so they would run in different blocks.
const Refusal refusals[] = {
    {"a recurrence along its only dimension", prefix_source, "",
     "Schedule dimension 0 carries a dependence ('S' reads 'S')"},
    {"the only dimension with several values carries the recurrence", prefix_source,
     "[N] -> { S[i] -> [0, i] }", "Schedule dimension 1 carries a dependence ('S' reads 'S')"},
    {"the updates of one result in different blocks", kelvo_test::kMatmulSource,
     "[N] -> { C__init[i, j] -> [0, i, j]; C__reduce[i, j, k] -> [k + 1, i + k, j] }",
     "the updates of the reduction 'C__reduce' into one result run at different values of "
     "schedule dimension 1"},
};

TEST_F(Distribute, RefusesWhatItCannotDistribute) {
    for (const Refusal& refusal : refusals) {
        const ScheduledProgram program = scheduled(refusal.source, refusal.mapping);
        auto found = distribute(program);
        ASSERT_FALSE(found) << refusal.label;
        // A refusal must be a mapping error, not an internal failure, and its payload must contain
        // the expected text.
        EXPECT_TRUE(found.error().is_mapping_error()) << refusal.label;
        EXPECT_NE(found.error().payload().find(refusal.says), std::string::npos)
            << refusal.label << ": " << found.error();
    }
}

} // namespace

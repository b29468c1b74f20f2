/*
 * Tests `isl::compute_schedule` on a one-statement time stencil and on a cyclic dependence. The
 * fixture parses isl texts in one shared context and pulls out the single map of a computed
 * schedule. Each test builds a `ScheduleRequest`, adds the statement domain after construction,
 * and checks the result. For the stencil it checks the dimension count, injectivity, that no
 * dependence runs backwards and, with tile sizes, floor terms. For the cycle it checks that
 * scheduling fails and the context stays usable.
 */
#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class IslSchedule : public ::testing::Test {
  protected:
    // Reports a parse failure together with the offending text, so a bad literal shows which one
    // it was.
    isl::UnionMap union_map(const char* text) {
        auto result = isl::UnionMap::read_from_str(ctx, text);
        if (!result) {
            ADD_FAILURE() << text << ": " << result.error();
        }
        return std::move(*result);
    }
    isl::Set set(const char* text) { return std::move(*isl::Set::read_from_str(ctx, text)); }

    // The schedule's map of the one statement S.
    isl::Map only_map(const isl::UnionMap& schedule) {
        std::vector<isl::Map> maps;
        // Fails the test if the union holds more or fewer than one map.
        EXPECT_TRUE(schedule.for_each_map([&](isl::Map map) { maps.push_back(std::move(map)); }));
        EXPECT_EQ(maps.size(), 1u);
        return std::move(maps.front());
    }

    isl::Context ctx = isl::Context::new_();
};

// A 1-D stencil over time: S[t, i] reads S[t - 1, i - 1], S[t - 1, i] and S[t - 1, i + 1].
constexpr const char* stencil_domain = "[T, N] -> { S[t, i] : 0 <= t < T and 0 <= i < N }";
constexpr const char* stencil_flow =
    "[T, N] -> { S[t, i] -> S[t + 1, j] : -1 <= j - i <= 1 and 0 <= t < T - 1 and "
    "0 <= i < N and 0 <= j < N }";

TEST_F(IslSchedule, RespectsEveryDependenceAndTilesPermutableBands) {
    // Runs the same check untiled, with one tile size and with two tile sizes.
    for (const std::vector<long>& sizes : {std::vector<long>{}, std::vector<long>{4},
                                           std::vector<long>{4, 8}}) {
        isl::ScheduleRequest request{{}, union_map(stencil_flow), union_map(stencil_flow),
                                     union_map(stencil_flow), sizes};
        request.domains.push_back(set(stencil_domain));
        auto schedule = isl::compute_schedule(std::move(request));
        ASSERT_TRUE(schedule) << schedule.error();
        isl::Map map = only_map(*schedule);
        // A nonempty size list gives four output dimensions, two more than the untiled schedule of
        // S[t, i].
        EXPECT_EQ(map.dim(isl::DimType::Out), sizes.empty() ? 2u : 4u) << map.to_string();
        EXPECT_EQ(map.is_injective(), true) << map.to_string();
        // Every dependence goes strictly forward in the schedule's order.
        auto flow = isl::Map::read_from_str(ctx, stencil_flow);
        ASSERT_TRUE(flow);
        auto times = map.copy().range();
        ASSERT_TRUE(times);
        // Composes each dependence with the schedule and a lexicographic comparison, then keeps
        // the schedule entries that land in that set. An empty result means no dependence runs
        // backwards.
        auto backwards = std::move(*flow).apply_range(map.copy());
        backwards = std::move(*backwards).apply_range(*isl::Map::lex_ge_on_space(times->space()));
        backwards = map.copy().intersect(std::move(*backwards));
        ASSERT_TRUE(backwards);
        EXPECT_EQ(backwards->is_empty(), true) << map.to_string();
        if (!sizes.empty()) {
            EXPECT_NE(map.to_string().find("floor"), std::string::npos) << map.to_string();
        }
    }
}

TEST_F(IslSchedule, CyclicDependencesHaveNoSchedule) {
    const char* cycle = "[N] -> { S[i] -> S[i + 1] : 0 <= i < N - 1; S[i] -> S[i - 1] : 0 < i < N }";
    // No third map and no tile sizes.
    isl::ScheduleRequest request{{}, union_map(cycle), union_map(cycle), std::nullopt, {}};
    request.domains.push_back(set("[N] -> { S[i] : 0 <= i < N }"));
    auto schedule = isl::compute_schedule(std::move(request));
    EXPECT_FALSE(schedule);
    // The failure leaves no message behind for a later one.
    EXPECT_TRUE(isl::Set::read_from_str(ctx, "{ [i] : i > 0 }"));
}

} // namespace

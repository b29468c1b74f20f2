#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class IslSchedule : public ::testing::Test {
  protected:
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
    for (const bool parallel : {false, true}) {
        for (const std::vector<long>& sizes :
             {std::vector<long>{}, std::vector<long>{4}, std::vector<long>{4, 8}}) {
            SCOPED_TRACE(std::string(parallel ? "parallel, " : "") + std::to_string(sizes.size()) +
                         " sizes");
            isl::ScheduleRequest request{
                {}, union_map(stencil_flow), union_map(stencil_flow), std::nullopt, sizes};
            if (parallel) {
                request.coincidence = union_map(stencil_flow);
            }
            request.domains.push_back(set(stencil_domain));
            auto schedule = isl::compute_schedule(std::move(request));
            ASSERT_TRUE(schedule) << schedule.error();
            isl::Map map = only_map(schedule->map);
            EXPECT_EQ(schedule->widest_band, 2u) << map.to_string();
            EXPECT_EQ(map.dim(isl::DimType::Out), sizes.empty() ? 2u : 4u) << map.to_string();
            EXPECT_EQ(map.is_injective(), true) << map.to_string();
            EXPECT_EQ(map.is_single_valued(), true) << map.to_string();
            // Every dependence goes strictly forward in the schedule's order: no pair of a
            // producer's time and its consumer's time has the producer at or after the consumer.
            auto flow = isl::Map::read_from_str(ctx, stencil_flow);
            ASSERT_TRUE(flow);
            auto times = map.copy().range();
            ASSERT_TRUE(times);
            auto pairs = map.copy().reverse();
            pairs = std::move(*pairs).apply_range(std::move(*flow));
            pairs = std::move(*pairs).apply_range(map.copy());
            ASSERT_TRUE(pairs);
            auto backwards = pairs->copy().intersect(*isl::Map::lex_ge_on_space(times->space()));
            ASSERT_TRUE(backwards);
            EXPECT_EQ(backwards->is_empty(), true) << map.to_string();
            if (sizes.empty()) {
                continue;
            }
            // Each tile dimension counts the tiles of its point dimension: tile = floor(point /
            // size), with the last size repeated for later members. Every loop over the skewed
            // band carries a dependence, so with parallelism sought the first tile dimension is
            // the wavefront: the sum of the first two tile counts.
            const std::string first = std::to_string(sizes.front());
            const std::string second = std::to_string(sizes.back());
            const std::string start = parallel ? first + "a - " + first + "b" : first + "a";
            const std::string tiles = "{ [a, b, c, d] : " + start + " <= c <= " + start + " + " +
                                      first + " - 1 and " + second + "b <= d <= " + second +
                                      "b + " + second + " - 1 }";
            auto tiled = isl::Set::read_from_str(ctx, tiles);
            ASSERT_TRUE(tiled) << tiles;
            EXPECT_EQ(times->is_subset(*tiled), true) << map.to_string();
            // Within one wavefront, the tiles depend on none of each other.
            auto across = std::move(*pairs).intersect(
                *isl::Map::read_from_str(ctx, "{ [a, b, c, d] -> [a, b2, c2, d2] : b2 != b }"));
            ASSERT_TRUE(across);
            EXPECT_EQ(across->is_empty(), parallel) << map.to_string();
        }
    }
}

// A matrix product's accumulation: S[i, j, k] adds into what S[i, j, k - 1] left.
constexpr const char* product_domain =
    "[N] -> { S[i, j, k] : 0 <= i < N and 0 <= j < N and 0 <= k < N }";
constexpr const char* product_flow =
    "[N] -> { S[i, j, k] -> S[i, j, k + 1] : 0 <= i < N and 0 <= j < N and 0 <= k < N - 1 }";

TEST_F(IslSchedule, TilingPutsAPointLoopWithoutCarriedDependenceInnermost) {
    isl::ScheduleRequest request{
        {}, union_map(product_flow), union_map(product_flow), union_map(product_flow), {4}};
    request.domains.push_back(set(product_domain));
    auto schedule = isl::compute_schedule(std::move(request));
    ASSERT_TRUE(schedule) << schedule.error();
    isl::Map map = only_map(schedule->map);
    EXPECT_EQ(schedule->widest_band, 3u) << map.to_string();
    ASSERT_EQ(map.dim(isl::DimType::Out), 6u) << map.to_string();
    // The accumulation runs forward, and no two instances joined by it differ only in the
    // innermost dimension: that loop carries nothing.
    auto pairs = map.copy().reverse();
    pairs = std::move(*pairs).apply_range(*isl::Map::read_from_str(ctx, product_flow));
    pairs = std::move(*pairs).apply_range(map.copy());
    ASSERT_TRUE(pairs);
    auto times = map.copy().range();
    ASSERT_TRUE(times);
    auto backwards = pairs->copy().intersect(*isl::Map::lex_ge_on_space(times->space()));
    ASSERT_TRUE(backwards);
    EXPECT_EQ(backwards->is_empty(), true) << map.to_string();
    auto innermost = std::move(*pairs).intersect(
        *isl::Map::read_from_str(ctx, "{ [a, b, c, d, e, f] -> [a, b, c, d, e, g] : g != f }"));
    ASSERT_TRUE(innermost);
    EXPECT_EQ(innermost->is_empty(), true) << map.to_string();
    // Every instance still has a time of its own.
    EXPECT_EQ(map.is_injective(), true) << map.to_string();
}

TEST_F(IslSchedule, CyclicDependencesHaveNoSchedule) {
    const char* cycle =
        "[N] -> { S[i] -> S[i + 1] : 0 <= i < N - 1; S[i] -> S[i - 1] : 0 < i < N }";
    isl::ScheduleRequest request{{}, union_map(cycle), union_map(cycle), std::nullopt, {}};
    request.domains.push_back(set("[N] -> { S[i] : 0 <= i < N }"));
    auto schedule = isl::compute_schedule(std::move(request));
    EXPECT_FALSE(schedule);
    // The failure leaves no message behind for a later one.
    EXPECT_TRUE(isl::Set::read_from_str(ctx, "{ [i] : i > 0 }"));
}

} // namespace

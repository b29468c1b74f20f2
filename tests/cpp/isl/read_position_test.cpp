/*
 * Tests two helpers. syntax_error_offset gives the position where isl's reader stopped in a text
 * of a given kind, or no position when the text reads or is refused before isl sees it.
 * sample_point returns parameter values and coordinates of one point of a set, or none when the
 * set is empty. Each parametrized case names the expected rest of the text from the stop position,
 * so offsets need not be counted by hand. The cases also check that the context holds no error
 * afterwards.
 */
#include "kelvo/isl/isl.hpp"
#include "kelvo/isl/point.hpp"
#include "kelvo/isl/read_position.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One text, the kind of object it is read as, and the expected text from the stop position onward.
struct StopCase {
    const char* text;
    isl::TextKind kind;
    // Where the reader stopped, as the text from there on; null when the text reads.
    const char* rest;
};

class SyntaxErrorOffset : public testing::TestWithParam<StopCase> {};

TEST_P(SyntaxErrorOffset, IsTheLastTokenIslTook) {
    const StopCase& c = GetParam();
    isl::Context ctx = isl::Context::new_();
    const std::string text = c.text;
    // Comparing the substring from the offset, rather than the number, shows directly which token
    // the reader stopped at.
    const std::optional<std::size_t> offset = isl::syntax_error_offset(ctx, text, c.kind);
    if (c.rest == nullptr) {
        // On a clean read no offset exists. The streamed value is only evaluated if the check
        // fails.
        EXPECT_FALSE(offset) << *offset;
    } else {
        ASSERT_TRUE(offset);
        EXPECT_EQ(text.substr(*offset), c.rest);
    }
    // The context holds no error afterwards: the next operation starts clean.
    EXPECT_TRUE(isl::Set::read_from_str(ctx, "{ [i] : 0 <= i < 4 }"));
}

// In "0 <= i < N and }", the reader takes "and" and stops at "}", so the rest is "}". In "[i + ]",
// it stops at "]".
INSTANTIATE_TEST_SUITE_P(
    Isl, SyntaxErrorOffset,
    testing::Values(StopCase{"[N] -> { [i] : 0 <= i < N }", isl::TextKind::Set, nullptr},
                    StopCase{"[N] -> { [i] : 0 <= i < N and }", isl::TextKind::Set, "}"},
                    StopCase{"{ A[i] -> [i + ] }", isl::TextKind::UnionMap, "] }"},
                    StopCase{"{ A[i] -> [i] }", isl::TextKind::UnionMap, nullptr},
                    StopCase{"{ [i] -> [i, ] }", isl::TextKind::Map, "] }"},
                    StopCase{"{ [i] -> [2 i] }", isl::TextKind::MultiAff, nullptr},
                    StopCase{"{ [i] -> [i *] }", isl::TextKind::MultiAff, "}"},
                    // Refused before isl sees it: no place.
                    StopCase{"1 2 3", isl::TextKind::Set, nullptr},
                    StopCase{"", isl::TextKind::Set, nullptr}));

TEST(SamplePoint, GivesParameterValuesAndCoordinates) {
    isl::Context ctx = isl::Context::new_();
    isl::Set set = *isl::Set::read_from_str(ctx, "[N, M] -> { [i, j] : i = N and j = M + 1 and "
                                                 "N = 3 and M = -2 }");
    // The outer result reports whether the operation succeeded; the inner optional reports whether
    // a point exists.
    auto sample = isl::sample_point(set);
    ASSERT_TRUE(sample);
    ASSERT_TRUE(*sample);
    // Parameters come as name-value pairs in declaration order. The coordinates follow from the
    // constraints: i = N = 3 and j = M + 1 = -1.
    EXPECT_EQ((*sample)->params, (isl::ParamValues{{"N", 3}, {"M", -2}}));
    EXPECT_EQ((*sample)->coords, (std::vector<std::int64_t>{3, -1}));

    // i > N and i < N has no solution, so the call succeeds with no point.
    auto none =
        isl::sample_point(*isl::Set::read_from_str(ctx, "[N] -> { [i] : i > N and i < N }"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(SamplePoint, APointOfAWrappedMapLiesInTheMap) {
    isl::Context ctx = isl::Context::new_();
    isl::Map map = *isl::Map::read_from_str(
        ctx, "[N] -> { S[i, j] -> T[k] : 0 <= i < N and 0 <= j < N and k = i + j and k > 5 }");
    // Wrapping puts the input coordinates i and j before the output k, giving three coordinates
    // per point.
    auto sample = isl::sample_point(*map.copy().wrap());
    ASSERT_TRUE(sample && *sample);
    const isl::SamplePoint& point = **sample;
    ASSERT_EQ(point.params.size(), 1u);
    ASSERT_EQ(point.coords.size(), 3u);
    // params[0] is N, the only parameter.
    const std::int64_t n = point.params[0].second;
    const std::int64_t i = point.coords[0];
    const std::int64_t j = point.coords[1];
    EXPECT_TRUE(0 <= i && i < n && 0 <= j && j < n);
    EXPECT_EQ(point.coords[2], i + j);
    EXPECT_GT(point.coords[2], 5);
}

} // namespace

/*
 * Tests the isl::Set wrapper: reading and printing, set algebra, hulls, predicates, dimension and
 * space queries, dim_max and dim_min, and ownership of copies. The fixture's helpers read sets and
 * maps from text and record parse failures without stopping the test. shown turns a Result into
 * its printed text or into "error: " plus isl's message, so success and failure can be checked
 * with one string comparison. Results are compared with is_equal where isl's printed form may
 * differ from the expected text, and by string where printing itself is under test.
 */
#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using isl::DimType;

class IslSet : public ::testing::Test {
  protected:
    // A parse failure is reported with the text and isl's message as a non-fatal failure.
    isl::Set set(const char* text) {
        auto result = isl::Set::read_from_str(ctx, text);
        if (!result) {
            ADD_FAILURE() << text << ": " << result.error();
        }
        return std::move(*result);
    }
    isl::Map map(const char* text) {
        auto result = isl::Map::read_from_str(ctx, text);
        if (!result) {
            ADD_FAILURE() << text << ": " << result.error();
        }
        return std::move(*result);
    }
    // The printed result of an operation, or "error: <message>".
    template <typename T>
    static std::string shown(const isl::Result<T>& result) {
        // Lets a successful result and an error both be compared as one string, for example
        // "error: position or range out of bounds".
        return result ? result->to_string() : "error: " + result.error().message;
    }

    // Shared by every object a test makes; use_count() reports how many references are live.
    isl::Context ctx = isl::Context::new_();
};

TEST_F(IslSet, ReadPrintRoundTrips) {
    const char* texts[] = {
        "{ [i] : 0 <= i <= 9 }",
        "[n, m] -> { S[i, j] : 0 <= i < n and 0 <= j < m }",
        "[n] -> { [i] : i >= 0 and 2*floor((i)/2) = i and i < n }",
        "{ [i] : i <= -3 or i >= 3 }",
        "{ [i, j] : i > j and j > i }",
        "[n] -> {  : n >= 1 }",
    };
    for (const char* text : texts) {
        // For each text, the printed form must read back as an equal set and reprint unchanged.
        const std::string printed = set(text).to_string();
        // The printed form reads back as an equal set.
        isl::Set again = set(printed.c_str());
        EXPECT_EQ(again.is_equal(set(text)), true) << text << " printed as " << printed;
        EXPECT_EQ(again.to_string(), printed);
    }
    // A strict bound is printed as its inclusive form: i < 10 becomes i <= 9.
    EXPECT_EQ(set("{ [i] : 0 <= i < 10 }").to_string(), "{ [i] : 0 <= i <= 9 }");
    EXPECT_EQ(set("[n] -> { A[i] : 0 <= i < n }").to_string(), "[n] -> { A[i] : 0 <= i < n }");
}

TEST_F(IslSet, Algebra) {
    // Each call makes a fresh set because the operations consume their receiver.
    auto a = [&] { return set("{ [i] : 0 <= i <= 9 }"); };
    auto b = [&] { return set("{ [i] : 5 <= i <= 14 }"); };
    // All results are computed while the array is built, before any check runs.
    const struct {
        const char* what;
        isl::Result<isl::Set> result;
        const char* expected;
    } cases[] = {
        {"intersect", a().intersect(b()), "{ [i] : 5 <= i <= 9 }"},
        {"union", a().union_(b()), "{ [i] : 0 <= i <= 14 }"},
        {"subtract", a().subtract(b()), "{ [i] : 0 <= i <= 4 }"},
        {"complement", a().complement(), "{ [i] : i < 0 or i > 9 }"},
        {"intersect_params",
         set("[n] -> { [i] : 0 <= i < n }").intersect_params(set("[n] -> { : n = 3 }")),
         "[n] -> { [i] : n = 3 and 0 <= i <= 2 }"},
        {"params", set("[n] -> { [i] : 0 <= i < n and n > 0 }").params(), "[n] -> { : n > 0 }"},
        {"gist", set("[n] -> { [i] : 0 <= i < n and n > 5 }").gist(set("[n] -> { [i] : n > 5 }")),
         "[n] -> { [i] : 0 <= i < n }"},
        {"eliminate", set("{ [i, j] : 0 <= i <= 3 and j = 2i }").eliminate(DimType::Out, 1, 1),
         "{ [i, j] : 0 <= i <= 3 }"},
        {"apply", set("{ [i] : 0 <= i <= 3 }").apply(map("{ [i] -> [2i + 1] }")),
         "{ [1]; [3]; [5]; [7] }"},
        {"preimage_multi_aff",
         set("{ [i, j] : 0 <= i, j <= 3 }")
             .preimage_multi_aff(*isl::MultiAff::read_from_str(ctx, "{ [k] -> [k, k + 1] }")),
         "{ [k] : 0 <= k <= 2 }"},
        {"set_tuple_name", set("{ [i] }").set_tuple_name("S"), "{ S[i] }"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.result) << c.what << ": " << c.result.error();
        // Checked with is_equal because isl may print an equal set differently from the expected
        // text.
        EXPECT_EQ(c.result->is_equal(set(c.expected)), true)
            << c.what << ": " << c.result->to_string();
    }
    // Names show in the printed form only.
    EXPECT_EQ(shown(set("{ [i, j] }").set_dim_name(DimType::Out, 1, "k")), "{ [i, k] }");
    EXPECT_EQ(shown(set("{ [i] }").set_tuple_name("S")), "{ S[i] }");
    // The same complement prints i >= 10 rather than i > 9.
    EXPECT_EQ(shown(a().complement()), "{ [i] : i < 0 or i >= 10 }");
    // An empty set prints with the constraint false.
    EXPECT_EQ(shown(a().subtract(a())), "{ [i] : false }");
}

TEST_F(IslSet, FailuresCarryIslMessages) {
    // Applying a map with two inputs to a one-dimensional set fails because the spaces do not
    // match.
    auto r = set("{ [i] }").apply(map("{ [i, j] -> [k] }"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "incompatible spaces");
    auto d = set("{ [i] }").set_dim_name(DimType::Out, 5, "x");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "position or range out of bounds");
    // After both failures, only the fixture's own context reference remains.
    EXPECT_EQ(ctx.use_count(), 1u);
}

TEST_F(IslSet, Hulls) {
    // The affine hull keeps only the equality j = 2i. into_set turns the basic set into a set for
    // printing.
    EXPECT_EQ((*set("{ [i, j] : j = 2i and 0 <= i <= 4 }").affine_hull()).into_set()->to_string(),
              "{ [i, j = 2i] }");
    // The convex hull fills the gap between the two intervals, so 3 and 4 are included.
    EXPECT_EQ((*set("{ [i] : 0 <= i <= 2 or 5 <= i <= 8 }").convex_hull()).into_set()->to_string(),
              "{ [i] : 0 <= i <= 8 }");
    EXPECT_EQ(
        (*set("{ [i] : 0 <= i <= 2 or 5 <= i <= 8 }").polyhedral_hull()).into_set()->to_string(),
        "{ [i] : 0 <= i <= 8 }");
}

TEST_F(IslSet, Predicates) {
    EXPECT_EQ(set("{ [i] : i > 0 and i < 0 }").is_empty(), true);
    EXPECT_EQ(set("{ [i] : i > 0 }").is_empty(), false);
    EXPECT_EQ(set("{ [i] : 0 <= i < 3 }").is_equal(set("{ [0]; [1]; [2] }")), true);
    EXPECT_EQ(set("{ [i] : 0 <= i < 3 }").is_equal(set("{ [0]; [1] }")), false);
    EXPECT_EQ(set("{ [i] : i < 3 }").is_disjoint(set("{ [i] : i >= 3 }")), true);
    EXPECT_EQ(set("{ [i] : i < 3 }").is_disjoint(set("{ [i] : i >= 2 }")), false);
    const isl::Set half = set("[n] -> { [i, j] : i >= 0 and j <= n }");
    // Bounds are asked per output dimension: i has only a lower bound, and j only an upper bound,
    // through the parameter n.
    EXPECT_EQ(half.has_lower_bound(DimType::Out, 0), true);
    EXPECT_EQ(half.has_upper_bound(DimType::Out, 0), false);
    EXPECT_EQ(half.has_lower_bound(DimType::Out, 1), false);
    EXPECT_EQ(half.has_upper_bound(DimType::Out, 1), true);
    // An out-of-range position is an error, unlike dim_name below, which gives nullopt.
    auto out_of_range = half.has_lower_bound(DimType::Out, 7);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(out_of_range.error().message, "position or range out of bounds");
}

TEST_F(IslSet, DimsAndSpaces) {
    // The floor inside the constraint adds no dimension: the set still has three outputs and no
    // inputs.
    const isl::Set s = set("[n, m] -> { S[i, j, k] : i = 2*floor(j/2) }");
    EXPECT_EQ(s.dim(DimType::Param), 2u);
    EXPECT_EQ(s.dim(DimType::Out), 3u);
    EXPECT_EQ(s.dim(DimType::In), 0u);
    isl::Space space = s.space();
    EXPECT_EQ(space.dim(DimType::Out), 3u);
    EXPECT_EQ(space.tuple_name(DimType::Out), "S");
    EXPECT_EQ(space.dim_name(DimType::Param, 1), "m");
    EXPECT_EQ(space.dim_name(DimType::Out, 2), "k");
    // Unnamed tuple and unnamed dimension are absent, not errors.
    isl::Space unnamed = set("{ [i, 0] }").space();
    EXPECT_EQ(unnamed.tuple_name(DimType::Out), std::nullopt);
    // The constant 0 coordinate has no name, and a position past the end is absent rather than an
    // error.
    EXPECT_EQ(unnamed.dim_name(DimType::Out, 0), "i");
    EXPECT_EQ(unnamed.dim_name(DimType::Out, 1), std::nullopt);
    EXPECT_EQ(unnamed.dim_name(DimType::Out, 9), std::nullopt); // out of range: absent too
    // Malformed text with no message from isl gets a generic message.
    EXPECT_EQ(isl::MultiAff::read_from_str(ctx, "{").error().message,
              "isl operation failed with no further message");
    // A universe of a space has that space.
    auto universe = isl::Set::universe(s.space());
    EXPECT_EQ(shown(universe), "[n, m] -> { S[i, j, k] }");
}

TEST_F(IslSet, DimMaxAndMinLeaveTheReceiverIntact) {
    const isl::Set s = set("[n] -> { [i, j] : 0 <= i < n and i <= j <= 2i + 3 }");
    // j <= 2i + 3 with i at most n - 1 gives 2(n - 1) + 3 = 2n + 1, which exists only when n > 0.
    auto max = s.dim_max(1);
    ASSERT_TRUE(max);
    EXPECT_EQ(max->to_string(), "[n] -> { [(1 + 2n)] : n > 0 }");
    // The C format gives the bare expression, without the set notation.
    EXPECT_EQ(max->to_string_fmt(true), "2 * n + 1");
    auto min = s.dim_min(0);
    ASSERT_TRUE(min);
    EXPECT_EQ(min->to_string(), "[n] -> { [(0)] : n > 0 }");
    // dim_max and dim_min work on a const set, and its printed form is unchanged afterwards.
    EXPECT_EQ(s.to_string(), "[n] -> { [i, j] : 0 <= i < n and i <= j <= 3 + 2i }");
    EXPECT_EQ(shown(s.dim_max(9)), "error: position or range out of bounds");
}

TEST_F(IslSet, CopiesAreIndependentOwners) {
    isl::Set original = set("{ [i] : 0 <= i <= 5 }");
    // copy() gives a second owner, so the copy can be consumed by intersect while the original
    // stays whole.
    isl::Set copy = original.copy();
    auto narrowed = std::move(copy).intersect(set("{ [i] : i <= 2 }"));
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(narrowed->to_string(), "{ [i] : 0 <= i <= 2 }");
    EXPECT_EQ(original.to_string(), "{ [i] : 0 <= i <= 5 }");
}

} // namespace

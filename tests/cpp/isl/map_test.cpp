/*
 * Tests the isl::Map and isl::UnionMap wrappers against isl's own text form. The fixture reads
 * maps and sets from text and compares results by content: two maps are equal when each minus the
 * other is empty. Most operations consume their receiver and return an isl::Result, so tests build
 * a fresh map per call or move the value out with std::move(*x) before chaining. Failures are
 * checked as error values carrying isl's message. Some cases use ctx.use_count() to count the
 * objects still holding the context.
 */
#include "kelvo/internal_error.hpp"
#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using isl::DimType;

// Each test gets its own context, so use counts and leftover errors from one test cannot reach
// another.
class IslMap : public ::testing::Test {
  protected:
    // A parse failure is recorded as a non-fatal failure with the text and isl's message, so the
    // remaining checks still run and report.
    isl::Map map(const char* text) {
        auto result = isl::Map::read_from_str(ctx, text);
        if (!result) {
            ADD_FAILURE() << text << ": " << result.error();
        }
        return std::move(*result);
    }
    isl::Set set(const char* text) { return std::move(*isl::Set::read_from_str(ctx, text)); }
    // Compares by content, not by printed text: "0 <= i < 10" and "0 <= i <= 9" both pass. The
    // result is copied because subtract consumes its receiver and the result is held by const
    // reference. ASSERT_TRUE returns only from this helper, not from the calling test.
    void expect_map(const isl::Result<isl::Map>& result, const char* expected, const char* what) {
        ASSERT_TRUE(result) << what << ": " << result.error();
        EXPECT_EQ(result->copy().subtract(map(expected))->is_empty(), true)
            << what << ": " << result->to_string();
        EXPECT_EQ(map(expected).subtract(result->copy())->is_empty(), true)
            << what << ": " << result->to_string();
    }

    // Every map, set and union made in a test holds a reference to this context; use_count()
    // counts them together with this one.
    isl::Context ctx = isl::Context::new_();
};

TEST_F(IslMap, ReadPrintRoundTrip) {
    // For each text, the printed form must read back as an equal map, and printing that again must
    // give the same text.
    for (const char* text :
         {"[n] -> { S[i, j] -> T[i + j] : 0 <= i < n and 0 <= j <= i }",
          "{ [i] -> [o0] : 2*floor((o0)/2) = o0 and i <= o0 <= 1 + i }", "{ A[i] -> B[] }"}) {
        const std::string printed = map(text).to_string();
        expect_map(isl::Map::read_from_str(ctx, printed), text, text);
        EXPECT_EQ(map(printed.c_str()).to_string(), printed);
    }
    // A constant output coordinate prints as given rather than as a named variable with an
    // equality.
    EXPECT_EQ(map("{ S[i] -> [i, 0] }").to_string(), "{ S[i] -> [i, 0] }");
}

TEST_F(IslMap, Operations) {
    // A lambda is used because each operation below consumes its receiver, so every call needs a
    // fresh map.
    auto m = [&] { return map("{ [i] -> [j] : 0 <= i <= 5 and j = i + 1 }"); };
    // With j = i + 1, composing with j -> 2j gives 2(i + 1) = 2i + 2.
    expect_map(m().apply_range(map("{ [j] -> [2j] }")), "{ [i] -> [2i + 2] : 0 <= i <= 5 }",
               "apply_range");
    expect_map(m().intersect(map("{ [i] -> [j] : i >= 3 }")), "{ [i] -> [i + 1] : 3 <= i <= 5 }",
               "intersect");
    expect_map(m().intersect_domain(set("{ [i] : i <= 1 }")), "{ [i] -> [i + 1] : 0 <= i <= 1 }",
               "intersect_domain");
    // Requiring j = i + 1 >= 6 together with i <= 5 leaves only i = 5.
    expect_map(m().intersect_range(set("{ [j] : j >= 6 }")), "{ [5] -> [6] }", "intersect_range");
    expect_map(m().subtract(map("{ [i] -> [j] : i >= 1 }")), "{ [0] -> [1] }", "subtract");
    expect_map(m().subtract_range(set("{ [j] : j >= 2 }")), "{ [0] -> [1] }", "subtract_range");
    expect_map(m().union_(map("{ [i] -> [i] : i = 9 }")),
               "{ [i] -> [i + 1] : 0 <= i <= 5; [9] -> [9] }", "union");
    // The two ranges are concatenated into one flat tuple: [i + 1] followed by [7] gives [i + 1,
    // 7].
    expect_map(m().flat_range_product(map("{ [i] -> [7] }")), "{ [i] -> [i + 1, 7] : 0 <= i <= 5 }",
               "flat_range_product");
    expect_map(m().reverse(), "{ [j] -> [j - 1] : 1 <= j <= 6 }", "reverse");
    EXPECT_EQ(m().domain()->is_equal(set("{ [i] : 0 <= i <= 5 }")), true);
    EXPECT_EQ(m().range()->is_equal(set("{ [j] : 1 <= j <= 6 }")), true);
    // deltas is range minus domain per pair: (i + 1) - i = 1 for every i.
    EXPECT_EQ(m().deltas()->is_equal(set("{ [1] }")), true);
    // Swapping i and j gives the difference (j - i, i - j), which is (d, -d) with |d| < n.
    EXPECT_EQ(map("[n] -> { [i, j] -> [j, i] : 0 <= i, j < n }")
                  .deltas()
                  ->is_equal(set("[n] -> { [d, -d] : -n < d < n }")),
              true);
    // One output dimension is inserted at position 0, in front of i + 1. fix_si then pins it to 4.
    auto widened = m().insert_dims(DimType::Out, 0, 1);
    ASSERT_TRUE(widened) << widened.error();
    expect_map(std::move(*widened).fix_si(DimType::Out, 0, 4),
               "{ [i] -> [4, i + 1] : 0 <= i <= 5 }", "insert_dims then fix_si");
    // lexmax first takes the largest j, which is i, then the largest k, which is 2. Since j must
    // satisfy 0 <= j <= i, only i >= 0 remains in the domain.
    expect_map(map("{ [i] -> [j, k] : 0 <= j <= i and 0 <= k <= 2 }").lexmax(),
               "{ [i] -> [i, 2] : i >= 0 }", "lexmax");
    // Domain and range must share a space.
    auto mixed = map("{ [i] -> [i, i] }").deltas();
    // The space mismatch is returned as an error value with a message, not thrown.
    ASSERT_FALSE(mixed);
    EXPECT_FALSE(mixed.error().message.empty());
}

TEST_F(IslMap, Names) {
    // set_tuple_name and reset_tuple_name each return a Result and consume their receiver, so
    // every step moves the previous value out.
    auto named = map("{ [i] -> [j] }").set_tuple_name(DimType::In, "S");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->to_string(), "{ S[i] -> [j] }");
    auto both = std::move(*named).set_tuple_name(DimType::Out, "T");
    EXPECT_EQ(both->to_string(), "{ S[i] -> T[j] }");
    auto reset = std::move(*both).reset_tuple_name(DimType::In);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->to_string(), "{ [i] -> T[j] }");
    // A removed tuple name reads as nullopt, not as an empty string.
    EXPECT_EQ(reset->space().tuple_name(DimType::In), std::nullopt);
    EXPECT_EQ(reset->space().tuple_name(DimType::Out), "T");
    auto renamed = std::move(*reset).set_dim_name(DimType::Out, 0, "k");
    EXPECT_EQ(renamed->to_string(), "{ [i] -> T[k] }");
}

TEST_F(IslMap, DimsAndPredicates) {
    const isl::Map m = map("[n] -> { [i, j] -> [k] : k = i + j }");
    // n counts as a parameter even though no constraint uses it.
    EXPECT_EQ(m.dim(DimType::Param), 1u);
    EXPECT_EQ(m.dim(DimType::In), 2u);
    EXPECT_EQ(m.dim(DimType::Out), 1u);
    EXPECT_EQ(m.space().dim(DimType::In), 2u);
    EXPECT_EQ(m.is_empty(), false);
    EXPECT_EQ(m.is_identity(), false);
    // k = i + j is not injective: both (0, 1) and (1, 0) map to 1.
    EXPECT_EQ(m.is_injective(), false);
    EXPECT_EQ(map("{ [i] -> [i] }").is_identity(), true);
    EXPECT_EQ(map("{ [i] -> [2i] }").is_injective(), true);
    EXPECT_EQ(map("{ [i] -> [j] : i < 0 and i > 0 }").is_empty(), true);
}

// plain_fixed_value gives an output's value only where the constraints fix it to one integer. It
// gives nullopt where the value depends on an input, a parameter or a floor, or has no integer
// solution, as with 2o0 = 1.
TEST_F(IslMap, PlainFixedValue) {
    struct Case {
        const char* map;
        unsigned pos;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"{ [i] -> [3, i] }", 0, 3},
        {"{ [i] -> [3, i] }", 1, std::nullopt},
        {"{ [i] -> [-2, i, 0] }", 2, 0},
        {"{ [i] -> [-2, i, 0] }", 0, -2},
        {"{ [i] -> [o0, i] : o0 = 7 }", 0, 7},
        {"[N] -> { [i] -> [N, i] }", 0, std::nullopt},
        {"{ [i] -> [floor(i / 4), i] }", 0, std::nullopt},
        {"{ [i] -> [o0] : 2o0 = 1 }", 0, std::nullopt},
        {"{ [i] -> [i] : i = 5 }", 0, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map(c.map).plain_fixed_value(DimType::Out, c.pos), c.value)
            << c.map << " at " << c.pos;
    }
}

TEST_F(IslMap, LexGeOnSpace) {
    // From a set space, this builds the map relating each point to every point lexicographically
    // at or before it. A map space is refused with a message.
    auto lex = isl::Map::lex_ge_on_space(set("{ [i, j] }").space());
    expect_map(lex, "{ [i, j] -> [i', j'] : i > i' or (i = i' and j >= j') }", "lex_ge");
    auto on_map_space = isl::Map::lex_ge_on_space(map("{ [i] -> [j] }").space());
    ASSERT_FALSE(on_map_space);
    EXPECT_EQ(on_map_space.error().message, "not a set space");
}

// Text after the union map is refused rather than dropped; so is a failure in what follows.
TEST_F(IslMap, UnionMapReadRefusesTrailingText) {
    // The three texts are a stray semicolon, a second union after the first, and a semicolon
    // followed by a second union.
    for (const char* text : {"{ S[i] -> [i] } ;", "{ S[i] -> [i] } { T[i] -> [i] }",
                             "{ S[i] -> [i] }; { T[i] -> [i] }"}) {
        auto u = isl::UnionMap::read_from_str(ctx, text);
        ASSERT_FALSE(u) << text;
        EXPECT_EQ(u.error().message, "unexpected text after the union map") << text;
    }
    // Leading and trailing whitespace, including a newline and a tab, is accepted.
    auto spaced = isl::UnionMap::read_from_str(ctx, "  { S[i] -> [i] }\n\t ");
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(spaced->to_string(), "{ S[i] -> [i] }");
    // The context carries no error into the next read.
    auto next = isl::UnionMap::read_from_str(ctx, "{ T[i] -> [i] }");
    ASSERT_TRUE(next) << next.error();
}

TEST_F(IslMap, UnionMapReadUnionAndPrint) {
    // Two single-part unions sharing the parameter n are joined into one union of two maps.
    auto u = isl::UnionMap::read_from_str(ctx, "[n] -> { S[i] -> [i, 0] : 0 <= i < n }");
    ASSERT_TRUE(u);
    auto t = isl::UnionMap::from_map(map("[n] -> { T[i] -> [i, 1] : 0 <= i < n }"));
    ASSERT_TRUE(t);
    auto both = std::move(*u).union_(std::move(*t));
    ASSERT_TRUE(both);
    // The order of the parts is isl's; the text reads back to the same union.
    const std::string printed = both->to_string_fmt(false);
    EXPECT_NE(printed.find("S[i] -> [i, 0] : 0 <= i < n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("T[i] -> [i, 1] : 0 <= i < n"), std::string::npos) << printed;
    // Reading the printed text back and printing it again must give the same string, whatever
    // order isl chose.
    EXPECT_EQ(isl::UnionMap::read_from_str(ctx, printed)->to_string(), printed);
    // isl has no C notation for union maps: the printer yields no string.
    try {
        (void)both->to_string_fmt(true);
        ADD_FAILURE() << "no exception";
    } catch (const kelvo::InternalError& e) {
        EXPECT_STREQ(e.what(), "isl returned a null string");
    }
    // The printer's failure does not linger into the next one.
    EXPECT_EQ(isl::MultiAff::read_from_str(ctx, "{").error().message,
              "isl operation failed with no further message");
    // to_string is the same as the non-C format of to_string_fmt.
    EXPECT_EQ(both->to_string(), both->to_string_fmt(false));
    // Adding the empty union changes nothing, so the iteration below still sees exactly the two
    // parts.
    auto with_empty = isl::UnionMap::empty(ctx).value().union_(std::move(*both));
    ASSERT_TRUE(with_empty);

    std::vector<std::string> seen;
    // Each part is handed to the visitor as an owned isl::Map. Parts are sorted afterwards because
    // the visiting order is isl's.
    auto status = with_empty->for_each_map([&](isl::Map m) {
        // Every part here has a named input tuple, S or T, so the optional name is present.
        seen.push_back(*m.space().tuple_name(DimType::In) + " " + m.to_string());
    });
    ASSERT_TRUE(status);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "S [n] -> { S[i] -> [i, 0] : 0 <= i < n }");
    EXPECT_EQ(seen[1], "T [n] -> { T[i] -> [i, 1] : 0 <= i < n }");
    // The visitor never runs on an empty union, so seen keeps its two entries, and the call still
    // reports success.
    EXPECT_TRUE(isl::UnionMap::empty(ctx).value().for_each_map([&](isl::Map) { seen.clear(); }));
    EXPECT_EQ(seen.size(), 2u);
}

// Once the operation budget is spent, even objects made from nothing fail; the failure is a value
// the caller can report as the budget, not a broken invariant.
TEST_F(IslMap, MadeObjectsFailOnceTheBudgetIsSpent) {
    // Both objects are made before the budget, so they stay usable inside and after it.
    isl::Map kept = map("{ A[i] -> [i] : 0 <= i < 10 }");
    isl::Result<isl::BasicSet> hull = set("{ [i] : 0 <= i < 10 }").convex_hull();
    ASSERT_TRUE(hull);
    {
        // With a budget of one operation, every creation in this block fails: parsing, an empty
        // union, wrapping a kept map, and converting a hull.
        isl::OperationBudget budget(ctx, 1);
        EXPECT_FALSE(isl::Map::read_from_str(ctx, "{ A[i] -> [i] : 0 <= i < 10 }"));
        EXPECT_FALSE(isl::UnionMap::empty(ctx));
        EXPECT_FALSE(isl::UnionMap::from_map(kept.copy()));
        EXPECT_FALSE(std::move(*hull).into_set());
        EXPECT_TRUE(budget.exhausted());
    }
    // Once the budget goes out of scope, the same calls succeed again, and kept is still a valid
    // map.
    EXPECT_TRUE(isl::UnionMap::empty(ctx));
    EXPECT_TRUE(isl::UnionMap::from_map(std::move(kept)));
}

TEST_F(IslMap, VisitorMapsAreOwnedAndMayBeKept) {
    auto u = isl::UnionMap::read_from_str(ctx, "{ A[i] -> [i]; B[i] -> [i + 1]; C[] -> [0] }");
    ASSERT_TRUE(u);
    std::vector<isl::Map> kept;
    // Each visited map is moved into the vector, so the vector owns it beyond the iteration.
    ASSERT_TRUE(u->for_each_map([&](isl::Map m) { kept.push_back(std::move(m)); }));
    u = isl::UnionMap::empty(ctx); // the union goes; the maps stay valid
    ASSERT_TRUE(u);
    ASSERT_EQ(kept.size(), 3u);
    // The count is 5: the fixture's context, the new empty union, and the three kept maps each
    // hold their own reference.
    EXPECT_EQ(ctx.use_count(), 5u);
    for (const isl::Map& m : kept) {
        EXPECT_EQ(m.dim(DimType::Out), 1u);
    }
}

TEST_F(IslMap, VisitorExceptionIsRethrownAfterIsl) {
    auto u = isl::UnionMap::read_from_str(ctx, "{ A[i] -> [i]; B[i] -> [i + 1] }");
    ASSERT_TRUE(u);
    int calls = 0;
    // The visitor throws on the first map. The exception comes out of for_each_map as the same
    // type.
    EXPECT_THROW((void)u->for_each_map([&](isl::Map) {
        ++calls;
        throw std::runtime_error("visitor failed");
    }),
                 std::runtime_error);
    // Iteration stops at the throw, so the second map is never visited.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ctx.use_count(), 2u); // every map handed out has been freed
}

// output_has_division(d) reports whether output d needs an integer division (a floor or a
// remainder) to be expressed.
TEST_F(IslMap, OutputHasDivisionOnlyWhereAFloorOrRemainderIsNeeded) {
    struct Case {
        const char* map;
        std::vector<bool> divided;
    };
    // In the fourth case, -1 + i <= 2o <= i makes o = floor(i/2), so it counts as divided even
    // without a written floor.
    const Case cases[] = {
        {"[N] -> { S[i, j] -> [i, j + N, 0] : 0 <= i, j < N }", {false, false, false}},
        {"{ S[i, j] -> [floor(i/4), floor(j/3), i, j] }", {true, true, false, false}},
        {"{ S[i] -> [i mod 2, 2 * floor(i/2)] }", {true, true}},
        {"{ S[i] -> [o] : -1 + i <= 2o <= i }", {true}},
        // A domain of even points alone divides nothing in the function.
        {"{ S[i] -> [i + 1] : i mod 2 = 0 }", {false}},
    };
    for (const Case& c : cases) {
        const isl::Map m = map(c.map);
        for (unsigned d = 0; d < c.divided.size(); ++d) {
            // Each output position is queried separately, and a query can fail with a message.
            auto divided = m.output_has_division(d);
            ASSERT_TRUE(divided) << c.map << ": " << divided.error();
            EXPECT_EQ(*divided, c.divided[d]) << c.map << " output " << d;
        }
    }
}

// wrap turns A[i] -> B[i + 1] into a set of the two coordinates, so it has two output dimensions.
// In lex_ge_map, (p, 0) >= (c - 1, 1) holds when p > c - 1. At p = c - 1 it would need 0 >= 1,
// which fails, so the relation is c <= p.
TEST_F(IslMap, WrapAndLexGeMap) {
    auto wrapped = map("{ A[i] -> B[i + 1] : 0 <= i < 3 }").wrap();
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->dim(DimType::Out), 2u);
    // P[p] -> C[c] where P's time is at or after C's.
    expect_map(map("{ P[p] -> [p, 0] }").lex_ge_map(map("{ C[c] -> [c - 1, 1] }")),
               "{ P[p] -> C[c] : c <= p }", "lex_ge_map");
}

} // namespace

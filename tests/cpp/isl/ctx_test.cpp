#include "kelvo/internal_error.hpp"
#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

namespace {

// A handle is the context reference and the object pointer, nothing more.
static_assert(sizeof(isl::Context) == sizeof(void*));
static_assert(sizeof(isl::Set) == 2 * sizeof(void*));
static_assert(sizeof(isl::AstNode) == 2 * sizeof(void*));
static_assert(!std::is_copy_constructible_v<isl::Map> &&
              std::is_nothrow_move_constructible_v<isl::Map>);

constexpr const char* no_message = "isl operation failed with no further message";

TEST(IslContext, FreedExactlyWhenTheLastReferenceGoes) {
    const std::size_t before = isl::CtxHandle::live_count();
    std::optional<isl::Set> set;
    {
        isl::Context ctx = isl::Context::new_();
        EXPECT_EQ(isl::CtxHandle::live_count(), before + 1);
        EXPECT_EQ(ctx.use_count(), 1u);
        {
            isl::Context copy = ctx;
            EXPECT_EQ(ctx.use_count(), 2u);
        }
        EXPECT_EQ(ctx.use_count(), 1u);
        set.emplace(*isl::Set::read_from_str(ctx, "{ [i] : 0 <= i < 4 }"));
        EXPECT_EQ(ctx.use_count(), 2u);
        isl::Set copy = set->copy();
        EXPECT_EQ(ctx.use_count(), 3u);
    }
    // The creator's reference is gone; the set keeps the context alive and usable.
    EXPECT_EQ(isl::CtxHandle::live_count(), before + 1);
    EXPECT_EQ(set->context().use_count(), 1u);
    EXPECT_EQ(set->to_string(), "{ [i] : 0 <= i <= 3 }");
    set.reset();
    EXPECT_EQ(isl::CtxHandle::live_count(), before);
}

TEST(IslContext, MovesAndAssignmentsKeepTheCountExact) {
    const std::size_t before = isl::CtxHandle::live_count();
    {
        isl::Context a = isl::Context::new_();
        isl::Context b = isl::Context::new_();
        EXPECT_EQ(isl::CtxHandle::live_count(), before + 2);
        isl::Context moved = std::move(a);
        EXPECT_EQ(moved.use_count(), 1u);
        EXPECT_EQ(a.use_count(), 0u);
        // Assigning over the last reference of `b` frees its context.
        b = moved;
        EXPECT_EQ(isl::CtxHandle::live_count(), before + 1);
        EXPECT_EQ(moved.use_count(), 2u);
        b = b; // self-assignment changes nothing
        EXPECT_EQ(moved.use_count(), 2u);
        isl::Set s1 = *isl::Set::read_from_str(b, "{ [i] }");
        isl::Set s2 = *isl::Set::read_from_str(b, "{ [i, j] }");
        EXPECT_EQ(moved.use_count(), 4u);
        s1 = std::move(s2); // the old object of s1 and its reference go
        EXPECT_EQ(moved.use_count(), 3u);
        EXPECT_EQ(s1.to_string(), "{ [i, j] }");
    }
    EXPECT_EQ(isl::CtxHandle::live_count(), before);
}

TEST(IslContext, ConsumedArgumentsAreGoneOnFailureToo) {
    isl::Context ctx = isl::Context::new_();
    isl::Set a = *isl::Set::read_from_str(ctx, "{ [i] }");
    isl::Set b = *isl::Set::read_from_str(ctx, "{ [i, j] }");
    auto result = std::move(a).intersect(std::move(b));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "spaces don't match");
    EXPECT_EQ(ctx.use_count(), 1u);
    EXPECT_THROW((void)a.to_string(), kelvo::InternalError);
    EXPECT_THROW((void)b.copy(), kelvo::InternalError);
}

TEST(IslError, FailureWithoutAMessageGetsTheFallbackText) {
    // isl 0.25 gives up on this multi-affine text without recording any error.
    isl::Context ctx = isl::Context::new_();
    auto result = isl::MultiAff::read_from_str(ctx, "{");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, no_message);
    EXPECT_EQ(result.error().to_string(), no_message);
}

TEST(IslError, ErrorStateIsClearedBetweenFailures) {
    isl::Context ctx = isl::Context::new_();
    auto first = isl::Set::read_from_str(ctx, "{ [i] : i >= }");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "syntax error");
    // The next failure records no message of its own; the old one must not show up again.
    auto second = isl::MultiAff::read_from_str(ctx, "{");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, no_message);
    // Nor does reading the error twice repeat it.
    EXPECT_EQ(ctx.last_error().message, no_message);
}

TEST(IslError, ParseFailureLeavesTheContextUsable) {
    isl::Context ctx = isl::Context::new_();
    for (const char* text : {"{ [i] : i >= }", "", "garbage", "{ [i] -> [j] }"}) {
        auto result = isl::Set::read_from_str(ctx, text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_FALSE(result.error().message.empty()) << text;
    }
    auto set = isl::Set::read_from_str(ctx, "[n] -> { [i] : 0 <= i < n }");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->to_string(), "[n] -> { [i] : 0 <= i < n }");
    EXPECT_EQ(std::move(*set).is_empty(), false);
}

TEST(IslError, CheckStat) {
    isl::Context ctx = isl::Context::new_();
    EXPECT_TRUE(ctx.check_stat(0).has_value());
    auto failed = ctx.check_stat(-1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, no_message);
}

TEST(IslError, OutlivesItsContext) {
    isl::IslError error;
    {
        isl::Context ctx = isl::Context::new_();
        error = isl::Map::read_from_str(ctx, "{ [i] -> }").error();
    }
    EXPECT_EQ(error.message, "syntax error");
}

struct NulCase {
    const char* what;
    std::function<void(const isl::Context&, std::string_view)> call;
    const char* message;
};

TEST(IslRefusals, TextsAndNamesWithNulBytes) {
    const std::string_view bad("{ [i] }\0x", 9);
    const std::string_view bad_name("a\0b", 3);
    const NulCase cases[] = {
        {"set", [](auto& c, auto t) { (void)isl::Set::read_from_str(c, t); },
         "isl set text must not contain NUL bytes"},
        {"map", [](auto& c, auto t) { (void)isl::Map::read_from_str(c, t); },
         "isl map text must not contain NUL bytes"},
        {"union map", [](auto& c, auto t) { (void)isl::UnionMap::read_from_str(c, t); },
         "isl union map text must not contain NUL bytes"},
        {"multi-aff", [](auto& c, auto t) { (void)isl::MultiAff::read_from_str(c, t); },
         "isl multi-aff text must not contain NUL bytes"},
        {"polynomial", [](auto& c, auto t) { (void)isl::PwQPolynomial::read_from_str(c, t); },
         "isl polynomial text must not contain NUL bytes"},
    };
    isl::Context ctx = isl::Context::new_();
    for (const NulCase& c : cases) {
        try {
            c.call(ctx, bad);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const kelvo::InternalError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }

    struct NameCase {
        const char* what;
        std::function<void(std::string_view)> call;
        const char* message;
    };
    const char* tuple = "tuple name must not contain NUL bytes";
    const char* dim = "dimension name must not contain NUL bytes";
    auto set = [&] { return *isl::Set::read_from_str(ctx, "{ [i] }"); };
    auto map = [&] { return *isl::Map::read_from_str(ctx, "{ [i] -> [j] }"); };
    const NameCase names[] = {
        {"set tuple", [&](auto n) { (void)set().set_tuple_name(n); }, tuple},
        {"map tuple", [&](auto n) { (void)map().set_tuple_name(isl::DimType::In, n); }, tuple},
        {"set dim", [&](auto n) { (void)set().set_dim_name(isl::DimType::Out, 0, n); }, dim},
        {"map dim", [&](auto n) { (void)map().set_dim_name(isl::DimType::In, 0, n); }, dim},
        {"multi-aff dim",
         [&](auto n) {
             (void)isl::MultiAff::read_from_str(ctx, "{ [i] -> [i] }")
                 ->copy()
                 .set_dim_name(isl::DimType::In, 0, n);
         },
         dim},
    };
    for (const NameCase& c : names) {
        try {
            c.call(bad_name);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const kelvo::InternalError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
    // A refused call leaves nothing behind: every handle made above has been released.
    EXPECT_EQ(ctx.use_count(), 1u);
}

TEST(IslRefusals, HandlesOfDifferentContextsAreNotCombined) {
    isl::Context c1 = isl::Context::new_();
    isl::Context c2 = isl::Context::new_();
    isl::Set a = *isl::Set::read_from_str(c1, "{ [i] }");
    isl::Set b = *isl::Set::read_from_str(c2, "{ [i] }");
    EXPECT_THROW((void)a.is_equal(b), kelvo::InternalError);
    EXPECT_THROW((void)std::move(a).union_(std::move(b)), kelvo::InternalError);
    // Nothing was consumed by the refused call.
    EXPECT_EQ(a.to_string(), "{ [i] }");
    EXPECT_EQ(b.to_string(), "{ [i] }");
}

TEST(IslRefusals, DeeplyNestedTextIsAnErrorNotACrash) {
    isl::Context ctx = isl::Context::new_();
    const std::string deep =
        "{ [i] -> [" + std::string(200000, '(') + "i" + std::string(200000, ')') + "] }";
    auto result = isl::UnionMap::read_from_str(ctx, deep);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "isl text nests brackets too deeply");
    const std::string fine =
        "{ [i] -> [" + std::string(500, '(') + "i" + std::string(500, ')') + "] }";
    auto ok = isl::Map::read_from_str(ctx, fine);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->to_string(), "{ [i] -> [i] }");
}

// Texts that made isl abort the process (found by fuzzing mapping texts): a PolyLib matrix whose
// first numbers are huge sizes, a power with a huge exponent, and a number divided by zero with
// "//" (GMP raises SIGFPE). isl's comments run from '#' to the end of the line.
TEST(IslRefusals, TextsThatWouldAbortAreErrors) {
    isl::Context ctx = isl::Context::new_();
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"\t999\t99999999999", "isl text in PolyLib matrix format is not accepted"},
        {"# comment\n 4444 444444", "isl text in PolyLib matrix format is not accepted"},
        {"{ [i] -> [2222222^22222222] }", "isl text has an exponent larger than 1000"},
        {"[N] -> { [i] : i < 2 ^ 1001 }", "isl text has an exponent larger than 1000"},
        {"{ [i] -> [2 ^ # comment\n 99999999] }", "isl text has an exponent larger than 1000"},
        {"{ [i] -> [3 // 0] }", "isl text divides by zero"},
        {"[N] -> { [i] -> [i] : i = -3 //# comment\n\t000 }", "isl text divides by zero"},
        {"[0000000000^0000000000//00000000000000[N]> }", "isl text divides by zero"},
        {"{ [i] -> [floor(i / 0)] }", "isl text divides by zero"},
    };
    // isl itself reads this polynomial as an infinite value.
    auto infinite = isl::PwQPolynomial::read_from_str(ctx, "{ [i] -> 3/0 * i }");
    ASSERT_FALSE(infinite.has_value());
    EXPECT_EQ(infinite.error().message, "isl text divides by zero");
    for (const Case& c : cases) {
        auto map = isl::UnionMap::read_from_str(ctx, c.text);
        ASSERT_FALSE(map.has_value()) << c.text;
        EXPECT_EQ(map.error().message, c.message) << c.text;
        auto set = isl::Set::read_from_str(ctx, c.text);
        ASSERT_FALSE(set.has_value()) << c.text;
        EXPECT_EQ(set.error().message, c.message) << c.text;
    }
    auto power = isl::Set::read_from_str(ctx, "{ [i] : i < 2^10 }");
    ASSERT_TRUE(power.has_value());
    EXPECT_EQ(power->to_string(), "{ [i] : i <= 1023 }");
    auto quotient = isl::Set::read_from_str(ctx, "{ [i] : i < 7 // 02 + 100 // 10 }");
    ASSERT_TRUE(quotient.has_value());
    EXPECT_EQ(quotient->to_string(), "{ [i] : i <= 12 }");
}

// The widest tuple bounds the dimensions of what isl is asked to read: entries are counted at the
// tuple's own level, nested tuples on their own, and comments not at all.
TEST(IslText, WidestTuple) {
    struct Case {
        const char* text;
        std::size_t widest;
    } cases[] = {
        {"{ [i, j, k] }", 3},
        {"{ : }", 0},
        {"{ [] }", 0},
        {"{ [ ] -> [i] }", 1},
        {"[N, M] -> { [i] -> [min(i, N), floor((i + M) / 2)] }", 2},
        {"{ [[i, j] -> [k]] -> [a, b, c, d] }", 4},
        {"{ [i] -> [(i : i > 0; 0 : i <= 0)] }", 1},
        {"# [a, b, c, d, e]\n{ [i] }", 1},
        {"{ [i, j : i < j }", 2},
        {"]]] , [a, b", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isl::widest_tuple(c.text), c.widest) << c.text;
    }
}

// isl's reader and the operations after it slow down steeply with the dimensions of a space; a
// tuple of more than 64 entries is refused before isl reads it, wherever it stands.
TEST(IslRefusals, TuplesWiderThanTheLimitAreRefused) {
    isl::Context ctx = isl::Context::new_();
    auto names = [](std::size_t n) {
        std::string list;
        for (std::size_t k = 0; k < n; ++k) {
            list += (k == 0 ? "" : ", ") + std::string("i") + std::to_string(k);
        }
        return list;
    };
    const std::string widest = names(isl::max_tuple_entries);
    const std::string wider = names(isl::max_tuple_entries + 1);
    EXPECT_TRUE(isl::Set::read_from_str(ctx, "{ [" + widest + "] }").has_value());
    EXPECT_TRUE(isl::Map::read_from_str(ctx, "{ S[i] -> [" + widest + "] }").has_value());
    const std::string refused[] = {
        "{ [" + wider + "] }",
        "[" + wider + "] -> { [i] }",
        "{ S[i] -> [" + wider + "]; T[j] -> [j] }",
    };
    for (const std::string& text : refused) {
        auto map = isl::UnionMap::read_from_str(ctx, text);
        ASSERT_FALSE(map.has_value()) << text;
        EXPECT_EQ(map.error().message, "isl text has a tuple of more than 64 entries");
    }
}

// isl reports a text of another kind than the one asked for with the text of a failed assertion;
// the readers say it in words.
TEST(IslRefusals, TextsOfAnotherKindSaySo) {
    isl::Context ctx = isl::Context::new_();
    auto error_of = [](const auto& result) {
        return result.has_value() ? std::string("(read)") : result.error().message;
    };
    EXPECT_EQ(error_of(isl::Set::read_from_str(ctx, "{ [i] -> [j] }")), "isl text is not a set");
    EXPECT_EQ(error_of(isl::Set::read_from_str(ctx, "[N] -> { }")), "isl text is not a set");
    EXPECT_EQ(error_of(isl::Map::read_from_str(ctx, "{ [i] -> 3 }")), "isl text is not a map");
    EXPECT_EQ(error_of(isl::PwQPolynomial::read_from_str(ctx, "{ [i] -> [j] }")),
              "isl text is not a polynomial");
    // Other errors pass unchanged.
    EXPECT_EQ(error_of(isl::Set::read_from_str(ctx, "{ [i] : i < N }")), "syntax error");
}

TEST(IslText, TakeCString) {
    EXPECT_THROW(
        {
            try {
                (void)isl::take_c_string(nullptr);
            } catch (const kelvo::InternalError& e) {
                EXPECT_STREQ(e.what(), "isl returned a null string");
                throw;
            }
        },
        kelvo::InternalError);
    char* text = static_cast<char*>(std::malloc(8));
    std::strcpy(text, "a\xff"
                      "b");
    EXPECT_EQ(isl::take_c_string(text), "a\xEF\xBF\xBD"
                                        "b"); // freed inside; ASan checks
}

TEST(IslText, InvalidUtf8IsReplaced) {
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, // valid two-byte sequences
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // valid four-byte sequence
        {"a\x80z", "a" + r + "z"},                  // stray continuation byte
        {"\xC0\xAF", r + r},                        // overlong lead byte
        {"\xE2\x82", r},                            // truncated at the end
        {"\xE2\x82x", r + "x"},                     // truncated before ASCII
        {"\xED\xA0\x80", r + r + r},                // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isl::to_valid_utf8(c.in), c.out) << c.in;
    }
}

} // namespace

// Budgets grow with the work they bound, never wrap around, and never turn into "no bound".
TEST(IslBudget, ScaledBudgetSaturatesAndKeepsABound) {
    constexpr unsigned long most = std::numeric_limits<unsigned long>::max();
    struct Case {
        unsigned long base;
        std::size_t factor;
        unsigned long expected;
    };
    for (const Case& c :
         {Case{5'000'000, 1, 5'000'000}, Case{5'000'000, 3, 15'000'000}, Case{7, 0, 7},
          Case{0, 9, 0}, Case{most / 2 + 1, 2, most}, Case{most, most, most}}) {
        EXPECT_EQ(isl::scaled_budget(c.base, c.factor), c.expected) << c.base << " x " << c.factor;
    }
}

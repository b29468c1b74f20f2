/*
 * Tests the isl multi-affine, affine, piecewise-affine and piecewise quasi-polynomial wrappers by
 * reading text, printing it back and inspecting dimensions, coefficients and error messages. The
 * IslAff fixture holds one context, and its `ma` helper reads a MultiAff and records a test
 * failure on bad text. Cases compare exact printed forms and error strings, so they pin down isl's
 * output format as well as the wrappers' results.
 */
#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using isl::DimType;

class IslAff : public ::testing::Test {
  protected:
    isl::MultiAff ma(const char* text) {
        auto result = isl::MultiAff::read_from_str(ctx, text);
        if (!result) {
            ADD_FAILURE() << text << ": " << result.error();
        }
        return std::move(*result);
    }

    isl::Context ctx = isl::Context::new_();
};

TEST_F(IslAff, MultiAffReadPrintRoundTrip) {
    // Printing must be stable: re-reading the printed form prints the same text, and both forms
    // give the same map.
    for (const char* text :
         {"[n] -> { S[i, j] -> [(i + n), (-j), (0)] }", "{ [i] -> [(floor((i)/3))] }",
          "{ [] -> [] }", "{ A[i] -> B[(2i)] }"}) {
        const std::string printed = ma(text).to_string();
        EXPECT_EQ(ma(printed.c_str()).to_string(), printed) << text;
        EXPECT_EQ(ma(text).into_map()->to_string(), ma(printed.c_str()).into_map()->to_string());
    }
    EXPECT_EQ(ma("{ [i, j] -> [j, i] }").to_string(), "{ [i, j] -> [(j), (i)] }");
    // A product of two input dimensions is not affine, so the reader rejects it.
    EXPECT_EQ(isl::MultiAff::read_from_str(ctx, "{ [i] -> [i * i] }").error().message,
              "syntax error");
}

// Parameters don't count: `[n] -> { [] -> [] }` is still none-to-none, while any input or output
// dimension makes it false.
TEST_F(IslAff, IsNoneToNone) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"{ [] -> [] }", true},   {"[n] -> { [] -> [] }", true}, {"{ [i] -> [] }", false},
        {"{ [] -> [0] }", false}, {"{ [i] -> [i] }", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ma(c.text).is_none_to_none(), c.expected) << c.text;
    }
}

TEST_F(IslAff, IsIdentityLeavesTheReceiverUsable) {
    const isl::MultiAff id = ma("{ [i, j] -> [i, j] }");
    EXPECT_EQ(id.is_identity(), true);
    EXPECT_EQ(id.is_identity(), true);
    EXPECT_EQ(id.to_string(), "{ [i, j] -> [(i), (j)] }");
    // Two references remain, the fixture's ctx and `id`; the temporaries made by `ma` are already
    // released.
    EXPECT_EQ(ctx.use_count(), 2u);
    EXPECT_EQ(ma("{ [i, j] -> [j, i] }").is_identity(), false);
    EXPECT_EQ(ma("{ [i] -> [i, i] }").is_identity(), false);
}

TEST_F(IslAff, Construction) {
    // The identity on the domain space of S[i, j] -> [i] maps S onto itself, so the output tuple
    // is named S too.
    auto id = isl::MultiAff::identity_on_domain_space(ma("{ S[i, j] -> [i] }").domain_space());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "{ S[i, j] -> S[(i), (j)] }");
    EXPECT_EQ(id->is_identity(), true);

    // f after g: f(g(x)).
    auto composed = ma("{ [a, b] -> [a + b] }").pullback(ma("{ [i] -> [2i, 3] }"));
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->to_string(), "{ [i] -> [(3 + 2i)] }");
    // The argument has one output but the receiver needs two inputs, so the spaces differ.
    auto mismatch = ma("{ [a, b] -> [a + b] }").pullback(ma("{ [i] -> [i] }"));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "spaces don't match");

    // Moves the one parameter n into input position 1, turning [n] -> { [i] } into { [i, n] }.
    auto moved = ma("[n] -> { [i] -> [i + n] }").move_dims(DimType::In, 1, DimType::Param, 0, 1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->dim(DimType::Param), 0u);
    EXPECT_EQ(moved->dim(DimType::In), 2u);
    EXPECT_EQ(moved->to_string(), "{ [i, n] -> [(i + n)] }");
    EXPECT_FALSE(ma("{ [i] -> [i] }").move_dims(DimType::In, 0, DimType::Out, 0, 1));

    auto named = ma("{ [i] -> [i] }").set_dim_name(DimType::In, 0, "x");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->to_string(), "{ [x] -> [(x)] }");
}

TEST_F(IslAff, ReadingParts) {
    const isl::MultiAff f = ma("[n] -> { S[i, j] -> T[(i + 2j - n), (floor((i)/2))] }");
    EXPECT_EQ(f.n_out(), 2u);
    EXPECT_EQ(f.dim(DimType::In), 2u);
    EXPECT_EQ(f.dim(DimType::Param), 1u);
    EXPECT_EQ(f.space().tuple_name(DimType::Out), "T");
    EXPECT_EQ(f.domain_space().tuple_name(DimType::Out), "S");
    EXPECT_EQ(f.domain_space().dim(DimType::Out), 2u);

    auto first = f.get_aff(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dim(DimType::In), 2u);
    // In i + 2j - n the coefficient of input 1 (j) is 2, of parameter 0 (n) is -1, with constant 0
    // over denominator 1.
    EXPECT_EQ(first->coefficient(DimType::In, 1)->num_si(), 2);
    EXPECT_EQ(first->coefficient(DimType::Param, 0)->num_si(), -1);
    EXPECT_EQ(first->constant()->num_si(), 0);
    EXPECT_EQ(first->denominator()->num_si(), 1);
    EXPECT_EQ(first->to_string_fmt(true), "-n + i + 2*j");
    EXPECT_EQ(first->to_string(), "[n] -> { S[i, j] -> [(-n + i + 2j)] }");

    auto second = f.get_aff(1);
    ASSERT_TRUE(second);
    // floor(i/2) introduces one integer division, which becomes a Div dimension of the second
    // affine.
    EXPECT_EQ(second->dim(DimType::Div), 1u);
    auto div = second->get_div(0);
    ASSERT_TRUE(div);
    // The division's argument: its floor is the integer division.
    EXPECT_EQ(div->to_string_fmt(true), "(i)/2");
    // An out-of-range div and an out-of-range output position each give their own exact message.
    EXPECT_EQ(second->get_div(3).error().message, "index out of bounds");
    EXPECT_EQ(f.get_aff(2).error().message, "position or range out of bounds");

    // For (i + 1)/2 the constant is the rational 1/2, so its numerator is 1, its denominator 2,
    // and the whole affine's denominator is 2.
    auto half = ma("{ [i] -> [(i + 1)/2] }").get_aff(0);
    ASSERT_TRUE(half);
    auto c = half->constant();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->num_si(), 1);
    EXPECT_EQ(c->den_si(), 2);
    EXPECT_EQ(half->denominator()->num_si(), 2);
    EXPECT_EQ(f.to_string(), "[n] -> { S[i, j] -> T[(-n + i + 2j), (floor((i)/2))] }");
}

TEST_F(IslAff, PwAffInCNotation) {
    auto s = isl::Set::read_from_str(ctx, "[n, m] -> { [i] : 0 <= i < n and i < m }");
    ASSERT_TRUE(s);
    auto max = s->dim_max(0);
    ASSERT_TRUE(max);
    // The maximum of i is n - 1 or m - 1, whichever bound is tighter, printed as a C conditional.
    EXPECT_EQ(max->to_string_fmt(true), "m >= n + 1 ? n - 1 : m - 1");
    // For a piecewise affine, to_string gives the same text as the non-C format.
    EXPECT_EQ(max->to_string(), max->to_string_fmt(false));
}

TEST_F(IslAff, PolynomialRoundTripAndCopy) {
    auto p = isl::PwQPolynomial::read_from_str(ctx, "[n] -> { [i] -> 1/2 * i^2 + n : 0 <= i < n }");
    ASSERT_TRUE(p);
    const std::string printed = p->to_string();
    EXPECT_EQ(printed, "[n] -> { [i] -> (n + 1/2 * i^2) : 0 <= i < n }");
    // The copy is independent: p is reassigned below while the copy still prints the original
    // text.
    isl::PwQPolynomial copy = p->copy();
    p = isl::PwQPolynomial::read_from_str(ctx, printed);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->to_string(), printed);
    EXPECT_EQ(copy.to_string(), printed);
    isl::Space domain = copy.domain_space();
    EXPECT_EQ(domain.dim(DimType::Out), 1u);
    EXPECT_EQ(domain.dim(DimType::Param), 1u);
    EXPECT_EQ(domain.dim_name(DimType::Param, 0), "n");
    // A set-like text with no value is not a polynomial.
    EXPECT_FALSE(isl::PwQPolynomial::read_from_str(ctx, "{ [i] }"));
}

} // namespace

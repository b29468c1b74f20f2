// Analysis faults users met first: constants pasted into isl texts, comments handed to isl, a
// false incompleteness outside the parameter domain, source faults surfacing only in lowering,
// "{ }", and the boundedness check that took the convex hull. Each row is the smallest source
// that showed the fault, with the exact result of the whole pipeline.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/model/completeness.hpp"
#include "kelvo/module/analysis.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/transform/print.hpp"

namespace {

struct FaultCase {
    const char* name;
    std::string source;
    // The failure message, or empty when the source compiles.
    std::string message;
    // When it compiles: the array-notation source it compiles to.
    std::string ashow;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kVectors = "affine s [N] -> { : N >= 0 }\n"
                             "  inputs A : {[i] : 0 <= i < 100};\n"
                             "  outputs Y : {[i] : 0 <= i < 10};\n";

const FaultCase kFaultCases[] = {
    // 1. A number before a constant multiplies it, as before a parameter.
    {"ConstantAfterNumberInDomain",
     "constant K = 4\naffine s [N] -> { : N >= 0 }\n  outputs Y : {[i] : 0 <= i < 2K};\n"
     "  let Y[i] = 1[];\n.",
     "",
     "affine s [N] -> {  : N >= 0 }\n    outputs\n        Y : { [i] : 0 <= i <= 7 }\n    let\n"
     "        Y[i] = 1[];\n.\n"},
    {"ConstantAfterNumberWithBlank",
     "constant K = 4\naffine s [N] -> { : N >= 0 }\n  outputs Y : {[i] : 0 <= i < 2 K};\n"
     "  let Y[i] = 1[];\n.",
     "",
     "affine s [N] -> {  : N >= 0 }\n    outputs\n        Y : { [i] : 0 <= i <= 7 }\n    let\n"
     "        Y[i] = 1[];\n.\n"},
    {"ConstantAfterNumberInArrayFunction",
     "constant K = 4\n" + kVectors + "  let Y[i] = A[i + 2K - 8];\n.", "",
     "affine s [N] -> {  : N >= 0 }\n    inputs\n        A : { [i] : 0 <= i <= 99 }\n    outputs\n"
     "        Y : { [i] : 0 <= i <= 9 }\n    let\n        Y[i] = A[i];\n.\n"},
    {"ConstantInFunctionLiteral",
     "constant K = 4\n" + kVectors + "  let Y[i] = (i -> i + K - 1)@A;\n.", "",
     "affine s [N] -> {  : N >= 0 }\n    inputs\n        A : { [i] : 0 <= i <= 99 }\n    outputs\n"
     "        Y : { [i] : 0 <= i <= 9 }\n    let\n        Y[i] = A[i + 3];\n.\n"},
    // 2. Points missing only at parameter values the parameter domain excludes are not missing.
    {"GuardOutsideTheParameterDomain",
     "affine p [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < 10};\n"
     "  outputs Y : {[i] : 0 <= i < 10};\n"
     "  when {: N < 100} let Y[i] = X[i] * 2[];\n  when {: N >= 100} let Y[i] = X[i] + 1[];\n.",
     "", ""},
    {"GuardedBodyStillMissingPoints",
     "affine p [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < 10};\n"
     "  outputs Y : {[i] : 0 <= i < 10};\n"
     "  when {: N < 100} let Y[i] = {: i < 5} : X[i];\n  when {: N >= 100} let Y[i] = X[i];\n.",
     "1 diagnostic(s):\nequation for Y is not defined with parameters [N] -> {  : N <= 99 } for "
     "[N] -> { [i] : i >= 5 }",
     ""},
    // 4. Comments inside braces and brackets are not handed to isl.
    {"CommentsInsideBracesAndBrackets",
     "affine s [N] -> { : N >= 0 /* sizes */ }\n"
     "  inputs A : {[i] : 0 <= i < 100 // bound\n};\n  outputs Y : {[i] : 0 <= i < 10};\n"
     "  let Y[i] = A[i /* x */];\n.",
     "",
     "affine s [N] -> {  : N >= 0 }\n    inputs\n        A : { [i] : 0 <= i <= 99 }\n    outputs\n"
     "        Y : { [i] : 0 <= i <= 9 }\n    let\n        Y[i] = A[i];\n.\n"},
    // 5. Source faults that only lowering used to meet.
    {"UnusedVariableWithARelationDomain",
     kVectors + "  locals Q : {[i] -> [j] : j = i};\n  let Y[i] = A[i];\n.",
     "1 diagnostic(s):\n'domain position' is not defined for a relation", ""},
    {"TwoEmptyFreeBodies",
     "affine s [N] -> { : N >= 0 }\n  outputs Y : {[i] : 0 <= i < 10};\n  let\n  let\n.",
     "4 diagnostic(s):\n'Y' is used but not defined in this SystemBody\n"
     "'Y' is used but not defined in this SystemBody\n"
     "at most one SystemBody can be free (without a when clause)\n"
     "at most one SystemBody can be free (without a when clause)",
     ""},
    // 6. "{ }" is "{}": the one point of the zero-dimensional space.
    {"BlankBraces",
     "affine s [N] -> { : N >= 0 }\n  inputs S : { };\n  outputs Y : {[i] : 0 <= i < 10};\n"
     "  let Y[i] = S[] + 1[];\n.",
     "",
     "affine s [N] -> {  : N >= 0 }\n    inputs\n        S : { [] : 1 = 1 }\n    outputs\n"
     "        Y : { [i] : 0 <= i <= 9 }\n    let\n        Y[i] = (S[] + 1[]);\n.\n"},
};

class AnalysisFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(AnalysisFaultTest, CompilesAsMeant) {
    const FaultCase& c = GetParam();
    auto lowered = kelvo_module::parse_and_lower(c.source);
    if (c.message.empty()) {
        ASSERT_TRUE(lowered.has_value()) << lowered.error();
        if (!c.ashow.empty()) {
            EXPECT_EQ(kelvo_transform::ashow(*lowered), c.ashow);
        }
    } else {
        ASSERT_FALSE(lowered.has_value());
        EXPECT_EQ(lowered.error(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalysisFaultTest, testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Source faults that lowering used to report as its own internal error carry their range now.
TEST(LocatedFaultTest, LoweringDomainsAreReportedAtTheirSource) {
    const std::string source =
        kVectors + "  locals Q : {[i] -> [j] : j = i};\n  let Y[i] = A[i];\n.";
    auto lowered = kelvo_module::parse_and_lower_located(source);
    ASSERT_FALSE(lowered.has_value());
    ASSERT_EQ(lowered.error().faults.size(), 1u);
    const auto& fault = lowered.error().faults[0];
    EXPECT_EQ(source.substr(fault.range.start, fault.range.length()), "{[i] -> [j] : j = i}");
}

// ---- 3. boundedness without the convex hull ----

// The reduction whose body context the tests below replace.
const std::string kReduceSource = "affine S [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
                                  "  outputs Y : {[i] : 0 <= i < N};\n"
                                  "  let Y[i] = reduce(+, [j], {: 0 <= j < N} : X[i]);\n.";

// What the check found when it judged the convex hull: per dimension, whether the hull (with the
// dimensions before it eliminated) has an upper and a lower bound.
std::size_t unbounded_by_hull(isl::Set domain) {
    isl::Set hull = std::move(domain).convex_hull().value().into_set().value();
    std::size_t found = 0;
    for (unsigned i = 0; i < hull.dim(isl::DimType::Out); ++i) {
        if (!hull.has_upper_bound(isl::DimType::Out, i).value() ||
            !hull.has_lower_bound(isl::DimType::Out, i).value()) {
            ++found;
        }
        hull = std::move(hull).eliminate(isl::DimType::Out, i, 1).value();
    }
    return found;
}

struct BoundCase {
    const char* text;
    std::size_t unbounded;
};

const BoundCase kBoundCases[] = {
    {"[N] -> { [i, j] : 0 <= i < N and 0 <= j < N }", 0},
    {"[N] -> { [i, j] : 0 <= i < N and j >= i }", 1},
    {"[N] -> { [i, j] }", 2},
    {"[N] -> { [i, j] : false }", 0},
    {"[N] -> { [i, j] : j <= i }", 2},
    {"[N] -> { [i, j] : 0 <= i < N and 0 <= j <= i }", 0},
    {"[N] -> { [i, j] : i = j and j >= 0 }", 1},
    // Unions: no disjunct bounds i from above, yet their hull does ...
    {"[N] -> { [i, j] : 0 <= i <= N and (0 <= j <= i or i <= j <= N) }", 0},
    // ... and two disjuncts that each bound i through j leave it unbounded together.
    {"[N] -> { [i, j] : i <= j or i <= -j }", 2},
    {"[N] -> { [i, j] : (0 <= i < N and j = 0) or (i = 0 and 0 <= j < N) }", 0},
    {"[N] -> { [i, j] : (0 <= i < N and j = 0) or (i >= 0 and j = 1) }", 1},
};

class ReduceBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(ReduceBoundTest, SameAnswerAsTheConvexHull) {
    const BoundCase& c = GetParam();
    auto analysed = kelvo_module::parse_and_analyze(kReduceSource);
    ASSERT_TRUE(analysed.has_value()) << analysed.error();
    auto equation = analysed->system.bodies().at(0).equations().at(0);
    auto reduce =
        *equation.as<kelvo_syntax::StandardEquation>()->expr()->as<kelvo_syntax::ReduceExpr>();
    isl::Set domain = isl::Set::read_from_str(analysed->context, c.text).value();
    EXPECT_EQ(unbounded_by_hull(domain.copy()), c.unbounded);
    kelvo_model::ContextDomainTable contexts;
    contexts.insert_or_assign(reduce.body()->syntax(), std::move(domain));
    std::vector<kelvo_model::Diagnostic> found = kelvo_model::check_one_reduce(reduce, contexts);
    EXPECT_EQ(found.size(), c.unbounded);
    for (const auto& d : found) {
        EXPECT_EQ(d.kind, kelvo_model::DiagnosticKind::UnboundedReduction);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReduceBoundTest, testing::ValuesIn(kBoundCases));

// Wide domains. The dual cone of a box costs isl time exponential in its dimensions (minutes at
// a dozen), while a single disjunct is its own hull, and a hull of bounded disjuncts is bounded.
TEST(ReduceBoundTest, WideDomains) {
    auto analysed = kelvo_module::parse_and_analyze(kReduceSource);
    ASSERT_TRUE(analysed.has_value()) << analysed.error();
    auto equation = analysed->system.bodies().at(0).equations().at(0);
    auto reduce =
        *equation.as<kelvo_syntax::StandardEquation>()->expr()->as<kelvo_syntax::ReduceExpr>();
    // Sixteen dimensions: `first` on i0, each next one between 0 and the one before it, and
    // `last` on i15.
    auto wide = [](const std::string& first, const std::string& last) {
        std::string names = "i0";
        std::string constraints = first;
        for (int q = 1; q < 16; ++q) {
            const std::string name = "i" + std::to_string(q);
            names += ", " + name;
            constraints +=
                " and " + (q == 15 ? last : "0 <= " + name + " <= i" + std::to_string(q - 1));
        }
        return "[N] -> { [" + names + "] : " + constraints + " }";
    };
    struct WideCase {
        std::string text;
        bool convex;
        std::size_t unbounded;
    } wide_cases[] = {
        {wide("0 <= i0 < N", "0 <= i15 < N"), true, 0},
        {wide("0 <= i0 < N", "i15 >= 0"), true, 1},
        // Every dimension but the last is bounded above only through i0.
        {wide("i0 >= 0", "0 <= i15 < N"), true, 15},
        {wide("(0 <= i0 < N or 2N <= i0 < 3N)", "0 <= i15 < N"), false, 0},
    };
    for (const WideCase& c : wide_cases) {
        isl::Set domain = isl::Set::read_from_str(analysed->context, c.text).value();
        if (c.convex) {
            EXPECT_EQ(unbounded_by_hull(domain.copy()), c.unbounded) << c.text;
        }
        kelvo_model::ContextDomainTable contexts;
        contexts.insert_or_assign(reduce.body()->syntax(), std::move(domain));
        EXPECT_EQ(kelvo_model::check_one_reduce(reduce, contexts).size(), c.unbounded) << c.text;
    }
}

// Modulo constraints: the hull kept them as constraints on integer divisions, which counted as
// bounds, so the even numbers passed for a bounded set. Their rational shadow is what bounds
// (or does not bound) the points.
TEST(ReduceBoundModuloTest, ExistentialsDoNotBound) {
    auto analysed = kelvo_module::parse_and_analyze(kReduceSource);
    ASSERT_TRUE(analysed.has_value()) << analysed.error();
    auto equation = analysed->system.bodies().at(0).equations().at(0);
    auto reduce =
        *equation.as<kelvo_syntax::StandardEquation>()->expr()->as<kelvo_syntax::ReduceExpr>();
    const BoundCase cases[] = {
        {"[N] -> { [i, j] : 0 <= i < N and j mod 2 = 0 }", 1},
        {"[N] -> { [i, j] : 0 <= i < N and exists e : 0 <= e < N and j = 2e }", 0},
        {"[N] -> { [i, j] : 0 <= i < N and 0 <= j < N and (i mod 2 = 0 or j mod 3 = 0 or "
         "(i + j) mod 5 = 0 or (i - j) mod 7 = 0) }",
         0},
    };
    for (const BoundCase& c : cases) {
        kelvo_model::ContextDomainTable contexts;
        contexts.insert_or_assign(reduce.body()->syntax(),
                                  isl::Set::read_from_str(analysed->context, c.text).value());
        EXPECT_EQ(kelvo_model::check_one_reduce(reduce, contexts).size(), c.unbounded) << c.text;
    }
}

// The reduction that hung: it compiles, and with too small a budget it stops with a diagnostic.
const std::string kModuloReduction =
    "affine m [N] -> { : N > 0 }\n  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
    "  outputs S : {[] : };\n"
    "  let S[] = reduce(+, [i, j], {: 0 <= i < N and 0 <= j < N and (i mod 2 = 0 or j mod 3 = 0 "
    "or (i + j) mod 5 = 0 or (i - j) mod 7 = 0)} : X[i, j]);\n.";

TEST(OperationBudgetTest, TheModuloReductionCompiles) {
    kelvo_module::CompileOptions options;
    options.max_operations = kelvo_module::default_max_operations;
    auto lowered = kelvo_module::parse_and_lower_located(kModuloReduction, options);
    EXPECT_TRUE(lowered.has_value()) << lowered.error().message;
}

TEST(OperationBudgetTest, ExhaustionIsADiagnostic) {
    kelvo_module::CompileOptions options;
    options.max_operations = 2000;
    auto lowered = kelvo_module::parse_and_lower_located(kModuloReduction, options);
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().message,
              "1 diagnostic(s):\nthe polyhedral computations for this system exceed the operation "
              "budget of one compile (its domains are too complex, e.g. unions of many modulo "
              "constraints)");
    ASSERT_EQ(lowered.error().faults.size(), 1u);
}

// The hull of the body's domain, which the check no longer takes, is the kind of computation the
// budget is for: it stops instead of running for minutes. (A small budget keeps the test short;
// bench/analysis_bench times the default one.)
TEST(OperationBudgetTest, StopsTheConvexHull) {
    isl::Context context = isl::Context::new_();
    context.set_max_operations(1'000'000);
    auto set = isl::Set::read_from_str(
        context, "[N] -> { [k, i, j] : 0 <= k < N and 0 <= i < N and 0 <= j < N and "
                 "(i mod 2 = 0 or j mod 3 = 0 or (i + j) mod 5 = 0 or (i - j) mod 7 = 0 or "
                 "(k + i) mod 11 = 0) }");
    ASSERT_TRUE(set.has_value());
    auto hull = std::move(*set).convex_hull();
    ASSERT_FALSE(hull.has_value());
    EXPECT_EQ(hull.error().message, "maximal number of operations exceeded");
    EXPECT_TRUE(context.budget_exhausted());
}

// An aborted context (a Ctrl-C in the module layer) stops the compile and says so.
isl_ctx* aborted_context = nullptr;

void abort_at_once(isl_ctx* ctx) {
    if (ctx != nullptr) {
        aborted_context = ctx;
        isl::Context::abort_raw(ctx);
    }
}

TEST(AbortTest, AnAbortedCompileIsInterrupted) {
    kelvo_module::CompileOptions options;
    options.on_context = abort_at_once;
    bool interrupted = false;
    auto lowered = kelvo_module::parse_and_lower_located(kModuloReduction, options, &interrupted);
    EXPECT_FALSE(lowered.has_value());
    EXPECT_TRUE(interrupted);
    EXPECT_NE(aborted_context, nullptr);
}

} // namespace

/*
 * Tests the semantic checks run over a parsed system after the resolver's domain pass. They cover
 * system bodies that overlap or leave parameter values uncovered, overlapping case branches,
 * unbounded reductions, variables used but not defined, identity self-instantiation, and equations
 * that miss points of their variable's domain. Each parameterized case parses its source into
 * Analysed, which builds a resolver and runs analyze_system. run_case then compares the pass's own
 * diagnostics when the case asks for it, and compares the check's list against the case. Fixture
 * tests feed hand-edited context tables to the single-case and single-reduction checks. A last
 * group compares the full message text that parse_and_analyze returns.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "check_fixture.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/model/completeness.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/module/analysis.hpp"

namespace {

using kelvo_check_test::Expected;
using kelvo_check_test::ParsedSystem;
using K = kelvo_model::DiagnosticKind;

// A parsed system, a resolver over it and the tables of the resolver's domain pass.
struct Analysed {
    // When no system parses, the constructor returns early: system stays empty, resolver stays
    // null and ok() is false. This is why every test asserts ok() before it dereferences either of
    // them.
    explicit Analysed(std::string source) : parsed(std::move(source)) {
        auto found = parsed.system();
        if (!found) {
            return;
        }
        system.emplace(*found);
        // Each Analysed gets its own isl context, so sets from one case never meet another's.
        resolver = std::make_unique<kelvo_model::Resolver>(isl::Context::new_(), *found);
        // The tables hold the context domains and expression domains that the checks read, plus
        // the pass's own diagnostics that run_case may compare.
        tables = resolver->analyze_system();
    }

    bool ok() const { return system.has_value(); }
    const std::string& source() const { return parsed.source(); }

    // Members are destroyed in reverse order of these declarations, so the tables and the resolver
    // go before the system and the parsed text they were built from.
    ParsedSystem parsed;
    std::optional<kelvo_syntax::System> system;
    std::unique_ptr<kelvo_model::Resolver> resolver;
    kelvo_model::SystemAnalysis tables;
};

struct CheckCase {
    const char* name;
    std::string source;
    std::vector<Expected> expected;
    // The messages of the faults the resolver's own pass is expected to report; not compared
    // when absent.
    std::optional<std::vector<std::string>> resolver_faults = std::vector<std::string>{};
};

// GoogleTest finds this overload by argument lookup and prints only the case name, not the whole
// source, when a case fails.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> messages(const std::vector<kelvo_model::Diagnostic>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) {
        out.push_back(d.message());
    }
    return out;
}

// Runs one check over an analysed system and compares its list with the case.
template <class Check>
void run_case(const CheckCase& c, Check&& check) {
    Analysed a(c.source);
    ASSERT_TRUE(a.ok()) << a.parsed.syntax_errors();
    if (c.resolver_faults) {
        EXPECT_EQ(messages(a.tables.diagnostics), *c.resolver_faults);
    }
    // check receives the Analysed by reference, so a check may read its resolver, system and
    // tables.
    kelvo_check_test::expect_diagnostics(a.source(), check(a), c.expected);
}

const std::string kHead = "affine S [N] -> { : N >= 0 }\n";
const std::string kVector = "{[i] : 0 <= i < N}";

// ---- system bodies ----

const CheckCase kBodyCases[] = {
    {"OneFreeBody", kHead + "outputs Y : " + kVector + ";\nlet Y[i] = 0[];\n.", {}},
    {"NoBodies", kHead + "outputs Y : " + kVector + ";\n.", {}},
    {"TwoOverlappingBodies",
     kHead + "outputs Y : " + kVector +
         ";\nwhen {: N < 10} let Y[i] = 0[];\nwhen {: N > 5} let Y[i] = 1[];\n.",
     {{K::OverlappingBodies, "when {: N < 10} let Y[i] = 0[];", {"[N] -> {  : 6 <= N <= 9 }"}},
      {K::OverlappingBodies, "when {: N > 5} let Y[i] = 1[];", {"[N] -> {  : 6 <= N <= 9 }"}}}},
    {"GapBetweenBodies",
     kHead + "outputs Y : " + kVector +
         ";\nwhen {: N < 5} let Y[i] = 0[];\nwhen {: N > 5} let Y[i] = 1[];\n.",
     {{K::BodiesIncomplete, "S", {"S", "[N] -> {  : N = 5 }"}}}},
    {"FreeBodyLeftEmpty",
     kHead + "outputs Y : " + kVector + ";\nwhen {: N >= 0} let Y[i] = 0[];\nlet Y[i] = 1[];\n.",
     {{K::EmptySystemBody, "let Y[i] = 1[];"}}},
    {"ThreeBodiesOnlyFirstTwoOverlap",
     kHead + "outputs Y : " + kVector +
         ";\nwhen {: N < 5} let Y[i] = 0[];\nwhen {: N < 3} let Y[i] = 1[];\n"
         "when {: N >= 5} let Y[i] = 2[];\n.",
     {{K::OverlappingBodies, "when {: N < 5} let Y[i] = 0[];", {"[N] -> {  : 0 <= N <= 2 }"}},
      {K::OverlappingBodies, "when {: N < 3} let Y[i] = 1[];", {"[N] -> {  : 0 <= N <= 2 }"}},
      {K::OverlappingBodies, "when {: N >= 5} let Y[i] = 2[];", {"[N] -> {  : 0 <= N <= 2 }"}}}},
    {"OverlapAndGapTogether",
     kHead + "outputs Y : " + kVector +
         ";\nwhen {: 2 <= N < 6} let Y[i] = 0[];\nwhen {: 4 <= N} let Y[i] = 1[];\n.",
     {{K::OverlappingBodies, "when {: 2 <= N < 6} let Y[i] = 0[];", {"[N] -> {  : 4 <= N <= 5 }"}},
      {K::OverlappingBodies, "when {: 4 <= N} let Y[i] = 1[];", {"[N] -> {  : 4 <= N <= 5 }"}},
      {K::BodiesIncomplete, "S", {"S", "[N] -> {  : 0 <= N <= 1 }"}}}},
    // The third body's domain cannot be computed (two free bodies): the check stops there and
    // keeps what it found before.
    {"BodyDomainFailureStopsTheCheck",
     kHead + "outputs Y : " + kVector +
         ";\nwhen {: 1 = 0} let Y[i] = 0[];\nlet Y[i] = 1[];\nlet Y[i] = 2[];\n.",
     {{K::EmptySystemBody, "when {: 1 = 0} let Y[i] = 0[];"}},
     std::vector<std::string>{"at most one SystemBody can be free (without a when clause)",
                              "at most one SystemBody can be free (without a when clause)"}},
    // A parameter domain isl cannot read silences the check.
    {"BrokenParameterDomain",
     "affine S [N] -> { : N >= }\noutputs Y : " + kVector + ";\nwhen {: N < 5} let Y[i] = 0[];\n.",
     {},
     std::nullopt},
};

// Worked sets, with N >= 0 from the header: N < 10 and N > 5 overlap on 6..9, and each body gets
// the same finding. N < 5 and N > 5 leave N = 5 uncovered, reported at the system name S. Bodies
// on 2..5 and N >= 4 overlap on 4..5 and leave 0..1 uncovered. When the first body already takes
// all of N >= 0, the free body is left empty.
class SystemBodiesTest : public testing::TestWithParam<CheckCase> {};

TEST_P(SystemBodiesTest, Reports) {
    run_case(GetParam(),
             [](Analysed& a) { return kelvo_model::check_system_bodies(*a.resolver, *a.system); });
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemBodiesTest, testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The missing set is printed in isl notation after a fixed sentence that names the system.
TEST(SystemBodiesMessageTest, ShowsTheSetsInIslNotation) {
    Analysed a(kHead + "outputs Y : " + kVector +
               ";\nwhen {: N < 5} let Y[i] = 0[];\nwhen {: N > 5} let Y[i] = 1[];\n.");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(messages(kelvo_model::check_system_bodies(*a.resolver, *a.system)),
              (std::vector<std::string>{"SystemBodies for S do not cover the entire parameter "
                                        "domain; missing: [N] -> {  : N = 5 }"}));
}

// ---- case branches ----

const std::string kCaseHead = kHead + "inputs X : " + kVector + ";\noutputs Y : " + kVector + ";\n";

// In CasesInSeveralEquationsAndBodies, i <= 2 meets the earlier i < 2 on 0..1, only within the
// body where N < 9. In the other body, i < 8 meets i > 6 at the single point i = 7 when N >= 9.
// Each equation's case is checked on its own.
const CheckCase kCaseCases[] = {
    {"ThreeBranches",
     kCaseHead + "let Y[i] = case {\n  {: i < 5} : X[i];\n  {: i >= 3} : X[i];\n"
                 "  {: i >= 4} : X[i];\n};\n.",
     // Each branch is compared with the union of those before it; the first never is. The sets
     // are printed as isl holds them, with the redundant piece that the case's own context
     // brings in (the union of its branches).
     {{K::OverlappingCaseBranches,
       "{: i >= 3} : X[i]",
       {"[N] -> { [i] : 3 <= i <= 4 and i < N; [i = 4] : N >= 5 }"}},
      {K::OverlappingCaseBranches,
       "{: i >= 4} : X[i]",
       {"[N] -> { [i] : 4 <= i < N; [i = 4] : N >= 5 }"}}}},
    {"DisjointBranchesAndAuto",
     kCaseHead + "let Y[i] = case {\n  {: i < 5} : X[i];\n  auto : X[i];\n};\n.",
     {}},
    {"NestedCaseAfterOuter",
     kCaseHead + "let Y[i] = case {\n  {: i < 5} : case { {: i < 3} : X[i]; {: i >= 2} : X[i]; };\n"
                 "  {: i >= 4} : X[i];\n};\n.",
     // Pre-order: the outer case's finding comes first although its branch stands later.
     {{K::OverlappingCaseBranches, "{: i >= 4} : X[i]", {"[N] -> { [i = 4] : N >= 5 }"}},
      {K::OverlappingCaseBranches, "{: i >= 2} : X[i]", {"[N] -> { [i = 2] : N >= 3 }"}}}},
    {"CasesInSeveralEquationsAndBodies",
     kCaseHead + "locals Z : " + kVector +
         ";\nwhen {: N < 9} let\n  Z[i] = case { {: i < 2} : X[i]; {: i <= 2} : X[i]; };\n"
         "  Y[i] = Z[i];\n"
         "when {: N >= 9} let\n  Y[i] = case { {: i > 6} : X[i]; {: i < 8} : X[i]; };\n.",
     {{K::OverlappingCaseBranches,
       "{: i <= 2} : X[i]",
       {"[N] -> { [i] : N <= 8 and 0 <= i <= 1 and i < N }"}},
      {K::OverlappingCaseBranches, "{: i < 8} : X[i]", {"[N] -> { [i = 7] : N >= 9 }"}}}},
};

class CaseBranchesTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CaseBranchesTest, Reports) {
    run_case(GetParam(), [](Analysed& a) {
        // This check uses only the syntax tree and the context table; it takes no resolver.
        return kelvo_model::check_case_branches(*a.system, a.tables.context_domains);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseBranchesTest, testing::ValuesIn(kCaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The context table is the check's only input, so hand-made entries show the rules for
// branches without an entry and for isl failures.
class OneCaseTest : public testing::Test {
  protected:
    OneCaseTest()
        : a(kCaseHead + "let Y[i] = case {\n  {: i < 5} : X[i];\n  {: i >= 3} : X[i];\n"
                        "  {: i >= 4} : X[i];\n};\n.") {}

    // The fixture's source has one body whose first equation is the three-branch case, so the
    // casts here hold for this source.
    kelvo_syntax::CaseExpr the_case() const {
        auto eq = a.system->bodies().at(0).equations().at(0).as<kelvo_syntax::StandardEquation>();
        return *eq->expr()->as<kelvo_syntax::CaseExpr>();
    }

    // A set that isl cannot read is recorded as a test failure.
    isl::Set read(const std::string& text) const {
        auto set = isl::Set::read_from_str(a.resolver->context, text);
        EXPECT_TRUE(set.has_value());
        return std::move(*set);
    }

    Analysed a;
};

// With the second branch's entry gone, that branch is neither reported nor added to the union. The
// third branch (i >= 4) is then compared with i < 5 alone, which leaves only i = 4 for N >= 5.
TEST_F(OneCaseTest, BranchWithoutEntryTakesNoPart) {
    ASSERT_TRUE(a.ok());
    auto branches = the_case().branches();
    a.tables.context_domains.erase(branches.at(1).syntax());
    kelvo_check_test::expect_diagnostics(
        a.source(), kelvo_model::check_one_case(the_case(), a.tables.context_domains),
        {{K::OverlappingCaseBranches, "{: i >= 4} : X[i]", {"[N] -> { [i = 4] : N >= 5 }"}}});
}

// With no entry for any branch, nothing is compared, so the result is empty.
TEST_F(OneCaseTest, NoEntriesNoFindings) {
    ASSERT_TRUE(a.ok());
    kelvo_model::ContextDomainTable empty;
    EXPECT_TRUE(kelvo_model::check_one_case(the_case(), empty).empty());
}

TEST_F(OneCaseTest, IslFailureReplacesTheCaseFindings) {
    ASSERT_TRUE(a.ok());
    auto branches = the_case().branches();
    // A third branch in another space: comparing it fails in isl, and the overlap already found
    // for the second branch is dropped.
    a.tables.context_domains.insert_or_assign(branches.at(2).syntax(),
                                              read("[N] -> { [i, j] : 0 <= i < N and j = i }"));
    // The single Failure is placed at the third branch, the one whose comparison failed.
    kelvo_check_test::expect_diagnostics(
        a.source(), kelvo_model::check_one_case(the_case(), a.tables.context_domains),
        {{K::Failure, "{: i >= 4} : X[i]", {}, 0, false}});
}

// ---- reductions ----

const CheckCase kReduceCases[] = {
    {"Bounded",
     kHead + "inputs A : {[i, j] : 0 <= i < N and 0 <= j < N};\noutputs Y : " + kVector +
         ";\nlet Y[i] = reduce(+, [j], A[i, j]);\n.",
     {}},
    {"UnboundedInTwoDimensions",
     kHead + "inputs X : " + kVector + ";\noutputs Y : " + kVector +
         ";\nlet Y[i] = reduce(+, [j, k], X[i]);\n.",
     {{K::UnboundedReduction, "reduce(+, [j, k], X[i])"},
      {K::UnboundedReduction, "reduce(+, [j, k], X[i])"}}},
    {"UnboundedAboveOnly",
     kHead + "inputs X : " + kVector + ";\noutputs Y : " + kVector +
         ";\nlet Y[i] = reduce(max, [j], {: j >= i} : X[i]);\n.",
     {{K::UnboundedReduction, "reduce(max, [j], {: j >= i} : X[i])"}}},
    {"BoundedThroughAnEarlierDimension",
     kHead + "inputs X : " + kVector + ";\noutputs Y : " + kVector +
         ";\nlet Y[i] = reduce(+, [j], {: 0 <= j <= i} : X[i]);\n.",
     {}},
    {"NestedReductionsOuterFirst",
     kHead + "inputs X : " + kVector + ";\noutputs Y : " + kVector +
         ";\nlet Y[i] = reduce(+, [j], {: 0 <= j < N} : reduce(+, [k], X[i]));\n.",
     {{K::UnboundedReduction, "reduce(+, [k], X[i])"}}},
};

// In the expected findings, Bounded's j is limited through A's domain. With both j and k
// unconstrained, the list holds two identical findings. A guard of j >= i bounds j only from below
// and gives one finding. For nested reductions the outer j is bounded by its guard, so only the
// inner reduction is reported.
class ReduceBoundedTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ReduceBoundedTest, Reports) {
    run_case(GetParam(), [](Analysed& a) {
        return kelvo_model::check_reduce_bounded(*a.system, a.tables.context_domains);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, ReduceBoundedTest, testing::ValuesIn(kReduceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OneReduceTest, BodyWithoutContextEntryIsSkipped) {
    Analysed a(kHead + "inputs X : " + kVector + ";\noutputs Y : " + kVector +
               ";\nlet Y[i] = reduce(+, [j], X[i]);\n.");
    ASSERT_TRUE(a.ok());
    auto eq = a.system->bodies().at(0).equations().at(0).as<kelvo_syntax::StandardEquation>();
    auto reduce = *eq->expr()->as<kelvo_syntax::ReduceExpr>();
    EXPECT_EQ(kelvo_model::check_one_reduce(reduce, a.tables.context_domains).size(), 1u);
    // The context is looked up under the reduction body's syntax node. Without that entry the
    // reduction is skipped, not reported.
    a.tables.context_domains.erase(reduce.body()->syntax());
    EXPECT_TRUE(kelvo_model::check_one_reduce(reduce, a.tables.context_domains).empty());
}

// ---- used but not defined ----

const std::string kUndefHead = kHead + "inputs X : " + kVector + ";\n";

// A use in one body is not satisfied by a definition in another body, so Z is reported for the N <
// 5 body. A missing output is reported once per body that uses none for it. Outputs of a use
// equation count as defined, and its inputs count as uses. Declared inputs are never reported.
const CheckCase kUndefinedCases[] = {
    {"LocalNeverMentioned",
     kUndefHead + "outputs Y : " + kVector + ";\nlocals Z : " + kVector + ";\nlet Y[i] = X[i];\n.",
     {}},
    {"LocalMentionedInOneBodyDefinedInAnother",
     kUndefHead + "outputs Y : " + kVector + ";\nlocals Z : " + kVector +
         ";\nwhen {: N < 5} let Y[i] = Z[i];\n"
         "when {: N >= 5} let Y[i] = Z[i]; Z[i] = X[i];\n.",
     {{K::UsedButNotDefined, "Z", {"Z"}, 0}}},
    {"OutputMissingFromTwoBodies",
     kUndefHead + "outputs Y, W : " + kVector +
         ";\nwhen {: N < 5} let Y[i] = X[i];\nwhen {: N >= 5} let Y[i] = X[i];\n.",
     {{K::UsedButNotDefined, "W", {"W"}, 0}, {K::UsedButNotDefined, "W", {"W"}, 0}}},
    {"OutputOfUseEquationIsDefined",
     kUndefHead + "outputs Y : " + kVector + ";\nlet (Y) = T[N](X);\n.",
     {}},
    {"MentionsInUseEquationInputs",
     kUndefHead + "outputs Y : " + kVector + ";\nlocals Z : " + kVector +
         ";\nlet (Y) = T[N](Z);\n.",
     {{K::UsedButNotDefined, "Z", {"Z"}, 0}}},
    {"LocalsBeforeOutputsPlainBeforeFuzzy",
     kUndefHead + "outputs\n  fuzzy F : " + kVector + " -> " + kVector + "\n  W : " + kVector +
         ";\nlocals Z : " + kVector + ";\nlet Y[i] = Z[i];\n.",
     {{K::UsedButNotDefined, "Z", {"Z"}, 0},
      {K::UsedButNotDefined, "W", {"W"}, 0},
      {K::UsedButNotDefined, "F", {"F"}, 0}},
     std::nullopt},
    {"InputsNeverReported",
     kUndefHead + "outputs Y : " + kVector + ";\nlet Y[i] = X[i] + X[i - 1];\n.",
     {}},
    {"NoBodies", kUndefHead + "outputs Y : " + kVector + ";\n.", {}},
};

class UndefinedVariablesTest : public testing::TestWithParam<CheckCase> {};

TEST_P(UndefinedVariablesTest, Reports) {
    run_case(GetParam(),
             [](Analysed& a) { return kelvo_model::check_undefined_variables(*a.system); });
}

INSTANTIATE_TEST_SUITE_P(Cases, UndefinedVariablesTest, testing::ValuesIn(kUndefinedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- self-instantiation ----

std::string self_call(const std::string& params, const std::string& call) {
    return "affine S " + params +
           "\ninputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\nlet\n  " + call +
           "\n.";
}

// A call counts as an identity only if the last segment of its name is S and its parameters match
// S's in number and order. So lib.S[N] is reported, while S.T[N], S[M, N] and S[N, N] are not.
// With K = 4 substituted, S[K] is no longer the identity, and parameters isl cannot read give a
// Failure at their bracket.
const CheckCase kRecursionCases[] = {
    {"IdentityCall",
     self_call("[N] -> { : N > 0 }", "(Y) = S[N](X);"),
     {{K::IdentityRecursion, "(Y) = S[N](X);"}}},
    {"SmallerCall", self_call("[N] -> { : N > 0 }", "(Y) = S[N - 1](X);"), {}},
    {"PackageQualifiedIdentityCall",
     self_call("[N] -> { : N > 0 }", "(Y) = lib.S[N](X);"),
     {{K::IdentityRecursion, "(Y) = lib.S[N](X);"}}},
    {"OnlyTheLastSegmentCounts", self_call("[N] -> { : N > 0 }", "(Y) = S.T[N](X);"), {}},
    {"TwoParametersInOrder",
     self_call("[N, M] -> { : N > 0 and M > 0 }", "(Y) = S[N, M](X);"),
     {{K::IdentityRecursion, "(Y) = S[N, M](X);"}}},
    {"TwoParametersSwapped", self_call("[N, M] -> { : N > 0 and M > 0 }", "(Y) = S[M, N](X);"), {}},
    {"FewerParameters", self_call("[N, M] -> { : N > 0 and M > 0 }", "(Y) = S[N](X);"), {}},
    {"MoreParameters", self_call("[N] -> { : N > 0 }", "(Y) = S[N, N](X);"), {}},
    {"ParametersIslCannotRead",
     self_call("[N] -> { : N > 0 }", "(Y) = S[N +](X);"),
     {{K::Failure, "[N +]", {}, 0, false}}},
    {"ConstantsAreSubstituted",
     "constant K = 4\n" + self_call("[N] -> { : N > 0 }", "(Y) = S[K](X);"),
     {}},
};

class UseRecursionTest : public testing::TestWithParam<CheckCase> {};

// The recursion check takes one use equation at a time. This loop gathers the findings for every
// use equation, body by body and in source order.
TEST_P(UseRecursionTest, Reports) {
    run_case(GetParam(), [](Analysed& a) {
        std::vector<kelvo_model::Diagnostic> out;
        for (const auto& body : a.system->bodies()) {
            for (const auto& equation : body.equations()) {
                if (auto use = equation.as<kelvo_syntax::UseEquation>()) {
                    for (auto& d :
                         kelvo_model::check_use_equation_recursion(*a.resolver, *use, *a.system)) {
                        out.push_back(std::move(d));
                    }
                }
            }
        }
        return out;
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, UseRecursionTest, testing::ValuesIn(kRecursionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- equation completeness ----

const CheckCase kCompletenessCases[] = {
    {"Complete", kCaseHead + "let Y[i] = X[i];\n.", {}},
    {"LastPointMissing",
     kCaseHead + "let Y[i] = X[i + 1];\n.",
     {{K::EquationIncomplete,
       "X[i + 1]",
       {"Y", "[N] -> { [i = -1 + N] }", "[N] -> {  : N > 0 }"}}}},
    {"MissingForSomeParameters",
     kCaseHead + "let Y[i] = {: N > 5} : X[i];\n.",
     {{K::EquationIncomplete,
       "{: N > 5} : X[i]",
       {"Y", "[N] -> { [i] : N <= 5 }", "[N] -> {  : 0 < N <= 5 }"}}}},
    {"OnlyTheBodysParametersCount",
     kCaseHead + "when {: N < 5} let Y[i] = {: N < 3} : X[i];\nwhen {: N >= 5} let Y[i] = X[i];\n.",
     {{K::EquationIncomplete,
       "{: N < 3} : X[i]",
       {"Y", "[N] -> { [i] : N >= 3 }", "[N] -> {  : 3 <= N <= 4 }"}}}},
    {"DifferentDimensionsAreNotCompared", kCaseHead + "let Y[i] = 1;\n.", {}, std::nullopt},
    {"UndeclaredVariableIsSkipped",
     kCaseHead + "let Y[i] = X[i];\n  Z[i] = X[i + 1];\n.",
     {},
     std::vector<std::string>{"'Z' is not defined"}},
    {"BodyDomainFailureIsSkipped",
     kCaseHead + "let Y[i] = X[i + 1];\nlet Y[i] = X[i + 1];\n.",
     {},
     std::nullopt},
    {"ParameterDomainFailureIsTheResult",
     "affine S [N] -> { : N >= }\ninputs X : " + kVector + ";\noutputs Y : " + kVector +
         ";\nwhen {: N > 0} let Y[i] = X[i + 1];\n.",
     {{K::Failure, ">=", {}, 0, false}},
     std::nullopt},
};

// Equations whose expression dimension differs from the variable's are not compared, and neither
// are undeclared variables or bodies whose domain fails. A parameter domain isl cannot read gives
// one Failure at '>='.
class EquationCompletenessTest : public testing::TestWithParam<CheckCase> {};

TEST_P(EquationCompletenessTest, Reports) {
    run_case(GetParam(), [](Analysed& a) {
        std::vector<kelvo_model::Diagnostic> out;
        for (const auto& body : a.system->bodies()) {
            for (const auto& equation : body.equations()) {
                if (auto standard = equation.as<kelvo_syntax::StandardEquation>()) {
                    for (auto& d : kelvo_model::check_standard_equation_completeness(
                             *a.resolver, *standard, body, a.tables.expr_domains)) {
                        out.push_back(std::move(d));
                    }
                }
            }
        }
        return out;
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, EquationCompletenessTest, testing::ValuesIn(kCompletenessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EquationCompletenessMessageTest, NamesTheParametersBeforeThePoints) {
    Analysed a(kCaseHead + "let Y[i] = X[i + 1];\n.");
    ASSERT_TRUE(a.ok());
    auto body = a.system->bodies().at(0);
    auto eq = body.equations().at(0).as<kelvo_syntax::StandardEquation>();
    // The message names the parameter set first and then the missing points, although the
    // diagnostic's arguments hold them in the opposite order.
    EXPECT_EQ(messages(kelvo_model::check_standard_equation_completeness(*a.resolver, *eq, body,
                                                                         a.tables.expr_domains)),
              (std::vector<std::string>{"equation for Y is not defined with parameters [N] -> {  : "
                                        "N > 0 } for [N] -> { [i = -1 + N] }"}));
}

// ---- what a user sees: the analysis step of the pipeline ----

struct MessageCase {
    const char* name;
    std::string source;
    std::string message;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

// Each expected message starts with the count line 'N diagnostic(s):' and then gives one message
// per line. In the duplicates case the eleven messages are grouped: duplicate names, then
// redefined equation outputs, then duplicate constants, then the use of B, which is not defined in
// the body.
const MessageCase kMessageCases[] = {
    {"OverlappingBodies",
     "affine pw [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y : {[i] : 0 <= i < N};\n"
     "  when {: N < 10} let Y[i] = X[i];\n  when {: N > 5} let Y[i] = X[i];\n.",
     "2 diagnostic(s):\n"
     "the SystemBodies define overlapping domains of the output: [N] -> {  : 6 <= N <= 9 }\n"
     "the SystemBodies define overlapping domains of the output: [N] -> {  : 6 <= N <= 9 }"},
    {"IncompleteBodies",
     "affine pw [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y : {[i] : 0 <= i < N};\n"
     "  when {: N < 5} let Y[i] = X[i];\n  when {: N > 5} let Y[i] = X[i];\n.",
     "1 diagnostic(s):\n"
     "SystemBodies for pw do not cover the entire parameter domain; missing: [N] -> {  : N = 5 }"},
    {"ThreeBranchCase",
     "affine c [N] -> { : N > 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y : {[i] : 0 <= i < N};\n"
     "  let Y[i] = case { {: i < 5} : X[i]; {: i >= 3} : X[i]; {: i >= 4} : X[i]; };\n.",
     "2 diagnostic(s):\n"
     "context domains of case branches overlap: [N] -> { [i] : 3 <= i <= 4 and i < N; [i = 4] : N "
     ">= 5 }\n"
     "context domains of case branches overlap: [N] -> { [i] : 4 <= i < N; [i = 4] : N >= 5 }"},
    {"ReductionUnboundedInTwoDimensions",
     "affine r [N] -> { : N > 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y : {[i] : 0 <= i < N};\n"
     "  let Y[i] = reduce(+, [j, k], X[i]);\n.",
     "2 diagnostic(s):\n"
     "the expression has an unbounded reduction body\n"
     "the expression has an unbounded reduction body"},
    // Both sets are printed as isl's gist leaves them: the parameter condition is N > 0 and the
    // points are everything for N <= 5 and the last point from N = 6 on.
    {"IncompleteEquation",
     "affine e [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y : {[i] : 0 <= i < N};\n"
     "  let Y[i] = {: N > 5 and i < N - 1} : X[i];\n.",
     "1 diagnostic(s):\n"
     "equation for Y is not defined with parameters [N] -> {  : N > 0 and (N >= 6 or N <= 5) } "
     "for [N] -> { [i] : N <= 5; [i = -1 + N] : N >= 6 }"},
    {"LocalUsedWhereItIsNotDefined",
     "affine l [N] -> { : N >= 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y : {[i] : 0 <= i < N};\n  locals Z : {[i] : 0 <= i < N};\n"
     "  when {: N < 5} let Y[i] = Z[i];\n"
     "  when {: N >= 5} let Y[i] = Z[i]; Z[i] = X[i];\n.",
     "1 diagnostic(s):\n"
     "'Z' is used but not defined in this SystemBody"},
    {"SelfInstantiationThroughAPackage",
     "package lib { affine s [N] -> { : N > 0 } . }\n"
     "affine s [N] -> { : N > 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
     "  outputs Y, Z : {[i] : 0 <= i < N};\n"
     "  let (Y) = lib.s[N](X);\n      (Z) = s[N - 1](X);\n.",
     "1 diagnostic(s):\n"
     "self-recursion with an identity call parameter is prohibited (infinite recursion)"},
    {"DuplicatesOfEveryKind",
     "constant K = 1\nconstant C = 2\nconstant K = 3\n"
     "affine d [N] -> { : N > 0 }\n  define D = {[i] : 0 <= i < N}\n    B = D\n"
     "  inputs B, X : D;\n  outputs Y, B : D;\n  locals X : D;\n"
     "  let Y[i] = 0[];\n      X[i] = 1[];\n      Y[i] = 2[];\n      (Y) = d[N - 1](B);\n.",
     "11 diagnostic(s):\n"
     "duplicate name 'B'\nduplicate name 'B'\nduplicate name 'B'\n"
     "duplicate name 'X'\nduplicate name 'X'\n"
     "this equation defines 'Y', which is already defined by another equation\n"
     "this equation defines 'Y', which is already defined by another equation\n"
     "this equation defines 'Y', which is already defined by another equation\n"
     "duplicate constant 'K'\nduplicate constant 'K'\n"
     "'B' is used but not defined in this SystemBody"},
};

class AnalysisMessageTest : public testing::TestWithParam<MessageCase> {};

// Every source here has faults, so parse_and_analyze must return its error, and that error must be
// the joined text of every message.
TEST_P(AnalysisMessageTest, ListsEveryFault) {
    const MessageCase& c = GetParam();
    auto analysed = kelvo_module::parse_and_analyze(c.source);
    ASSERT_FALSE(analysed.has_value());
    EXPECT_EQ(analysed.error(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalysisMessageTest, testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

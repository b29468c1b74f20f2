#include <gtest/gtest.h>

#include "kelvo/model/analyze.hpp"
#include "kelvo/module/analysis.hpp"
#include "kelvo/syntax/parser/parser.hpp"
#include "model_test_support.hpp"

namespace kelvo_model::testing {
namespace {

namespace ks = kelvo_syntax;
using ks::SyntaxKind;

TEST(AnalyzeTest, ResolverPassReportsOneFaultPerEquationInSourceOrder) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
    Z : {[i] : 0 <= i < N};
  when {: N > 5} let
    Y[i] = auto : A[i];
    (Z) = T[N](auto : A, Q);
    Z[i] = R[i] + (auto : A[i]);
  when {: N <= 5} let
    Y[i] = A[i, i];
    (Z) = T[N](auto : A);
    Z[i] = A[i];
.
)");
    ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{});
    SystemAnalysis analysis = c->resolver.analyze_system();

    // The first equation fails in its context pass, the next two in their expression passes
    // (so the misplaced auto-restriction of the third is never looked at); a use equation never
    // gets a context pass, so its auto-restricted argument passes.
    std::vector<Diagnostic> expected = {
        {DiagnosticKind::AutoRestrictNotInCase, c->range_of_text("auto : A[i]"), {}},
        {DiagnosticKind::NotDefined, c->range_of_text("Q", "auto : A, Q"), {"Q"}},
        {DiagnosticKind::NotDefined, c->range_of_text("R", "R[i]"), {"R"}},
        {DiagnosticKind::IncompatibleDomains, c->range_of_text("A[i, i]"), {}},
    };
    EXPECT_EQ(analysis.diagnostics, expected);

    // One pair of tables for the whole system.
    auto use_arg = c->node(SyntaxKind::AUTO_RESTRICT_EXPR, "auto : A", 1);
    EXPECT_TRUE(analysis.expr_domains.contains(use_arg));
    EXPECT_FALSE(analysis.context_domains.contains(use_arg));
    auto first_rhs = c->node(SyntaxKind::AUTO_RESTRICT_EXPR, "auto : A[i]");
    EXPECT_TRUE(analysis.expr_domains.contains(first_rhs));
    EXPECT_FALSE(analysis.context_domains.contains(first_rhs));
    auto last_rhs = c->node(SyntaxKind::DEPENDENCE_EXPR, "A[i]", 2);
    ASSERT_TRUE(analysis.context_domains.contains(last_rhs));
    EXPECT_EQ(analysis.context_domains.at(last_rhs).to_string(),
              "[N] -> { [i] : N <= 5 and 0 <= i < N }");
}

TEST(AnalyzeTest, SystemWithoutEquations) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  outputs
    Y : {[i] : 0 <= i < N};
  let
.
)");
    ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{});
    SystemAnalysis analysis = c->resolver.analyze_system();
    EXPECT_TRUE(analysis.diagnostics.empty());
    EXPECT_TRUE(analysis.expr_domains.empty());
    // The checks still run: the output has no equation.
    EXPECT_EQ(analyze_system(c->resolver),
              (std::vector<Diagnostic>{
                  {DiagnosticKind::UsedButNotDefined, c->range_of_text("Y", "outputs"), {"Y"}}}));
}

TEST(AnalyzeTest, ParseAndAnalyzeKeepsWhatLoweringNeeds) {
    std::string source = R"(affine first [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = A[i] * 2[];
.
affine second [N] -> { : N > 0 }
  let
    Q[i] = nothing;
.
)";
    std::size_t contexts_before = isl::CtxHandle::live_count();
    {
        auto analyzed = kelvo_module::parse_and_analyze(source);
        ASSERT_TRUE(analyzed) << analyzed.error();
        // The first system is chosen; the second is never analysed.
        ASSERT_TRUE(analyzed->system.name());
        EXPECT_EQ(analyzed->system.name()->text(), "first");
        EXPECT_EQ(analyzed->resolver.system, analyzed->system);
        EXPECT_TRUE(analyzed->context.same_as(analyzed->resolver.context));
        EXPECT_EQ(isl::CtxHandle::live_count(), contexts_before + 1);
        // The resolver answers the same questions again, from its caches where it can.
        EXPECT_TRUE(analyzed->resolver.variable_cache().contains("Y"));
        ExprDomainTable table;
        auto rhs = *ks::child<ks::SystemBody>(analyzed->system.syntax())
                        ->equations()[0]
                        .as<ks::StandardEquation>()
                        ->expr();
        EXPECT_EQ(shown(analyzed->resolver.expression_domain(rhs, {"i"}, table)),
                  "[N] -> { [i] : N > 0 and 0 <= i < N }");
    }
    EXPECT_EQ(isl::CtxHandle::live_count(), contexts_before);

    // A failed call leaves no isl context behind.
    auto failed = kelvo_module::parse_and_analyze("affine S [N] -> { : N > 0 }\n"
                                                  "  outputs\n    Y : {[i] : 0 <= i < N};\n"
                                                  "  let\n    Y[i] = A[i] + 1;\n.\n");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "1 diagnostic(s):\n'A' is not defined");
    EXPECT_EQ(isl::CtxHandle::live_count(), contexts_before);
}

TEST(AnalyzeTest, EarlierStagesFailFirst) {
    EXPECT_EQ(kelvo_module::parse_and_analyze("// nothing here\n").error(),
              "no systems found in source");
    // A syntax error anywhere, even after the chosen system, stops the call before analysis.
    std::string source = "affine S [N] -> { : N > 0 } let Y[i] = Q; .\n)";
    auto analyzed = kelvo_module::parse_and_analyze(source);
    ASSERT_FALSE(analyzed);
    EXPECT_TRUE(analyzed.error().starts_with("1 syntax error(s):\n")) << analyzed.error();
    EXPECT_EQ(analyzed.error(), kelvo_module::parse_and_choose_system(source).error());
}

// Comments and string literals may hold NUL bytes, and the texts handed to isl are built from
// the source around them; every kind of isl text refuses them as a fault in the input.
struct NulCase {
    const char* name;
    std::string source;
};

class AnalyzeNulTest : public ::testing::TestWithParam<NulCase> {};

TEST_P(AnalyzeNulTest, NulByteInAnIslTextIsAFailure) {
    auto analyzed = kelvo_module::parse_and_analyze(GetParam().source);
    ASSERT_FALSE(analyzed);
    EXPECT_NE(analyzed.error().find("\ntext contains a NUL byte"), std::string::npos)
        << analyzed.error();
}

std::string nul_system(std::string_view define, std::string_view rhs) {
    return "affine S [N] -> { : N > 0 }\n  define\n    " + std::string(define) +
           "\n  inputs\n    A : {[i] : 0 <= i < N};\n  outputs\n    Y : {[i] : 0 <= i < N};\n"
           "  let\n    Y[i] = " +
           std::string(rhs) + ";\n.\n";
}

const std::string kNul("/*\0*/", 5);

INSTANTIATE_TEST_SUITE_P(Texts, AnalyzeNulTest,
                         ::testing::Values(NulCase{
                             "StringInDomain",
                             nul_system("D = {[i] : \"" + std::string(1, '\0') + "\" }",
                                        "case { {D} : A[i]; }")}),
                         [](const auto& info) { return std::string(info.param.name); });

// Comments never reach isl, so a NUL byte inside one is as harmless there as anywhere else.
class AnalyzeCommentNulTest : public ::testing::TestWithParam<NulCase> {};

TEST_P(AnalyzeCommentNulTest, NulByteInACommentIsDropped) {
    auto analyzed = kelvo_module::parse_and_analyze(GetParam().source);
    ASSERT_TRUE(analyzed) << analyzed.error();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AnalyzeCommentNulTest,
    ::testing::Values(
        NulCase{"ParameterDomain", "affine S [N] -> { : " + kNul +
                                       " N > 0 }\n  outputs\n    Y : {};\n  let\n    Y = 1;\n.\n"},
        NulCase{"Relation", nul_system("R = {[i] -> [j] : " + kNul + " j = i}", "select R from A")},
        NulCase{"Restriction",
                nul_system("D = {}", "case { {: " + kNul + " i > 0} : A[i]; {: i <= 0} : A[i]; }")},
        NulCase{"Polynomial", nul_system("D = {}", "A[i] + val {[i] -> " + kNul + " i}")},
        NulCase{"ArrayPolynomial", nul_system("D = {}", "A[i] + val {i " + kNul + "}")},
        NulCase{"RectangularDomain",
                nul_system("D = [N " + kNul + "] as [i]", "case { {D} : A[i]; }")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzeTest, ExpressionsAsDeepAsTheParserAllowsAreAnalysed) {
    // The longest operator chain the parser accepts, and parentheses nested 250 deep.
    std::string chain = kelvo_model::testing::longest_chain();
    std::string nested = kelvo_model::testing::deep_parentheses();
    // One node per precedence level around each parenthesis: the deepest such expression the
    // parser lets through.
    const std::string opening = "A[i] or A[i] and A[i] < A[i] + A[i] * A[i] max -(";
    std::string stacked;
    for (int depth = 250; depth > 0; --depth) {
        std::string candidate = "A[i]";
        for (int k = 0; k < depth; ++k) {
            candidate = opening + candidate + ")";
        }
        std::string probe = "affine S {:} let Y[i] = " + candidate + ";\n.";
        if (kelvo_syntax::parse(probe).errors().empty()) {
            stacked = candidate;
            break;
        }
    }
    ASSERT_FALSE(stacked.empty());
    for (const std::string& rhs : {chain, nested, stacked}) {
        std::string source = "affine S [N] -> { : N > 0 }\n"
                             "  inputs\n    A : {[i] : 0 <= i < N};\n"
                             "  outputs\n    Y : {[i] : 0 <= i < N};\n"
                             "  let\n    Y[i] = case { {: i > 0} : " +
                             rhs + "; auto : A[i]; };\n.\n";
        auto analyzed = kelvo_module::parse_and_analyze(source);
        EXPECT_TRUE(analyzed) << analyzed.error();
    }
}

} // namespace
} // namespace kelvo_model::testing

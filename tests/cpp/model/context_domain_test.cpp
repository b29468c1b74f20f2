#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace kelvo_model::testing {
namespace {

namespace ks = kelvo_syntax;
using ks::SyntaxKind;

constexpr const char* kHeader = R"(affine S [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < 10};
    B : {[i] : 2 <= i < 8};
    M : {[i, j] : 0 <= j <= i < 10};
  outputs
    Y : {[i] : 0 <= i < 10};
)";

// A system whose outputs section is followed by `rest` (bodies and the closing dot).
std::unique_ptr<Compiled> system_with(std::string_view rest) {
    auto c = compile(kHeader + std::string(rest));
    EXPECT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{}) << rest;
    return c;
}

// Both tables of one standard equation, filled as the analysis fills them.
struct Tables {
    ExprDomainTable expr;
    ContextDomainTable context;
};

std::expected<void, Diagnostic> run_equation(Compiled& c, Tables& tables, int n = 0) {
    auto equation = c.get<ks::StandardEquation>({}, n);
    auto body = ks::SystemBody(*equation.syntax().parent());
    auto expressions =
        c.resolver.equation_expression_domains(ks::Equation(equation.syntax()), tables.expr);
    if (!expressions) {
        ADD_FAILURE() << "expression domains failed: " << expressions.error().message();
        return expressions;
    }
    return c.resolver.equation_context_domains(equation, body, tables.expr, tables.context);
}

std::string context_of(const Tables& tables, const Compiled& c, SyntaxKind kind,
                       std::string_view text = {}, int n = 0) {
    auto found = tables.context.find(c.node(kind, text, n));
    return found == tables.context.end() ? "none" : found->second.to_string();
}

TEST(ContextDomainTest, BodyDomains) {
    auto c = system_with(R"(  when {: N > 10} let
  when {: N <= 5} let
  else let
.
)");
    Resolver& r = c->resolver;
    std::vector<ks::SystemBody> bodies = r.system.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    // A guarded body is its own text over the parameters, not cut down to the parameter domain.
    EXPECT_EQ(shown(r.system_body_domain(bodies[0])), "[N] -> {  : N >= 11 }");
    EXPECT_EQ(shown(r.system_body_domain(bodies[1])), "[N] -> {  : N <= 5 }");
    // The free body covers what the guarded ones leave of the parameter domain.
    EXPECT_EQ(shown(r.system_body_domain(bodies[2])), "[N] -> {  : 6 <= N <= 10 }");

    c = system_with("  let\n.\n");
    EXPECT_EQ(shown(c->resolver.system_body_domain(c->resolver.system.bodies()[0])),
              "[N] -> {  : N > 0 }");
}

TEST(ContextDomainTest, TwoFreeBodies) {
    auto c = system_with(R"(  when {: N > 10} let
  let
  else let
.
)");
    Resolver& r = c->resolver;
    std::vector<ks::SystemBody> bodies = r.system.bodies();
    for (int k : {1, 2}) {
        auto domain = r.system_body_domain(bodies[k]);
        ASSERT_FALSE(domain);
        EXPECT_EQ(domain.error(),
                  (Diagnostic{DiagnosticKind::MultipleFreeBodies, bodies[k].text_range(), {}}));
    }
    // A guarded body does not look at the others.
    EXPECT_TRUE(r.system_body_domain(bodies[0]));

    // A when-domain that isl refuses is reported before the count of free bodies.
    c = system_with(R"(  when {: N > } let
  let
  let
.
)");
    auto domain = c->resolver.system_body_domain(c->resolver.system.bodies()[1]);
    ASSERT_FALSE(domain);
    EXPECT_EQ(domain.error().kind, DiagnosticKind::Failure);
    EXPECT_EQ(domain.error().range, c->range_of_text(">", "{: N > }"));
}

TEST(ContextDomainTest, TopLevelContextIsTheVariableDomainWithinTheBody) {
    auto c = system_with(R"(  when {: N > 5} let
    Y[i] = B[i];
  else let
    Y[i] = A[i];
.
)");
    Tables tables;
    ASSERT_TRUE(run_equation(*c, tables, 0));
    ASSERT_TRUE(run_equation(*c, tables, 1));
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::DEPENDENCE_EXPR, "B[i]"),
              "[N] -> { [i] : N >= 6 and 2 <= i <= 7 }");
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::DEPENDENCE_EXPR, "A[i]"),
              "[N] -> { [i] : 0 < N <= 5 and 0 <= i <= 9 }");
    // A dependence's operand is needed on the image of the context.
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::VARIABLE_EXPR, "B"),
              "[N] -> { [i0] : N >= 6 and 2 <= i0 <= 7 }");
}

TEST(ContextDomainTest, ContextsGoDownThroughEveryKind) {
    auto c = system_with(R"(  let
    Y[i] = case {
      {: i < 3} : A[i + 1];
      {: i >= 3} : select {[i] -> [k] : k = i - 1} from B[k] + reduce(+, [j], M[i, j]);
    };
.
)");
    Tables tables;
    ASSERT_TRUE(run_equation(*c, tables));
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::RESTRICT_EXPR, "{: i < 3} : A[i + 1]"),
              "[N] -> { [i] : N > 0 and 0 <= i <= 2 }");
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::VARIABLE_EXPR, "A"),
              "[N] -> { [i0] : N > 0 and 0 < i0 <= 3 }");
    // The selection's operand lives under the range names, on the image of the context.
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::SELECT_EXPR),
              "[N] -> { [i] : N > 0 and 3 <= i <= 8 }");
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::DEPENDENCE_EXPR, "B[k]"),
              "[N] -> { [k] : N > 0 and 2 <= k <= 7 }");
    // Below the reduction: the (i, j) points of the body whose i the reduction needs.
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::REDUCE_EXPR),
              "[N] -> { [i] : N > 0 and 3 <= i <= 8 }");
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::DEPENDENCE_EXPR, "M[i, j]"),
              "[N] -> { [i, j] : N > 0 and 3 <= i <= 8 and 0 <= j <= i }");
}

TEST(ContextDomainTest, AutoRestrictedBranchGetsWhatTheOthersLeave) {
    auto c = system_with(R"(  let
    Y[i] = case { {: i < 5} : A[i]; auto : B[i]; };
.
)");
    Tables tables;
    ASSERT_TRUE(run_equation(*c, tables));
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::AUTO_RESTRICT_EXPR),
              "[N] -> { [i] : N > 0 and 5 <= i <= 7 }");
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::DEPENDENCE_EXPR, "B[i]"),
              "[N] -> { [i] : N > 0 and 5 <= i <= 7 }");
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::DEPENDENCE_EXPR, "A[i]"),
              "[N] -> { [i] : N > 0 and 0 <= i <= 4 }");

    // The only branch: its context is the case's.
    c = system_with("  let\n    Y[i] = case { auto : A[i]; };\n.\n");
    tables = {};
    ASSERT_TRUE(run_equation(*c, tables));
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::AUTO_RESTRICT_EXPR),
              "[N] -> { [i] : N > 0 and 0 <= i <= 9 }");
}

TEST(ContextDomainTest, AutoRestrictFailures) {
    struct Case {
        const char* rhs;
        DiagnosticKind kind;
        const char* range;
        int n; // which occurrence of `range`
    };
    const Case cases[] = {
        {"auto : A[i]", DiagnosticKind::AutoRestrictNotInCase, "auto : A[i]", 0},
        {"case { {: i < 5} : A[i]; (auto : B[i]); }", DiagnosticKind::AutoRestrictNotInCase,
         "auto : B[i]", 0},
        {"case { auto : A[i]; {: i < 5} : A[i]; auto : B[i]; }",
         DiagnosticKind::MultipleAutoRestrict, "auto : A[i]", 0},
        {"case { A[i]; auto : B[i]; }", DiagnosticKind::EmptyAutoRestrict, "auto : B[i]", 0},
        {"case { {: i < 2} : A[i]; {: i > 7} : A[i]; auto : (i -> i + 7) @ B; }",
         DiagnosticKind::EmptyAutoRestrict, "auto : (i -> i + 7) @ B", 0},
    };
    for (const Case& test : cases) {
        auto c = system_with(std::string("  let\n    Y[i] = ") + test.rhs + ";\n.\n");
        Tables tables;
        auto result = run_equation(*c, tables);
        ASSERT_FALSE(result) << test.rhs;
        EXPECT_EQ(result.error(), (Diagnostic{test.kind, c->range_of_text(test.range, "let"), {}}))
            << test.rhs;
    }
}

TEST(ContextDomainTest, IslFailures) {
    // Guarded bodies of different dimensions cannot be united, nor taken from the parameters.
    auto c = system_with(R"(  when {[i, j] : i > j} let
    Y[i] = A[i];
  when {: N > 5} let
  else let
.
)");
    std::vector<ks::SystemBody> bodies = c->resolver.system.bodies();
    auto domain = c->resolver.system_body_domain(bodies[2]);
    ASSERT_FALSE(domain);
    EXPECT_EQ(
        domain.error(),
        (Diagnostic{DiagnosticKind::Failure, bodies[2].text_range(), {"spaces don't match"}}));
    // A body domain that is not a parameter set cannot restrict the variable's domain.
    Tables tables;
    auto result = run_equation(*c, tables);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DiagnosticKind::Failure);
    EXPECT_EQ(result.error().range, c->range_of_text("Y[i] = A[i];"));
    EXPECT_TRUE(tables.context.empty());

    // A right-hand side of another dimension than its variable.
    c = system_with("  let\n    Y[i] = val (a, b -> a + b);\n.\n");
    tables = {};
    result = run_equation(*c, tables);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Diagnostic{DiagnosticKind::Failure,
                                          c->range_of_text("val (a, b -> a + b)"),
                                          {"spaces don't match"}}));
}

TEST(ContextDomainTest, NothingIsRecordedWithoutAVariableNameOrAnExpressionDomain) {
    // After error recovery: an equation without a right-hand side.
    auto c = compile(kHeader + std::string("  let\n    Y[i] = ;\n.\n"));
    ASSERT_FALSE(c->parse.errors().empty());
    auto equation = c->get<ks::StandardEquation>();
    Tables tables;
    EXPECT_TRUE(c->resolver.equation_context_domains(
        equation, ks::SystemBody(*equation.syntax().parent()), tables.expr, tables.context));
    EXPECT_TRUE(tables.context.empty());

    // An expression whose domain was never computed gets no context, nor does anything below.
    c = system_with("  let\n    Y[i] = A[i] + B[i];\n.\n");
    auto rhs = *c->get<ks::StandardEquation>().expr();
    auto context = c->resolver.variable_domain("Y");
    ASSERT_TRUE(context);
    EXPECT_TRUE(
        c->resolver.context_domain(rhs, std::move(*context), {"i"}, tables.expr, tables.context));
    EXPECT_TRUE(tables.context.empty());
}

TEST(ContextDomainTest, ConvolutionIsRecordedThenRefused) {
    auto c = system_with("  let\n    Y[i] = conv([3] as [k], A[k], B[i]);\n.\n");
    auto conv = *c->get<ks::StandardEquation>().expr();
    // The expression pass refuses a convolution; give it a domain by hand.
    Tables tables;
    auto domain = c->resolver.variable_domain("Y");
    ASSERT_TRUE(domain);
    tables.expr.insert_or_assign(conv.syntax(), domain->copy());
    auto result =
        c->resolver.context_domain(conv, std::move(*domain), {"i"}, tables.expr, tables.context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "'convolution context-domain inference' is not yet supported by this compiler");
    EXPECT_EQ(result.error().range, conv.text_range());
    EXPECT_EQ(context_of(tables, *c, SyntaxKind::CONVOLUTION_EXPR), "[N] -> { [i] : 0 <= i <= 9 }");
    EXPECT_EQ(tables.context.size(), 1u);
}

TEST(ContextDomainTest, VariableFailuresArePassedOn) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < 10};
  outputs
    Y : {Y};
  let
    Y[i] = 1[];
.
)");
    ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{});
    Tables tables;
    auto result = run_equation(*c, tables);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "'Y' is defined in terms of itself");
    EXPECT_TRUE(tables.context.empty());
}

} // namespace
} // namespace kelvo_model::testing

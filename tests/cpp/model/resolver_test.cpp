#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace kelvo_model::testing {
namespace {

using kelvo_syntax::SyntaxKind;
using kelvo_syntax::TextRange;

TEST(ResolverTest, ConstructionCollectsNamesInSourceOrder) {
    auto c = compile(R"(constant K = 4
package p {
  constant K = 9
  constant Q = 2
  affine S [N, M, N] -> { : N > 0 }
    define
      A = {[i] : 0 <= i < N}
      A = {[i] : 0 <= i < M}
    inputs
      X : A;
      fuzzy F : A -> A;
    outputs
      Y : A;
      X : {[i,j] : 0 <= i < N};
    locals
      Y : {[i] : 0 <= i < K};
  .
}
constant Q = 7
)");
    ASSERT_TRUE(c->parse.errors().empty());
    Resolver& r = c->resolver;
    EXPECT_EQ(r.param_names, (Names{"N", "M", "N"}));
    // The outermost declaration of a constant wins, wherever it stands in its scope.
    EXPECT_EQ(r.constants, (std::unordered_map<std::string, std::int64_t>{{"K", 4}, {"Q", 7}}));
    ASSERT_EQ(r.defined_objects.size(), 1u);
    EXPECT_EQ(r.defined_objects.at("A").text(), "A = {[i] : 0 <= i < M}");
    // Later sections replace earlier ones; fuzzy variables are not entered.
    ASSERT_EQ(r.variables.size(), 2u);
    EXPECT_EQ(r.variables.at("X").text(), "X : {[i,j] : 0 <= i < N}");
    EXPECT_EQ(r.variables.at("Y").text(), "Y : {[i] : 0 <= i < K}");
    EXPECT_FALSE(r.variables.contains("F"));
    EXPECT_EQ(r.text_of(r.variables.at("Y").syntax()), "Y : {[i] : 0 <= i < 4}");
    // The duplicate parameter is handed to isl as written, and isl refuses it.
    EXPECT_EQ(r.variable_domain("Y").error().kind, DiagnosticKind::Failure);
}

TEST(ResolverTest, ConstantsThatDoNotReadAreIgnored) {
    auto c = compile(R"(constant BIG = 9223372036854775808
constant MAX = 9223372036854775807
affine S [N] -> { : N > BIG }
.)");
    Resolver& r = c->resolver;
    EXPECT_FALSE(r.constants.contains("BIG"));
    EXPECT_EQ(r.constants.at("MAX"), INT64_MAX);
    auto params = c->get<kelvo_syntax::ParamDomain>();
    EXPECT_EQ(r.text_of(params.syntax()), "[N] -> { : N > BIG }");
}

TEST(ResolverTest, TextOfSubstitutesConstants) {
    auto c = compile(R"(constant N = 5
affine S [P] -> { : P > 0 }
  define
    D = { [i] : i < N and /* N */ Nx < N }
.)");
    Resolver& r = c->resolver;
    auto domain = c->defined("D").syntax();
    // Identifiers only: longer names and everything else pass through; a comment becomes a
    // blank.
    EXPECT_EQ(r.text_of(domain), "{ [i] : i < 5 and   Nx < 5 }");
    r.constants["N"] = -3;
    EXPECT_EQ(r.text_of(domain), "{ [i] : i < -3 and   Nx < -3 }");
    r.constants["N"] = INT64_MIN;
    EXPECT_EQ(r.text_of(domain),
              "{ [i] : i < -9223372036854775808 and   Nx < -9223372036854775808 }");
}

TEST(ResolverTest, NumberBeforeAConstantMultipliesIt) {
    auto c = compile(R"(constant K = 4
affine S [P] -> { : P > 0 }
  define
    D = { [i] : i < 2K and i > 3 K - 100 and i < 2P // K
    }
.)");
    EXPECT_EQ(c->resolver.text_of(c->defined("D").syntax()),
              "{ [i] : i < 2*4 and i > 3 *4 - 100 and i < 2P  \n    }");
}

TEST(ResolverTest, ParamAndScalarDomains) {
    auto c = compile(R"(constant LIMIT = 10
affine S [N, M] -> { : 0 < N < LIMIT and M = 2 }
.)");
    Resolver& r = c->resolver;
    EXPECT_EQ(shown(r.param_domain()), "[N, M] -> {  : M = 2 and 0 < N <= 9 }");
    EXPECT_EQ(shown(r.scalar_domain()), "[N, M] -> { [] : M = 2 and 0 < N <= 9 }");
    // A text that already carries its parameters gets a second prefix, which isl refuses.
    auto params = c->node(SyntaxKind::PARAM_DOMAIN);
    auto twice = r.array_domain_in_param_context(params);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind, DiagnosticKind::Failure);
    EXPECT_EQ(twice.error().range, params.text_range());
}

TEST(ResolverTest, ParamDomainFailureIsAtTheParamDomain) {
    auto c = compile("affine S [N] -> { : M > } .");
    Resolver& r = c->resolver;
    auto params = r.param_domain();
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(params.error().kind, DiagnosticKind::Failure);
    // At the comparison that lacks its right-hand side, inside the parameter domain.
    EXPECT_EQ(params.error().range, c->range_of_text(">", "M >"));
    EXPECT_FALSE(params.error().args[0].empty());
    // The scalar domain passes the same failure on.
    EXPECT_EQ(r.scalar_domain().error(), params.error());
}

TEST(ResolverTest, EmptyParameterList) {
    auto c = compile(R"(affine S [] -> { : }
  inputs X : {[i] : 0 <= i < 3};
  let
.)");
    Resolver& r = c->resolver;
    EXPECT_TRUE(r.param_names.empty());
    EXPECT_EQ(shown(r.scalar_domain()), "{ [] }");
    EXPECT_EQ(shown(r.variable_domain("X")), "{ [i] : 0 <= i <= 2 }");
}

TEST(ResolverTest, ArrayDomainIsNotCutToTheParameterDomain) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  when {: N > 10 } let
.)");
    Resolver& r = c->resolver;
    auto when = c->node(SyntaxKind::ARRAY_DOMAIN);
    EXPECT_EQ(shown(r.array_domain_in_param_context(when)), "[N] -> {  : N >= 11 }");
}

TEST(ResolverTest, SharedDomainInADeclarationList) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    a, b : {[i] : 0 <= i < N};
    c : {[i, j] : 0 <= i < N and 0 <= j < N};
.)");
    Resolver& r = c->resolver;
    EXPECT_EQ(shown(r.variable_domain("a")), "[N] -> { [i] : 0 <= i < N }");
    // Both names are cached with the same set.
    ASSERT_TRUE(r.variable_cache().contains("a"));
    ASSERT_TRUE(r.variable_cache().contains("b"));
    EXPECT_EQ(r.variable_cache().at("a").to_string(), r.variable_cache().at("b").to_string());
    EXPECT_EQ(r.variable_state().at("a"), State::Done);
    EXPECT_EQ(r.variable_state().at("b"), State::Done);
    EXPECT_FALSE(r.variable_cache().contains("c"));
}

TEST(ResolverTest, EachListSharesItsOwnDomain) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    e, f : {[i] : 0 <= i < 3};
    g : {[i] : 0 <= i < 4};
    h, k, m : {[i] : 0 <= i < 5};
  outputs
    p, q : {[i] : 0 <= i < 6};
.)");
    Resolver& r = c->resolver;
    // Asked from the end of a list first, then from its start, across two sections.
    const std::pair<const char*, const char*> expected[] = {
        {"q", "[N] -> { [i] : 0 <= i <= 5 }"}, {"k", "[N] -> { [i] : 0 <= i <= 4 }"},
        {"e", "[N] -> { [i] : 0 <= i <= 2 }"}, {"h", "[N] -> { [i] : 0 <= i <= 4 }"},
        {"g", "[N] -> { [i] : 0 <= i <= 3 }"}, {"p", "[N] -> { [i] : 0 <= i <= 5 }"},
        {"f", "[N] -> { [i] : 0 <= i <= 2 }"}, {"m", "[N] -> { [i] : 0 <= i <= 4 }"},
    };
    for (const auto& [name, domain] : expected) {
        EXPECT_EQ(shown(r.variable_domain(name)), domain) << name;
    }
}

TEST(ResolverTest, NamesWithoutDomainsInTheirList) {
    // `b` ends the group without a domain (a syntax error); `a` finds no later domain before the
    // list ends, so both report themselves at their own declaration.
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    a, b
  outputs
    c : {[i] : 0 <= i < N};
.)");
    Resolver& r = c->resolver;
    ASSERT_FALSE(c->parse.errors().empty());
    auto a = r.variable_domain("a");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(),
              (Diagnostic{DiagnosticKind::NotDefined, c->range_of_text("a", "a, b"), {"a"}}));
    EXPECT_EQ(r.variable_domain("b").error().message(), "'b' is not defined");
    EXPECT_TRUE(r.variable_state().empty());
}

TEST(ResolverTest, VariableLookupFailures) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  define
    R = {[i] -> [j] : j = i}
  inputs
    fuzzy F : {[i] : 0 <= i < N} -> {[j] : 0 <= j < N};
    X : R;
.)");
    Resolver& r = c->resolver;
    struct Case {
        const char* name;
        Diagnostic expected;
    } cases[] = {
        {"Undeclared", {DiagnosticKind::NotDefined, TextRange{0, 0}, {"Undeclared"}}},
        {"F", {DiagnosticKind::NotDefined, TextRange{0, 0}, {"F"}}},
        {"X",
         {DiagnosticKind::OperatorUndefinedFor,
          c->range_of_text("R", "X : R;"),
          {"domain position", "relation"}}},
    };
    for (const Case& k : cases) {
        auto result = r.variable_domain(k.name);
        ASSERT_FALSE(result.has_value()) << k.name;
        EXPECT_EQ(result.error(), k.expected) << k.name << ": " << result.error().message();
    }
    EXPECT_EQ(r.variable_domain("X").error().message(),
              "'domain position' is not defined for a relation");
}

TEST(ResolverTest, SelfReferenceOfOneVariable) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    X : {X} + {[i] : 0 <= i < N};
.)");
    Resolver& r = c->resolver;
    auto x = r.variable_domain("X");
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error(), (Diagnostic{DiagnosticKind::SelfReference,
                                     c->range_of_text("X : {X} + {[i] : 0 <= i < N}"),
                                     {"X"}}));
    EXPECT_EQ(x.error().message(), "'X' is defined in terms of itself");
    EXPECT_TRUE(r.variable_state().empty());
    EXPECT_TRUE(r.variable_cache().empty());
}

TEST(ResolverTest, CycleOfTwoVariablesIsReportedByTheFirstRequested) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    A : {B};
    B : {A};
.)");
    Resolver& r = c->resolver;
    TextRange a_range = c->range_of_text("A : {B}");
    TextRange b_range = c->range_of_text("B : {A}");
    EXPECT_EQ(r.variable_domain("A").error(),
              (Diagnostic{DiagnosticKind::SelfReference, a_range, {"A"}}));
    EXPECT_TRUE(r.variable_state().empty());
    // The failure left no trace: asking for B first closes the cycle at B.
    EXPECT_EQ(r.variable_domain("B").error(),
              (Diagnostic{DiagnosticKind::SelfReference, b_range, {"B"}}));
    EXPECT_TRUE(r.variable_state().empty());
    EXPECT_TRUE(r.variable_cache().empty());
}

TEST(ResolverTest, FailedNameReportsAgainAndSuccessIsCached) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  define
    Bad = {[i] : i < }
    Good = {[i] : 0 <= i < N}
  inputs
    X : Bad;
    Y : Good;
    Z : {Y} * Good;
.)");
    Resolver& r = c->resolver;
    auto first = r.variable_domain("X");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, DiagnosticKind::Failure);
    // An isl failure is reported in the expression being evaluated, the object's own text, at the
    // comparison that lacks its right-hand side.
    EXPECT_EQ(first.error().range, c->range_of_text("<", "Bad = {[i] : i < }"));
    EXPECT_TRUE(r.variable_state().empty());
    EXPECT_TRUE(r.defined_state().empty());
    EXPECT_TRUE(r.defined_cache().empty());
    auto second = r.variable_domain("X");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), first.error());

    EXPECT_EQ(shown(r.variable_domain("Z")), "[N] -> { [i] : 0 <= i < N }");
    EXPECT_EQ(r.variable_state().at("Z"), State::Done);
    EXPECT_EQ(r.variable_state().at("Y"), State::Done);
    EXPECT_EQ(r.defined_state().at("Good"), State::Done);
    EXPECT_EQ(r.defined_cache().at("Good").kind_name(), "set");
    // A cached name is answered from the cache alone, and the caller gets its own copy.
    r.variables.clear();
    EXPECT_EQ(shown(r.variable_domain("Y")), "[N] -> { [i] : 0 <= i < N }");
    EXPECT_EQ(shown(r.variable_domain("Y")), "[N] -> { [i] : 0 <= i < N }");
}

TEST(ResolverTest, NamedObjectFailuresAreAtTheReference) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  define
    A = B
    B = A + C
    F = E
    G = Missing
    E =
  inputs
    X : A;
.)");
    Resolver& r = c->resolver;
    // X -> A -> B -> A: the cycle is closed at the reference to A inside B's expression, and
    // every request up the chain fails with that diagnostic.
    auto x = r.variable_domain("X");
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error(),
              (Diagnostic{DiagnosticKind::SelfReference, c->range_of_text("A", "A + C"), {"A"}}));
    EXPECT_TRUE(r.defined_state().empty());
    EXPECT_TRUE(r.defined_cache().empty());
    EXPECT_TRUE(r.variable_state().empty());

    // An object without an expression is reported where it is referred to.
    auto f = r.eval_calc_expr(c->defined("F"));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(),
              (Diagnostic{DiagnosticKind::NotDefined, c->range_of_text("E", "F = E"), {"E"}}));

    auto g = r.eval_calc_expr(c->defined("G"));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(),
              (Diagnostic{DiagnosticKind::NotDefined, c->range_of_text("Missing"), {"Missing"}}));
}

TEST(ResolverTest, LongChainsOfDefinitionsDoNotExhaustTheStack) {
    std::string source = "affine S [N] -> { : N > 0 }\n  define\n";
    const int length = 3000;
    for (int i = 0; i < length; ++i) {
        source += "    D" + std::to_string(i) + " = D" + std::to_string(i + 1) + "\n";
    }
    source += "    D" + std::to_string(length) + " = {[i] : 0 <= i < N}\n  inputs X : D0;\n.";
    auto c = compile(source);
    ASSERT_TRUE(c->parse.errors().empty());
    Resolver& r = c->resolver;
    auto x = r.variable_domain("X");
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().kind, DiagnosticKind::Unsupported);
    EXPECT_EQ(x.error().message(),
              "'calculator expressions nested more than 1000 levels deep' is not yet supported "
              "by this compiler");
    EXPECT_TRUE(r.defined_state().empty());
    // Evaluated from the far end, every step is short and the chain resolves.
    for (int i = length; i >= 0; i -= 500) {
        ASSERT_TRUE(r.eval_calc_expr(c->defined("D" + std::to_string(i))).has_value());
    }
    EXPECT_EQ(shown(r.variable_domain("X")), "[N] -> { [i] : 0 <= i < N }");
}

} // namespace
} // namespace kelvo_model::testing

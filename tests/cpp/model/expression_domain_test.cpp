/*
 * Tests Resolver::expression_domain and the helpers it relies on: restrict_domain,
 * select_relation, reduce_projection, constraints_in_index_context, use_equation_context and
 * equation_expression_domains. Each test compiles a small affine system, usually through with_rhs,
 * takes the right-hand side of its single equation, and passes it to expression_domain with the
 * context names that the equation's left side supplies. The call returns the domain and also fills
 * an ExprDomainTable, keyed by syntax node, with the domain of every sub-expression it finished.
 * The tests then read those entries through entry, which prints "none" for a node that has no
 * entry, and check results and failures together with their text ranges.
 */
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace kelvo_model::testing {
namespace {

namespace ks = kelvo_syntax;
using ks::SyntaxKind;

// A system over [N] whose only equation, for Y, has `rhs` as its right-hand side; A and B are
// one-dimensional inputs, M a two-dimensional one, R a relation and D a set.
std::unique_ptr<Compiled> with_rhs(std::string_view lhs, std::string_view rhs,
                                   std::string_view y_domain = "{[i] : 0 <= i < N}") {
    // Y's domain is spliced into the outputs section, and lhs = rhs becomes the only equation. R
    // maps a to a + 1 and D keeps a > 2; the restrict and select cases refer to them by name.
    std::string source = R"(affine S [N] -> { : N > 0 }
  define
    R = {[a] -> [b] : b = a + 1}
    D = {[a] : a > 2}
  inputs
    A : {[i] : 0 <= i < N};
    B : {[i] : 2 <= i < N + 3};
    M : {[i, j] : 0 <= j < i < N};
  outputs
    Y : )" + std::string(y_domain) +
                         R"(;
  let
    )" + std::string(lhs) +
                         " = " + std::string(rhs) + ";\n.\n";
    auto c = compile(source);
    // A parse error fails the test without stopping it, and the source is printed with the
    // failure.
    EXPECT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{}) << source;
    return c;
}

// Dereferences the equation's optional right-hand side; every caller's source has one.
ks::Expr rhs_of(const Compiled& c) {
    return *c.get<ks::StandardEquation>().expr();
}

// The table's entry for the node, printed; "none" when it has none.
std::string entry(const ExprDomainTable& table, const ks::SyntaxNode& node) {
    auto found = table.find(node);
    return found == table.end() ? "none" : found->second.to_string();
}

// Finds the node by kind and text, taking the n-th occurrence when the text appears more than
// once.
std::string entry(const ExprDomainTable& table, const Compiled& c, SyntaxKind kind,
                  std::string_view text, int n = 0) {
    return entry(table, c.node(kind, text, n));
}

TEST(ExpressionDomainTest, LiteralIsTheScalarDomainWhateverTheNames) {
    auto c = with_rhs("Y[i]", "5");
    ExprDomainTable table;
    // Three context names are passed even though a literal uses none; its domain is still the
    // zero-dimensional set bounded only by the parameter domain N > 0.
    auto domain = c->resolver.expression_domain(rhs_of(*c), {"i", "j", "k"}, table);
    EXPECT_EQ(shown(domain), "[N] -> { [] : N > 0 }");
    EXPECT_EQ(entry(table, c->node(SyntaxKind::INT_LIT)), "[N] -> { [] : N > 0 }");
}

TEST(ExpressionDomainTest, DependencesAndConstantsInArrayNotation) {
    // A[i + 1] needs 0 <= i + 1 < N, so i runs from -1 to N - 2. 2[] lifts the literal to [i] with
    // no bound besides the parameters, and the sum intersects the two.
    auto c = with_rhs("Y[i]", "A[i + 1] + 2[]");
    ExprDomainTable table;
    auto domain = c->resolver.expression_domain(rhs_of(*c), {"i"}, table);
    EXPECT_EQ(shown(domain), "[N] -> { [i] : N > 0 and -1 <= i <= -2 + N }");
    // Every sub-expression is recorded, each in its own space.
    EXPECT_EQ(entry(table, *c, SyntaxKind::VARIABLE_EXPR, "A"), "[N] -> { [i] : 0 <= i < N }");
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "A[i + 1]"),
              "[N] -> { [i] : -1 <= i <= -2 + N }");
    EXPECT_EQ(entry(table, *c, SyntaxKind::INT_LIT, "2"), "[N] -> { [] : N > 0 }");
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "2[]"), "[N] -> { [i] : N > 0 }");
    EXPECT_EQ(entry(table, rhs_of(*c).syntax()), "[N] -> { [i] : N > 0 and -1 <= i <= -2 + N }");
    // Five entries in total: A, A[i + 1], the literal 2, 2[] and the sum.
    EXPECT_EQ(table.size(), 5u);
}

TEST(ExpressionDomainTest, BareConstantBesideAnIndexedOperandIsRefusedByIsl) {
    // The bare 1 has a zero-dimensional domain while A[i] has a one-dimensional one, so combining
    // them fails in isl.
    auto c = with_rhs("Y[i]", "A[i] + 1");
    ExprDomainTable table;
    auto domain = c->resolver.expression_domain(rhs_of(*c), {"i"}, table);
    ASSERT_FALSE(domain);
    EXPECT_EQ(domain.error(),
              (Diagnostic{
                  DiagnosticKind::Failure, c->range_of_text("A[i] + 1"), {"spaces don't match"}}));
    // The operands finished before the failure keep their entries; the sum has none.
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "A[i]"), "[N] -> { [i] : 0 <= i < N }");
    EXPECT_EQ(entry(table, *c, SyntaxKind::INT_LIT, "1"), "[N] -> { [] : N > 0 }");
    EXPECT_EQ(entry(table, rhs_of(*c).syntax()), "none");
}

TEST(ExpressionDomainTest, CombinationsIntersectAndCasesUnite) {
    struct Case {
        const char* rhs;
        const char* domain;
    };
    // Operands of binary and multi-argument operators intersect. A is 0 <= i < N and B is 2 <= i <
    // N + 3, so A * B is 2 <= i < N, and A[i - 1] adds 1 <= i <= N. Case branches unite: A under i
    // < 1 leaves only i = 0, and B under i >= N gives N <= i <= N + 2.
    const Case cases[] = {
        {"A[i] * B[i]", "[N] -> { [i] : 2 <= i < N }"},
        {"max(A[i], B[i], A[i - 1])", "[N] -> { [i] : 2 <= i < N }"},
        {"if A[i] > 0[] then B[i] else A[i]", "[N] -> { [i] : 2 <= i < N }"},
        {"-(A[i])", "[N] -> { [i] : 0 <= i < N }"},
        {"not (B[i])", "[N] -> { [i] : 2 <= i <= 2 + N }"},
        {"((A[i]))", "[N] -> { [i] : 0 <= i < N }"},
        {"case { {: i < 1} : A[i]; {: i >= N} : B[i]; }",
         "[N] -> { [i] : i >= N and 2 <= i <= 2 + N; [i = 0] : N > 0 }"},
    };
    for (const Case& test : cases) {
        auto c = with_rhs("Y[i]", test.rhs);
        ExprDomainTable table;
        // Each case compiles its own system and uses a fresh table, so no entry carries over from
        // one case to the next.
        EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)), test.domain)
            << test.rhs;
    }
}

TEST(ExpressionDomainTest, FailuresOfTheRules) {
    struct Case {
        const char* rhs;
        const char* message;
        const char* range; // the text the diagnostic covers
    };
    // Most diagnostics cover the whole expression. An undeclared variable, a named set or relation
    // of the wrong kind, and a non-function projection are reported at the offending part instead.
    // A[i, i] indexes the one-dimensional A with two indices.
    const Case cases[] = {
        {"A[i, i]", "the context domain and expression domain are incompatible", "A[i, i]"},
        {"case { }", "'<missing case branch>' is not defined", "case { }"},
        // An undeclared name is reported at the reference.
        {"Q[i]", "'Q' is not defined", "Q"},
        {"{R} : A[i]", "'restrict domain' is not defined for a relation", "R"},
        {"{[a, b] : a > b} : A[i]",
         "dimensionality of the restrict domain does not match its context",
         "{[a, b] : a > b} : A[i]"},
        {"select D from A", "'select relation' is not defined for a set", "D"},
        {"select {[a, b] -> [c] : c = a} from A",
         "dimensionality of the select relation does not match its context",
         "select {[a, b] -> [c] : c = a} from A"},
        {"reduce(+, ([k]), A[k])",
         "'reduce projection' is not defined for a non-function calculator expression", "([k])"},
        {"[[ i ]]", "'fuzzy index expression' is not yet supported by this compiler", "[[ i ]]"},
        {"conv([3] as [k], A[k], B[i])",
         "'convolution expression-domain inference' is not yet supported by this compiler",
         "conv([3] as [k], A[k], B[i])"},
        // A digit string passes for a name below a reduction, and isl refuses the tuple.
        {"reduce(+, [2], A[i])", "expecting universe domain", "reduce(+, [2], A[i])"},
        {"A[i] + (i -> i, i) @ B", "the context domain and expression domain are incompatible",
         "(i -> i, i) @ B"},
    };
    for (const Case& test : cases) {
        auto c = with_rhs("Y[i]", test.rhs);
        ExprDomainTable table;
        auto domain = c->resolver.expression_domain(rhs_of(*c), {"i"}, table);
        ASSERT_FALSE(domain) << test.rhs;
        EXPECT_EQ(domain.error().message(), test.message) << test.rhs;
        // The text is located relative to "let", so a name such as R or D matches its use in the
        // equation rather than its definition in the header.
        ks::TextRange range = *test.range ? c->range_of_text(test.range, "let") : ks::TextRange{};
        EXPECT_EQ(domain.error().range, range) << test.rhs;
    }
}

TEST(ExpressionDomainTest, MissingChildren) {
    struct Case {
        const char* rhs;
        SyntaxKind kind; // the expression that misses a child
        const char* message;
    };
    const Case cases[] = {
        {"A[i] + ", SyntaxKind::BINARY_EXPR, "'<missing sub-expression>' is not defined"},
        // The grammar accepts a call without arguments.
        {"max()", SyntaxKind::MULTI_ARG_EXPR, "'<missing argument>' is not defined"},
        {"{ } : A[i]", SyntaxKind::RESTRICT_EXPR, "'<missing restrict domain>' is not defined"},
        {"select from A", SyntaxKind::SELECT_EXPR, "'<missing select relation>' is not defined"},
        {"reduce(+, , A[i])", SyntaxKind::REDUCE_EXPR,
         "'<missing reduce projection>' is not defined"},
        {"val ", SyntaxKind::INDEX_EXPR, "'<missing index source>' is not defined"},
        {"if A[i] then B[i]", SyntaxKind::IF_EXPR, "'<missing sub-expression>' is not defined"},
    };
    for (const Case& test : cases) {
        // The source is written inline because these inputs have parse errors, which with_rhs
        // would report as failures; after recovery, the node missing a child is expected to carry
        // the diagnostic over its whole range.
        auto c = compile(std::string(R"(affine S [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < N};
    B : {[i] : 0 <= i < N};
  let
    Y[i] = )") + test.rhs +
                         ";\n.\n");
        ExprDomainTable table;
        auto domain = c->resolver.expression_domain(rhs_of(*c), {"i"}, table);
        ASSERT_FALSE(domain) << test.rhs;
        EXPECT_EQ(domain.error().message(), test.message) << test.rhs;
        EXPECT_EQ(domain.error().range, c->node(test.kind).text_range()) << test.rhs;
    }
}

// Convolution is refused only after its operands are computed. Each operand is recorded in the
// space of the context names extended by the kernel name k, and the convolution itself gets no
// entry.
TEST(ExpressionDomainTest, ConvolutionRecordsItsOperandsUnderTheKernelNames) {
    auto c = with_rhs("Y[i]", "conv([3] as [k], A[k], B[i])");
    ExprDomainTable table;
    // The call must fail; the test checks only what it left in the table.
    ASSERT_FALSE(c->resolver.expression_domain(rhs_of(*c), {"i"}, table));
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "A[k]"),
              "[N] -> { [i, k] : 0 <= k < N }");
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "B[i]"),
              "[N] -> { [i, k] : 2 <= i <= 2 + N }");
    EXPECT_EQ(entry(table, rhs_of(*c).syntax()), "none");
}

TEST(ExpressionDomainTest, RestrictionsInConstraintAndTupleForm) {
    auto c = with_rhs("Y[i]", "{: i > 1} : A[i]");
    // restrict_domain returns the restricting set together with the names its operand is read
    // under.
    auto restrict_expr = c->get<ks::RestrictExpr>();
    // A set written only as constraints, "{: i > 1}", is read over the given names, and those
    // names pass through unchanged.
    auto restriction = c->resolver.restrict_domain(restrict_expr, {"i"});
    ASSERT_TRUE(restriction);
    EXPECT_EQ(restriction->first.to_string(), "[N] -> { [i] : i >= 2 }");
    EXPECT_EQ(restriction->second, (Names{"i"}));
    ExprDomainTable table;
    EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)),
              "[N] -> { [i] : 2 <= i < N }");

    // A set with its own tuple renames the operand's space.
    c = with_rhs("Y[i]", "{[t] : t < 3} : A[t]");
    // "{[t] : t < 3}" names its dimension t, so A[t] is read over t and the domain is t < 3
    // intersected with 0 <= t < N.
    restriction = c->resolver.restrict_domain(c->get<ks::RestrictExpr>(), {"i"});
    ASSERT_TRUE(restriction);
    EXPECT_EQ(restriction->second, (Names{"t"}));
    table.clear();
    EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)),
              "[N] -> { [t] : 0 <= t <= 2 and t < N }");

    // A named set has no tuple names of its own: the names stay.
    c = with_rhs("Y[i]", "{D} : A[i]");
    restriction = c->resolver.restrict_domain(c->get<ks::RestrictExpr>(), {"i"});
    ASSERT_TRUE(restriction);
    EXPECT_EQ(restriction->second, (Names{"i"}));
    // The printed set uses a, the dimension name from D's own definition.
    EXPECT_EQ(restriction->first.to_string(), "[N] -> { [a] : a >= 3 }");
}

TEST(ExpressionDomainTest, ConstraintsAreReadOverTheContextNames) {
    auto c = with_rhs("Y[i]", "A[i]");
    const Resolver& r = c->resolver;
    auto node = rhs_of(*c).syntax();
    // The text is trimmed and the constraints inside the braces are read over the given names; the
    // set spans all of those names, so j is left unconstrained.
    EXPECT_EQ(shown(r.constraints_in_index_context(node, "  { : i < N } ", {"i", "j"})),
              "[N] -> { [i, j] : i < N }");
    // Without braces there are no constraints: the whole space.
    EXPECT_EQ(shown(r.constraints_in_index_context(node, ": i < N", {"i"})), "[N] -> { [i] }");
    // k is not among the context names, so isl refuses the text, and the failure is placed on the
    // node passed in.
    auto bad = r.constraints_in_index_context(node, "{ : k < N }", {"i"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, DiagnosticKind::Failure);
    EXPECT_EQ(bad.error().range, range_of(node));
}

TEST(ExpressionDomainTest, SelectionMapsIntoTheRangeNames) {
    auto c = with_rhs("Y[i]", "select {[i] -> [k] : k = i + 1} from A[k]");
    // The relation maps the context names to the range names; the second member holds those range
    // names, which are used to read the operand.
    auto selection = c->resolver.select_relation(c->get<ks::SelectExpr>(), {"i"});
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->first.to_string(), "[N] -> { [i] -> [k = 1 + i] }");
    EXPECT_EQ(selection->second, (Names{"k"}));
    ExprDomainTable table;
    // The points whose image lies in the operand's domain.
    EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)),
              "[N] -> { [i] : -1 <= i <= -2 + N }");
    // The operand is recorded in its own space, under k.
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "A[k]"), "[N] -> { [k] : 0 <= k < N }");

    // A named relation has no range names: the operand keeps the current names.
    c = with_rhs("Y[i]", "select R from A[i]");
    selection = c->resolver.select_relation(c->get<ks::SelectExpr>(), {"i"});
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->second, (Names{"i"}));
    // With no context names the number of inputs is not checked.
    c = with_rhs("Y[i]", "select {[a, b] -> [c] : c = a} from A");
    EXPECT_TRUE(c->resolver.select_relation(c->get<ks::SelectExpr>(), {}));
}

TEST(ExpressionDomainTest, NamesBelowAReduction) {
    struct Case {
        const char* projection;
        Names names;
        Names body_names;
        const char* function;
    };
    // The base names come first, followed by each bare identifier of the projection that is not
    // already present, in order, in the manner of extend_unique. The function maps the body's
    // space back onto the base names. For [i, k, j] over base i, j, only k is new, so the body
    // names are i, j, k.
    const Case cases[] = {
        {"[j]", {"i"}, {"i", "j"}, "[N] -> { [i, j] -> [(i)] }"},
        {"[i, k, j]", {"i", "j"}, {"i", "j", "k"}, "[N] -> { [i, j, k] -> [(i), (j)] }"},
        // Only bare identifiers name new dimensions.
        {"[j + 1, k]", {"i"}, {"i", "k"}, "[N] -> { [i, k] -> [(i)] }"},
        {"[]", {"i"}, {"i"}, "[N] -> { [i] -> [(i)] }"},
        // A function literal brings its own names and mapping.
        {"(a, b -> b)", {"i"}, {"a", "b"}, "[N] -> { [a, b] -> [(b)] }"},
    };
    for (const Case& test : cases) {
        auto c = with_rhs("Y[i]", std::string("reduce(+, ") + test.projection + ", A[i])");
        // reduce_projection returns the projection function together with the names its body is
        // read under.
        auto projection = c->resolver.reduce_projection(c->get<ks::ReduceExpr>(), test.names);
        ASSERT_TRUE(projection) << test.projection << ": " << projection.error().message();
        EXPECT_EQ(projection->first.to_string(), test.function) << test.projection;
        EXPECT_EQ(projection->second, test.body_names) << test.projection;
    }
}

TEST(ExpressionDomainTest, ReductionIsTheImageOfItsBody) {
    // The body's domain is M's i < N, 0 <= j < i intersected with A's 0 <= j < N. Projecting out j
    // leaves 0 < i < N, because some j must satisfy 0 <= j < i.
    auto c = with_rhs("Y[i]", "reduce(+, [j], M[i, j] * A[j])");
    ExprDomainTable table;
    // The image lies in the unnamed output space of the projection.
    EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)),
              "[N] -> { [i0] : 0 < i0 < N }");
    // The body lives in the space of i and j.
    EXPECT_EQ(entry(table, *c, SyntaxKind::BINARY_EXPR, "M[i, j] * A[j]"),
              "[N] -> { [i, j] : i < N and 0 <= j < i and j < N }");
}

TEST(ExpressionDomainTest, IndexExpressionsSpanTheirSourceSpace) {
    struct Case {
        const char* rhs;
        const char* domain;
    };
    // An index expression reads no variable, so its domain is the whole space of its source, with
    // no constraints even where the source writes one. The bracket form uses the context names,
    // while a function literal or a braced function brings its own names.
    const Case cases[] = {
        {"val [i + 1]", "[N] -> { [i] }"},
        {"val (a, b -> a + b)", "[N] -> { [a, b] }"},
        {"val {[p, q] -> p * q}", "[N] -> { [p, q] }"},
        {"val {i * i : i < N}", "[N] -> { [i] }"},
    };
    for (const Case& test : cases) {
        auto c = with_rhs("Y[i]", test.rhs);
        ExprDomainTable table;
        EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)), test.domain)
            << test.rhs;
    }
}

TEST(ExpressionDomainTest, UseEquationNames) {
    struct Case {
        const char* head;
        Names names;
    };
    const Case cases[] = {
        {"over [N, N] as [i, j] with [j, k] :", {"i", "j", "k"}},
        {"over {[a, b=0] : a < N} :", {"a", "b"}},
        {"over D with [k] :", {"k"}},
        {"with [p, q, p] :", {"p", "q"}},
        {"", {}},
    };
    // use_equation_context returns the names of the over part, either its as-tuple or its own
    // tuple, extended by the with names with duplicates dropped. A named set such as D contributes
    // no names, so only k remains in that case.
    for (const Case& test : cases) {
        auto c = compile(std::string(R"(affine S [N] -> { : N > 0 }
  define
    D = {[a] : a > 2}
  let
    )") + test.head + " (Y) = T[N](X);\n.\n");
        ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{}) << test.head;
        EXPECT_EQ(use_equation_context(c->get<ks::UseEquation>()), test.names) << test.head;
    }
}

TEST(ExpressionDomainTest, UseEquationArgumentsOutputsFirst) {
    // The first output Y[i, j, k] matches three-dimensional Y; the second, Y[k, j], has only two
    // indices and fails. Inputs come after all outputs, which is why A[i, j, k] gets no entry and
    // the undeclared Q is never reported.
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    A : {[i, j, k] : 0 <= i, j, k < N};
  outputs
    Y : {[i, j, k] : 0 <= i, j, k < N};
  let
    over [N, N] as [i, j] with [j, k] : (Y[i, j, k], Y[k, j]) = T[N](A[i, j, k], Q);
.
)");
    ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{});
    ExprDomainTable table;
    auto result = c->resolver.equation_expression_domains(
        ks::Equation(c->get<ks::UseEquation>().syntax()), table);
    // The first output is computed under i, j, k; the second fails before any input is seen.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "the context domain and expression domain are incompatible");
    EXPECT_EQ(result.error().range, c->range_of_text("Y[k, j]"));
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "Y[i, j, k]"),
              "[N] -> { [i, j, k] : 0 <= i < N and 0 <= j < N and 0 <= k < N }");
    EXPECT_EQ(entry(table, *c, SyntaxKind::DEPENDENCE_EXPR, "A[i, j, k]"), "none");
}

TEST(ExpressionDomainTest, EachCallComputesAfreshAndReplacesTheEntry) {
    auto c = with_rhs("Y[i]", "A[i]");
    ExprDomainTable table;
    // An unrelated stale set is planted on the right-hand side's node, to show that the result is
    // not taken from the table.
    auto stale = isl::Set::read_from_str(c->resolver.context, "{ [x] : x = 7 }");
    ASSERT_TRUE(stale);
    table.insert_or_assign(rhs_of(*c).syntax(), std::move(*stale));
    // The entry is not looked up: the domain is computed and the entry replaced.
    EXPECT_EQ(shown(c->resolver.expression_domain(rhs_of(*c), {"i"}, table)),
              "[N] -> { [i] : 0 <= i < N }");
    // The planted set has been overwritten by the newly computed domain.
    EXPECT_EQ(entry(table, rhs_of(*c).syntax()), "[N] -> { [i] : 0 <= i < N }");
}

} // namespace
} // namespace kelvo_model::testing

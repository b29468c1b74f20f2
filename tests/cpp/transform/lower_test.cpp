/*
 * Tests lowering of an analysed syntax tree into the transform IR. The tests cover golden
 * printouts of real sources, the absence of any trace of parentheses, reduction and call
 * operators, diagnostics for nodes without a precomputed expression domain, failures that skip one
 * equation versus failures that abandon the whole system, the order in which parts are lowered,
 * and depth. Most tests compile a source with the test helper `compile` and pass its resolver to
 * `lower_system`. That call yields either one diagnostic, or the lowered system together with the
 * diagnostics of the equations it skipped. `lower_expr` lowers a single expression from an
 * explicit expression-domain table and fails with `missing_domain` for a node that needs an entry
 * and has none.
 */
#include "kelvo/transform/lower.hpp"

#include "kelvo/model/analyze.hpp"
#include "kelvo/module/analysis.hpp"
#include "kelvo/transform/print.hpp"
#include "golden.hpp"
#include "model_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo_transform {

// Found by argument-dependent lookup, so it stays out of the unnamed namespace.
[[maybe_unused]] static void PrintTo(const Operator& op, std::ostream* os) {
    *os << (op.is_external() ? "External(" : "Named(") << op.text() << ")";
}

namespace {

namespace ks = kelvo_syntax;
using kelvo_model::ContextDomainTable;
using kelvo_model::Diagnostic;
using kelvo_model::DiagnosticKind;
using kelvo_model::ExprDomainTable;
using kelvo_model::testing::compile;
using ks::SyntaxKind;
using K = ExprKind;

// The exact message that `missing_domain` diagnostics carry; tests compare whole diagnostics
// against it.
constexpr const char* kMissingDomain =
    "internal error: node has no precomputed expression domain (lowering must run after a "
    "successful `Resolver::analyze_system`)";

// Two golden sections per source, one from each printer.
kelvo_test::golden::Sections shown(const System& system) {
    return {{"show", show(system)}, {"print", print_ast(system)}};
}

// The system of `source` after parsing, analysis and lowering; fails the test on any fault.
std::optional<System> lowered_through_pipeline(const std::string& source) {
    auto analyzed = kelvo_module::parse_and_analyze(source);
    // EXPECT rather than ASSERT, because the helper returns a value. The nullopt below lets the
    // caller's ASSERT stop the test.
    EXPECT_TRUE(analyzed) << analyzed.error();
    if (!analyzed) {
        return std::nullopt;
    }
    auto lowered = lower_system(analyzed->resolver, analyzed->system);
    EXPECT_TRUE(lowered) << lowered.error().message();
    if (!lowered) {
        return std::nullopt;
    }
    // A skipped equation also counts as a failure here, so every source sent through this helper
    // must lower completely.
    EXPECT_EQ(lowered->skipped, std::vector<Diagnostic>{});
    // The analysed system (tree, resolver, context reference) is released here: the lowered
    // system must not depend on any of it.
    return std::move(lowered->system);
}

// A system over one parameter with inputs A (1-d) and M (2-d) and outputs Y, Z (1-d).
std::string system_with(std::string_view body) {
    // The caller's body must bring its own `let` or `when` sections; the appended ".\n" closes the
    // system.
    return "affine S [N] -> { : N > 0 }\n"
           "  inputs\n    A : {[i] : 0 <= i < N};\n"
           "    M : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
           "  outputs\n    Y, Z : {[i] : 0 <= i < N};\n" +
           std::string(body) + ".\n";
}

// `at` throws on a body or equation index that is out of range, and `std::get` throws if that
// equation is not a standard one.
const Expr& rhs(const System& system, std::size_t body = 0, std::size_t equation = 0) {
    return std::get<StandardEquation>(system.bodies.at(body).equations.at(equation).value).expr;
}

// ---- Golden outputs of real sources ----

TEST(LowerGolden, PrintersShowTheLoweredSystem) {
    kelvo_test::golden::run_area("lower", [](const std::string& source) {
        std::optional<System> system = lowered_through_pipeline(source);
        // A source that fails to lower is recorded as a single error section instead of the
        // printer sections.
        return system ? shown(*system) : kelvo_test::golden::Sections{{"error", "\n"}};
    });
}

// ---- What the printers cannot tell apart ----

struct ParenCase {
    // The same expression written without extra parentheses and with them.
    const char* plain;
    const char* parenthesized;
};

class LowerParentheses : public testing::TestWithParam<ParenCase> {};

TEST_P(LowerParentheses, LeaveNoTrace) {
    auto with_rhs = [](std::string_view rhs) {
        // Z gets an equation as well, so the output is defined and the only difference between the
        // two sources is Y's right side.
        return system_with("  let\n    Y[i] = " + std::string(rhs) + ";\n    Z[i] = A[i];\n");
    };
    std::optional<System> plain = lowered_through_pipeline(with_rhs(GetParam().plain));
    std::optional<System> parenthesized =
        lowered_through_pipeline(with_rhs(GetParam().parenthesized));
    ASSERT_TRUE(plain && parenthesized);
    EXPECT_EQ(print_ast(*parenthesized), print_ast(*plain));
}

// The cases put parentheses around a dependence, around both operands of a sum, around an operand
// of a negation, inside and around a reduction, around case branches and their values, and around
// the arguments of a call.
INSTANTIATE_TEST_SUITE_P(
    Cases, LowerParentheses,
    testing::Values(ParenCase{"A[i]", "(((A[i])))"}, ParenCase{"A[i] + A[i]", "((A[i]) + (A[i]))"},
                    ParenCase{"-(A[i])", "-(((A[i])))"},
                    ParenCase{"reduce(+, [j], M[i, j])", "(reduce(+, [j], ((M[i, j]))))"},
                    ParenCase{"case { {: i < 2} : A[i]; auto : 0[]; }",
                              "case { ({: i < 2} : (A[i])); auto : (0[]); }"},
                    ParenCase{"max(A[i], 1[])", "max((A[i]), ((1[])))"}));

// Operator words such as + and max lower to named operators, while qualified names such as
// lib.ops.amax and pkg.f lower to external ones. `argreduce` differs from `reduce` only in
// `is_arg_reduce`.
TEST(Lower, OperatorsOfReductionsAndCalls) {
    std::optional<System> system = lowered_through_pipeline(system_with(R"(  let
    Y[i] = reduce(+, [j], M[i, j]) + argreduce(lib.ops.amax, [j], M[i, j]);
    Z[i] = max(A[i], 1[]) + pkg.f(A[i]);
)"));
    ASSERT_TRUE(system);
    const auto* y = rhs(*system, 0, 0).as<K::Binary>();
    ASSERT_NE(y, nullptr);
    const auto* plus = y->lhs.as<K::Reduce>();
    const auto* amax = y->rhs.as<K::Reduce>();
    ASSERT_TRUE(plus && amax);
    EXPECT_EQ(plus->operator_, Operator::named("+"));
    EXPECT_FALSE(plus->is_arg_reduce);
    EXPECT_EQ(amax->operator_, Operator::external("lib.ops.amax"));
    EXPECT_TRUE(amax->is_arg_reduce);

    const auto* z = rhs(*system, 0, 1).as<K::Binary>();
    ASSERT_NE(z, nullptr);
    const auto* max = z->lhs.as<K::MultiArg>();
    const auto* call = z->rhs.as<K::MultiArg>();
    ASSERT_TRUE(max && call);
    EXPECT_EQ(max->operator_, Operator::named("max"));
    EXPECT_EQ(call->operator_, Operator::external("pkg.f"));
}

TEST(Lower, AnOperatorLeftOutIsTheEmptyNamedOperator) {
    // The parser leaves a qualified name without segments where the operator is missing.
    auto c = compile(system_with("  let\n    Y[i] = reduce(, [j], M[i, j]);\n"));
    // This confirms that the source really failed to parse; lowering must still succeed on what
    // the parser recovered.
    ASSERT_FALSE(c->parse.errors().empty());
    auto lowered = lower_system(c->resolver, c->resolver.system);
    ASSERT_TRUE(lowered) << lowered.error().message();
    ASSERT_EQ(lowered->skipped, std::vector<Diagnostic>{});
    const auto* reduce = rhs(lowered->system).as<K::Reduce>();
    ASSERT_NE(reduce, nullptr);
    EXPECT_EQ(reduce->operator_, Operator::named(""));
}

// ---- Failures ----

TEST(Lower, MissingDomainDiagnosticCoversTheWholeNode) {
    // The two spaces before the second operand check that the range covers the whole binary node's
    // text, inner spacing included.
    auto c = compile(system_with("  let\n    Y[i] = A[i] +  A[i];\n"));
    // `missing_domain` only builds the diagnostic for the given node.
    Diagnostic d = missing_domain(c->node(SyntaxKind::BINARY_EXPR));
    EXPECT_EQ(d, (Diagnostic{
                     DiagnosticKind::Failure, c->range_of_text("A[i] +  A[i]"), {kMissingDomain}}));
    EXPECT_EQ(d.message(), kMissingDomain);
}

// Starting from an empty table, entries are added one at a time to find which node `lower_expr`
// looks up first.
TEST(Lower, ExpressionWithoutDomainEntries) {
    auto c = compile(system_with("  let\n    Y[i] = (A[i] + A[i]);\n    Z[i] = ();\n"));
    ks::Expr sum(c->node(SyntaxKind::PAREN_EXPR, "(A[i] + A[i])"));
    ks::SyntaxNode binary = c->node(SyntaxKind::BINARY_EXPR);
    kelvo_model::Names names{"i"};

    // Parentheses need no entry: the first node looked up is the sum inside them.
    ExprDomainTable table;
    auto lowered = lower_expr(c->resolver, sum, names, table, ContextDomainTable{});
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), missing_domain(binary));

    // With the sum's entry alone, its first operand is the node without one.
    table.emplace(binary, *c->resolver.scalar_domain());
    lowered = lower_expr(c->resolver, sum, names, table, ContextDomainTable{});
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), missing_domain(c->node(SyntaxKind::DEPENDENCE_EXPR, "A[i]")));

    // Parentheses around nothing.
    ks::Expr empty(c->node(SyntaxKind::PAREN_EXPR, "()"));
    // Empty parentheses contain no node to look up, so the error falls on the parentheses
    // themselves.
    lowered = lower_expr(c->resolver, empty, names, table, ContextDomainTable{});
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), missing_domain(empty.syntax()));
    EXPECT_EQ(lowered.error().range, c->range_of_text("()"));
}

// Analysis reports the convolution as unsupported. `lower_system` then skips that one equation
// with the same diagnostic and keeps the variables and the now-empty body.
TEST(Lower, ConvolutionLoweredAfterIgnoredAnalysisIsSkipped) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = conv([3] as [k], A[k], A[i]);
.
)");
    ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{});
    Diagnostic unsupported{DiagnosticKind::Unsupported,
                           c->range_of_text("conv([3] as [k], A[k], A[i])"),
                           {"convolution expression-domain inference"}};
    EXPECT_EQ(kelvo_model::analyze_system(c->resolver),
              std::vector<Diagnostic>{unsupported});

    auto lowered = lower_system(c->resolver, c->resolver.system);
    ASSERT_TRUE(lowered) << lowered.error().message();
    EXPECT_EQ(lowered->skipped, std::vector<Diagnostic>{unsupported});
    EXPECT_EQ(lowered->system.inputs.size(), 1u);
    EXPECT_EQ(lowered->system.outputs.size(), 1u);
    ASSERT_EQ(lowered->system.bodies.size(), 1u);
    EXPECT_TRUE(lowered->system.bodies[0].equations.empty());
}

// The convolution row is reached only when the table holds an entry for the convolution itself,
// which analysis never records.
TEST(Lower, ConvolutionWithADomainEntry) {
    // `expression_domain` fails on the convolution itself. The test then adds an entry for the
    // convolution using A's domain and lowers it, returning either the IR dump or "missing
    // domain".
    auto lower_convolution = [](std::string_view convolution) -> std::string {
        auto c = compile(system_with("  let\n    Y[i] = " + std::string(convolution) + ";\n"));
        ks::Expr e(c->node(SyntaxKind::CONVOLUTION_EXPR));
        kelvo_model::Names names{"i"};
        ExprDomainTable table;
        // Fails on the convolution after recording its kernel and data.
        EXPECT_FALSE(c->resolver.expression_domain(e, names, table));
        table.emplace(e.syntax(), *c->resolver.variable_domain("A"));
        auto lowered = lower_expr(c->resolver, e, names, table, ContextDomainTable{});
        if (!lowered) {
            EXPECT_EQ(lowered.error(), missing_domain(e.syntax()));
            return "missing domain";
        }
        std::string out;
        dump_expr(*lowered, out, 0);
        return out;
    };
    // The kernel extent [3] becomes 0 <= k <= 2. Kernel and data each lower to a Dependence over
    // A, with functions [i, k] -> [(k)] and [i, k] -> [(i)], and the convolution's expression
    // domain is the one entered for it.
    EXPECT_EQ(lower_convolution("conv([3] as [k], A[k], A[i])"),
              "Convolution kernel_domain=[N] -> { [k] : 0 <= k <= 2 } exp=[N] -> { [i] : 0 <= i < "
              "N } ctx=None\n"
              "    kernel:\n"
              "        Dependence function=[N] -> { [i, k] -> [(k)] } exp=[N] -> { [i, k] : 0 <= "
              "k < N } ctx=None\n"
              "            Variable \"A\" exp=[N] -> { [i] : 0 <= i < N } ctx=None\n"
              "    data:\n"
              "        Dependence function=[N] -> { [i, k] -> [(i)] } exp=[N] -> { [i, k] : 0 <= "
              "i < N } ctx=None\n"
              "            Variable \"A\" exp=[N] -> { [i] : 0 <= i < N } ctx=None\n");
    // A kernel domain that is not a set.
    EXPECT_EQ(lower_convolution("conv({[i] -> [k] : k = i}, A[i], A[i])"), "missing domain");
}

class LowerFuzzyIndex : public testing::TestWithParam<const char*> {};

// Fuzzy index expressions are never lowered. Through `lower_system`, the equation is skipped as
// Unsupported. Through `lower_expr`, even a table entry for the index node leads to
// `missing_domain` on that node.
TEST_P(LowerFuzzyIndex, IsNeverLowered) {
    std::string index = GetParam();
    auto c = compile(system_with("  let\n    Y[i] = " + index + ";\n"));
    ASSERT_EQ(c->parse.errors(), std::vector<ks::SyntaxError>{});
    ks::Expr e(c->node(SyntaxKind::INDEX_EXPR));
    ASSERT_EQ(e.text(), index);

    // Through the system: its expression domain is the first thing asked for, and refused.
    auto lowered = lower_system(c->resolver, c->resolver.system);
    ASSERT_TRUE(lowered) << lowered.error().message();
    EXPECT_EQ(lowered->skipped, (std::vector<Diagnostic>{{DiagnosticKind::Unsupported,
                                                          c->range_of_text(index),
                                                          {"fuzzy index expression"}}}));
    EXPECT_TRUE(lowered->system.bodies.at(0).equations.empty());

    // With a domain entry, the source itself cannot be lowered.
    ExprDomainTable table;
    table.emplace(e.syntax(), *c->resolver.variable_domain("A"));
    auto expr = lower_expr(c->resolver, e, {"i"}, table, ContextDomainTable{});
    ASSERT_FALSE(expr);
    EXPECT_EQ(expr.error(), missing_domain(e.syntax()));
    EXPECT_EQ(expr.error().range, c->range_of_text(index));
}

INSTANTIATE_TEST_SUITE_P(Captures, LowerFuzzyIndex, testing::Values("val ([i])", "[[i]]"));

// Skipped equations are listed in source order with their own diagnostics. A[i, i] and M[i, i, i]
// give the 1-d A and the 2-d M the wrong number of indices, "Y[i] = ;" has no right side, and Q is
// not declared. Every other equation and the bodies themselves survive.
TEST(Lower, SkippedEquationsLeaveTheRestOfTheSystem) {
    auto c = compile(system_with(R"(  when {: N < 10} let
    Y[i] = A[i];
    Z[i] = A[i, i];
    with [i] : (Y) = lib.sub[N](M[i, i, i]);
  else let
    Y[i] = ;
    Z[i] = A[i] + Q[i];
    Y[i] = A[i] + A[i];
)"));
    auto lowered = lower_system(c->resolver, c->resolver.system);
    ASSERT_TRUE(lowered) << lowered.error().message();
    std::vector<Diagnostic> expected = {
        {DiagnosticKind::IncompatibleDomains, c->range_of_text("A[i, i]"), {}},
        {DiagnosticKind::IncompatibleDomains, c->range_of_text("M[i, i, i]"), {}},
        missing_domain(c->node(SyntaxKind::STANDARD_EQUATION, "Y[i] = ;")),
        {DiagnosticKind::NotDefined, c->range_of_text("Q", "Q[i]"), {"Q"}},
    };
    EXPECT_EQ(lowered->skipped, expected);

    // Each body keeps the equations that lowered, in order.
    const System& system = lowered->system;
    ASSERT_EQ(system.bodies.size(), 2u);
    // The guard N < 10 prints as N <= 9, and the else body gets its complement, N >= 10.
    EXPECT_EQ(system.bodies[0].domain.to_string(), "[N] -> {  : N <= 9 }");
    EXPECT_EQ(system.bodies[1].domain.to_string(), "[N] -> {  : N >= 10 }");
    ASSERT_EQ(system.bodies[0].equations.size(), 1u);
    ASSERT_EQ(system.bodies[1].equations.size(), 1u);
    // What is left in body 0 is Y[i] = A[i], and in body 1 the last equation, Y[i] = A[i] + A[i].
    EXPECT_NE(rhs(system, 0).as<K::Dependence>(), nullptr);
    EXPECT_NE(rhs(system, 1).as<K::Binary>(), nullptr);
    EXPECT_EQ(system.name, "S");
    EXPECT_EQ(system.parameter_domain.to_string(), "[N] -> {  : N > 0 }");
}

struct HardFailureCase {
    const char* name;
    const char* source;
    DiagnosticKind kind;
    std::vector<std::string> args;
    // The text the diagnostic covers; empty for the empty range at offset 0.
    const char* covered;
};

// Prints only the case name, so gtest labels each parameter readably.
void PrintTo(const HardFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class LowerHardFailure : public testing::TestWithParam<HardFailureCase> {};

// A hard failure makes `lower_system` return a single diagnostic instead of a system with skipped
// equations.
TEST_P(LowerHardFailure, AbandonsTheSystem) {
    auto c = compile(GetParam().source);
    auto lowered = lower_system(c->resolver, c->resolver.system);
    ASSERT_FALSE(lowered);
    ks::TextRange range;
    // An empty `covered` leaves the default-constructed range.
    if (*GetParam().covered != '\0') {
        range = c->range_of_text(GetParam().covered);
    }
    EXPECT_EQ(lowered.error(), (Diagnostic{GetParam().kind, range, GetParam().args}));
}

// The cases fix which error wins when several are present. The input's undefined domain is
// reported before the output's, and the output's relation domain is reported before the two free
// bodies.
INSTANTIATE_TEST_SUITE_P(
    Cases, LowerHardFailure,
    testing::Values(
        // A variable without a name (between two commas) is asked for by the empty name.
        HardFailureCase{"NamelessVariable",
                        "affine S [N] -> { : N > 0 }\n  inputs\n    A, , B : {[i] : 0 <= i < N};\n"
                        "  outputs\n    Y : {[i] : 0 <= i < N};\n  let\n    Y[i] = A[i];\n.\n",
                        DiagnosticKind::NotDefined,
                        {""},
                        ""},
        // Inputs come before outputs, outputs before bodies.
        HardFailureCase{"InputBeforeOutput",
                        "affine S [N] -> { : N > 0 }\n  inputs\n    A : Nowhere;\n"
                        "  outputs\n    Y : Elsewhere;\n  let\n    Y[i] = A[i];\n.\n",
                        DiagnosticKind::NotDefined,
                        {"Nowhere"},
                        "Nowhere"},
        HardFailureCase{"OutputBeforeBody",
                        "affine S [N] -> { : N > 0 }\n  outputs\n    Y : {[i] -> [i]};\n"
                        "  let\n    Y[i] = 0[];\n  let\n    Y[i] = 1[];\n.\n",
                        DiagnosticKind::OperatorUndefinedFor,
                        {"domain position", "relation"},
                        "{[i] -> [i]}"},
        HardFailureCase{"TwoFreeBodies",
                        "affine S [N] -> { : N > 0 }\n  outputs\n    Y : {[i] : 0 <= i < N};\n"
                        "  let\n    Y[i] = 0[];\n  let\n    Y[i] = 1[];\n.\n",
                        DiagnosticKind::MultipleFreeBodies,
                        {},
                        "let\n    Y[i] = 0[];"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter domain "N > }" cannot be built. Because variables and a guarded body never ask for
// it, the system's own request comes last, so the failure `lower_system` returns is exactly the
// one `param_domain` gives.
TEST(Lower, ParameterDomainIsAskedForLast) {
    // Variables and a guarded body never read the parameter domain; the system's own request
    // for it comes after every body was lowered.
    std::string source = "affine S [N] -> { : N > }\n  inputs\n    A : {[i] : 0 <= i < N};\n"
                         "  outputs\n    Y : {[i] : 0 <= i < N};\n  when {: N > 0} let\n"
                         "    Y[i] = A[i];\n.\n";
    auto c = compile(source);
    auto expected = c->resolver.param_domain();
    ASSERT_FALSE(expected);
    EXPECT_EQ(expected.error().kind, DiagnosticKind::Failure);
    EXPECT_EQ(expected.error().range, c->range_of_text(">", "N > }"));

    // A separate compilation, so that `lower_system`'s request is the first one made on its
    // resolver.
    auto fresh = compile(source);
    auto lowered = lower_system(fresh->resolver, fresh->resolver.system);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), expected.error());
}

// ---- Depth ----

TEST(Lower, DeepExpressionsThroughThePipeline) {
    // The longest operator chain the parser builds (its bound on the height of a chain), and
    // parentheses nested almost as deep as it accepts.
    std::string chain = kelvo_model::testing::longest_chain();
    std::string nested = kelvo_model::testing::deep_parentheses();
    // The longest chain yields 1022 binary nodes, and the nested parentheses wrap 500 of them.
    for (const auto& [rhs_text, binaries] : {std::pair{chain, 1022}, std::pair{nested, 500}}) {
        std::optional<System> system = lowered_through_pipeline(
            system_with("  let\n    Y[i] = " + rhs_text + ";\n    Z[i] = A[i];\n"));
        ASSERT_TRUE(system);
        int count = 0;
        // An explicit stack, so that counting does not recurse through the deep tree either.
        std::vector<const Expr*> pending{&rhs(*system)};
        while (!pending.empty()) {
            const Expr* e = pending.back();
            pending.pop_back();
            count += e->as<K::Binary>() != nullptr;
            for (const Expr* child : child_exprs(*e->kind)) {
                pending.push_back(child);
            }
        }
        EXPECT_EQ(count, binaries);
    }
}

// A tree far deeper than any the parser builds: lowering must not need call stack for depth.
TEST(Lower, ExpressionDepthCostsNoCallStack) {
    // Builds by hand 100000 nested units of the form "-(" … ")". Each UNARY_EXPR holds a minus
    // token and a PAREN_EXPR, and each PAREN_EXPR holds "(", the next unary and ")". The closing
    // loop finishes the paren node first and then its unary.
    constexpr int depth = 100000;
    ks::GreenBuilder b;
    b.start_node(SyntaxKind::ROOT);
    for (int k = 0; k < depth; ++k) {
        b.start_node(SyntaxKind::UNARY_EXPR);
        b.token(SyntaxKind::Minus, "-");
        b.start_node(SyntaxKind::PAREN_EXPR);
        b.token(SyntaxKind::LParen, "(");
    }
    b.start_node(SyntaxKind::VARIABLE_EXPR);
    b.token(SyntaxKind::Ident, "x");
    b.finish_node();
    for (int k = 0; k < depth; ++k) {
        b.token(SyntaxKind::RParen, ")");
        b.finish_node();
        b.finish_node();
    }
    b.finish_node();
    ks::SyntaxNode root = ks::SyntaxNode::new_root(b.finish());

    // The compiled system serves only to supply a resolver and its scalar domain.
    auto c = compile(system_with(""));
    isl::Set scalar = *c->resolver.scalar_domain();
    ExprDomainTable table;
    // Every expression node except the parentheses, which need no entry, gets the scalar domain.
    // That is 100000 unary nodes plus the variable, depth + 1 entries in all.
    for (std::uint32_t n = 0; n < root.green().node_count(); ++n) {
        if (root.green().node_kind(n) != SyntaxKind::PAREN_EXPR &&
            ks::Expr::can_cast(root.green().node_kind(n))) {
            table.emplace(root.at(n), scalar.copy());
        }
    }
    ASSERT_EQ(table.size(), static_cast<std::size_t>(depth) + 1);

    // Node 1 is the first node started after ROOT, the outermost UNARY_EXPR.
    auto lowered = lower_expr(c->resolver, ks::Expr(root.at(1)), {}, table, ContextDomainTable{});
    ASSERT_TRUE(lowered) << lowered.error().message();
    int unary = 0;
    const Expr* e = &*lowered;
    // The parentheses leave no node behind, so each Unary leads straight to the next, and exactly
    // `depth` of them sit above the variable x.
    while (const auto* u = e->as<K::Unary>()) {
        ++unary;
        e = &u->expr;
    }
    EXPECT_EQ(unary, depth);
    ASSERT_NE(e->as<K::Variable>(), nullptr);
    EXPECT_EQ(e->as<K::Variable>()->name, "x");
}

} // namespace
} // namespace kelvo_transform

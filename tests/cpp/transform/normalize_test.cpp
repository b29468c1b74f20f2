/*
 * Tests the normalization passes on two kinds of input: source text lowered through the module
 * pipeline, and nodes built by hand with IrBuilder. Whole-system runs over every example file and
 * a few small systems check that a second run changes nothing, and that normalizing a clone leaves
 * the original as it was. A chain of a thousand operators checks how deep normalization can
 * recurse. The rest calls the engine's helpers directly: identity stripping, variable wrapping,
 * rebuild errors and case pruning. A last test covers hoisting nested reductions into new local
 * variables.
 */
#include "ir_fixture.hpp"

#include "kelvo/module/pipeline.hpp"
#include "kelvo/transform/normalize.hpp"
#include "kelvo/transform/normalize_reduction.hpp"
#include "kelvo/transform/print.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace kelvo_test;
namespace nz = kelvo_transform::normalize;

// D1 is the one-dimensional domain used by most hand-built nodes; EMPTY1 has the same space but a
// false constraint, so it serves as an empty context domain.
constexpr std::string_view D1 = "[N] -> { [i] : 0 <= i < N }";
constexpr std::string_view EMPTY1 = "[N] -> { [i] : 1 = 0 }";

// Any parse or lowering failure becomes an InternalError that carries the pipeline's message, so a
// bad test source fails the test at once; on success the system is moved out of the result.
System lowered(std::string_view source) {
    auto system = kelvo_module::parse_and_lower(source);
    if (!system) {
        throw kelvo::InternalError("test source does not lower: " + system.error());
    }
    return std::move(*system);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sources that reach every rule group: every example, and the small systems below.
std::vector<std::string> idempotence_sources() {
    std::vector<std::string> sources;
    // Only files ending in .kelvo are read, from the examples directory two levels above the test
    // data directory; the tests below loop over every source, so the order in which the directory
    // is listed does not matter.
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(KELVO_TEST_DATA_DIR) / ".." / ".." / "examples")) {
        if (entry.path().extension() == ".kelvo") {
            sources.push_back(read_file(entry.path()));
        }
    }
    // Every small source shares this header; the parameter context N > 2 makes Z's domain 0 < i <
    // N - 1 nonempty, since i = 1 always lies in it.
    const std::string head = R"(affine t [N] -> { : N > 2 }
  inputs
    X : {[i] : 0 <= i < N};
    W : {[i] : 0 <= i < N};
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    Z : {[i] : 0 < i < N - 1};
  let
    )";
    // In order: nested dependences over a constant, nested restrictions, nested and named cases
    // with auto branches, max of a negated case, an if choosing between reductions, and a
    // reduction under a restriction inside another reduction.
    for (const char* equation : {
             "Z[i] = (i -> i + 1)@((i -> i - 1)@X) + (i -> i)@5[];",
             "Z[i] = {: i > 0} : ({: i < N - 1} : X[i]) + ({: i >= 0} : W[i]);",
             "Z[i] = case { {: i < 3} : X[i]; {: i >= 3} : case c { {: i < 5} : W[i]; "
             "{: i >= 5} : X[i]; }; } + case { {: i < 4} : W[i]; auto : X[i]; };",
             "Z[i] = max(-(case { auto : W[i]; {: i < 3} : X[i]; }), {: i > 0} : X[i]);",
             "Z[i] = if X[i] > 0[] then reduce(+, [j], A[i, j]) else reduce(max, [j], A[j, i]);",
             "Z[i] = reduce(+, [j], {: j < 2} : reduce(+, [k], A[k, j]));",
         }) {
        // Each equation is placed after the header, and the terminating "." line closes the
        // system.
        sources.push_back(head + equation + "\n.\n");
    }
    return sources;
}

TEST(NormalizeTest, BothPassesAgainOnANormalizedSystemChangeNothingShown) {
    for (const std::string& source : idempotence_sources()) {
        // The first full normalization; every later result is compared against this one.
        System once = kelvo_transform::normalize_system(lowered(source));
        // The second run works on a clone, so once stays intact as the reference.
        System again = once.clone();
        // A normalized system must contain no reduction left to hoist, so the hoisting pass must
        // report zero.
        EXPECT_EQ(normalize_reduction::apply(again), 0u) << source;
        again = nz::apply(std::move(again), true);
        // Both printers must give identical text, so a second pass may not change the structure
        // (show) or the array-form rendering (ashow).
        EXPECT_EQ(kelvo_transform::show(again), kelvo_transform::show(once)) << source;
        EXPECT_EQ(kelvo_transform::ashow(again), kelvo_transform::ashow(once)) << source;
    }
}

TEST(NormalizeTest, NormalizingAClonedSystemLeavesTheOriginalAsItWas) {
    for (const std::string& source : idempotence_sources()) {
        System system = lowered(source);
        // Snapshot of the full AST dump taken before normalization.
        std::string before = kelvo_transform::print_ast(system);
        System normalized = kelvo_transform::normalize_system(system.clone());
        // If the clone shared nodes with the original and normalization changed them, this dump
        // would differ from the snapshot.
        EXPECT_EQ(kelvo_transform::print_ast(system), before);
    }
}

// The parser lets an operator chain grow about a thousand levels high; normalization rebuilds
// it level by level without running out of stack (also under the sanitizers).
TEST(NormalizeTest, DeepExpressionNormalizes) {
    // One initial read plus 1000 appended reads, so 1001 reads of X[i] in all.
    std::string sum = "X[i]";
    for (int k = 0; k < 1000; ++k) {
        sum += " + X[i]";
    }
    System system = lowered(R"(affine deep [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = )" + sum + ";\n.\n");
    System normalized = kelvo_transform::normalize_system(std::move(system));
    std::string shown = kelvo_transform::ashow(normalized);
    std::size_t reads = 0;
    // Each occurrence of X[i] in the array-form output is counted; 1001 means normalization
    // neither dropped nor merged any read in the deep chain.
    for (std::size_t at = shown.find("X[i]"); at != std::string::npos;
         at = shown.find("X[i]", at + 1)) {
        ++reads;
    }
    EXPECT_EQ(reads, 1001u);
}

// --- The engine's helpers, on hand-built nodes ---

TEST(NormalizeTest, IdentityDependenceIsStrippedExceptOverAVariable) {
    // In each row, over_variable chooses the operand: a Variable, or an Int literal otherwise.
    IrBuilder b;
    struct Case {
        const char* function;
        bool over_variable;
        bool stripped;
    };
    // The identity over a literal is stripped; the same identity over a variable is kept; the
    // zero-dimensional identity is stripped; a shift by one is never stripped.
    for (Case c :
         {Case{"[N] -> { [i] -> [i] }", false, true}, Case{"[N] -> { [i] -> [i] }", true, false},
          Case{"[N] -> { [] -> [] }", false, true},
          Case{"[N] -> { [i] -> [i + 1] }", false, false}}) {
        Expr operand = c.over_variable ? b.node(K::Variable{"X"}, D1) : b.node(K::Int{"5"}, D1);
        nz::RewriteResult r =
            nz::maybe_strip_identity_dependence(b.fn(c.function), std::move(operand));
        EXPECT_EQ(r.rewritten, c.stripped) << c.function;
        // When the dependence is stripped, the result is no longer a Dependence node; when it is
        // kept, it still is.
        EXPECT_EQ(r.expr.as<K::Dependence>() == nullptr, c.stripped) << c.function;
        // In every row the result has no context domain.
        EXPECT_FALSE(r.expr.context_domain.has_value());
    }
}

TEST(NormalizeTest, BareVariableIsWrappedInTheIdentityWithItsDomains) {
    IrBuilder b;
    Expr wrapped =
        nz::ensure_variable_wrapped(b.node(K::Variable{"X"}, D1, "[N] -> { [i] : 0 <= i < 2 }"));
    const auto* dependence = wrapped.as<K::Dependence>();
    ASSERT_NE(dependence, nullptr);
    EXPECT_EQ(dependence->function.to_string(), "[N] -> { [i] -> [(i)] }");
    ASSERT_NE(dependence->expr.as<K::Variable>(), nullptr);
    // The wrapper takes over the variable's expression domain unchanged.
    EXPECT_EQ(wrapped.expression_domain.to_string(), b.set(D1).to_string());
    ASSERT_TRUE(wrapped.context_domain);
    // The context domain moves to the wrapper; isl prints i < 2 as i <= 1.
    EXPECT_EQ(wrapped.context_domain->to_string(), "[N] -> { [i] : 0 <= i <= 1 }");
    // Anything else is left alone.
    Expr literal = nz::ensure_variable_wrapped(b.node(K::Int{"1"}, D1));
    EXPECT_NE(literal.as<K::Int>(), nullptr);
}

TEST(NormalizeTest, RebuildingAKindThatNoRuleProducesIsAnInternalError) {
    IrBuilder b;
    struct Case {
        std::function<ExprKind()> kind;
        const char* message;
    };
    // Each kind is built by a lambda, so it is constructed inside the try block below.
    std::vector<Case> cases = {
        {[&] { return ExprKind(K::Variable{"X"}); },
         "Normalize: rebuilding a leaf, which no rule reconstructs"},
        {[&] { return ExprKind(K::Int{"1"}); },
         "Normalize: rebuilding a leaf, which no rule reconstructs"},
        {[&] {
             return ExprKind(
                 K::Convolution{b.set(D1), b.node(K::Int{"1"}, D1), b.node(K::Int{"1"}, D1)});
         },
         "Normalize: rebuilding a convolution, which no rule produces"},
        {[&] {
             return ExprKind(K::Case{std::nullopt, {}});
         },
         "Normalize: rebuilding a case without branches"},
        {[&] {
             // The two operands have a one-dimensional and a two-dimensional domain.
             return ExprKind(
                 K::Binary{"+", b.node(K::Int{"1"}, D1), b.node(K::Int{"1"}, "[N] -> { [i, j] }")});
         },
         "Normalize: intersecting already-compatible binary operand domains"},
    };
    for (const Case& c : cases) {
        try {
            // The exact message is compared, so a kind that throws a different InternalError also
            // fails the test.
            nz::expr_from_kind(c.kind());
            ADD_FAILURE() << "no internal error: " << c.message;
        } catch (const kelvo::InternalError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A case whose branches all have empty contexts keeps them all: a case never loses its last
// branch.
TEST(NormalizeTest, CaseWhoseBranchesAreAllNeededNowhereStaysAsItIs) {
    IrBuilder b;
    // The case, the restricted branch and the bare W branch all carry EMPTY1 as their context.
    Expr c = b.node(
        K::Case{std::string("c"), exprs(b.node(K::Restrict{b.set("[N] -> { [i] : i < 3 }"),
                                                           b.node(K::Variable{"X"}, D1, EMPTY1)},
                                               "[N] -> { [i] : 0 <= i < 3 and i < N }", EMPTY1),
                                        b.node(K::Variable{"W"}, D1, EMPTY1))},
        D1, EMPTY1);
    // try_rewrite reports no rewrite, so both branches and the name "c" survive even though no
    // branch is needed anywhere.
    nz::RewriteResult r = nz::try_rewrite(std::move(c), true);
    EXPECT_FALSE(r.rewritten);
    const auto* kept = r.expr.as<K::Case>();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->branches.size(), 2u);
    EXPECT_EQ(kept->name, std::optional<std::string>("c"));
}

TEST(NormalizeTest, EquationWithAnEmptyContextKeepsItsCase) {
    // Z is declared on no point, so neither branch is needed anywhere.
    System system = kelvo_transform::normalize_system(lowered(R"(affine e [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
    W : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    Z : {[i] : 0 <= i < N and i > N};
  let
    Y[i] = X[i];
    Z[i] = case { {: i < 1} : X[i]; {: i >= 1} : W[i]; };
.
)"));
    // The case stays whole: its guards appear as i <= 0 and i > 0, and each read is wrapped as an
    // identity dependence.
    std::string shown = kelvo_transform::show(system);
    EXPECT_NE(
        shown.find("Z = case {\n{ [i] : i <= 0 } : (i->i)@X;\n{ [i] : i > 0 } : (i->i)@W;\n};"),
        std::string::npos)
        << shown;
}

TEST(NormalizeTest, UndeclaredEquationVariableIsAnInternalError) {
    IrBuilder b;
    std::vector<SystemBody> bodies;
    // A single body with the universe parameter domain and no equations yet.
    bodies.push_back(SystemBody{b.set("[N] -> { : }"), {}});
    bodies[0].equations.push_back(IrBuilder::standard("Q", {"i"}, b.node(K::Int{"1"}, D1)));
    // The system declares no inputs, outputs or locals, so the equation for Q names no declared
    // variable.
    System system{"s", b.set("[N] -> { : }"), {}, {}, {}, std::move(bodies)};
    try {
        nz::apply(std::move(system), true);
        ADD_FAILURE() << "no internal error";
    } catch (const kelvo::InternalError& error) {
        EXPECT_STREQ(error.what(), "Normalize: equation variable 'Q' not declared");
    }
}

// --- Reduction hoisting ---

TEST(NormalizeReductionTest, HoistsIntoFreshNamesAndCounts) {
    IrBuilder b;
    // Each call builds a fresh, identical reduction whose context domain is 0 <= i < 4.
    auto reduction = [&] {
        return b.node(K::Reduce{false,
                                Operator::named("+"),
                                b.fn("[N] -> { [i, j] -> [i] }"),
                                {"i", "j"},
                                b.node(K::Int{"1"}, "[N] -> { [i, j] : 0 <= j < N }")},
                      "[N] -> { [i] : N > 0 }", "[N] -> { [i] : 0 <= i < 4 }");
    };
    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set("[N] -> { : N > 0 }"), {}});
    // Q is not declared: its hoisted reduction keeps its own domain, where it is needed.
    bodies[0].equations.push_back(IrBuilder::standard(
        "Q", {"i"}, b.node(K::Binary{"+", reduction(), reduction()}, "[N] -> { [i] : N > 0 }")));
    // Y's equation is itself a reduction, while Q's has two reductions nested under a sum.
    bodies[0].equations.push_back(IrBuilder::standard("Y", {"i"}, reduction()));
    std::vector<Variable> locals;
    locals.push_back(b.variable("Y", D1));
    // A local already named Q_NR__reduce does not shift the numbering: the two hoisted locals
    // below are still numbered 0 and 1.
    locals.push_back(b.variable("Q_NR__reduce", D1));
    System system{"s", b.set("[N] -> { : N > 0 }"), {}, {}, std::move(locals), std::move(bodies)};

    // Only the two reductions nested in Q's sum are hoisted; Y's top-level reduction does not
    // count.
    EXPECT_EQ(normalize_reduction::apply(system), 2u);
    // The two new locals come after the two existing ones, at indices 2 and 3.
    ASSERT_EQ(system.locals.size(), 4u);
    EXPECT_EQ(system.locals[2].name, "Q_NR0");
    EXPECT_EQ(system.locals[3].name, "Q_NR1");
    // The hoisted domain is the reduction's expression domain N > 0 intersected with its context 0
    // <= i < 4, which isl prints as 0 <= i <= 3.
    EXPECT_EQ(system.locals[2].domain.to_string(), "[N] -> { [i] : N > 0 and 0 <= i <= 3 }");
    // Q and Y keep their places, and the two hoisted equations are appended after them.
    ASSERT_EQ(system.bodies[0].equations.size(), 4u);
    const auto& q = std::get<StandardEquation>(system.bodies[0].equations[0].value);
    const auto* sum = q.expr.as<K::Binary>();
    ASSERT_NE(sum, nullptr);
    // The first operand of the sum is now a read of the new local, and that read keeps the
    // reduction's context domain.
    const auto* first = sum->lhs.as<K::Variable>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "Q_NR0");
    ASSERT_TRUE(sum->lhs.context_domain);
    EXPECT_EQ(sum->lhs.context_domain->to_string(), "[N] -> { [i] : 0 <= i <= 3 }");
    // Y's own top-level reduction is untouched.
    EXPECT_NE(std::get<StandardEquation>(system.bodies[0].equations[1].value).expr.as<K::Reduce>(),
              nullptr);
    const auto& hoisted = std::get<StandardEquation>(system.bodies[0].equations[3].value);
    EXPECT_EQ(hoisted.variable, "Q_NR1");
    EXPECT_EQ(hoisted.index_names, std::vector<std::string>{"i"});
    EXPECT_NE(hoisted.expr.as<K::Reduce>(), nullptr);
}

} // namespace

/*
 * Parses a fixed source and a few small broken or edge-case sources, then checks the typed view
 * over the syntax tree. The typed view runs from Root through System, its sections, equations and
 * expressions down to tokens. Each view's `cast` or `as<>` returns an empty optional on a kind
 * mismatch, while constructing a view from a node of the wrong kind throws `kelvo::InternalError`.
 * A child missing from the tree shows up as an empty optional rather than an error. The last tests
 * pin the `SyntaxKind` numbering and the raw-number and name conversions.
 */
#include "kelvo/syntax/ast.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/syntax/parser/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kelvo_syntax;

// Copies each token's text into an owned string so that whole token lists can be compared with
// `EXPECT_EQ`; an empty input gives an empty vector.
std::vector<std::string> texts(const std::vector<SyntaxToken>& tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens) {
        out.emplace_back(t.text());
    }
    return out;
}

// An absent token becomes the string "<absent>" instead of being dereferenced, so a missing token
// fails the comparison with readable output instead of crashing.
std::string text_of(const std::optional<SyntaxToken>& t) {
    return t ? std::string(t->text()) : "<absent>";
}

// Exercises each construct once: a constant, an external with cardinality, a parameter domain with
// an arrow, three defines, a variable group with a quoted name, a fuzzy variable, outputs, and a
// let body with one standard and two use equations.
constexpr std::string_view kSource = R"(constant K = 3
external f(2)
affine S [N, M] -> {: N > 0}
  define
    D = {[i] : 0 <= i < N}
    F = (i, j -> i + 1, 2j, floor(i / 2))
    R = [0, N] as [i, j] + domain D
  inputs
    a, 'b c' : D;
    fuzzy G : {[i]} -> {[j]};
  outputs
    Y : D;
  let
    Y[i, j] = if true then - 5 else max(a, reduce(+, [i], a[i]), 1.5);
    (Y, Z) = T[N](a);
    over D with [k] : (Y) = p.T[N, M](a, 2);
.
)";

// Members initialise in declaration order, so `parse_` must stay first because `root_` and
// `system_` read its tree; `systems().at(0)` throws if the source holds no system.
class TypedView : public ::testing::Test {
  protected:
    Parse parse_ = parse(kSource);
    Root root_ = *Root::cast(parse_.tree());
    System system_ = root_.systems().at(0);
};

TEST_F(TypedView, SourceParsesCleanly) {
    EXPECT_TRUE(parse_.errors().empty());
}

TEST_F(TypedView, TopLevelDeclarations) {
    ASSERT_EQ(root_.constants().size(), 1u);
    EXPECT_EQ(text_of(root_.constants()[0].name()), "K");
    EXPECT_EQ(text_of(root_.constants()[0].value()), "3");
    ASSERT_EQ(root_.external_functions().size(), 1u);
    EXPECT_EQ(text_of(root_.external_functions()[0].name()), "f");
    EXPECT_EQ(text_of(root_.external_functions()[0].cardinality()), "2");
    // The source has no imports or packages, so both lists come back empty rather than absent.
    EXPECT_TRUE(root_.imports().empty());
    EXPECT_TRUE(root_.packages().empty());
    EXPECT_EQ(text_of(system_.name()), "S");
}

TEST_F(TypedView, ParameterDomainAndDefinitions) {
    ASSERT_TRUE(system_.param_domain());
    // `isl_text` returns the parameter domain verbatim, including the bracketed names and the
    // arrow.
    EXPECT_EQ(system_.param_domain()->isl_text(), "[N, M] -> {: N > 0}");
    EXPECT_EQ(texts(system_.param_domain()->param_names()), (std::vector<std::string>{"N", "M"}));

    std::vector<PolyhedralObject> objects = system_.define_section()->objects();
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(text_of(objects[0].name()), "D");
    EXPECT_EQ(objects[0].expr()->as<Domain>()->isl_text(), "{[i] : 0 <= i < N}");

    // In `(i, j -> i + 1, 2j, floor(i / 2))` the names before the arrow are index names and the
    // three comma-separated parts after it are expressions.
    Function f = *objects[1].expr()->as<Function>();
    EXPECT_EQ(texts(f.index_names()), (std::vector<std::string>{"i", "j"}));
    std::vector<FnExpr> exprs = f.exprs();
    ASSERT_EQ(exprs.size(), 3u);
    FnBinaryExpr sum = *exprs[0].as<FnBinaryExpr>();
    EXPECT_EQ(sum.lhs()->as<FnLiteral>()->text(), "i");
    EXPECT_EQ(sum.operator_token()->kind(), SyntaxKind::Plus);
    // "2j" stays a single literal token, not a product of two operands.
    EXPECT_EQ(exprs[1].as<FnLiteral>()->text(), "2j");
    EXPECT_EQ(exprs[2].kind(), SyntaxKind::FN_FLOOR);
    FnBinaryExpr quotient = *exprs[2].as<FnFloor>()->operand()->as<FnBinaryExpr>();
    EXPECT_EQ(quotient.rhs()->as<FnLiteral>()->text(), "2");
    EXPECT_EQ(text_of(quotient.operator_token()), "/");

    // `[0, N] as [i, j] + domain D` becomes a binary `+` whose left side is a rectangular domain
    // named by `i, j` and whose right side is the unary `domain` applied to `D`.
    BinaryCalcExpr r = *objects[2].expr()->as<BinaryCalcExpr>();
    EXPECT_EQ(text_of(r.operator_token()), "+");
    EXPECT_EQ(texts(r.lhs()->as<RectangularDomain>()->index_names()),
              (std::vector<std::string>{"i", "j"}));
    UnaryCalcExpr dom = *r.rhs()->as<UnaryCalcExpr>();
    EXPECT_EQ(text_of(dom.operator_token()), "domain");
    EXPECT_EQ(text_of(dom.operand()->as<DefinedObject>()->name()), "D");
}

TEST_F(TypedView, VariablesOfAGroupAndFuzzyVariables) {
    Inputs inputs = *system_.inputs();
    std::vector<Variable> vars = inputs.variables();
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(text_of(vars[0].name()), "a");
    // In `a, 'b c' : D` the group's domain attaches only to the last variable of the group, so `a`
    // reports none.
    EXPECT_FALSE(vars[0].domain().has_value());
    // A quoted name keeps its quotes.
    EXPECT_EQ(text_of(vars[1].name()), "'b c'");
    EXPECT_EQ(vars[1].domain()->kind(), SyntaxKind::DEFINED_OBJECT);

    std::vector<FuzzyVariable> fuzzy = inputs.fuzzy_variables();
    ASSERT_EQ(fuzzy.size(), 1u);
    EXPECT_EQ(fuzzy[0].domain()->text(), "{[i]}");
    EXPECT_EQ(fuzzy[0].range()->text(), "{[j]}");
    // The source declares no locals section and no test expression, so both are empty optionals.
    EXPECT_FALSE(system_.locals().has_value());
    EXPECT_FALSE(system_.test_expr().has_value());
}

TEST_F(TypedView, StandardEquationAndExpressionAlternatives) {
    // The single `let` body holds the three equations in source order.
    std::vector<Equation> eqs = system_.bodies().at(0).equations();
    ASSERT_EQ(eqs.size(), 3u);
    StandardEquation eq = *eqs[0].as<StandardEquation>();
    EXPECT_EQ(text_of(eq.variable_name()), "Y");
    EXPECT_EQ(texts(eq.index_names()), (std::vector<std::string>{"i", "j"}));

    IfExpr e = *eq.expr()->as<IfExpr>();
    EXPECT_EQ(e.cond()->as<BoolLit>()->value(), true);
    // A minus, a space and the number.
    EXPECT_EQ(e.then_branch()->as<IntLit>()->text(), "- 5");
    MultiArgExpr call = *e.else_branch()->as<MultiArgExpr>();
    EXPECT_EQ(text_of(call.named_operator()), "max");
    EXPECT_FALSE(call.external_function().has_value());
    std::vector<Expr> args = call.args();
    ASSERT_EQ(args.size(), 3u);
    // `variant()` exposes the concrete expression type as a `std::variant`, so alternatives can be
    // tested with the standard helpers.
    EXPECT_TRUE(std::holds_alternative<VariableExpr>(args[0].variant()));
    EXPECT_EQ(args[2].as<RealLit>()->text(), "1.5");

    // `reduce(+, [i], a[i])` splits into operator `+`, projection `[i]` and the dependence body
    // `a[i]`.
    ReduceExpr red = std::get<ReduceExpr>(args[1].variant());
    EXPECT_FALSE(red.is_arg_reduce());
    EXPECT_EQ(text_of(red.named_operator()), "+");
    EXPECT_EQ(red.projection()->as<ArrayFunction>()->raw_elements(),
              (std::vector<std::string_view>{"i"}));
    DependenceExpr dep = *red.body()->as<DependenceExpr>();
    EXPECT_EQ(text_of(dep.applied_expr()->as<VariableExpr>()->name()), "a");
    EXPECT_EQ(dep.function()->kind(), SyntaxKind::ARRAY_FUNCTION);
    // `as<>` with the wrong alternative yields an empty optional instead of throwing.
    EXPECT_FALSE(args[1].as<VariableExpr>().has_value());
}

TEST_F(TypedView, UseEquations) {
    std::vector<Equation> eqs = system_.bodies().at(0).equations();
    // `(Y, Z) = T[N](a)` gives two outputs, one input, a one-segment callee and call parameters
    // `[N]`.
    UseEquation plain = *eqs[1].as<UseEquation>();
    ASSERT_EQ(plain.output_exprs().size(), 2u);
    EXPECT_EQ(plain.output_exprs()[1].text(), "Z");
    ASSERT_EQ(plain.input_exprs().size(), 1u);
    EXPECT_EQ(plain.input_exprs()[0].text(), "a");
    EXPECT_EQ(texts(plain.callee()->segments()), (std::vector<std::string>{"T"}));
    EXPECT_EQ(plain.call_params()->text(), "[N]");
    // Without an `over` clause the first calculator child is the call parameters.
    EXPECT_EQ(plain.instantiation_domain()->kind(), SyntaxKind::ARRAY_FUNCTION);
    EXPECT_TRUE(plain.subsystem_dims().empty());

    // `over D with [k] : (Y) = p.T[N, M](a, 2)`: the instantiation domain is `D`, `k` is a
    // subsystem dimension and the dotted callee splits into segments `p` and `T`.
    UseEquation full = *eqs[2].as<UseEquation>();
    EXPECT_EQ(full.instantiation_domain()->kind(), SyntaxKind::DEFINED_OBJECT);
    EXPECT_EQ(texts(full.subsystem_dims()), (std::vector<std::string>{"k"}));
    EXPECT_EQ(texts(full.callee()->segments()), (std::vector<std::string>{"p", "T"}));
    EXPECT_EQ(full.output_exprs().size(), 1u);
    EXPECT_EQ(full.input_exprs().size(), 2u);
    EXPECT_EQ(full.call_params()->raw_elements(), (std::vector<std::string_view>{"N", "M"}));
}

// With no arrow, `param_names` collects every identifier in the constraint text in order and keeps
// duplicates, so `N > 0 and M > N` yields N, M, N.
TEST(TypedViewEdges, ParamNamesWithoutArrowAreAllIdentifiers) {
    Parse p = parse("affine S {: N > 0 and M > N}\n.");
    ASSERT_TRUE(p.errors().empty());
    ParamDomain d = *Root::cast(p.tree())->systems().at(0).param_domain();
    EXPECT_EQ(texts(d.param_names()), (std::vector<std::string>{"N", "M", "N"}));
}

// The domain after the arrow is missing its braces, so errors are reported, yet the node still
// carries `N` and parsing recovers far enough to find the outputs.
TEST(TypedViewEdges, ParamDomainIsThereWithoutBraces) {
    Parse p = parse("affine S [N] ->\n  outputs Y : {[i]};\n.");
    EXPECT_FALSE(p.errors().empty());
    System s = Root::cast(p.tree())->systems().at(0);
    ASSERT_TRUE(s.param_domain().has_value());
    EXPECT_EQ(texts(s.param_domain()->param_names()), (std::vector<std::string>{"N"}));
    EXPECT_TRUE(s.outputs().has_value());
}

// Each `let` keyword opens its own body, so two of them give two bodies, and sections left
// unwritten are empty optionals.
TEST(TypedViewEdges, DefineWithoutVariables) {
    Parse p = parse("affine S [N] -> {: N > 0}\n define D = {[i]}\n let\n let\n.");
    ASSERT_TRUE(p.errors().empty());
    System s = Root::cast(p.tree())->systems().at(0);
    EXPECT_TRUE(s.define_section().has_value());
    EXPECT_FALSE(s.inputs().has_value());
    EXPECT_FALSE(s.outputs().has_value());
    EXPECT_FALSE(s.locals().has_value());
    EXPECT_EQ(s.bodies().size(), 2u);
}

// `brackets` is appended directly after `X`; `expected` is the element list `raw_elements` should
// produce for it.
struct RawElementsCase {
    std::string brackets;
    std::vector<std::string_view> expected;
};

class RawElements : public ::testing::TestWithParam<RawElementsCase> {};

TEST_P(RawElements, SplitsTheBracketText) {
    // For "[i, j+1]" this builds "affine S {:}\n let Y[i] = X[i, j+1];\n.".
    std::string source = "affine S {:}\n let Y[i] = X" + GetParam().brackets + ";\n.";
    Parse p = parse(source);
    // The streamed message is evaluated only when the assertion fails, which is exactly when
    // `errors()[0]` exists.
    ASSERT_TRUE(p.errors().empty()) << p.errors()[0].message;
    StandardEquation eq = *Root::cast(p.tree())
                               ->systems()
                               .at(0)
                               .bodies()
                               .at(0)
                               .equations()
                               .at(0)
                               .as<StandardEquation>();
    ArrayFunction f = *eq.expr()->as<DependenceExpr>()->function()->as<ArrayFunction>();
    EXPECT_EQ(f.raw_elements(), GetParam().expected);
}

// The cases show the splitting rules: every comma splits, even one inside parentheses, so `min(i,
// j)` breaks in two. Whitespace around each element is trimmed while comments are kept. Blank
// brackets give no elements, and a trailing comma gives a final empty element.
INSTANTIATE_TEST_SUITE_P(
    TypedViewEdges, RawElements,
    ::testing::Values(RawElementsCase{"[i, j+1]", {"i", "j+1"}}, RawElementsCase{"[ ]", {}},
                      RawElementsCase{"[]", {}}, RawElementsCase{"[i,]", {"i", ""}},
                      RawElementsCase{"[ min(i, j) , N - 1 ]", {"min(i", "j)", "N - 1"}},
                      RawElementsCase{"[\n i /* c */ ]", {"i /* c */"}}));

// `cast` answers a kind mismatch with an empty optional, while a direct constructor throws.
// `can_cast` checks kind sets, and `CalcExpr` accepts domain and fuzzy function kinds but not
// function-body literals.
TEST(TypedViewEdges, CastsCheckTheKind) {
    Parse p = parse("constant K = 1");
    SyntaxNode constant = p.tree().children().at(0);
    EXPECT_FALSE(System::cast(constant).has_value());
    EXPECT_FALSE(Expr::cast(constant).has_value());
    EXPECT_TRUE(KelvoConstant::cast(constant).has_value());
    EXPECT_THROW(System{constant}, kelvo::InternalError);
    EXPECT_THROW(Expr{constant}, kelvo::InternalError);
    EXPECT_TRUE(CalcExpr::can_cast(SyntaxKind::PARAM_DOMAIN));
    EXPECT_TRUE(CalcExpr::can_cast(SyntaxKind::ARRAY_FUZZY_FUNCTION));
    EXPECT_FALSE(CalcExpr::can_cast(SyntaxKind::FN_LITERAL));
    EXPECT_TRUE(Expr::can_cast(SyntaxKind::IF_EXPR));
    EXPECT_TRUE(Expr::can_cast(SyntaxKind::REAL_LIT));
    EXPECT_FALSE(Expr::can_cast(SyntaxKind::PARAM_DOMAIN));
}

// In `if a then ;` the condition parses, while the missing then and else branches are reported as
// absent rather than as error nodes.
TEST(TypedViewEdges, MissingChildrenAreAbsent) {
    Parse p = parse("affine S {:}\n let Y[i] = if a then ;\n.");
    EXPECT_FALSE(p.errors().empty());
    auto eqs = Root::cast(p.tree())->systems().at(0).bodies().at(0).equations();
    ASSERT_FALSE(eqs.empty());
    IfExpr e = *eqs[0].as<StandardEquation>()->expr()->as<IfExpr>();
    EXPECT_TRUE(e.cond().has_value());
    EXPECT_FALSE(e.then_branch().has_value());
    EXPECT_FALSE(e.else_branch().has_value());
}

// Token kinds end below `ERROR` (84), node kinds start at `ROOT` (85), and
// `AFFINE_FUZZY_VARIABLE_USE` (139) is the last, so raw 140 throws. `syntax_kind_name` returns the
// enumerator's spelling.
TEST(SyntaxKinds, NumberingAndConversion) {
    EXPECT_EQ(static_cast<int>(SyntaxKind::Caret), 82);
    EXPECT_EQ(static_cast<int>(SyntaxKind::ERROR), 84);
    EXPECT_EQ(static_cast<int>(SyntaxKind::ROOT), 85);
    EXPECT_EQ(static_cast<int>(SyntaxKind::USE_EQUATION), 101);
    EXPECT_EQ(static_cast<int>(SyntaxKind::IF_EXPR), 102);
    EXPECT_EQ(static_cast<int>(SyntaxKind::REAL_LIT), 118);
    EXPECT_EQ(static_cast<int>(SyntaxKind::PARAM_DOMAIN), 119);
    EXPECT_EQ(static_cast<int>(SyntaxKind::CALC_PAREN_EXPR), 132);
    EXPECT_EQ(static_cast<int>(SyntaxKind::FN_BINARY_EXPR), 135);
    EXPECT_EQ(static_cast<int>(SyntaxKind::ARRAY_FUZZY_FUNCTION), 137);
    EXPECT_EQ(static_cast<int>(SyntaxKind::AFFINE_FUZZY_VARIABLE_USE), 139);
    EXPECT_EQ(to_syntax_kind(TokenKind::KwSubtractRange), SyntaxKind::KwSubtractRange);
    EXPECT_EQ(syntax_kind_from_raw(139), SyntaxKind::AFFINE_FUZZY_VARIABLE_USE);
    EXPECT_EQ(syntax_kind_from_raw(0), SyntaxKind::Whitespace);
    EXPECT_THROW(syntax_kind_from_raw(140), kelvo::InternalError);
    EXPECT_EQ(syntax_kind_name(SyntaxKind::ROOT), "ROOT");
    EXPECT_EQ(syntax_kind_name(SyntaxKind::Semicolon), "Semicolon");
    EXPECT_EQ(syntax_kind_name(SyntaxKind::AFFINE_FUZZY_VARIABLE_USE), "AFFINE_FUZZY_VARIABLE_USE");
}

} // namespace

/*
 * Checks the resolver's calculator evaluation against fixed sources. Parameterized cases evaluate
 * each object defined in one shared system through eval_calc_expr, then compare either the
 * rendered isl value or the exact diagnostic, including its kind, arguments and source range.
 * Further tests cover parse recovery, where a lost operand shows up as a lookup of '<missing
 * operand>'. Others cover a long flat operator chain and the nesting bound across chained
 * definitions. The last group covers the function and polynomial forms that occur only inside
 * equations, which are evaluated through eval_function and eval_polynomial_in_context.
 */
#include <gtest/gtest.h>

#include "kelvo/model/function.hpp"
#include "model_test_support.hpp"

namespace kelvo_model::testing {
namespace {

using kelvo_syntax::SyntaxKind;
using kelvo_syntax::TextRange;

// Every object is evaluated on a fresh resolver, so cached values never mask a failure.
constexpr const char* kObjects = R"(constant C = 3
affine S [N] -> { : N > 0 }
  define
    D = {[i] : 0 <= i < N}
    D2 = {[i] : 2 <= i < C + 4}
    R = {[i] -> [j] : j = i + 1}
    Q = {[j] -> [k] : k = 2j}
    Rel2 = {[i] -> [i, i]}
    Empty = { }
    Unit = {}
    Unit2 =   ( {}   )
    Rect = [N, 1:C] as [i, j]
    RectAuto = [N, C]
    RectOne = [N, C] as [i]
    VarDom = {X}
    Ref = D
    ParenRef = ((D))
    Dom = domain R
    Ran = range R
    Rev = reverse R
    Comp = complement D
    AHull = affine-hull ({[i] : i = 1} + {[i] : i = 3})
    PHull = poly-hull ({[i] : i = 1} + {[i] : i = 3})
    SetUnion = D + {[i] : i = -1}
    SetMinus = D - {[i] : i >= 2}
    SetMeet = D * D2
    RelUnion = R + Q
    RelMinus = R - {[i] -> [j] : i > 5}
    RelMeet = R * {[i] -> [j] : i < 2}
    Compose = R @ Q
    Cross = R cross Q
    InterRange = R intersectRange D
    SubRange = R subtractRange D
    Chain = D + D2 - {[i] : i = 4} * D
    DomOfSet = domain D
    RangeOfSet = range D
    RevOfSet = reverse D
    CompOfRel = complement R
    HullOfRel = affine-hull R
    PolyOfRel = poly-hull R
    SetPlusRel = D + R
    RelMinusSet = R - D
    SetAtSet = D @ D
    SetCrossSet = D cross D
    SetCrossRel = D cross R
    SetInterRange = D intersectRange D
    RelSubRel = R subtractRange R
    FnValue = (i -> i + 1)
    BadSet = {[i] : i < }
  inputs
    X : {[i, j] : 0 <= i < N and 0 <= j < N};
.)";

// One object named in kObjects and the text that shown() must give for its evaluated value; for a
// failed value that text starts with 'error: ', as in the FnValue case.
struct FormCase {
    const char* object;
    const char* shown;
};

// Worked readings of the expected sets: D2's bound C + 4 is 7, so i < 7 is shown as i <= 6.
// InterRange keeps the pairs whose j = i + 1 lies in D: 0 <= i + 1 < N gives -1 <= i <= N - 2.
// SubRange keeps the rest. AHull joins the points 1 and 3, whose affine hull is the whole line, so
// no constraint remains.
class CalculatorFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(CalculatorFormTest, EvaluatesObject) {
    auto c = compile(kObjects);
    // The streamed message is only evaluated when the assertion fails, that is when the error list
    // is non-empty, so taking its first element is reached only in that case.
    ASSERT_TRUE(c->parse.errors().empty()) << c->parse.errors()[0].message;
    EXPECT_EQ(shown(c->resolver.eval_calc_expr(c->defined(GetParam().object))), GetParam().shown);
}

// Rectangles with C = 3: a lone extent b gives 0 <= x <= b - 1, so [N, C] bounds the second index
// by 2. The form 1:C gives 1 <= j <= 2, which is printed as 0 < j <= 2. Without 'as', the indices
// get generated names __rect0 and __rect1.
INSTANTIATE_TEST_SUITE_P(
    Forms, CalculatorFormTest,
    ::testing::Values(
        FormCase{"D", "[N] -> { [i] : 0 <= i < N }"},
        // Named constants are replaced by their values.
        FormCase{"D2", "[N] -> { [i] : 2 <= i <= 6 }"},
        FormCase{"R", "[N] -> { [i] -> [j = 1 + i] }"}, FormCase{"Unit", "[N] -> { [] }"},
        FormCase{"Unit2", "[N] -> { [] }"},
        // Blanks inside the braces change nothing (isl itself reads no set there).
        FormCase{"Empty", "[N] -> { [] }"},
        FormCase{"Rect", "[N] -> { [i, j] : 0 <= i < N and 0 < j <= 2 }"},
        FormCase{"RectAuto",
                 "[N] -> { [__rect0, __rect1] : 0 <= __rect0 < N and 0 <= __rect1 <= 2 }"},
        FormCase{"RectOne", "[N] -> { [i] : 0 <= i < N }"},
        FormCase{"VarDom", "[N] -> { [i, j] : 0 <= i < N and 0 <= j < N }"},
        FormCase{"Ref", "[N] -> { [i] : 0 <= i < N }"},
        FormCase{"ParenRef", "[N] -> { [i] : 0 <= i < N }"}, FormCase{"Dom", "[N] -> { [i] }"},
        FormCase{"Ran", "[N] -> { [j] }"}, FormCase{"Rev", "[N] -> { [j] -> [i = -1 + j] }"},
        FormCase{"Comp", "[N] -> { [i] : i < 0 or (i >= N and i >= 0) }"},
        FormCase{"AHull", "[N] -> { [i] }"}, FormCase{"PHull", "[N] -> { [i] : 0 < i <= 3 }"},
        FormCase{"SetUnion", "[N] -> { [i] : 0 <= i < N; [i = -1] }"},
        FormCase{"SetMinus", "[N] -> { [i] : 0 <= i <= 1 and i < N }"},
        FormCase{"SetMeet", "[N] -> { [i] : 2 <= i <= 6 and i < N }"},
        FormCase{"RelUnion", "[N] -> { [i] -> [j = 1 + i]; [i] -> [j = 2i] }"},
        FormCase{"RelMinus", "[N] -> { [i] -> [j = 1 + i] : i <= 5 }"},
        FormCase{"RelMeet", "[N] -> { [i] -> [j = 1 + i] : i <= 1 }"},
        // Left first: i -> i + 1 -> 2(i + 1).
        FormCase{"Compose", "[N] -> { [i] -> [k = 2 + 2i] }"},
        FormCase{"Cross", "[N] -> { [i] -> [j = 1 + i, k = 2i] }"},
        FormCase{"InterRange", "[N] -> { [i] -> [j = 1 + i] : -1 <= i <= -2 + N }"},
        FormCase{"SubRange",
                 "[N] -> { [i] -> [j = 1 + i] : i <= -2 or (i >= -1 + N and i >= -1) }"},
        // One level, left to right: ((D + D2) - {4}) * D, which is D without 4.
        FormCase{"Chain",
                 "[N] -> { [i] : 0 <= i < N and (i >= 5 or (5 <= i <= 6) or (2 <= i <= 3) or "
                 "i <= 3) }"},
        FormCase{"FnValue",
                 "error: 'function literal outside an equation body' is not yet supported by "
                 "this compiler"}));

// One object that must fail to evaluate, with the kind and arguments the resulting diagnostic must
// carry.
struct FailureCase {
    const char* object;
    DiagnosticKind kind;
    std::vector<std::string> args;
    // The failing node's text (the object's whole expression unless given).
    const char* at;
};

class CalculatorFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CalculatorFailureTest, FailsAtTheOperation) {
    const FailureCase& k = GetParam();
    auto c = compile(kObjects);
    kelvo_syntax::CalcExpr expr = c->defined(k.object);
    auto value = c->resolver.eval_calc_expr(expr);
    ASSERT_FALSE(value.has_value()) << shown(value);
    // A null 'at' means the diagnostic must cover the object's whole expression. Otherwise
    // range_of_text locates the given text in the compiled source.
    TextRange at = k.at == nullptr ? expr.text_range() : c->range_of_text(k.at);
    // Diagnostic equality compares kind, range and arguments together, so a right kind reported at
    // the wrong node still fails.
    EXPECT_EQ(value.error(), (Diagnostic{k.kind, at, k.args}));
}

using K = DiagnosticKind;

// Unary operators on the wrong kind name the operator and the operand's kind. Binary ones name the
// operator and then the left and right kinds in order. A 'cross' with any set operand is reported
// as Unsupported, not as undefined. Every case here expects the whole expression's range.
INSTANTIATE_TEST_SUITE_P(
    Operators, CalculatorFailureTest,
    ::testing::Values(
        FailureCase{"DomOfSet", K::OperatorUndefinedFor, {"domain", "set"}, nullptr},
        FailureCase{"RangeOfSet", K::OperatorUndefinedFor, {"range", "set"}, nullptr},
        FailureCase{"RevOfSet", K::OperatorUndefinedFor, {"reverse", "set"}, nullptr},
        FailureCase{"CompOfRel", K::OperatorUndefinedFor, {"complement", "relation"}, nullptr},
        FailureCase{"HullOfRel", K::OperatorUndefinedFor, {"affine-hull", "relation"}, nullptr},
        FailureCase{"PolyOfRel", K::OperatorUndefinedFor, {"poly-hull", "relation"}, nullptr},
        FailureCase{"SetPlusRel", K::OperatorUndefinedBetween, {"+", "set", "relation"}, nullptr},
        FailureCase{"RelMinusSet", K::OperatorUndefinedBetween, {"-", "relation", "set"}, nullptr},
        FailureCase{"SetAtSet", K::OperatorUndefinedBetween, {"@", "set", "set"}, nullptr},
        FailureCase{"SetCrossSet", K::Unsupported, {"cross"}, nullptr},
        FailureCase{"SetCrossRel", K::Unsupported, {"cross"}, nullptr},
        FailureCase{"SetInterRange",
                    K::OperatorUndefinedBetween,
                    {"intersectRange", "set", "set"},
                    nullptr},
        FailureCase{"RelSubRel",
                    K::OperatorUndefinedBetween,
                    {"subtractRange", "relation", "relation"},
                    nullptr}));

// A variable domain naming nothing declared fails as a lookup.
TEST(CalculatorTest, VariableDomainOfUndeclaredName) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  define
    V = {Nope}
.)");
    auto value = c->resolver.eval_calc_expr(c->defined("V"));
    ASSERT_FALSE(value.has_value());
    // The expected diagnostic has an empty range at offset zero, not the name's position in the
    // source.
    EXPECT_EQ(value.error(), (Diagnostic{K::NotDefined, TextRange{0, 0}, {"Nope"}}));
}

// The broken set sits inside a complement, which in turn sits inside a union, so the failure must
// travel out through two operators unchanged.
TEST(CalculatorTest, IslFailureInsideAnOperandIsPassedOn) {
    auto c = compile(R"(affine S [N] -> { : N > 0 }
  define
    V = {[i] : i > 0} + complement {[i] : i < }
.)");
    auto value = c->resolver.eval_calc_expr(c->defined("V"));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, K::Failure);
    // isl's bare "syntax error" is said in the source's terms, at the operator without operand.
    EXPECT_EQ(value.error().args[0], "syntax error: an expression is missing after '<'");
    // The two-argument form finds '<' within the text of the broken operand.
    EXPECT_EQ(value.error().range, c->range_of_text("<", "{[i] : i < }"));
}

// A definitions fragment spliced into a fixed system header, the object to evaluate, and the
// source text of the operation that lost an operand.
struct MissingCase {
    const char* source_objects;
    const char* object;
    const char* at;
};

class CalculatorMissingOperandTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(CalculatorMissingOperandTest, ReportsMissingOperand) {
    const MissingCase& k = GetParam();
    auto c =
        compile(std::string("affine S [N] -> { : N > 0 }\n  define\n") + k.source_objects + "\n.");
    // The fragments do not parse cleanly. The resolver still evaluates the recovered tree, and in
    // it each absent operand becomes a name lookup that fails.
    EXPECT_FALSE(c->parse.errors().empty());
    auto value = c->resolver.eval_calc_expr(c->defined(k.object));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(),
              (Diagnostic{K::NotDefined, c->range_of_text(k.at), {"<missing operand>"}}));
    // The message quotes the placeholder name as if it were an ordinary undefined name.
    EXPECT_EQ(value.error().message(), "'<missing operand>' is not defined");
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, CalculatorMissingOperandTest,
    ::testing::Values(MissingCase{"    P = ( )", "P", "( )"},
                      MissingCase{"    U = domain ;", "U", "domain"},
                      MissingCase{"    B = {[i]} + ;", "B", "{[i]} +"},
                      // The inner operation, which lost its left operand (so that its one
                      // operand counts as the left one), is reported before the outer one.
                      MissingCase{"    B = ( + {[i]}) * ;", "B", "+ {[i]}"}));

// Even indices append a union and odd ones a difference, so the last operator, at i = 999, takes
// the point -5 away again.
TEST(CalculatorTest, LongOperatorChainEvaluatesLeftToRight) {
    std::string chain = "{[i] : 0 <= i < N}";
    // Adding and taking away -5 in turn, ending with taking it away: only a left-to-right
    // evaluation leaves exactly the first set.
    for (int i = 0; i < 1000; ++i) {
        chain += i % 2 == 0 ? " + {[i] : i = -5}" : " - {[i] : i = -5}";
    }
    auto c = compile("affine S [N] -> { : N > 0 }\n  define\n    Long = " + chain + "\n.");
    // The 1000 operators form one flat chain rather than nested parentheses, so this input is not
    // refused by the nesting bound tested below.
    ASSERT_TRUE(c->parse.errors().empty());
    EXPECT_EQ(shown(c->resolver.eval_calc_expr(c->defined("Long"))), "[N] -> { [i] : 0 <= i < N }");
}

// Evaluating P0 goes through P1 to P9 and then P10, so ten layers of 200 parentheses each give
// 2000 levels.
TEST(CalculatorTest, NestingIsBoundedAcrossDefinitions) {
    // Each object wraps the next in 200 parentheses: each one alone is fine, but ten of them
    // chained nest 2000 evaluations deep.
    std::string source = "affine S [N] -> { : N > 0 }\n  define\n";
    for (int i = 0; i < 10; ++i) {
        source += "    P" + std::to_string(i) + " = " + std::string(200, '(') + "P" +
                  std::to_string(i + 1) + std::string(200, ')') + "\n";
    }
    source += "    P10 = {[i] : 0 <= i < N}\n.";
    auto c = compile(source);
    ASSERT_TRUE(c->parse.errors().empty());
    Resolver& r = c->resolver;
    auto deep = r.eval_calc_expr(c->defined("P0"));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message(), "'calculator expressions nested more than 1000 levels "
                                      "deep' is not yet supported by this compiler");
    // The failed deep evaluation leaves no per-definition state behind in the resolver, so a later
    // evaluation starts clean.
    EXPECT_TRUE(r.defined_state().empty());
    // From P7 only three wrappers remain (P7, P8 and P9), which is 600 levels and within the
    // bound, so the same definitions succeed.
    EXPECT_EQ(shown(r.eval_calc_expr(c->defined("P7"))), "[N] -> { [i] : 0 <= i < N }");
}

// Function literals, array functions and polynomials live inside equations.
constexpr const char* kEquations = R"(constant C = 2
affine S [N] -> { : N > 0 }
  inputs
    X : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    Y : {[i, j] : 0 <= i < N and 0 <= j < N};
  let
    Y[i, j] = X[i + C, j] + (a, b -> a + 1, 2b, floor((a + C) / 2)) @ X
      + (a -> (a - 1) * 3 % 4) @ X + X[] + val {i*j : i < N; 0} + val {i;}
      + ([i] -> [i]) @ X + (a -> floor()) @ X + (a -> a + ) @ X + val [i, j]
      + val {[i] -> i * i};
.)";

// calc() returns the node of the given kind whose text matches exactly.
TEST(CalculatorFunctionTest, ArrayFunctionUsesTheGivenNames) {
    auto c = compile(kEquations);
    auto f = c->calc(SyntaxKind::ARRAY_FUNCTION, "[i + C, j]");
    // The constant is substituted in an array function's text.
    EXPECT_EQ(shown(c->resolver.eval_function(f, {"i", "j"})),
              "[N] -> { [i, j] -> [(2 + i), (j)] }");
    // The given names become the input tuple. The extra leading p passes through unused, and i and
    // j are still matched by name.
    EXPECT_EQ(shown(c->resolver.eval_function(f, {"p", "i", "j"})),
              "[N] -> { [p, i, j] -> [(2 + i), (j)] }");
    // Without brackets around its text, an array function has no outputs.
    auto empty = c->calc(SyntaxKind::ARRAY_FUNCTION, "[]");
    EXPECT_EQ(shown(c->resolver.eval_function(empty, {"i", "j"})), "[N] -> { [i, j] -> [] }");
}

// A function literal names its own inputs. The names handed to eval_function (i, j) do not appear
// in the result.
TEST(CalculatorFunctionTest, FunctionLiteralUsesItsOwnNames) {
    auto c = compile(kEquations);
    auto f = c->calc(SyntaxKind::FUNCTION, "(a, b -> a + 1, 2b, floor((a + C) / 2))");
    auto function = f.as<kelvo_syntax::Function>();
    std::vector<std::string> rendered;
    for (const auto& e : function->exprs()) {
        rendered.push_back(*render_fn_expr(e));
    }
    // Rendered alone, literals are verbatim; evaluated, named constants are replaced in them as
    // everywhere else (C is 2).
    EXPECT_EQ(rendered, (std::vector<std::string>{"(a + 1)", "2b", "floor(((a + C) / 2))"}));
    auto ma = c->resolver.eval_function(f, {"i", "j"});
    ASSERT_TRUE(ma.has_value()) << ma.error().message();
    // With C = 2, floor((a + 2) / 2) equals 1 + floor(a / 2), which is how isl prints the third
    // output.
    EXPECT_EQ(ma->to_string(), "[N] -> { [a, b] -> [(1 + a), (2b), (1 + floor((a)/2))] }");

    auto g = c->calc(SyntaxKind::FUNCTION, "(a -> (a - 1) * 3 % 4)");
    // render_fn_expr parenthesizes every binary operation, so the nesting that precedence implies
    // becomes explicit.
    EXPECT_EQ(*render_fn_expr(g.as<kelvo_syntax::Function>()->exprs()[0]), "(((a - 1) * 3) % 4)");
    // (3a - 3) mod 4 is (1 - a) mod 4.
    EXPECT_EQ(shown(c->resolver.eval_function(g, {})), "[N] -> { [a] -> [((1 - a) mod 4)] }");
}

// A missing operand inside a function literal is reported like one in a calculator expression: as
// NotDefined of '<missing operand>', at the call or operation that lacks it.
TEST(CalculatorFunctionTest, RenderFailures) {
    auto c = compile(kEquations);
    auto floor = c->calc(SyntaxKind::FUNCTION, "(a -> floor())");
    auto f = c->resolver.eval_function(floor, {});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(),
              (Diagnostic{K::NotDefined, c->range_of_text("floor()"), {"<missing operand>"}}));
    auto binary = c->calc(SyntaxKind::FUNCTION, "(a -> a + )");
    auto b = c->resolver.eval_function(binary, {});
    ASSERT_FALSE(b.has_value());
    // The second argument narrows the search to the literal's text, so the range is the 'a +'
    // inside it.
    EXPECT_EQ(
        b.error(),
        (Diagnostic{K::NotDefined, c->range_of_text("a +", "(a -> a + )"), {"<missing operand>"}}));
}

TEST(CalculatorFunctionTest, NonFunctionsAndFuzzyForms) {
    auto c = compile(kEquations);
    // Without a text argument, calc() picks the only node of that kind in kEquations. Here that is
    // the polynomial written with its own tuple.
    auto polynomial = c->calc(SyntaxKind::POLYNOMIAL);
    auto f = c->resolver.eval_function(polynomial, {"i"});
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), (Diagnostic{K::OperatorUndefinedFor,
                                     polynomial.text_range(),
                                     {"function position", "non-function calculator expression"}}));
    auto fuzzy = c->calc(SyntaxKind::FUZZY_FUNCTION);
    auto v = c->resolver.eval_calc_expr(fuzzy);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), (Diagnostic{K::Unsupported, fuzzy.text_range(), {"fuzzy function"}}));
    // The same array function that eval_function accepts above is refused when evaluated as a
    // plain calculator expression.
    auto literal = c->calc(SyntaxKind::ARRAY_FUNCTION, "[i + C, j]");
    EXPECT_EQ(c->resolver.eval_calc_expr(literal).error(),
              (Diagnostic{K::Unsupported,
                          literal.text_range(),
                          {"function literal outside an equation body"}}));
}

TEST(CalculatorPolynomialTest, PolynomialsOverTheIndexSpace) {
    auto c = compile(kEquations);
    Resolver& r = c->resolver;
    // node() takes the polynomial pieces themselves. eval_polynomial_in_context reads them over
    // the given index names.
    auto pieces = c->node(SyntaxKind::ARRAY_POLYNOMIAL, "{i*j : i < N; 0}");
    // isl keeps no piece for the zero polynomial.
    EXPECT_EQ(shown(r.eval_polynomial_in_context(pieces, {"i", "j"})),
              "[N] -> { [i, j] -> i * j : i < N }");
    // A trailing ";" leaves an empty piece, which isl refuses.
    auto trailing = c->node(SyntaxKind::ARRAY_POLYNOMIAL, "{i;}");
    auto failed = r.eval_polynomial_in_context(trailing, {"i"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, K::Failure);
    // The failure is reported over the whole polynomial node, not over the empty piece.
    EXPECT_EQ(failed.error().range, trailing.text_range());
    // A polynomial written with its own tuple is read as it stands.
    auto own = c->calc(SyntaxKind::POLYNOMIAL);
    EXPECT_EQ(shown(r.eval_calc_expr(own)), "[N] -> { [i] -> i^2 }");
}

} // namespace
} // namespace kelvo_model::testing

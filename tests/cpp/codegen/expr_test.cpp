/*
 * Checks that gen_value turns normalized expression trees into C text. The fixture describes a
 * program with parameter N, variables A and B and the local s, and generates every expression
 * under the index names i and j. Constructs it cannot translate come back as "unsupported" errors
 * that name the construct. States that normalization never leaves are thrown as InternalError
 * instead. Both outcomes are compared through the text of the result or of the error.
 */
#include "kelvo/codegen/expr.hpp"

#include "ir_fixture.hpp"

#include "kelvo/internal_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelvo_codegen;
using kelvo_test::exprs;
using kelvo_test::K;
using kelvo_transform::Expr;
using kelvo_transform::Operator;

// A program with the parameter N, the input A over [i, j], the output B over [i] and the local s.
struct ExprGenTest : ::testing::Test {
    kelvo_test::IrBuilder b;
    // The last field of each variable is true only for the local s, as the fixture comment
    // describes. Gen below refers to the same three names.
    ProgramNames names{"f", {}, 2, {"N"}, {{"A", 2, false}, {"B", 1, false}, {"s", 1, true}}};
    Gen gen{b.ctx, {"N"}, names, {{"A", {2, 0}}, {"B", {1, 1}}, {"s", {1, 2}}}};
    std::vector<std::string> ij = {"i", "j"};

    // Every node built here lies on [N] -> { [i, j] }, which matches the two index names in ij.
    Expr at(K kind) const { return b.node(std::move(kind), "[N] -> { [i, j] }"); }
    Expr lit(std::string text) const { return at(K::Int{std::move(text)}); }
    // A read is a Dependence whose variable node lies on the zero-dimensional domain. The function
    // maps [i, j] to the variable's indices, so the access prints as a macro call such as A(j,N -
    // i).
    Expr read(std::string variable, std::string_view function) const {
        return at(
            K::Dependence{b.fn(function), b.node(K::Variable{std::move(variable)}, "{ [] }")});
    }

    // The C text of `e`, or the display text of its error.
    std::string c(const Expr& e) {
        auto result = gen_value(gen, ij, e);
        return result ? result->to_string() : result.error().to_string();
    }
};

TEST_F(ExprGenTest, LiteralsReadsAndOperators) {
    // Integer literals are cast to float, so every generated value is a float.
    EXPECT_EQ(c(lit("3")), "((float)(3))");
    // Kelvo literals are decimal: no octal constants, no integer constants C cannot hold.
    EXPECT_EQ(c(lit("010")), "((float)(10))");
    EXPECT_EQ(c(lit("08")), "((float)(8))");
    EXPECT_EQ(c(lit("000")), "((float)(0))");
    EXPECT_EQ(c(lit("123456789012345678")), "((float)(123456789012345678))");
    // 123456789012345678 fits in a 64-bit integer, but the 22-digit literal is greater than 2^64,
    // so it is written as a floating constant ending in .0.
    EXPECT_EQ(c(lit("1234567890123456789012")), "((float)(1234567890123456789012.0))");
    EXPECT_EQ(c(at(K::Real{"0.5"})), "((float)(0.5))");
    // Booleans become float constants directly, with no cast.
    EXPECT_EQ(c(at(K::Bool{true})), "1.0f");
    EXPECT_EQ(c(at(K::Bool{false})), "0.0f");
    EXPECT_EQ(c(read("A", "[N] -> { [i, j] -> [j, N - i] }")), "A(j,N - i)");
    EXPECT_EQ(c(at(K::Binary{"=", lit("1"), lit("2")})), "((((float)(1))) == (((float)(2))))");
    EXPECT_EQ(c(at(K::Binary{"or", lit("1"), lit("2")})), "((((float)(1))) || (((float)(2))))");
    // C has no logical xor, so each operand is turned into a truth value with != 0 and the two
    // truths are compared with !=.
    EXPECT_EQ(c(at(K::Binary{"xor", lit("1"), lit("2")})),
              "(((((float)(1))) != 0) != ((((float)(2))) != 0))");
    EXPECT_EQ(c(at(K::Binary{"max", lit("1"), lit("2")})), "max(((float)(1)), ((float)(2)))");
    EXPECT_EQ(c(at(K::Unary{"-", lit("1")})), "(-(((float)(1))))");
    EXPECT_EQ(c(at(K::Unary{"not", lit("1")})), "(!(((float)(1))))");
    EXPECT_EQ(c(at(K::If{lit("1"), lit("2"), lit("3")})),
              "(((float)(1))) ? (((float)(2))) : (((float)(3)))");
    // val(f) prints the single output of the function as affine text, with parameters before
    // dimensions, and casts it to float: 2i + N becomes N + 2*i.
    EXPECT_EQ(c(at(K::IndexFunction{b.fn("[N] -> { [i, j] -> [2i + N] }")})), "((float)(N + 2*i))");
    // A named max over several operands folds from the left into nested two-argument calls: 1, 2,
    // 3 gives max(max(1, 2), 3).
    EXPECT_EQ(c(at(K::MultiArg{Operator::named("max"), exprs(lit("1"), lit("2"), lit("3"))})),
              "max(max(((float)(1)), ((float)(2))), ((float)(3)))");
    EXPECT_EQ(c(at(K::MultiArg{Operator::named("sum"), exprs(lit("1"), lit("2"))})),
              "((((float)(1))) + (((float)(2))))");
    // An external operator is called with all its operands at once, and its name is recorded in
    // gen.externs().
    EXPECT_EQ(c(at(K::MultiArg{Operator::external("g"), exprs(lit("1"), lit("2"))})),
              "g(((float)(1)), ((float)(2)))");
    EXPECT_EQ(gen.externs(), (std::set<std::string>{"g"}));
}

TEST_F(ExprGenTest, CaseBranchesBecomeConditionsOnTheirContextDomains) {
    // A case with one branch is just that branch's value, with no condition.
    EXPECT_EQ(c(at(K::Case{std::nullopt, exprs(lit("1"))})), "((float)(1))");
    std::vector<Expr> branches;
    // The third set given to b.node is the branch's context domain. Its constraints become the C
    // condition that guards the branch.
    branches.push_back(b.node(K::Int{"1"}, "[N] -> { [i, j] }", "[N] -> { [i, j] : i = 0 }"));
    branches.push_back(
        b.node(K::Int{"2"}, "[N] -> { [i, j] }", "[N] -> { [i, j] : i > 0 and j = N }"));
    // The last branch has no narrower domain, so it becomes the final else. The constraint i > 0
    // prints as i >= 1 because the indices are integers.
    branches.push_back(b.node(K::Int{"3"}, "[N] -> { [i, j] }"));
    EXPECT_EQ(c(at(K::Case{std::nullopt, std::move(branches)})),
              "(i == 0) ? (((float)(1))) : ((i >= 1 && j == N) ? (((float)(2))) : (((float)(3))))");
}

TEST_F(ExprGenTest, UntranslatableConstructsAreRefusedByName) {
    EXPECT_EQ(c(at(K::Binary{"%", lit("1"), lit("2")})),
              "unsupported: unknown binary operator '%'");
    EXPECT_EQ(c(at(K::Unary{"~", lit("1")})), "unsupported: unknown unary operator '~'");
    EXPECT_EQ(c(at(K::Case{std::nullopt, {}})), "unsupported: case with zero branches");
    EXPECT_EQ(c(at(K::MultiArg{Operator::named("max"), {}})),
              "unsupported: 'max' applied to no operands");
    EXPECT_EQ(c(at(K::MultiArg{Operator::named("%"), exprs(lit("1"))})),
              "unsupported: unknown operator '%'");
    EXPECT_EQ(c(read("Q", "{ [i, j] -> [i] }")),
              "unsupported: reference to undeclared variable 'Q'");
    // B is one-dimensional, but this function has one input while there are two ambient indices.
    EXPECT_EQ(
        c(read("B", "{ [i] -> [i] }")),
        "unsupported: dependence function arity (1) doesn't match the ambient index count (2)");
    // Here the input count matches, but the function's two outputs do not fit B's one dimension.
    EXPECT_EQ(c(read("B", "{ [i, j] -> [i, j] }")),
              "unsupported: dependence function's output arity doesn't match 'B''s own "
              "dimensionality");
    // What normalization never leaves is a broken invariant, not an unsupported construct.
    EXPECT_THROW(c(at(K::Variable{"A"})), kelvo::InternalError);
    // A Dependence on a literal drops the function and yields the literal. Over any other
    // expression, such as this Unary, it throws.
    EXPECT_EQ(c(at(K::Dependence{b.fn("{ [i, j] -> [i] }"), lit("1")})), "((float)(1))");
    EXPECT_THROW(c(at(K::Dependence{b.fn("{ [i, j] -> [i] }"), at(K::Unary{"-", lit("1")})})),
                 kelvo::InternalError);
    EXPECT_EQ(c(at(K::IndexFunction{b.fn("{ [i, j] -> [i, j] }")})),
              "unsupported: val(f) codegen only implemented for a single-output function");
    std::vector<Expr> branches;
    branches.push_back(lit("1"));
    branches.push_back(lit("2"));
    // Two branches on the full domain throw InternalError, while a case with zero branches is only
    // refused.
    EXPECT_THROW(c(at(K::Case{std::nullopt, std::move(branches)})), kelvo::InternalError);
}

} // namespace

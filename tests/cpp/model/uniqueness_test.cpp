/*
 * Checks that check_system_uniqueness reports repeated variable names, defined-object names,
 * equations and constants of one parsed system, and that collect_variable_names and walk_expr
 * visit an expression in pre-order. Each table case is parsed through ParsedSystem, which must
 * yield a system before any check runs. The uniqueness result is then compared with the expected
 * diagnostics against the same source text, and run a second time to pin its order. Walker cases
 * splice a right-hand side into a one-output system and inspect its first standard equation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_fixture.hpp"
#include "kelvo/model/uniqueness.hpp"
#include "kelvo/model/walk.hpp"

namespace {

using kelvo_check_test::Expected;
using kelvo_check_test::ParsedSystem;
using kelvo_model::DiagnosticKind;
using K = kelvo_model::DiagnosticKind;

// One table entry: a name that becomes the test's suffix, the full source, and the diagnostics in
// the order they are reported. In every entry the trailing number matches the position of that
// text among its repeats in the source, counted from 0: in DeclaredThreeTimes X appears three
// times, as 0, 1 and 2.
struct UniquenessCase {
    const char* name;
    std::string source;
    std::vector<Expected> expected;
};

// The system header shared by most cases.
const std::string kHead = "affine S [N] -> { : N > 0 }\n";

// The cases fix these rules. Names are grouped by first occurrence, and name duplicates come
// before equation duplicates, which come before constant duplicates. Equations clash only within
// one body. Use equations clash only with standard equations, even when one names Y twice. A
// constant in a package does not clash with one at top level.
const UniquenessCase kCases[] = {
    {"InputAndOutput",
     kHead + "inputs A : {[i] : 0 <= i < N};\noutputs A : {[i] : 0 <= i < N};\n.",
     {{K::DuplicateName, "A", {"A"}, 0}, {K::DuplicateName, "A", {"A"}, 1}}},
    {"PlainBeforeFuzzyInOneSection",
     kHead + "locals\n  fuzzy F : {[i] : 0 <= i < N} -> {[j] : 0 <= j < N}\n"
             "  F : {[i] : 0 <= i < N};\n.",
     // The plain variable is entered first, so the later declaration is reported first.
     {{K::DuplicateName, "F", {"F"}, 1}, {K::DuplicateName, "F", {"F"}, 0}}},
    {"DefinedObjectAfterVariables",
     kHead + "define D = {[i] : 0 <= i < N}\noutputs D : {[i] : 0 <= i < N};\n.",
     {{K::DuplicateName, "D", {"D"}, 1}, {K::DuplicateDefinedName, "D", {"D"}, 0}}},
    {"DeclaredThreeTimes",
     kHead + "inputs X : {[i] : 0 <= i < N};\noutputs X : {[i] : 0 <= i < N};\n"
             "locals X : {[i] : 0 <= i < N};\n.",
     {{K::DuplicateName, "X", {"X"}, 0},
      {K::DuplicateName, "X", {"X"}, 1},
      {K::DuplicateName, "X", {"X"}, 2}}},
    {"NamesInOrderOfFirstOccurrence",
     kHead + "inputs B, A : {[i] : 0 <= i < N};\noutputs A, B : {[i] : 0 <= i < N};\n.",
     {{K::DuplicateName, "B", {"B"}, 0},
      {K::DuplicateName, "B", {"B"}, 1},
      {K::DuplicateName, "A", {"A"}, 0},
      {K::DuplicateName, "A", {"A"}, 1}}},
    {"TwoStandardEquationsInOneBody",
     kHead + "inputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\n"
             "let\n  Y[i] = X[i];\n  Y[i] = X[i] + 1[];\n.",
     {{K::DuplicateEquation, "Y", {"Y"}, 1}, {K::DuplicateEquation, "Y", {"Y"}, 2}}},
    {"SameEquationInTwoBodies",
     kHead + "inputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\n"
             "when {: N < 5} let Y[i] = X[i];\nwhen {: N >= 5} let Y[i] = X[i];\n.",
     {}},
    {"StandardThenUseEquation",
     kHead + "inputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\n"
             "let\n  Y[i] = X[i];\n  (Y) = T[N](X);\n.",
     {{K::DuplicateEquation, "Y", {"Y"}, 1}, {K::DuplicateUseOutput, "(Y) = T[N](X);", {"Y"}}}},
    {"UseThenStandardEquation",
     kHead + "inputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\n"
             "let\n  (Y) = T[N](X);\n  Y[i] = X[i];\n.",
     {{K::DuplicateUseOutput, "(Y) = T[N](X);", {"Y"}}, {K::DuplicateEquation, "Y", {"Y"}, 2}}},
    {"OnlyUseEquations",
     kHead + "inputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\n"
             "let\n  (Y) = T[N](X);\n  (Y, Y) = T[N](X);\n.",
     {}},
    {"TwoTopLevelConstants",
     "constant N = 3\nconstant M = 1\nconstant N = 4\n" + kHead + ".",
     {{K::DuplicateConstant, "N", {"N"}, 0}, {K::DuplicateConstant, "N", {"N"}, 1}}},
    {"ConstantInPackageAndAtTopLevel",
     "package p { constant N = 3 }\nconstant N = 4\n" + kHead + ".",
     {}},
    {"EmptySystem", kHead + ".", {}},
    {"GroupsInFixedOrder",
     "constant C = 1\nconstant C = 2\n" + kHead +
         "inputs X : {[i] : 0 <= i < N};\noutputs Y : {[i] : 0 <= i < N};\n"
         "locals X : {[i] : 0 <= i < N};\n"
         "let\n  Y[i] = X[i];\n  Y[i] = X[i];\n.",
     {{K::DuplicateName, "X", {"X"}, 0},
      {K::DuplicateName, "X", {"X"}, 1},
      {K::DuplicateEquation, "Y", {"Y"}, 1},
      {K::DuplicateEquation, "Y", {"Y"}, 2},
      {K::DuplicateConstant, "C", {"C"}, 0},
      {K::DuplicateConstant, "C", {"C"}, 1}}},
};

// Lets gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const UniquenessCase& c, std::ostream* os) {
    *os << c.name;
}

class UniquenessTest : public testing::TestWithParam<UniquenessCase> {};

TEST_P(UniquenessTest, ReportsDuplicates) {
    const UniquenessCase& c = GetParam();
    ParsedSystem parsed(c.source);
    auto system = parsed.system();
    // A parse failure stops the case here and prints the syntax errors, so a broken source is not
    // mistaken for a missing diagnostic.
    ASSERT_TRUE(system.has_value()) << parsed.syntax_errors();
    auto first = kelvo_model::check_system_uniqueness(*system);
    kelvo_check_test::expect_diagnostics(parsed.source(), first, c.expected);
    // The order is fixed: a second run reports the same list.
    EXPECT_EQ(kelvo_model::check_system_uniqueness(*system), first);
}

// The generator turns each case's name into the test's suffix, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, UniquenessTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The define and the output D carry different kinds in the table above, yet both show the same
// message; the two D equations after them share the equation message.
TEST(UniquenessMessageTest, DuplicateNamesShowTheSameText) {
    ParsedSystem parsed(kHead + "define D = {[i] : 0 <= i < N}\noutputs D : {[i] : 0 <= i < N};\n"
                                "let D[i] = 0[]; D[i] = 1[];\n.");
    auto system = parsed.system();
    ASSERT_TRUE(system.has_value()) << parsed.syntax_errors();
    std::vector<std::string> messages;
    for (const auto& d : kelvo_model::check_system_uniqueness(*system)) {
        messages.push_back(d.message());
    }
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "duplicate name 'D'", "duplicate name 'D'",
                  "this equation defines 'D', which is already defined by another equation",
                  "this equation defines 'D', which is already defined by another equation"}));
}

// ---- the expression walker ----

struct WalkCase {
    const char* name;
    std::string rhs;
    // The names collect_variable_names should return, in walk order.
    std::vector<std::string> names;
};

// Index expressions and literals contribute no names. A `B` after unary minus and the target of
// `@` both count.
const WalkCase kWalkCases[] = {
    {"PreOrderSiblingsInOrder", "A[i] + B[i] * C[i]", {"A", "B", "C"}},
    {"IfBranches", "if P[i] then Q[i] else R[i]", {"P", "Q", "R"}},
    {"CaseAndRestrict", "case { {: i < 2} : A[i]; auto : B[i]; }", {"A", "B"}},
    {"ReduceAndCall", "max(reduce(+, [j], A[i, j]), -B, (C[i]))", {"A", "B", "C"}},
    {"SelectAndDependence", "select {[i] -> [i, j]} from (A[i]) + (i -> i) @ B", {"A", "B"}},
    {"LiteralsAndIndexOnly", "val [i] + 1[] + 2.5[]", {}},
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class WalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, CollectsVariableNamesInWalkOrder) {
    const WalkCase& c = GetParam();
    // Y never appears in the right-hand side, so every collected name comes from c.rhs.
    ParsedSystem parsed(kHead + "outputs Y : {[i] : 0 <= i < N};\nlet Y[i] = " + c.rhs + ";\n.");
    auto system = parsed.system();
    ASSERT_TRUE(system.has_value()) << parsed.syntax_errors();
    // The first equation of the only body; the next assertion stops the case if it is not a
    // standard equation or has no expression.
    auto equation = system->bodies().at(0).equations().at(0).as<kelvo_syntax::StandardEquation>();
    ASSERT_TRUE(equation && equation->expr());
    EXPECT_EQ(kelvo_model::collect_variable_names(*equation->expr()), c.names);
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkTest, testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WalkExprTest, VisitsEnclosingBeforeEnclosed) {
    ParsedSystem parsed(kHead + "outputs Y : {[i] : 0 <= i < N};\n"
                                "let Y[i] = case { {: i < 1} : A[i]; auto : (B[i]); };\n.");
    auto system = parsed.system();
    ASSERT_TRUE(system.has_value()) << parsed.syntax_errors();
    auto equation = system->bodies().at(0).equations().at(0).as<kelvo_syntax::StandardEquation>();
    std::vector<kelvo_syntax::SyntaxKind> kinds;
    kelvo_model::walk_expr(*equation->expr(),
                           [&](const kelvo_syntax::Expr& e) { kinds.push_back(e.kind()); });
    using SK = kelvo_syntax::SyntaxKind;
    // A[i] is a dependence node wrapping a variable node, and each restrict precedes its
    // expression. So every parent comes ahead of its children, siblings run left to right, and
    // branch domains add no Expr entries.
    EXPECT_EQ(kinds, (std::vector<SK>{SK::CASE_EXPR, SK::RESTRICT_EXPR, SK::DEPENDENCE_EXPR,
                                      SK::VARIABLE_EXPR, SK::AUTO_RESTRICT_EXPR, SK::PAREN_EXPR,
                                      SK::DEPENDENCE_EXPR, SK::VARIABLE_EXPR}));
}

TEST(WalkExprTest, DeepLeftNestedChainInSourceOrder) {
    // A left-associative chain nests its left operands one level per operator: the deepest
    // tree the parser accepts.
    const int terms = 1000;
    std::string rhs = "A0";
    for (int i = 1; i < terms; ++i) {
        rhs += " + A" + std::to_string(i);
    }
    ParsedSystem parsed(kHead + "outputs Y : {[i] : 0 <= i < N};\nlet Y[i] = " + rhs + ";\n.");
    auto system = parsed.system();
    ASSERT_TRUE(system.has_value()) << parsed.syntax_errors();
    auto equation = system->bodies().at(0).equations().at(0).as<kelvo_syntax::StandardEquation>();
    std::vector<std::string> names = kelvo_model::collect_variable_names(*equation->expr());
    // The count shows no term is lost across 999 nested levels; the first and last names show that
    // the leftmost, deepest operand is visited first.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(terms));
    EXPECT_EQ(names.front(), "A0");
    EXPECT_EQ(names.back(), "A" + std::to_string(terms - 1));
}

} // namespace

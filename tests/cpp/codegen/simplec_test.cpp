/*
 * Builds C syntax trees by hand (expressions, types, statements and functions) and compares their
 * printed text with exact strings. The helpers one, print, n and op only shorten building those
 * trees. The cases pin down where operations take parentheses, how calls, ternaries and pointer
 * types print, how statements indent by depth with tabs, and how signatures show parameters and
 * the static flag.
 */
#include "kelvo/codegen/simplec.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelvo_codegen::simplec;

// Moves a single statement into a list, for the places that take statement lists.
std::vector<Stmt> one(Stmt s) {
    std::vector<Stmt> list;
    list.push_back(std::move(s));
    return list;
}

// Writes the statements at the given depth; the expected texts show one tab per depth level.
std::string print(const std::vector<Stmt>& statements, std::size_t depth) {
    std::string out;
    write_stmts(out, statements, depth);
    return out;
}

Expr n(const char* name) {
    return Expr::name(name);
}

// A comma fold moves every operand into the list in argument order.
template <typename... Args>
Expr op(Op o, Args... args) {
    std::vector<Expr> list;
    (list.push_back(std::move(args)), ...);
    return Expr::operation(o, std::move(list));
}

// Integer expressions print as isl prints its loop bounds: parentheses where C's precedence or
// grouping needs them, and around quotients and remainders in sums and mixed products.
TEST(SimplecExpr, OperationsTakeParenthesesOnlyWhereNeeded) {
    struct Case {
        Expr expr;
        const char* text;
    };
    std::vector<Case> cases;
    // Subtraction groups from the left, so only a nested right operand needs parentheses.
    cases.push_back({op(Op::Sub, n("a"), op(Op::Sub, n("b"), n("c"))), "a - (b - c)"});
    cases.push_back({op(Op::Sub, op(Op::Sub, n("a"), n("b")), n("c")), "a - b - c"});
    cases.push_back({op(Op::Add, n("a"), op(Op::Mul, Expr::int_("4"), n("c"))), "a + 4 * c"});
    cases.push_back({op(Op::Mul, op(Op::Add, n("a"), n("b")), n("c")), "(a + b) * c"});
    // Div and Rem take parentheses inside a sum; ExactDiv in the next case does not. In a product,
    // ExactDiv is parenthesized too.
    cases.push_back({op(Op::Add, op(Op::Div, n("a"), n("b")), n("c")), "(a / b) + c"});
    cases.push_back({op(Op::Add, op(Op::ExactDiv, n("a"), n("b")), n("c")), "a / b + c"});
    cases.push_back({op(Op::Add, op(Op::Rem, n("a"), n("b")), n("c")), "(a % b) + c"});
    cases.push_back({op(Op::Mul, op(Op::ExactDiv, n("a"), n("b")), n("c")), "(a / b) * c"});
    cases.push_back({op(Op::Or, op(Op::And, n("a"), n("b")), n("c")), "(a && b) || c"});
    cases.push_back({op(Op::And, op(Op::Ge, n("a"), n("b")), op(Op::Eq, n("c"), Expr::int_("0"))),
                     "a >= b && c == 0"});
    cases.push_back({op(Op::Neg, op(Op::Add, n("a"), n("b"))), "-(a + b)"});
    // Three operands print as nested two-argument max calls, folded from the left.
    cases.push_back({op(Op::Max, n("a"), n("b"), n("c")), "max(max(a, b), c)"});
    cases.push_back({op(Op::Min, op(Op::Sub, n("N"), Expr::int_("1")), n("c")), "min(N - 1, c)"});
    cases.push_back({op(Op::FloorDiv, op(Op::Add, n("a"), Expr::int_("1")), Expr::int_("4")),
                     "floord(a + 1, 4)"});
    cases.push_back({op(Op::Cond, op(Op::Ge, n("N"), Expr::int_("2")), n("N"), Expr::int_("0")),
                     "N >= 2 ? N : 0"});
    for (const Case& c : cases) {
        EXPECT_EQ(c.expr.to_string(), c.text);
    }
}

TEST(SimplecExpr, CallsTernariesAndTypesPrintTheirFixedText) {
    EXPECT_EQ(Expr::call("f", {}).to_string(), "f()");
    std::vector<Expr> args;
    args.push_back(Expr::raw("a"));
    args.push_back(Expr::call("g", {}));
    EXPECT_EQ(Expr::call("max", std::move(args)).to_string(), "max(a, g())");
    Expr nested = Expr::ternary(Expr::ternary(Expr::raw("a"), Expr::raw("b"), Expr::raw("c")),
                                Expr::raw("d"), Expr::raw("e"));
    // Expr::ternary parenthesizes each operand, unlike Op::Cond above, which prints them bare.
    EXPECT_EQ(nested.to_string(), "((a) ? (b) : (c)) ? (d) : (e)");
    // Depth 0 gives the element type itself, and depth n appends n stars.
    EXPECT_EQ(CType::pointer(0, CType::float_()).to_string(), "float");
    EXPECT_EQ(CType::pointer(3, CType::float_()).to_string(), "float***");
    EXPECT_EQ(CType::pointer(1, CType::char_()).to_string(), "char*");
}

// The loop body prints one tab deeper than the for. A Decl prints "= init" only when it has one,
// an empty raw statement prints a bare line feed, and the step prints as "+= step".
TEST(SimplecStmt, EveryStatementPrintsAtItsDepthWithTabs) {
    std::vector<Stmt> body;
    body.push_back(Stmt{Stmt::Decl{CType::long_(), Expr::raw("c0"), "i"}});
    body.push_back(Stmt{Stmt::Decl{CType::long_(), std::nullopt, "c1"}});
    body.push_back(Stmt::raw(""));
    body.push_back(Stmt{Stmt::Assign{Expr::raw("X(i)"), Expr::raw("1.0f")}});
    body.push_back(Stmt{Stmt::Return{std::nullopt}});
    body.push_back(Stmt{Stmt::Return{Expr::raw("0")}});
    body.push_back(Stmt{Stmt::ExprStmt{Expr::call("f", {})}});
    std::vector<Stmt> loop;
    loop.push_back(Stmt{Stmt::For{"c0", Expr::int_("0"), Expr::raw("c0 < N"), Expr::int_("1"),
                                  std::move(body), ""}});
    EXPECT_EQ(print(loop, 2), "\t\tfor (c0 = 0; c0 < N; c0 += 1) {\n"
                              "\t\t\tlong i = c0;\n"
                              "\t\t\tlong c1;\n"
                              "\n"
                              "\t\t\tX(i) = 1.0f;\n"
                              "\t\t\treturn;\n"
                              "\t\t\treturn 0;\n"
                              "\t\t\tf();\n"
                              "\t\t}\n");
}

TEST(SimplecStmt, IfPrintsItsElseOnlyWhenItHasOne) {
    // Fields are then, else and condition, in that order. An empty then branch still gets braces,
    // and else is printed only when present, on its own line after "}".
    EXPECT_EQ(print(one(Stmt{Stmt::If{{}, {}, Expr::raw("a")}}), 1), "\tif (a) {\n\t}\n");
    EXPECT_EQ(
        print(one(Stmt{Stmt::If{one(Stmt::raw("x;")), one(Stmt::raw("y;")), Expr::raw("a")}}), 0),
        "if (a) {\n\tx;\n}\nelse {\n\ty;\n}\n");
    EXPECT_EQ(print(one(Stmt{Stmt::Block{one(Stmt::raw("x;"))}}), 1), "\t{\n\t\tx;\n\t}\n");
}

TEST(SimplecFunction, SignatureAndBody) {
    // Fields are name, params, body, return type and static flag. No parameters print as (void),
    // and the flag adds "static ".
    Function f{"f", {}, {}, CType::void_(), false};
    f.params.emplace_back(CType::long_(), "N");
    f.params.emplace_back(CType::pointer(1, CType::float_()), "A");
    EXPECT_EQ(f.signature(), "void f(long N, float* A)");
    Function g{"g", {}, one(Stmt{Stmt::Return{Expr::raw("1")}}), CType::long_(), true};
    EXPECT_EQ(g.signature(), "static long g(void)");
    EXPECT_EQ(g.to_string(), "static long g(void) {\n\treturn 1;\n}\n");
}

} // namespace

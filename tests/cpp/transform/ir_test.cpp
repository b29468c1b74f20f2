/*
 * Exercises the transform IR: deep cloning of systems, equations and expression kinds, listing and
 * rebuilding a node's children, moving a descendant into its own ancestor, operator text, and
 * trees too deep to recurse through. `every_kind` builds one external call with one argument of
 * each expression kind, and `sample_system` makes it the right side of the first equation of its
 * first body. Several tests reach into that call by argument position (`top_call(...).args[n]`,
 * `child_exprs(...)[n]`), so the argument order in `every_kind` and the indices in the tests must
 * change together.
 */
#include "ir_fixture.hpp"

#include "kelvo/transform/print.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelvo_test;

// P is the parameter context used by the system and its first body; D1 is the one-dimensional
// domain that most nodes take as their expression domain, and some also as their context domain.
constexpr std::string_view P = "[N] -> { : N >= 1 }";
constexpr std::string_view D1 = "[N] -> { [i] : 0 <= i < N }";

// One expression holding every kind of node once.
Expr every_kind(const IrBuilder& b) {
    // The two-argument `b.node` gives a node an expression domain and no context domain, as the
    // descendant-assignment test below shows.
    auto leaf = [&](ExprKind kind) { return b.node(std::move(kind), D1); };
    // Arguments by index: 0 Variable A, 1 Bool, 2 Int, 3 Real, 4 Dependence, 5 IndexFunction, 6
    // IndexPolynomial, 7 If, 8 Restrict, 9 AutoRestrict, 10 Case, 11 Reduce, 12 Convolution, 13
    // Select, 14 Binary, 15 Unary; ChildrenInDeclarationOrder checks that there are 16.
    return b.node(
        K::MultiArg{
            Operator::external("lib.f"),
            exprs(leaf(K::Variable{"A"}), leaf(K::Bool{true}), leaf(K::Int{"007"}),
                  leaf(K::Real{"1.50"}),
                  b.node(K::Dependence{b.fn("{ [i] -> [i - 1] }"), leaf(K::Variable{"A"})}, D1, D1),
                  leaf(K::IndexFunction{b.fn("{ [i] -> [2i] }")}),
                  leaf(K::IndexPolynomial{b.poly("[N] -> { [i] -> N * i }")}),
                  b.node(K::If{leaf(K::Bool{false}), leaf(K::Int{"1"}), leaf(K::Int{"2"})}, D1),
                  b.node(K::Restrict{b.set("{ [i] : i > 0 }"), leaf(K::Int{"3"})}, D1),
                  b.node(K::AutoRestrict{leaf(K::Int{"4"})}, D1),
                  b.node(K::Case{"c", exprs(leaf(K::Int{"5"}), leaf(K::Int{"6"}))}, D1),
                  b.node(K::Reduce{false,
                                   Operator::named("+"),
                                   b.fn("{ [i, j] -> [i] }"),
                                   {"i", "j"},
                                   b.node(K::Variable{"B"}, "{ [i, j] }")},
                         D1),
                  b.node(K::Convolution{b.set("{ [k] : 0 <= k <= 1 }"), leaf(K::Int{"7"}),
                                        leaf(K::Variable{"A"})},
                         D1),
                  b.node(K::Select{b.map("{ [i] -> [i + 1] }"), leaf(K::Variable{"A"})}, D1),
                  b.node(K::Binary{"*", leaf(K::Int{"8"}), leaf(K::Real{"9.0"})}, D1),
                  b.node(K::Unary{"-", leaf(K::Int{"10"})}, D1))},
        D1, D1);
}

// Every list of the system is non-empty: one input, output and local, two bodies (the second
// without equations) and two equation kinds. This lets the clone test change each of them and see
// the change.
System sample_system(const IrBuilder& b) {
    std::vector<Equation> equations;
    equations.push_back(IrBuilder::standard("X", {"i"}, every_kind(b)));
    equations.push_back(Equation(UseEquation{"lib.sub", exprs(b.node(K::Variable{"X"}, D1)),
                                             exprs(b.node(K::Int{"1"}, D1))}));
    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set(P), std::move(equations)});
    bodies.push_back(SystemBody{b.set("[N] -> { : N >= 5 }"), {}});
    std::vector<Variable> inputs;
    inputs.push_back(b.variable("A", D1));
    std::vector<Variable> outputs;
    outputs.push_back(b.variable("X", D1));
    std::vector<Variable> locals;
    locals.push_back(b.variable("L", D1));
    return System{"sample",           b.set(P),          std::move(inputs),
                  std::move(outputs), std::move(locals), std::move(bodies)};
}

// Gives mutable access to the external call in `every_kind`. `std::get` throws if the first
// equation is not a standard one, and the result of `as` is dereferenced without a null check.
ExprKind::MultiArg& top_call(System& system) {
    auto& equation = std::get<StandardEquation>(system.bodies[0].equations[0].value);
    return *equation.expr.as<K::MultiArg>();
}

// Both printers' output for the original is captured before cloning, so any edit to the clone that
// reached shared state would show up as a difference in the original.
TEST(IrClone, MutatingTheCloneLeavesTheOriginalIntact) {
    IrBuilder b;
    System original = sample_system(b);
    const std::string before = print_ast(original);
    const std::string before_show = show(original);

    System copy = original.clone();
    // Before any edit the clone must print exactly like the original.
    ASSERT_EQ(print_ast(copy), before);

    // Change texts, lists, flags and every kind of isl handle in the clone.
    copy.name = "changed";
    copy.inputs[0].name = "Z";
    copy.parameter_domain =
        must(std::move(copy.parameter_domain).intersect(b.set("[N] -> { : N <= 9 }")), "meet");
    copy.bodies[0].domain =
        must(std::move(copy.bodies[0].domain).set_dim_name(isl::DimType::Param, 0, "M"), "rename");
    copy.locals.clear();
    ExprKind::MultiArg& call = top_call(copy);
    call.operator_ = Operator::named("max");
    call.args[0].as<K::Variable>()->name = "Q";
    call.args[2].as<K::Int>()->text = "8";
    // Argument 4, the Dependence, is one of the nodes built with a context domain, so this reset
    // removes a real handle.
    call.args[4].context_domain.reset();
    // Renaming the input dimension from i to t shows up in the printout as `{ [t] -> [(-1 + t)]
    // }`, one of the strings checked below.
    call.args[4].as<K::Dependence>()->function =
        must(std::move(call.args[4].as<K::Dependence>()->function)
                 .set_dim_name(isl::DimType::In, 0, "t"),
             "rename");
    call.args[10].as<K::Case>()->branches.push_back(b.node(K::Int{"11"}, D1));
    call.args[11].as<K::Reduce>()->body_context[0] = "r";
    call.args[13].as<K::Select>()->relation = b.map("{ [i] -> [i] }");
    call.args[14].expression_domain =
        must(std::move(call.args[14].expression_domain).set_tuple_name("T"), "tuple");
    // This removes argument 15, the Unary, which is why the word "Unary" must be gone from the
    // clone's printout.
    call.args.pop_back();
    std::get<UseEquation>(copy.bodies[0].equations[1].value).input_exprs.clear();

    EXPECT_EQ(print_ast(original), before);
    EXPECT_EQ(show(original), before_show);
    const std::string after = print_ast(copy);
    EXPECT_NE(after, before);
    // Each string traces one edit in the clone, in the order the edits were made. For example,
    // "T[i]" comes from the tuple name set on argument 14's expression domain, and `["r", "j"]`
    // comes from the Reduce body context.
    for (const char* change : {"System \"changed\"", "Z : ", "N <= 9", "[M] -> ", "operator=max",
                               "Variable \"Q\"", "Int \"8\"", "{ [t] -> [(-1 + t)] }", "Int \"11\"",
                               "[\"r\", \"j\"]", "{ [i] -> [i] }", "T[i]"}) {
        EXPECT_NE(after.find(change), std::string::npos) << change;
    }
    EXPECT_EQ(after.find("Unary"), std::string::npos);
    // With the locals cleared, the test expects the printout to have no locals section at all.
    EXPECT_EQ(after.find("locals"), std::string::npos);
}

// `b.ctx` is counted through `use_count`, so each isl handle is taken to hold one reference to the
// shared context. `alone` is the builder's own share, and `with_original - alone` is the share
// held by the original system.
TEST(IrClone, CloneOutlivesTheOriginalAndOwnsItsOwnHandles) {
    IrBuilder b;
    const std::size_t alone = b.ctx.use_count();
    // The original is held in an optional so that it can be destroyed while its clone lives on.
    std::optional<System> original = sample_system(b);
    const std::size_t with_original = b.ctx.use_count();
    ASSERT_GT(with_original, alone);
    const std::string before = print_ast(*original);

    System copy = original->clone();
    // Every isl handle of the clone is its own copy, holding its own context reference.
    EXPECT_EQ(b.ctx.use_count() - with_original, with_original - alone);

    original.reset();
    // Once the original is gone, only the clone's references remain, and there are as many of them
    // as the original had.
    EXPECT_EQ(b.ctx.use_count(), with_original);
    EXPECT_EQ(print_ast(copy), before);
    System second = copy.clone();
    EXPECT_EQ(show(second), show(copy));
}

// Cloning each equation must keep its variant alternative. Each cloned argument kind, wrapped in a
// fresh node with a copy of the same expression domain and no context, must print like the
// original argument under the index name i.
TEST(IrClone, CloneOfEachEquationKindAndExprKind) {
    IrBuilder b;
    System system = sample_system(b);
    for (const Equation& equation : system.bodies[0].equations) {
        Equation copy = equation.clone();
        EXPECT_EQ(copy.value.index(), equation.value.index());
    }
    const Expr& root = std::get<StandardEquation>(system.bodies[0].equations[0].value).expr;
    for (const Expr* arg : child_exprs(*root.kind)) {
        ExprKind kind = arg->kind->clone();
        EXPECT_EQ(kind.value.index(), arg->kind->value.index());
        Expr wrapped(std::move(kind), arg->expression_domain.copy(), std::nullopt);
        EXPECT_EQ(ShowPrinter(false).expr(wrapped, std::vector<std::string>{"i"}),
                  ShowPrinter(false).expr(*arg, std::vector<std::string>{"i"}));
    }
}

// `child_exprs` of the top call yields its 16 arguments in order. Each checked kind then lists its
// own children in declaration order: If gives condition, then and else; Convolution gives kernel,
// then data; Binary gives lhs, then rhs.
TEST(IrExpr, ChildrenInDeclarationOrder) {
    IrBuilder b;
    Expr root = every_kind(b);
    std::vector<Expr*> args = child_exprs(*root.kind);
    ASSERT_EQ(args.size(), 16u);
    // Renders each direct child of a node with the non-parenthesizing printer, naming the single
    // index dimension i.
    auto texts = [&](Expr& e) {
        std::vector<std::string> out;
        for (Expr* child : child_exprs(*e.kind)) {
            out.push_back(ShowPrinter(false).expr(*child, std::vector<std::string>{"i"}));
        }
        return out;
    };
    using Texts = std::vector<std::string>;
    // A leaf such as the Variable has no children.
    EXPECT_EQ(texts(*args[0]), Texts{});
    EXPECT_EQ(texts(*args[4]), Texts{"A"});
    EXPECT_EQ(texts(*args[7]), (Texts{"false", "1", "2"}));
    EXPECT_EQ(texts(*args[10]), (Texts{"5", "6"}));
    EXPECT_EQ(texts(*args[11]), Texts{"B"});
    EXPECT_EQ(texts(*args[12]), (Texts{"7", "A"}));
    EXPECT_EQ(texts(*args[14]), (Texts{"8", "9.0"}));
    EXPECT_EQ(texts(*args[15]), Texts{"10"});
}

// Cloning a node's children and giving them back through `with_children` must rebuild an equal
// node. A list that is one child too long or one too short must be rejected with InternalError.
TEST(IrExpr, WithChildrenRebuildsAroundExactlyItsChildren) {
    IrBuilder b;
    Expr root = every_kind(b);
    for (Expr* node : child_exprs(*root.kind)) {
        std::vector<Expr> children;
        // `std::as_const` selects the read-only overload of `for_each_child`.
        for_each_child(std::as_const(*node->kind),
                       [&](const Expr& child) { children.push_back(child.clone()); });
        ASSERT_EQ(children.size(), child_count(*node->kind));
        Expr rebuilt(with_children(*node->kind, children), node->expression_domain.copy(),
                     std::nullopt);
        std::vector<std::string> names{"i"};
        EXPECT_EQ(ShowPrinter(false).expr(rebuilt, names), ShowPrinter(false).expr(*node, names));

        children.push_back(b.node(K::Int{"0"}, D1));
        EXPECT_THROW(with_children(*node->kind, children), kelvo::InternalError);
        // The extra child is removed again, so the shortened list below is one short of the real
        // count.
        children.pop_back();
        // Leaf kinds have no child to remove, so for them only the too-long case is checked.
        if (!children.empty()) {
            children.pop_back();
            EXPECT_THROW(with_children(*node->kind, children), kelvo::InternalError);
        }
    }
}

// Assigning a node's own descendant to it must replace the whole node and keep the moved node's
// fields, not the target's. After the second move, the Int has no context domain, although the
// Binary it replaced had one.
TEST(IrExpr, AssigningADescendantReplacesTheNode) {
    IrBuilder b;
    Expr e = b.node(
        K::Unary{"-",
                 b.node(K::Binary{"+", b.node(K::Int{"1"}, D1), b.node(K::Int{"2"}, D1)}, D1, D1)},
        D1);
    // The right side lives inside `e`, so the assignment must take the child out before the old
    // tree is released.
    e = std::move(e.as<K::Unary>()->expr);
    ASSERT_NE(e.as<K::Binary>(), nullptr);
    EXPECT_EQ(ShowPrinter(false).expr(e, {}), "(1 + 2)");
    ASSERT_TRUE(e.context_domain.has_value());
    e = std::move(e.as<K::Binary>()->rhs);
    EXPECT_EQ(ShowPrinter(false).expr(e, {}), "2");
    EXPECT_FALSE(e.context_domain.has_value());
}

TEST(IrExpr, OperatorText) {
    EXPECT_EQ(Operator::named("+").text(), "+");
    EXPECT_EQ(Operator::named("").text(), "");
    EXPECT_FALSE(Operator::named("max").is_external());
    EXPECT_EQ(Operator::external("a.b.c").text(), "a.b.c");
    EXPECT_TRUE(Operator::external("a.b.c").is_external());
    // An external operator and a named one with the same text are still unequal.
    EXPECT_NE(Operator::named("f"), Operator::external("f"));
}

// Trees far deeper than the call stack could recurse through are copied, printed and released.
TEST(IrExpr, DeepTreesNeedNoRecursion) {
    IrBuilder b;
    // 100000 levels is far more than a recursive copy, print or destructor could go through on a
    // normal call stack.
    constexpr std::size_t depth = 100000;
    isl::Set domain = b.set("{ [] }");
    Expr chain = b.node(K::Int{"0"}, "{ [] }");
    Expr unary = b.node(K::Variable{"x"}, "{ [] }");
    // `chain` grows into a left-nested sum, ((0 + 1) + 1) + …. `unary` grows into nested
    // negations, and each level carries a context domain as well.
    for (std::size_t i = 0; i < depth; ++i) {
        chain =
            Expr(K::Binary{"+", std::move(chain), Expr(K::Int{"1"}, domain.copy(), std::nullopt)},
                 domain.copy(), std::nullopt);
        unary = Expr(K::Unary{"-", std::move(unary)}, domain.copy(), domain.copy());
    }
    Expr chain_copy = chain.clone();
    std::string text = ShowPrinter(true).expr(chain_copy, {});
    // The parenthesizing printer wraps each sum, so each level adds "(" and " + 1)", six
    // characters in all, around the single "0". With depth 1 that gives "(0 + 1)", seven
    // characters.
    EXPECT_EQ(text.size(), 6 * depth + 1);
    EXPECT_EQ(text.substr(0, 3), "(((");
    // There is one opening parenthesis per level, so the innermost "(0 + 1)" begins at index depth
    // − 1.
    EXPECT_EQ(text.substr(depth - 1, 9), "(0 + 1) +");
    EXPECT_EQ(text.substr(text.size() - 6), ") + 1)");

    Expr unary_copy = unary.clone();
    text = ShowPrinter(false).expr(unary_copy, {});
    // Only inner negations are parenthesized. The outer "- " (2 characters) plus four characters
    // per inner level plus "x" gives 2 + 4(depth − 1) + 1 = 4·depth − 1; with depth 2 that is "-
    // (- x)", 7 characters.
    EXPECT_EQ(text.size(), 4 * depth - 1);
    EXPECT_EQ(text.substr(0, 4), "- (-");
    // The innermost "(- x)" starts after "- " and depth − 2 prefixes of "(- ", that is at 2 +
    // 3(depth − 2) = 3·depth − 4.
    EXPECT_EQ(text.substr(3 * depth - 4, 8), "(- x))))");

    std::string dump;
    Expr shallow = b.node(K::Variable{"x"}, "{ [] }");
    for (std::size_t i = 0; i < 1000; ++i) {
        shallow = Expr(K::Unary{"-", std::move(shallow)}, domain.copy(), std::nullopt);
    }
    dump_expr(shallow, dump, 0);
    // The dump has one line per node: 1000 Unary lines plus the Variable line.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1001);
    // The search from size − 2 skips the final newline, so this takes the last line. It is the
    // Variable, indented 4 spaces for each of its 1000 ancestors.
    EXPECT_EQ(dump.substr(dump.rfind('\n', dump.size() - 2) + 1),
              std::string(4000, ' ') + "Variable \"x\" exp={ [] } ctx=None\n");
}

} // namespace

/*
 * Walks syntax expressions pre-order and depth-first with an explicit stack instead of recursion,
 * and collects variable names with that walk. `walked_children` decides, per expression kind,
 * which children are visited and in what order. `walk_expr` pops one expression, runs the action
 * on it, then pushes its children in reverse so the first child is popped next.
 * `collect_variable_names` hands `walk_expr` a closure that records the name text of each variable
 * reference it meets.
 */
#include "kelvo/model/walk.hpp"

#include <optional>
#include <utility>

namespace kelvo_model {
namespace {

using kelvo_syntax::Expr;

// Appends the children of `expr` that the walk visits to `out`, in visiting order.
void walked_children(const Expr& expr, std::vector<Expr>& out) {
    // Children that are absent after error recovery arrive as an empty optional and are dropped
    // here, so they are never visited.
    auto push = [&out](std::optional<Expr> child) {
        if (child) {
            out.push_back(std::move(*child));
        }
    };
    // Takes the vector by value so that each child can be moved into `out`, not copied.
    auto push_all = [&out](std::vector<Expr> all) {
        for (Expr& child : all) {
            out.push_back(std::move(child));
        }
    };
    // Dispatches on the kind of expression; a kind that no branch names adds no children.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, kelvo_syntax::IfExpr>) {
                // Condition, then branch, then else branch: source order, which the reversed push
                // in `walk_expr` keeps as visiting order.
                push(e.cond());
                push(e.then_branch());
                push(e.else_branch());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::RestrictExpr> ||
                                 std::is_same_v<T, kelvo_syntax::AutoRestrictExpr> ||
                                 std::is_same_v<T, kelvo_syntax::SelectExpr>) {
                // Only the wrapped expression is pushed; the restricting domain and the select
                // relation are not expression children and are not walked.
                push(e.expr());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::CaseExpr>) {
                // A case expression yields all of its branches, in the order the accessor returns
                // them.
                push_all(e.branches());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::DependenceExpr>) {
                push(e.applied_expr());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::ReduceExpr>) {
                push(e.body());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::ConvolutionExpr>) {
                // Kernel before data, so the kernel subtree is visited first.
                push(e.kernel_expr());
                push(e.data_expr());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::MultiArgExpr>) {
                push_all(e.args());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::BinaryExpr>) {
                push(e.lhs());
                push(e.rhs());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::UnaryExpr>) {
                push(e.operand());
            } else if constexpr (std::is_same_v<T, kelvo_syntax::ParenExpr>) {
                push(e.inner());
            }
            // VariableExpr, IndexExpr and the literals have no walked children.
        },
        expr.variant());
}

} // namespace

void walk_expr(const Expr& expr, const std::function<void(const Expr&)>& action) {
    // Pending expressions, the next one to visit on top.
    std::vector<Expr> stack{expr};
    // Kept outside the loop so that its storage is reused; it is cleared before each expression's
    // children are gathered.
    std::vector<Expr> kids;
    while (!stack.empty()) {
        // Moved out before `pop_back`, because `pop_back` destroys the back element.
        Expr current = std::move(stack.back());
        stack.pop_back();
        // The action runs before the children are gathered, which makes the walk pre-order.
        action(current);
        kids.clear();
        walked_children(current, kids);
        // Pushed in reverse so that the first child ends up on top. For an if expression the stack
        // receives else, then, cond, and cond is popped first.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
}

// Duplicates are kept: a variable referenced three times appears three times.
std::vector<std::string> collect_variable_names(const Expr& expr) {
    std::vector<std::string> names;
    walk_expr(expr, [&names](const Expr& e) {
        if (auto variable = e.as<kelvo_syntax::VariableExpr>()) {
            // A reference whose name token is missing after error recovery adds nothing.
            if (auto name = variable->name()) {
                names.emplace_back(name->text());
            }
        }
    });
    return names;
}

} // namespace kelvo_model

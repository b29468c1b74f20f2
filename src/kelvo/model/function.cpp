/*
 * Renders a function-literal expression tree into text for isl, with every binary operation fully
 * parenthesized. The one-argument overload copies each literal's source text verbatim; the
 * overload taking a callback does the walk. A missing operand anywhere in the tree stops rendering
 * with a missing_operand diagnostic at the node that lacks it.
 */
#include "kelvo/model/function.hpp"

#include <vector>

namespace kelvo_model {

using kelvo_syntax::FnBinaryExpr;
using kelvo_syntax::FnExpr;
using kelvo_syntax::FnFloor;
using kelvo_syntax::FnLiteral;

std::expected<std::string, Diagnostic> render_fn_expr(const FnExpr& expr) {
    return render_fn_expr(
        expr, [](const kelvo_syntax::SyntaxNode& node) { return std::string(node.text()); });
}

std::expected<std::string, Diagnostic>
render_fn_expr(const FnExpr& expr,
               const std::function<std::string(const kelvo_syntax::SyntaxNode&)>& literal_text) {
    // Left operands of binary operations nest as deep as the chain is long ("a + b + c + ..."),
    // so the chain is walked down by iteration; only right operands and floors recurse.
    std::vector<FnBinaryExpr> chain;
    std::optional<FnExpr> current = expr;
    // The loop collects the chain outermost first and ends at the leftmost operand that is not a
    // binary operation.
    while (auto binary = current->as<FnBinaryExpr>()) {
        current = binary->lhs();
        chain.push_back(std::move(*binary));
        if (!current) {
            return std::unexpected(missing_operand(chain.back().syntax()));
        }
    }

    std::string text;
    // Any base that is neither a literal nor a floor leaves the text empty.
    if (auto literal = current->as<FnLiteral>()) {
        text = literal_text(literal->syntax());
    } else if (auto floor = current->as<FnFloor>()) {
        std::optional<FnExpr> operand = floor->operand();
        if (!operand) {
            return std::unexpected(missing_operand(floor->syntax()));
        }
        auto inner = render_fn_expr(*operand, literal_text);
        if (!inner) {
            return inner;
        }
        text = "floor(" + *inner + ")";
    }

    // Walking the chain in reverse applies the innermost operation first: for a + b - c the chain
    // is [(a + b) - c, a + b], and the text grows from a to (a + b) to ((a + b) - c).
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::optional<FnExpr> rhs = it->rhs();
        if (!rhs) {
            return std::unexpected(missing_operand(it->syntax()));
        }
        auto right = render_fn_expr(*rhs, literal_text);
        if (!right) {
            return right;
        }
        auto op = it->operator_token();
        std::string op_text = op ? std::string(op->text()) : std::string();
        text = "(" + text + " " + op_text + " " + *right + ")";
    }
    return text;
}

} // namespace kelvo_model

#include "kelvo/model/function.hpp"

#include <vector>

namespace kelvo_model {

using kelvo_syntax::FnBinaryExpr;
using kelvo_syntax::FnExpr;
using kelvo_syntax::FnFloor;
using kelvo_syntax::FnLiteral;

std::expected<std::string, Diagnostic> render_fn_expr(const FnExpr& expr) {
    // Left operands of binary operations nest as deep as the chain is long ("a + b + c + ..."),
    // so the chain is walked down by iteration; only right operands and floors recurse.
    std::vector<FnBinaryExpr> chain;
    std::optional<FnExpr> current = expr;
    while (auto binary = current->as<FnBinaryExpr>()) {
        current = binary->lhs();
        chain.push_back(std::move(*binary));
        if (!current) {
            return std::unexpected(missing_operand(chain.back().syntax()));
        }
    }

    std::string text;
    if (auto literal = current->as<FnLiteral>()) {
        text = std::string(literal->text());
    } else if (auto floor = current->as<FnFloor>()) {
        std::optional<FnExpr> operand = floor->operand();
        if (!operand) {
            return std::unexpected(missing_operand(floor->syntax()));
        }
        auto inner = render_fn_expr(*operand);
        if (!inner) {
            return inner;
        }
        text = "floor(" + *inner + ")";
    }

    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::optional<FnExpr> rhs = it->rhs();
        if (!rhs) {
            return std::unexpected(missing_operand(it->syntax()));
        }
        auto right = render_fn_expr(*rhs);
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

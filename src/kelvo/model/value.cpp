/*
 * Operations on calculator values: naming their kinds, copying them deeply and applying unary and
 * binary operators. Each operator takes its operands by value and picks an isl operation from the
 * kinds of the operand objects and the kind of the operator token. The chosen operation consumes
 * the moved operands, and `lift` turns an isl failure into a diagnostic at the expression's node.
 * Any operand and operator combination with no match ends in `OperatorUndefinedFor` or
 * `OperatorUndefinedBetween`, except `cross`, which is reported as `Unsupported`.
 */
#include "kelvo/model/value.hpp"

#include <array>

#include "kelvo/internal_error.hpp"

namespace kelvo_model {
namespace {

using kelvo_syntax::SyntaxKind;

// The object's own `copy()` is called, so the new value does not share its isl object with the
// original.
template <typename T>
Value copy_of(const T& object) {
    return Value(object.copy());
}

// Turns an isl result into a value result, failures reported at `node`.
template <typename T>
std::expected<Value, Diagnostic> lift(isl::Result<T> result, const kelvo_syntax::SyntaxNode& node) {
    if (!result) {
        return std::unexpected(isl_err(result.error(), node));
    }
    return Value(std::move(*result));
}

// Hulls come back as a `BasicSet` and are turned into a `Set` before wrapping; a failure at either
// step is reported at `node`.
std::expected<Value, Diagnostic> lift_hull(isl::Result<isl::BasicSet> result,
                                           const kelvo_syntax::SyntaxNode& node) {
    if (!result) {
        return std::unexpected(isl_err(result.error(), node));
    }
    return lift(std::move(*result).into_set(), node);
}

} // namespace

std::string_view kind_name(ValueKind kind) {
    switch (kind) {
    case ValueKind::Set:
        return "set";
    case ValueKind::Relation:
        return "relation";
    case ValueKind::Function:
        return "function";
    case ValueKind::Polynomial:
        return "polynomial";
    }
    // Reached only for a value outside the four enumerators.
    throw kelvo::InternalError("value kind out of range");
}

std::string_view Value::kind_name() const {
    return kelvo_model::kind_name(kind());
}

Value Value::copy() const {
    return std::visit([](const auto& object) { return copy_of(object); }, data_);
}

std::expected<Value, Diagnostic> eval_unary(const kelvo_syntax::UnaryCalcExpr& expr,
                                            Value operand) {
    const kelvo_syntax::SyntaxNode& node = expr.syntax();
    std::optional<kelvo_syntax::SyntaxToken> op = expr.operator_token();
    // A missing operator token gives empty text and kind `ERROR`, which matches no case and so
    // ends in `OperatorUndefinedFor`.
    std::string_view op_text = op ? op->text() : std::string_view();
    SyntaxKind op_kind = op ? op->kind() : SyntaxKind::ERROR;
    Value::Variant& v = operand.get();
    // Objects are moved only in branches that return, so the failure message below still sees the
    // operand's original kind.
    if (auto* relation = std::get_if<isl::Map>(&v)) {
        switch (op_kind) {
        case SyntaxKind::KwDomain:
            return lift(std::move(*relation).domain(), node);
        case SyntaxKind::KwRange:
            return lift(std::move(*relation).range(), node);
        case SyntaxKind::KwReverse:
            return lift(std::move(*relation).reverse(), node);
        default:
            break;
        }
    } else if (auto* set = std::get_if<isl::Set>(&v)) {
        switch (op_kind) {
        case SyntaxKind::KwComplement:
            return lift(std::move(*set).complement(), node);
        case SyntaxKind::KwAffineHull:
            return lift_hull(std::move(*set).affine_hull(), node);
        case SyntaxKind::KwPolyHull:
            return lift_hull(std::move(*set).polyhedral_hull(), node);
        default:
            break;
        }
    }
    return std::unexpected(Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                                      range_of(node),
                                      {std::string(op_text), std::string(operand.kind_name())}});
}

std::expected<Value, Diagnostic> eval_binary(const kelvo_syntax::BinaryCalcExpr& expr, Value left,
                                             Value right) {
    const kelvo_syntax::SyntaxNode& node = expr.syntax();
    std::optional<kelvo_syntax::SyntaxToken> op = expr.operator_token();
    std::string_view op_text = op ? op->text() : std::string_view();
    SyntaxKind op_kind = op ? op->kind() : SyntaxKind::ERROR;
    Value::Variant& l = left.get();
    Value::Variant& r = right.get();
    auto* left_set = std::get_if<isl::Set>(&l);
    auto* right_set = std::get_if<isl::Set>(&r);
    auto* left_relation = std::get_if<isl::Map>(&l);
    auto* right_relation = std::get_if<isl::Map>(&r);

    // Between two sets, `+` is union, `-` is difference and `*` is intersection; relations use the
    // same three below.
    if (left_set != nullptr && right_set != nullptr) {
        switch (op_kind) {
        case SyntaxKind::Plus:
            return lift(std::move(*left_set).union_(std::move(*right_set)), node);
        case SyntaxKind::Minus:
            return lift(std::move(*left_set).subtract(std::move(*right_set)), node);
        case SyntaxKind::Star:
            return lift(std::move(*left_set).intersect(std::move(*right_set)), node);
        default:
            break;
        }
    } else if (left_relation != nullptr && right_relation != nullptr) {
        switch (op_kind) {
        case SyntaxKind::Plus:
            return lift(std::move(*left_relation).union_(std::move(*right_relation)), node);
        case SyntaxKind::Minus:
            return lift(std::move(*left_relation).subtract(std::move(*right_relation)), node);
        case SyntaxKind::Star:
            return lift(std::move(*left_relation).intersect(std::move(*right_relation)), node);
        case SyntaxKind::At:
            // `@` composes left then right: `{ [i] -> [i+1] } @ { [j] -> [2j] }` gives `{ [i] ->
            // [2i+2] }`.
            return lift(std::move(*left_relation).apply_range(std::move(*right_relation)), node);
        case SyntaxKind::KwCross:
            // Pairs the two relations' ranges into one flat range over the inputs both relate.
            return lift(std::move(*left_relation).flat_range_product(std::move(*right_relation)),
                        node);
        default:
            break;
        }
    } else if (left_relation != nullptr && right_set != nullptr) {
        switch (op_kind) {
        case SyntaxKind::KwIntersectRange:
            return lift(std::move(*left_relation).intersect_range(std::move(*right_set)), node);
        case SyntaxKind::KwSubtractRange:
            return lift(std::move(*left_relation).subtract_range(std::move(*right_set)), node);
        default:
            break;
        }
    }
    // `cross` with operands that are not both relations is reported as `Unsupported` instead of
    // undefined.
    if (op_kind == SyntaxKind::KwCross) {
        return std::unexpected(
            Diagnostic{DiagnosticKind::Unsupported, range_of(node), {std::string(op_text)}});
    }
    // The message carries the operator text and both kinds, for example "+" between "set" and
    // "relation".
    return std::unexpected(Diagnostic{
        DiagnosticKind::OperatorUndefinedBetween,
        range_of(node),
        {std::string(op_text), std::string(left.kind_name()), std::string(right.kind_name())}});
}

} // namespace kelvo_model

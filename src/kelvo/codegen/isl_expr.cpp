/*
 * Turns isl loop-nest expressions into `simplec` expressions and renders isl affine functions as C
 * source text. `from_ast_expr` walks an AST expression recursively. Integers and identifiers
 * become literals and names, and each operation is mapped through `model_op` before its converted
 * operands are attached. `affine_text` reads an affine form whose coefficients are decimal strings
 * and joins the nonzero terms into a sum. It nests `floord` calls for division terms and divides
 * the whole sum by the form's denominator.
 */
#include "kelvo/codegen/isl_expr.hpp"

#include <utility>
#include <vector>

namespace kelvo_codegen {

namespace {

using simplec::Op;

// The short-circuit and plain forms of and/or map to the same operation. Call, access, member,
// address-of and other operations become a not-supported error.
Result<Op> model_op(isl::AstOp op) {
    switch (op) {
    case isl::AstOp::And:
    case isl::AstOp::AndThen:
        return Op::And;
    case isl::AstOp::Or:
    case isl::AstOp::OrElse:
        return Op::Or;
    case isl::AstOp::Max:
        return Op::Max;
    case isl::AstOp::Min:
        return Op::Min;
    case isl::AstOp::Minus:
        return Op::Neg;
    case isl::AstOp::Add:
        return Op::Add;
    case isl::AstOp::Sub:
        return Op::Sub;
    case isl::AstOp::Mul:
        return Op::Mul;
    case isl::AstOp::Div:
        return Op::Div;
    case isl::AstOp::FdivQ:
        return Op::FloorDiv;
    case isl::AstOp::PdivQ:
        return Op::ExactDiv;
    case isl::AstOp::PdivR:
    // Both isl remainder kinds map to a single `Rem` operation.
    case isl::AstOp::ZdivR:
        return Op::Rem;
    case isl::AstOp::Cond:
    case isl::AstOp::Select:
        return Op::Cond;
    case isl::AstOp::Eq:
        return Op::Eq;
    case isl::AstOp::Le:
        return Op::Le;
    case isl::AstOp::Lt:
        return Op::Lt;
    case isl::AstOp::Ge:
        return Op::Ge;
    case isl::AstOp::Gt:
        return Op::Gt;
    case isl::AstOp::Call:
    case isl::AstOp::Access:
    case isl::AstOp::Member:
    case isl::AstOp::AddressOf:
    case isl::AstOp::Other:
        break;
    }
    return std::unexpected(CodegenError::not_supported(
        "the loop nest holds an expression that code generation does not handle"));
}

// Coefficients are decimal text, so the sign is read from the first character; an empty string
// counts as non-negative.
bool negative(const std::string& number) {
    return !number.empty() && number.front() == '-';
}

std::string without_sign(const std::string& number) {
    return negative(number) ? number.substr(1) : number;
}

// One term: a coefficient (without the sign, for terms after the first) and what it multiplies.
std::string term(const std::string& coefficient, const std::string& name) {
    // A coefficient of 1 or -1 is dropped: ("1","i") gives "i", ("-1","i") gives "-i", and
    // ("3","i") gives "3*i".
    if (coefficient == "1") {
        return name;
    }
    if (coefficient == "-1") {
        return "-" + name;
    }
    return coefficient + "*" + name;
}

// Terms are ordered as the constant, then parameters, then dimensions, then divisions, and zero
// coefficients are skipped. Example: constant "-2", parameter N with "-1" and dimension i with "3"
// give "-2 - N + 3*i".
std::string numerator_text(const isl::AffineForm& form, std::span<const std::string> params,
                           std::span<const std::string> dims) {
    std::vector<std::pair<std::string, std::string>> terms;
    if (form.constant != "0") {
        terms.emplace_back(form.constant, std::string());
    }
    auto add = [&](const std::vector<std::string>& coefficients,
                   std::span<const std::string> names) {
        for (std::size_t i = 0; i < coefficients.size(); ++i) {
            if (coefficients[i] != "0") {
                // A coefficient with no matching name in the span is written with the placeholder
                // name "UNNAMED".
                terms.emplace_back(coefficients[i], i < names.size() ? names[i] : "UNNAMED");
            }
        }
    };
    add(form.params, params);
    add(form.dims, dims);
    for (std::size_t i = 0; i < form.divs.size(); ++i) {
        if (form.divs[i] == "0") {
            continue;
        }
        const isl::AffineForm& division = form.div_forms[i];
        // Each division term renders its own form recursively and wraps it as `floord(numerator,
        // denominator)`, using that division's denominator.
        terms.emplace_back(form.divs[i], "floord(" + numerator_text(division, params, dims) + ", " +
                                             division.denominator + ")");
    }
    if (terms.empty()) {
        // A form whose coefficients are all zero renders as "0".
        return "0";
    }
    std::string out;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto& [coefficient, name] = terms[i];
        if (i == 0) {
            out += name.empty() ? coefficient : term(coefficient, name);
            continue;
        }
        // After the first term, the sign moves into the separator, so "-1" on N reads " - N" and
        // not " + -N".
        out += negative(coefficient) ? " - " : " + ";
        out += name.empty() ? without_sign(coefficient) : term(without_sign(coefficient), name);
    }
    return out;
}

} // namespace

Result<simplec::Expr> from_ast_expr(const isl::AstExpr& expr) {
    switch (expr.type()) {
    case isl::AstExprType::Int: {
        auto digits = lift(expr.int_text());
        if (!digits) {
            return std::unexpected(std::move(digits.error()));
        }
        return simplec::Expr::int_(std::move(*digits));
    }
    case isl::AstExprType::Id: {
        auto name = lift(expr.id_name());
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        return simplec::Expr::name(std::move(*name));
    }
    case isl::AstExprType::Op: {
        auto op = model_op(expr.op());
        if (!op) {
            return std::unexpected(std::move(op.error()));
        }
        auto args = lift(expr.op_args());
        if (!args) {
            return std::unexpected(std::move(args.error()));
        }
        std::vector<simplec::Expr> operands;
        for (const isl::AstExpr& arg : *args) {
            auto operand = from_ast_expr(arg);
            if (!operand) {
                // The first operand that fails stops the conversion, and its error is returned
                // unchanged.
                return operand;
            }
            operands.push_back(std::move(*operand));
        }
        return simplec::Expr::operation(*op, std::move(operands));
    }
    case isl::AstExprType::Error:
        break;
    }
    // Reached for the Error type and for any type outside the listed cases.
    return std::unexpected(CodegenError::isl(isl::IslError{"an expression of no known type"}));
}

Result<std::string> affine_text(const isl::Aff& aff, std::span<const std::string> params,
                                std::span<const std::string> dims) {
    auto form = lift(aff.form());
    if (!form) {
        return std::unexpected(std::move(form.error()));
    }
    std::string text = numerator_text(*form, params, dims);
    // The denominator divides the whole parenthesized sum, so numerator "i + 1" with denominator
    // "2" gives "(i + 1)/2".
    if (form->denominator != "1") {
        return "(" + text + ")/" + form->denominator;
    }
    return text;
}

} // namespace kelvo_codegen

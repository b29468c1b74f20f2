/*
 * Evaluates Kelvo calculator expressions into isl values inside a Resolver. eval_calc_expr bounds
 * the nesting with the shared eval_depth_ counter and hands each node to eval_calc_expr_at_depth,
 * which dispatches on the syntax kind. Literals are prefixed with the parameter names and read by
 * read_text; references go to defined_object or variable_domain; operators evaluate their operands
 * first, then apply eval_unary or eval_binary. eval_function and eval_polynomial_in_context build
 * function and polynomial literals over index names supplied by the caller.
 */
#include "kelvo/internal_error.hpp"
#include "kelvo/model/calc_text.hpp"
#include "kelvo/model/function.hpp"
#include "kelvo/model/isl_text.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/support/text.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;
using kelvo::text::trim;
using ks::SyntaxKind;
using ks::SyntaxNode;

namespace {

// Lifts a typed isl result into a Value, passing a diagnostic through unchanged.
template <typename T>
std::expected<Value, Diagnostic> value_at_node(std::expected<T, Diagnostic> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return Value(std::move(*result));
}

// The diagnostic's only argument is the feature text, reported at the node's range.
Diagnostic unsupported(std::string feature, const SyntaxNode& node) {
    return Diagnostic{DiagnosticKind::Unsupported, range_of(node), {std::move(feature)}};
}

} // namespace

std::expected<Value, Diagnostic> Resolver::eval_calc_expr(const ks::CalcExpr& expr) {
    // Evaluations nest through parentheses, operands and references to named objects and
    // variables; a bound on the nesting keeps long chains of definitions from exhausting the
    // stack.
    if (eval_depth_ >= kMaxEvalDepth) {
        return std::unexpected(unsupported("calculator expressions nested more than " +
                                               std::to_string(kMaxEvalDepth) + " levels deep",
                                           expr.syntax()));
    }
    // Every path through eval_calc_expr_at_depth returns here, so the counter goes back down on
    // both success and failure.
    ++eval_depth_;
    auto value = eval_calc_expr_at_depth(expr);
    --eval_depth_;
    return value;
}

std::expected<Value, Diagnostic> Resolver::eval_calc_expr_at_depth(const ks::CalcExpr& expr) {
    const SyntaxNode& node = expr.syntax();
    switch (expr.kind()) {
    case SyntaxKind::PARAM_DOMAIN:
        // The parameter domain text is read as written, with no parameter-name prefix.
        return value_at_node(read_text<isl::Set>(text_of(node), node));
    case SyntaxKind::DOMAIN: {
        std::string text = text_of(node);
        // "{}" (blanks and comments inside allowed) is the one point of the zero-dimensional
        // space: isl itself reads an empty pair of braces as no set at all.
        std::string_view trimmed = trim(text);
        if (trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}' &&
            trim(trimmed.substr(1, trimmed.size() - 2)).empty()) {
            // Only the source text changes; the diagnostic range still comes from the node.
            text = "{ [] : }";
        }
        return value_at_node(read_text<isl::Set>(param_prefixed(param_names, text), node));
    }
    case SyntaxKind::ARRAY_DOMAIN: {
        auto set = array_domain_in_param_context(node);
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        return Value(std::move(*set));
    }
    case SyntaxKind::RELATION:
        return value_at_node(read_text<isl::Map>(param_prefixed(param_names, text_of(node)), node));
    case SyntaxKind::FUNCTION:
    case SyntaxKind::ARRAY_FUNCTION:
        // Function literals need index names from an equation body, which only eval_function
        // receives.
        return std::unexpected(unsupported("function literal outside an equation body", node));
    case SyntaxKind::POLYNOMIAL:
    case SyntaxKind::ARRAY_POLYNOMIAL:
        return value_at_node(
            read_text<isl::PwQPolynomial>(param_prefixed(param_names, text_of(node)), node));
    case SyntaxKind::DEFINED_OBJECT:
        return defined_object(kelvo::text::text_or_empty(expr.as<ks::DefinedObject>()->name()),
                              node);
    case SyntaxKind::VARIABLE_DOMAIN: {
        auto set =
            variable_domain(kelvo::text::text_or_empty(expr.as<ks::VariableDomain>()->name()));
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        return Value(std::move(*set));
    }
    case SyntaxKind::RECTANGULAR_DOMAIN: {
        auto set = rectangular_domain(*expr.as<ks::RectangularDomain>());
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        return Value(std::move(*set));
    }
    case SyntaxKind::UNARY_CALC_EXPR: {
        ks::UnaryCalcExpr unary = *expr.as<ks::UnaryCalcExpr>();
        std::optional<ks::CalcExpr> operand = unary.operand();
        if (!operand) {
            return std::unexpected(missing_operand(node));
        }
        auto value = eval_calc_expr(*operand);
        if (!value) {
            return value;
        }
        return eval_unary(unary, std::move(*value));
    }
    case SyntaxKind::BINARY_CALC_EXPR: {
        // The binary operators share one level and associate to the left, so a long chain nests
        // as deep as it is long: walk down the left operands by iteration, then apply the
        // operators from the innermost outwards. Failures come in the order a left-first
        // evaluation meets them.
        std::vector<ks::BinaryCalcExpr> chain;
        std::optional<ks::CalcExpr> current = expr;
        // For "a + b - c", parsed as (a+b)-c, the chain becomes [(a+b)-c, a+b] and `current` ends
        // at a. The reverse loop then applies +b before -c.
        while (auto binary = current->as<ks::BinaryCalcExpr>()) {
            current = binary->lhs();
            chain.push_back(std::move(*binary));
            if (!current) {
                // A missing left operand is reported at the innermost binary node reached so far.
                return std::unexpected(missing_operand(chain.back().syntax()));
            }
        }
        auto value = eval_calc_expr(*current);
        if (!value) {
            return value;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            // Right operands go through the normal recursion, so each one counts against the depth
            // bound, while the left spine uses no depth.
            auto right = require_operand(it->rhs(), it->syntax());
            if (!right) {
                return right;
            }
            value = eval_binary(*it, std::move(*value), std::move(*right));
            if (!value) {
                return value;
            }
        }
        return value;
    }
    case SyntaxKind::CALC_PAREN_EXPR:
        // A parenthesis with no inner expression is reported at the parenthesis node itself.
        return require_operand(expr.as<ks::CalcParenExpr>()->inner(), node);
    case SyntaxKind::FUZZY_FUNCTION:
    case SyntaxKind::ARRAY_FUZZY_FUNCTION:
        return std::unexpected(unsupported("fuzzy function", node));
    default:
        break;
    }
    // Any kind not handled above is an internal error, not a user diagnostic.
    throw kelvo::InternalError("calculator expression of an unexpected kind");
}

std::expected<Value, Diagnostic>
Resolver::require_operand(const std::optional<ks::CalcExpr>& operand, const SyntaxNode& parent) {
    if (!operand) {
        return std::unexpected(missing_operand(parent));
    }
    return eval_calc_expr(*operand);
}

std::expected<isl::Set, Diagnostic>
Resolver::rectangular_domain(const ks::RectangularDomain& domain) {
    // Names from the "as" list are used when present; with none, rectangular_domain_text generates
    // "__rect0", "__rect1" and so on.
    std::string text = rectangular_domain_text(text_of(domain.syntax()),
                                               kelvo::text::texts_of(domain.index_names()));
    return read_text<isl::Set>(param_prefixed(param_names, text), domain.syntax());
}

std::expected<isl::MultiAff, Diagnostic> Resolver::eval_function(const ks::CalcExpr& expr,
                                                                 const Names& names) {
    Names inputs;
    Names outputs;
    if (auto function = expr.as<ks::Function>()) {
        inputs = kelvo::text::texts_of(function->index_names());
        for (const ks::FnExpr& output : function->exprs()) {
            auto text = render_fn_expr(
                output, [this](const SyntaxNode& literal) { return text_of(literal); });
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            outputs.push_back(std::move(*text));
        }
    } else if (expr.kind() == SyntaxKind::ARRAY_FUNCTION) {
        // An array function takes its inputs from the caller's names and its outputs from
        // splitting its raw text.
        inputs = names;
        outputs = array_function_outputs(text_of(expr.syntax()));
    } else {
        return std::unexpected(
            Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                       expr.text_range(),
                       {"function position", "non-function calculator expression"}});
    }
    // With parameter N, inputs i, j and outputs "i+1", "j", the text read is "[N] -> { [i,j] ->
    // [i+1,j] }".
    return read_text<isl::MultiAff>(param_prefixed(param_names, function_text(inputs, outputs)),
                                    expr.syntax());
}

std::expected<isl::PwQPolynomial, Diagnostic>
Resolver::eval_polynomial_in_context(const SyntaxNode& node, const Names& names) {
    // With names i, j, "{ i*j : i < N; 0 }" becomes "{ [i,j] -> i*j : i < N; [i,j] -> 0 }", then
    // gets the parameter prefix.
    std::string text = polynomial_text(text_of(node), names);
    return read_text<isl::PwQPolynomial>(param_prefixed(param_names, text), node);
}

} // namespace kelvo_model

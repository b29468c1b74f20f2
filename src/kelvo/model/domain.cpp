// Expression domains: where each expression of an equation can be evaluated, computed bottom-up
// in an index space whose dimensions are named by the context names.

#include "kelvo/internal_error.hpp"
#include "kelvo/model/calc_text.hpp"
#include "kelvo/model/domain_algebra.hpp"
#include "kelvo/model/domain_support.hpp"
#include "kelvo/model/isl_text.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/support/text.hpp"

namespace kelvo_model {

using kelvo::text::inner_of;
using kelvo::text::is_blank;
using kelvo::text::join;

namespace ks = kelvo_syntax;
using detail::at_node;
using detail::token_texts;
using ks::SyntaxKind;
using ks::SyntaxNode;
namespace algebra = domain_algebra;

namespace {

using SetResult = std::expected<isl::Set, Diagnostic>;

// The per-kind rules below call back into `Resolver::expression_domain` for their children, so
// an expression nests as deep on the stack as it does in the tree (the parser bounds that
// height). Each rule is kept out of line so that the recursive path holds only small frames.

// The domain of a required sub-expression: `missing` at `parent` when it is absent.
SetResult sub_domain(Resolver& resolver, const std::optional<ks::Expr>& child,
                     const SyntaxNode& parent, const Names& names, ExprDomainTable& table) {
    // The absent child has no node of its own, so the NotDefined is ranged on the parent.
    if (!child) {
        return std::unexpected(missing("sub-expression", parent));
    }
    return resolver.expression_domain(*child, names, table);
}

// The intersection of the domains of `operands` (at least one), in order.
SetResult intersect_all(Resolver& resolver, const std::vector<std::optional<ks::Expr>>& operands,
                        const SyntaxNode& e, const Names& names, ExprDomainTable& table) {
    // Operands are evaluated left to right and the first failure stops the loop, so operands after
    // it get no table entry.
    std::optional<isl::Set> result;
    for (const std::optional<ks::Expr>& operand : operands) {
        SetResult domain = sub_domain(resolver, operand, e, names, table);
        if (!domain) {
            return domain;
        }
        if (!result) {
            result = std::move(*domain);
            continue;
        }
        SetResult both =
            at_node(algebra::intersect_operand(std::move(*result), std::move(*domain)), e);
        if (!both) {
            return both;
        }
        result = std::move(*both);
    }
    // Reached only with an empty operand list; the callers pass three operands, two operands, or a
    // non-empty argument list.
    if (!result) {
        throw kelvo::InternalError("intersection of no operands");
    }
    return std::move(*result);
}

[[gnu::noinline]] SetResult if_domain(Resolver& resolver, const ks::IfExpr& e, const Names& names,
                                      ExprDomainTable& table) {
    // A conditional is defined where its condition and both branches are defined: the intersection
    // of all three. An absent part is reported as missing.
    return intersect_all(resolver, {e.cond(), e.then_branch(), e.else_branch()}, e.syntax(), names,
                         table);
}

[[gnu::noinline]] SetResult binary_domain(Resolver& resolver, const ks::BinaryExpr& e,
                                          const Names& names, ExprDomainTable& table) {
    return intersect_all(resolver, {e.lhs(), e.rhs()}, e.syntax(), names, table);
}

[[gnu::noinline]] SetResult multi_arg_domain(Resolver& resolver, const ks::MultiArgExpr& e,
                                             const Names& names, ExprDomainTable& table) {
    std::vector<ks::Expr> args = e.args();
    // Checked here because intersect_all treats an empty list as a broken invariant.
    if (args.empty()) {
        return std::unexpected(missing("argument", e.syntax()));
    }
    std::vector<std::optional<ks::Expr>> operands(args.begin(), args.end());
    return intersect_all(resolver, operands, e.syntax(), names, table);
}

[[gnu::noinline]] SetResult case_domain(Resolver& resolver, const ks::CaseExpr& e,
                                        const Names& names, ExprDomainTable& table) {
    // A case is defined on the union of its branches; whether the branches overlap is left to
    // check_case_branches. A case with no branches is reported as missing.
    std::vector<ks::Expr> branches = e.branches();
    if (branches.empty()) {
        return std::unexpected(missing("case branch", e.syntax()));
    }
    std::optional<isl::Set> result;
    for (const ks::Expr& branch : branches) {
        SetResult domain = resolver.expression_domain(branch, names, table);
        if (!domain) {
            return domain;
        }
        if (!result) {
            result = std::move(*domain);
            continue;
        }
        SetResult either =
            at_node(algebra::unite_branch(std::move(*result), std::move(*domain)), e.syntax());
        if (!either) {
            return either;
        }
        result = std::move(*either);
    }
    return std::move(*result);
}

[[gnu::noinline]] SetResult restrict_expr_domain(Resolver& resolver, const ks::RestrictExpr& e,
                                                 const Names& names, ExprDomainTable& table) {
    auto restriction = resolver.restrict_domain(e, names);
    if (!restriction) {
        return std::unexpected(std::move(restriction.error()));
    }
    // The operand is evaluated in the names the restriction supplies: the tuple names of a domain
    // literal such as { [a, b] : ... }, otherwise the current names.
    auto& [set, operand_names] = *restriction;
    SetResult domain = sub_domain(resolver, e.expr(), e.syntax(), operand_names, table);
    if (!domain) {
        return domain;
    }
    return at_node(algebra::restricted(std::move(*domain), std::move(set)), e.syntax());
}

[[gnu::noinline]] SetResult dependence_domain(Resolver& resolver, const ks::DependenceExpr& e,
                                              const Names& names, ExprDomainTable& table) {
    // The operand keeps this node's names, and the function is evaluated in them too.
    SetResult applied = sub_domain(resolver, e.applied_expr(), e.syntax(), names, table);
    if (!applied) {
        return applied;
    }
    std::optional<ks::CalcExpr> function = e.function();
    if (!function) {
        return std::unexpected(missing("dependence function", e.syntax()));
    }
    auto f = resolver.eval_function(*function, names);
    if (!f) {
        return std::unexpected(std::move(f.error()));
    }
    // The function's output count must equal the operand set's dimension. A function [i, j] -> [i]
    // has one output, so an operand over two dimensions gives IncompatibleDomains.
    if (f->n_out() != applied->dim(isl::DimType::Out)) {
        return std::unexpected(detail::plain(DiagnosticKind::IncompatibleDomains, e.syntax()));
    }
    return at_node(algebra::dependence_domain(std::move(*applied), std::move(*f)), e.syntax());
}

[[gnu::noinline]] SetResult reduce_domain(Resolver& resolver, const ks::ReduceExpr& e,
                                          const Names& names, ExprDomainTable& table) {
    auto projection = resolver.reduce_projection(e, names);
    if (!projection) {
        return std::unexpected(std::move(projection.error()));
    }
    auto& [p, body_names] = *projection;
    // The body lives in the space named by body_names, which the projection supplies. The
    // projection is then turned into a map before reduce_domain combines it with the body's
    // domain.
    SetResult body = sub_domain(resolver, e.body(), e.syntax(), body_names, table);
    if (!body) {
        return body;
    }
    auto map = at_node(algebra::projection_map(std::move(p)), e.syntax());
    if (!map) {
        return std::unexpected(std::move(map.error()));
    }
    return at_node(algebra::reduce_domain(std::move(*body), std::move(*map)), e.syntax());
}

[[gnu::noinline]] SetResult convolution_domain(Resolver& resolver, const ks::ConvolutionExpr& e,
                                               const Names& names, ExprDomainTable& table) {
    Names kernel_names = resolver.convolution_kernel_names(e, names);
    // The kernel and the data are still evaluated, in the kernel names, so their sub-expressions
    // get table entries and their own errors come first. The convolution itself then always fails
    // with Unsupported, even when both parts are absent.
    for (const std::optional<ks::Expr>& part : {e.kernel_expr(), e.data_expr()}) {
        if (!part) {
            continue;
        }
        SetResult domain = resolver.expression_domain(*part, kernel_names, table);
        if (!domain) {
            return domain;
        }
    }
    return std::unexpected(Diagnostic{DiagnosticKind::Unsupported,
                                      range_of(e.syntax()),
                                      {"convolution expression-domain inference"}});
}

[[gnu::noinline]] SetResult select_domain(Resolver& resolver, const ks::SelectExpr& e,
                                          const Names& names, ExprDomainTable& table) {
    auto selection = resolver.select_relation(e, names);
    if (!selection) {
        return std::unexpected(std::move(selection.error()));
    }
    auto& [relation, operand_names] = *selection;
    // The operand is evaluated in the relation's range names. The relation is reversed before
    // select_domain combines the two.
    SetResult operand = sub_domain(resolver, e.expr(), e.syntax(), operand_names, table);
    if (!operand) {
        return operand;
    }
    auto reversed = at_node(algebra::reversed_relation(std::move(relation)), e.syntax());
    if (!reversed) {
        return std::unexpected(std::move(reversed.error()));
    }
    return at_node(algebra::select_domain(std::move(*operand), std::move(*reversed)), e.syntax());
}

} // namespace

// The base names come from the instantiation domain: a rectangular domain's index names or a
// domain literal's tuple names, and none for any other kind. The subsystem dimensions follow
// unless already present, so base i with dimensions i, t gives i, t.
Names use_equation_context(const ks::UseEquation& equation) {
    Names base;
    if (std::optional<ks::CalcExpr> domain = equation.instantiation_domain()) {
        if (auto rectangular = domain->as<ks::RectangularDomain>()) {
            base = token_texts(rectangular->index_names());
        } else if (domain->kind() == SyntaxKind::DOMAIN) {
            base = domain_tuple_names(domain->syntax());
        }
    }
    return extend_unique(base, token_texts(equation.subsystem_dims()));
}

std::expected<void, Diagnostic> Resolver::equation_expression_domains(const ks::Equation& equation,
                                                                      ExprDomainTable& table) {
    // A standard equation's right-hand side is evaluated in its index names; without a right-hand
    // side there is nothing to do.
    if (auto standard = equation.as<ks::StandardEquation>()) {
        if (std::optional<ks::Expr> expr = standard->expr()) {
            SetResult domain =
                expression_domain(*expr, token_texts(standard->index_names()), table);
            if (!domain) {
                return std::unexpected(std::move(domain.error()));
            }
        }
        return {};
    }
    // Any equation that is not standard is taken as a use equation. Its outputs, then its inputs,
    // are evaluated in the instantiation names, stopping at the first failure.
    ks::UseEquation use = *equation.as<ks::UseEquation>();
    Names names = use_equation_context(use);
    for (const std::vector<ks::Expr>& exprs : {use.output_exprs(), use.input_exprs()}) {
        for (const ks::Expr& expr : exprs) {
            SetResult domain = expression_domain(expr, names, table);
            if (!domain) {
                return std::unexpected(std::move(domain.error()));
            }
        }
    }
    return {};
}

SetResult Resolver::expression_domain(const ks::Expr& expr, const Names& names,
                                      ExprDomainTable& table) {
    // The table is written here but never read: every call recomputes, only successes are stored,
    // and the last success for a node replaces earlier ones.
    SetResult domain = expression_domain_uncached(expr, names, table);
    if (domain) {
        table.insert_or_assign(expr.syntax(), domain->copy());
    }
    return domain;
}

SetResult Resolver::expression_domain_uncached(const ks::Expr& expr, const Names& names,
                                               ExprDomainTable& table) {
    const SyntaxNode& node = expr.syntax();
    // Each kind dispatches to its rule. Unary, paren and auto-restrict nodes take their single
    // child's domain unchanged.
    switch (expr.kind()) {
    case SyntaxKind::IF_EXPR:
        return if_domain(*this, ks::IfExpr(node), names, table);
    case SyntaxKind::RESTRICT_EXPR:
        return restrict_expr_domain(*this, ks::RestrictExpr(node), names, table);
    case SyntaxKind::AUTO_RESTRICT_EXPR:
        return sub_domain(*this, ks::AutoRestrictExpr(node).expr(), node, names, table);
    case SyntaxKind::CASE_EXPR:
        return case_domain(*this, ks::CaseExpr(node), names, table);
    case SyntaxKind::VARIABLE_EXPR: {
        std::string name = detail::text_or_empty(ks::VariableExpr(node).name());
        auto domain = variable_domain(name);
        // An undeclared name has no declaration to point at: the reference is where it is.
        if (!domain && domain.error().kind == DiagnosticKind::NotDefined &&
            !variables.contains(name)) {
            domain.error().range = range_of(node);
        }
        return domain;
    }
    case SyntaxKind::DEPENDENCE_EXPR:
        return dependence_domain(*this, ks::DependenceExpr(node), names, table);
    case SyntaxKind::INDEX_EXPR:
        return index_expr_domain(ks::IndexExpr(node), names);
    case SyntaxKind::REDUCE_EXPR:
        return reduce_domain(*this, ks::ReduceExpr(node), names, table);
    case SyntaxKind::CONVOLUTION_EXPR:
        return convolution_domain(*this, ks::ConvolutionExpr(node), names, table);
    case SyntaxKind::SELECT_EXPR:
        return select_domain(*this, ks::SelectExpr(node), names, table);
    case SyntaxKind::MULTI_ARG_EXPR:
        return multi_arg_domain(*this, ks::MultiArgExpr(node), names, table);
    case SyntaxKind::BINARY_EXPR:
        return binary_domain(*this, ks::BinaryExpr(node), names, table);
    case SyntaxKind::UNARY_EXPR:
        return sub_domain(*this, ks::UnaryExpr(node).operand(), node, names, table);
    case SyntaxKind::PAREN_EXPR:
        return sub_domain(*this, ks::ParenExpr(node).inner(), node, names, table);
    case SyntaxKind::BOOL_LIT:
    case SyntaxKind::INT_LIT:
    case SyntaxKind::REAL_LIT:
        // Literals are scalars whatever the current names.
        return scalar_domain();
    default:
        break;
    }
    // Any kind not listed above is a broken invariant, not a user error.
    throw kelvo::InternalError("expression of an unexpected kind");
}

// Two forms are accepted. Bare constraints are read over the current index space. Otherwise the
// domain is evaluated as a calculator expression that must yield a set, and the operand's names
// become the set literal's tuple names when it has any.
std::expected<std::pair<isl::Set, Names>, Diagnostic>
Resolver::restrict_domain(const ks::RestrictExpr& expr, const Names& names) {
    std::optional<ks::CalcExpr> domain = expr.domain_source();
    if (!domain) {
        return std::unexpected(missing("restrict domain", expr.syntax()));
    }
    std::string text = text_of(domain->syntax());

    // Bare constraints ("{: i > 0}") are written over the current index space.
    std::string_view rest = text;
    // Leading braces and blanks are skipped only to look for the ":"; the full text is what gets
    // read.
    while (!rest.empty() && rest.front() == '{') {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && is_blank(rest.front())) {
        rest.remove_prefix(1);
    }
    if (rest.starts_with(':')) {
        // The set's dimensions are named by the current names, so the constraints can refer to
        // them directly.
        SetResult set = constraints_in_index_context(domain->syntax(), text, names);
        if (!set) {
            return std::unexpected(std::move(set.error()));
        }
        return std::pair{std::move(*set), names};
    }

    Names tuple;
    // Tuple names come only from a domain literal; a named or computed set leaves them empty, and
    // the current names are kept.
    if (domain->kind() == SyntaxKind::DOMAIN) {
        tuple = domain_tuple_names(domain->syntax());
    }
    auto value = eval_calc_expr(*domain);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    isl::Set* set = std::get_if<isl::Set>(&value->get());
    if (set == nullptr) {
        return std::unexpected(Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                                          domain->text_range(),
                                          {"restrict domain", std::string(value->kind_name())}});
    }
    // The check compares name counts, and only when both lists are non-empty: tuple [a, b] under
    // the names i gives RestrictDimensionMismatch.
    if (!tuple.empty() && !names.empty() && tuple.size() != names.size()) {
        return std::unexpected(
            detail::plain(DiagnosticKind::RestrictDimensionMismatch, expr.syntax()));
    }
    // When the literal has tuple names they win, so an operand written over a, b sees a, b even
    // inside an expression over i, j.
    return std::pair{std::move(*set), tuple.empty() ? names : std::move(tuple)};
}

SetResult Resolver::constraints_in_index_context(const SyntaxNode& node, std::string_view text,
                                                 const Names& names) const {
    // With the names i, j and the text "{: i > j}", the set read is "{ [i,j] : i > j }", spacing
    // aside, prefixed by the parameter names.
    std::string set_text = "{ [" + join(names, ",") + "] ";
    set_text += inner_of(text, '{', '}');
    set_text += " }";
    return read_text<isl::Set>(param_prefixed(param_names, set_text), node);
}

std::expected<std::pair<isl::Map, Names>, Diagnostic>
Resolver::select_relation(const ks::SelectExpr& expr, const Names& names) {
    std::optional<ks::CalcExpr> relation = expr.relation();
    if (!relation) {
        return std::unexpected(missing("select relation", expr.syntax()));
    }
    Names range;
    // Range names come only from a relation literal; otherwise the operand keeps the current
    // names.
    if (relation->kind() == SyntaxKind::RELATION) {
        range = relation_range_names(relation->syntax());
    }
    auto value = eval_calc_expr(*relation);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    isl::Map* map = std::get_if<isl::Map>(&value->get());
    if (map == nullptr) {
        return std::unexpected(Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                                          relation->text_range(),
                                          {"select relation", std::string(value->kind_name())}});
    }
    // The relation's input count must match the number of current names, unless there are no
    // names.
    if (!names.empty() && map->dim(isl::DimType::In) != names.size()) {
        return std::unexpected(
            detail::plain(DiagnosticKind::SelectDimensionMismatch, expr.syntax()));
    }
    return std::pair{std::move(*map), range.empty() ? names : std::move(range)};
}

std::expected<std::pair<isl::MultiAff, Names>, Diagnostic>
Resolver::reduce_projection(const ks::ReduceExpr& expr, const Names& names) {
    std::optional<ks::CalcExpr> projection = expr.projection();
    if (!projection) {
        return std::unexpected(missing("reduce projection", expr.syntax()));
    }
    // A function literal is evaluated with no context names, and its own index names become the
    // body's names.
    if (auto function = projection->as<ks::Function>()) {
        auto p = eval_function(*projection, {});
        if (!p) {
            return std::unexpected(std::move(p.error()));
        }
        return std::pair{std::move(*p), token_texts(function->index_names())};
    }
    if (auto array = projection->as<ks::ArrayFunction>()) {
        Names elements;
        // For an array function, the elements that are bare identifiers become new body dimensions
        // appended after the current names. With the names i and the elements k, i, the body names
        // are i, k, while an element like i+1 adds nothing. The projection is read from a text
        // that function_text builds from the body names and the current names.
        for (std::string_view element : array->raw_elements()) {
            elements.emplace_back(element);
        }
        Names body_names = extend_unique(names, bare_identifier_elements(elements));
        auto p = read_text<isl::MultiAff>(
            param_prefixed(param_names, function_text(body_names, names)), expr.syntax());
        if (!p) {
            return std::unexpected(std::move(p.error()));
        }
        return std::pair{std::move(*p), std::move(body_names)};
    }
    // Any other calculator expression cannot serve as a projection.
    return std::unexpected(Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                                      projection->text_range(),
                                      {"reduce projection", "non-function calculator expression"}});
}

Names Resolver::convolution_kernel_names(const ks::ConvolutionExpr& expr, const Names& names) {
    // Only a rectangular kernel domain adds its index names; any other kernel leaves the names as
    // they are.
    if (std::optional<ks::CalcExpr> kernel = expr.kernel_domain()) {
        if (auto rectangular = kernel->as<ks::RectangularDomain>()) {
            return extend_unique(names, token_texts(rectangular->index_names()));
        }
    }
    return names;
}

SetResult Resolver::index_expr_domain(const ks::IndexExpr& expr, const Names& names) {
    std::optional<ks::CalcExpr> source = expr.source();
    if (!source) {
        return std::unexpected(missing("index source", expr.syntax()));
    }
    // Functions are evaluated in the current names and polynomial arrays in their context, while a
    // plain polynomial is evaluated without names. In each case the index expression's domain
    // comes from the source's domain space.
    switch (source->kind()) {
    case SyntaxKind::FUNCTION:
    case SyntaxKind::ARRAY_FUNCTION: {
        auto f = eval_function(*source, names);
        if (!f) {
            return std::unexpected(std::move(f.error()));
        }
        return at_node(algebra::index_domain(f->domain_space()), expr.syntax());
    }
    case SyntaxKind::POLYNOMIAL: {
        auto value = eval_calc_expr(*source);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        const isl::PwQPolynomial* polynomial = value->as_polynomial();
        // A POLYNOMIAL node that evaluates to anything else is a broken invariant.
        if (polynomial == nullptr) {
            throw kelvo::InternalError("a polynomial text evaluated to a " +
                                       std::string(value->kind_name()));
        }
        return at_node(algebra::index_domain(polynomial->domain_space()), expr.syntax());
    }
    case SyntaxKind::ARRAY_POLYNOMIAL: {
        auto polynomial = eval_polynomial_in_context(source->syntax(), names);
        if (!polynomial) {
            return std::unexpected(std::move(polynomial.error()));
        }
        return at_node(algebra::index_domain(polynomial->domain_space()), expr.syntax());
    }
    // Fuzzy sources are recognised but not supported.
    case SyntaxKind::FUZZY_FUNCTION:
    case SyntaxKind::ARRAY_FUZZY_FUNCTION:
        return std::unexpected(Diagnostic{
            DiagnosticKind::Unsupported, range_of(expr.syntax()), {"fuzzy index expression"}});
    default:
        return std::unexpected(
            Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                       source->text_range(),
                       {"index source", "non-function, non-polynomial calculator expression"}});
    }
}

} // namespace kelvo_model

// Context domains: where the value of each expression of a standard equation is needed, computed
// top-down from the domain of the equation's variable; and the parameter domains of system bodies.

#include "kelvo/model/domain_algebra.hpp"
#include "kelvo/model/domain_support.hpp"
#include "kelvo/model/resolve.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;
using detail::at_node;
using ks::SyntaxKind;
using ks::SyntaxNode;
namespace algebra = domain_algebra;

namespace {

using Done = std::expected<void, Diagnostic>;

// The children of one expression and the context each is visited with; a child that is absent
// is skipped. Kept out of line: `Resolver::context_domain` recurses through it, and the
// recursive path should hold only small frames.
[[gnu::noinline]] Done visit_children(Resolver& resolver, const ks::Expr& e, const isl::Set& ctx,
                                      const Names& names, const ExprDomainTable& expr_domains,
                                      ContextDomainTable& context_domains) {
    // Each child gets its own copy of ctx, because context_domain takes the set by value and
    // consumes it. The first failure ends the walk, so later siblings get no context-domain entry.
    const SyntaxNode& node = e.syntax();
    auto visit_all = [&](const std::vector<std::optional<ks::Expr>>& children) -> Done {
        for (const std::optional<ks::Expr>& child : children) {
            if (!child) {
                continue;
            }
            Done done =
                resolver.context_domain(*child, ctx.copy(), names, expr_domains, context_domains);
            if (!done) {
                return done;
            }
        }
        return {};
    };
    // Case branches and multi-arg arguments are always present; wrapping them lets them share the
    // skip-absent loop of the other kinds.
    auto as_optionals = [](const std::vector<ks::Expr>& exprs) {
        return std::vector<std::optional<ks::Expr>>(exprs.begin(), exprs.end());
    };

    // If, case, multi-arg, binary, unary and paren children inherit this node's context unchanged.
    // Only the restrict, dependence, reduce and select arms change the context or the names a
    // child is visited with.
    switch (e.kind()) {
    case SyntaxKind::IF_EXPR: {
        ks::IfExpr if_expr(node);
        return visit_all({if_expr.cond(), if_expr.then_branch(), if_expr.else_branch()});
    }
    case SyntaxKind::CASE_EXPR:
        return visit_all(as_optionals(ks::CaseExpr(node).branches()));
    case SyntaxKind::MULTI_ARG_EXPR:
        return visit_all(as_optionals(ks::MultiArgExpr(node).args()));
    case SyntaxKind::BINARY_EXPR: {
        ks::BinaryExpr binary(node);
        return visit_all({binary.lhs(), binary.rhs()});
    }
    case SyntaxKind::UNARY_EXPR:
        return visit_all({ks::UnaryExpr(node).operand()});
    case SyntaxKind::PAREN_EXPR:
        return visit_all({ks::ParenExpr(node).inner()});
    case SyntaxKind::RESTRICT_EXPR: {
        // The restriction set is already part of the expression domain, hence of ctx.
        ks::RestrictExpr restrict_expr(node);
        std::optional<ks::Expr> operand = restrict_expr.expr();
        if (!operand) {
            return {};
        }
        // The restriction is resolved again only for the names it gives the operand: a domain
        // literal's tuple names, or else the current names. These are the names the operand's
        // expression domain was built under, so both passes work in one index space.
        auto restriction = resolver.restrict_domain(restrict_expr, names);
        if (!restriction) {
            return std::unexpected(std::move(restriction.error()));
        }
        return resolver.context_domain(*operand, ctx.copy(), restriction->second, expr_domains,
                                       context_domains);
    }
    case SyntaxKind::DEPENDENCE_EXPR: {
        // The function maps this space into the operand's: the operand is needed on the image.
        ks::DependenceExpr dependence(node);
        std::optional<ks::CalcExpr> function = dependence.function();
        std::optional<ks::Expr> operand = dependence.applied_expr();
        // An absent function or operand is skipped without a diagnostic. When expr_domains came
        // from expression_domain, such a node has no entry there, so context_domain returns before
        // reaching this arm.
        if (!function || !operand) {
            return {};
        }
        auto f = resolver.eval_function(*function, names);
        if (!f) {
            return std::unexpected(std::move(f.error()));
        }
        auto image = at_node(algebra::dependence_operand_context(ctx.copy(), std::move(*f)), node);
        if (!image) {
            return std::unexpected(std::move(image.error()));
        }
        return resolver.context_domain(*operand, std::move(*image), names, expr_domains,
                                       context_domains);
    }
    case SyntaxKind::REDUCE_EXPR: {
        // The projection maps the body's space onto this one: the body is needed on the
        // preimage.
        ks::ReduceExpr reduce(node);
        std::optional<ks::Expr> body = reduce.body();
        if (!body) {
            return {};
        }
        // The projection also supplies body_names, which name the body's space. The body is
        // visited with them, as in reduce_domain.
        auto projection = resolver.reduce_projection(reduce, names);
        if (!projection) {
            return std::unexpected(std::move(projection.error()));
        }
        auto& [p, body_names] = *projection;
        auto preimage = at_node(algebra::reduce_body_context(ctx.copy(), std::move(p)), node);
        if (!preimage) {
            return std::unexpected(std::move(preimage.error()));
        }
        return resolver.context_domain(*body, std::move(*preimage), body_names, expr_domains,
                                       context_domains);
    }
    case SyntaxKind::SELECT_EXPR: {
        // The relation maps this space into the operand's: the operand is needed on the image.
        ks::SelectExpr select(node);
        std::optional<ks::Expr> operand = select.expr();
        if (!operand) {
            return {};
        }
        // The relation's range names, or the current names when it has none, name the operand's
        // space. select_domain evaluated the operand under the same names.
        auto selection = resolver.select_relation(select, names);
        if (!selection) {
            return std::unexpected(std::move(selection.error()));
        }
        auto& [relation, operand_names] = *selection;
        auto image =
            at_node(algebra::select_operand_context(ctx.copy(), std::move(relation)), node);
        if (!image) {
            return std::unexpected(std::move(image.error()));
        }
        return resolver.context_domain(*operand, std::move(*image), operand_names, expr_domains,
                                       context_domains);
    }
    case SyntaxKind::CONVOLUTION_EXPR:
        return std::unexpected(Diagnostic{
            DiagnosticKind::Unsupported, range_of(node), {"convolution context-domain inference"}});
    default:
        // Variables, index expressions and literals have no sub-expressions.
        return {};
    }
}

} // namespace

// Results are cached per body node and handed out as copies, since callers consume the set. Only
// successes are cached, so a failing body is recomputed, and its diagnostic rebuilt, on every
// call.
std::expected<isl::Set, Diagnostic> Resolver::system_body_domain(const ks::SystemBody& body) {
    if (auto cached = body_domain_cache_.find(body.syntax()); cached != body_domain_cache_.end()) {
        return cached->second.copy();
    }
    std::expected<isl::Set, Diagnostic> domain = compute_system_body_domain(body);
    if (domain) {
        body_domain_cache_.insert_or_assign(body.syntax(), domain->copy());
    }
    return domain;
}

// A guarded body's domain is its when-domain read over the parameters. A free body gets the
// parameter domain minus the union of all guarded bodies: with guards N < 10 and N >= 20 over N >=
// 0, the free body covers 10 <= N < 20. Any guard that fails to read fails the free body too.
std::expected<isl::Set, Diagnostic>
Resolver::compute_system_body_domain(const ks::SystemBody& body) {
    if (std::optional<ks::ArrayDomain> when = body.when_domain()) {
        return array_domain_in_param_context(when->syntax());
    }

    // A free body covers the parameter values that no guarded body claims.
    int free_bodies = 0;
    std::optional<isl::Set> guarded;
    for (const ks::SystemBody& other : system.bodies()) {
        std::optional<ks::ArrayDomain> when = other.when_domain();
        if (!when) {
            ++free_bodies;
            continue;
        }
        auto domain = array_domain_in_param_context(when->syntax());
        if (!domain) {
            return domain;
        }
        if (!guarded) {
            guarded = std::move(*domain);
            continue;
        }
        auto both = at_node(std::move(*guarded).union_(std::move(*domain)), body.syntax());
        if (!both) {
            return both;
        }
        guarded = std::move(*both);
    }
    // The count includes the body being asked about, so a second free body anywhere makes each
    // free body fail, at its own node.
    if (free_bodies >= 2) {
        return std::unexpected(detail::plain(DiagnosticKind::MultipleFreeBodies, body.syntax()));
    }
    auto params = param_domain();
    // With no guarded body at all, the free body covers the whole parameter domain. A failing
    // param_domain is passed on as it is.
    if (!params || !guarded) {
        return params;
    }
    return at_node(std::move(*params).subtract(std::move(*guarded)), body.syntax());
}

std::expected<void, Diagnostic>
Resolver::equation_context_domains(const ks::StandardEquation& equation, const ks::SystemBody& body,
                                   const ExprDomainTable& expr_domains,
                                   ContextDomainTable& context_domains) {
    // An equation without a name records nothing and does not fail.
    std::optional<ks::SyntaxToken> name = equation.variable_name();
    if (!name) {
        return {};
    }
    auto variable = variable_domain(name->text());
    // A declared variable whose domain fails keeps the range its error came with. Only a
    // NotDefined for a name absent from variables is moved.
    if (!variable) {
        // An undeclared variable has no declaration to point at: the equation names it.
        if (variable.error().kind == DiagnosticKind::NotDefined &&
            !variables.contains(std::string(name->text()))) {
            variable.error().range = name->text_range();
        }
        return std::unexpected(std::move(variable.error()));
    }
    auto body_domain = system_body_domain(body);
    if (!body_domain) {
        return std::unexpected(std::move(body_domain.error()));
    }
    // The starting context is the variable's domain with its parameters limited to the values this
    // body handles, so each body's equations are judged only where that body applies.
    auto context =
        at_node(std::move(*variable).intersect_params(std::move(*body_domain)), equation.syntax());
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    // The equation's index names name the dimensions of the variable's space for everything below
    // it. A missing right-hand side leaves context_domains untouched.
    Names names = detail::token_texts(equation.index_names());
    std::optional<ks::Expr> expr = equation.expr();
    if (!expr) {
        return {};
    }
    return context_domain(*expr, std::move(*context), names, expr_domains, context_domains);
}

std::expected<void, Diagnostic> Resolver::context_domain(const ks::Expr& expr, isl::Set context,
                                                         const Names& names,
                                                         const ExprDomainTable& expr_domains,
                                                         ContextDomainTable& context_domains) {
    // Auto-restrict is dispatched before the table lookup because its context depends on its
    // sibling branches, not only on its own domain.
    if (auto auto_restrict = expr.as<ks::AutoRestrictExpr>()) {
        return auto_restrict_context(*auto_restrict, std::move(context), names, expr_domains,
                                     context_domains);
    }
    auto entry = expr_domains.find(expr.syntax());
    // A node with no expression-domain entry is skipped with its whole subtree, without a
    // diagnostic.
    if (entry == expr_domains.end()) {
        return {};
    }
    // node_context combines the incoming context with this node's expression domain. The result is
    // stored for the node and is what its children start from; a later visit of the same node
    // replaces the entry.
    auto ctx =
        at_node(algebra::node_context(std::move(context), entry->second.copy()), expr.syntax());
    if (!ctx) {
        return std::unexpected(std::move(ctx.error()));
    }
    context_domains.insert_or_assign(expr.syntax(), ctx->copy());
    return visit_children(*this, expr, *ctx, names, expr_domains, context_domains);
}

// The auto-restrict branch of a case gets what the incoming context leaves after the other
// branches' expression domains, combined with its own domain. With context { [i] : 0 <= i < 10 }
// and one sibling defined on { [i] : i < 5 }, it is left with 5 <= i < 10. It must sit directly in
// a case, only one per case, and may not end up empty.
std::expected<void, Diagnostic>
Resolver::auto_restrict_context(const ks::AutoRestrictExpr& expr, isl::Set context,
                                const Names& names, const ExprDomainTable& expr_domains,
                                ContextDomainTable& context_domains) {
    const SyntaxNode& node = expr.syntax();
    std::optional<SyntaxNode> parent = node.parent();
    // Any parent other than the case itself, a parenthesis for instance, is rejected.
    if (!parent || parent->kind() != SyntaxKind::CASE_EXPR) {
        return std::unexpected(detail::plain(DiagnosticKind::AutoRestrictNotInCase, node));
    }
    std::vector<ks::Expr> branches = ks::CaseExpr(*parent).branches();
    // The count is taken at each auto branch, so with two of them each reports
    // MultipleAutoRestrict at its own node.
    int auto_branches = 0;
    for (const ks::Expr& branch : branches) {
        auto_branches += branch.kind() == SyntaxKind::AUTO_RESTRICT_EXPR ? 1 : 0;
    }
    if (auto_branches > 1) {
        return std::unexpected(detail::plain(DiagnosticKind::MultipleAutoRestrict, node));
    }
    auto own = expr_domains.find(node);
    if (own == expr_domains.end()) {
        return {};
    }

    // What the other branches cover; when one of them has no domain, nothing can be said.
    std::optional<isl::Set> covered;
    // Siblings are matched by node identity. If any sibling lacks an expression domain, the branch
    // records nothing and returns success, since its share cannot be known.
    for (const ks::Expr& branch : branches) {
        if (branch.syntax() == node) {
            continue;
        }
        auto entry = expr_domains.find(branch.syntax());
        if (entry == expr_domains.end()) {
            return {};
        }
        if (!covered) {
            covered = entry->second.copy();
            continue;
        }
        auto both = at_node(algebra::unite_branch(std::move(*covered), entry->second.copy()), node);
        if (!both) {
            return std::unexpected(std::move(both.error()));
        }
        covered = std::move(*both);
    }
    // When this is the case's only branch, covered stays empty and the whole context is kept.
    if (covered) {
        auto rest = at_node(algebra::uncovered(std::move(context), std::move(*covered)), node);
        if (!rest) {
            return std::unexpected(std::move(rest.error()));
        }
        context = std::move(*rest);
    }
    auto ctx = at_node(algebra::node_context(std::move(context), own->second.copy()), node);
    if (!ctx) {
        return std::unexpected(std::move(ctx.error()));
    }
    // is_empty can itself fail, and then the result is a Failure at this node instead of a
    // verdict.
    auto empty = at_node(ctx->is_empty(), node);
    if (!empty) {
        return std::unexpected(std::move(empty.error()));
    }
    if (*empty) {
        return std::unexpected(detail::plain(DiagnosticKind::EmptyAutoRestrict, node));
    }
    context_domains.insert_or_assign(node, ctx->copy());
    if (std::optional<ks::Expr> operand = expr.expr()) {
        return context_domain(*operand, std::move(*ctx), names, expr_domains, context_domains);
    }
    return {};
}

} // namespace kelvo_model

// The rewrite rules of normalization, tried at one node once its children are normalized. Each
// rule looks at the node and its children and either rebuilds (rewritten: normalized again) or
// declines; the first rule of a group that matches fires, and a node no rule matches is rebuilt
// as final. Every node a rule builds gets its expression domain from `expr_from_kind`; context
// domains are left to the engine's next refresh.
//
// Taken together they push dependences down onto variable reads, pull restrictions and case
// splits up through every operator, flatten nested cases, and drop identity dependences,
// restrictions that restrict nothing and case branches that are never needed.

#include "kelvo/internal_error.hpp"
#include "kelvo/transform/normalize.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace kelvo_transform::normalize {

namespace {

using K = ExprKind;
using kelvo::expect_isl;

// A rule either fires with its result or declines, handing the node back untouched.
using Fired = std::optional<RewriteResult>;

RewriteResult rewritten(ExprKind kind) {
    return RewriteResult::Rewritten(expr_from_kind(std::move(kind)));
}

Expr restrict_to(isl::Set domain, Expr operand) {
    return expr_from_kind(K::Restrict{std::move(domain), std::move(operand)});
}

Expr case_of(std::optional<std::string> name, std::vector<Expr> branches) {
    return expr_from_kind(K::Case{std::move(name), std::move(branches)});
}

bool every_branch_has_context(const K::Case& c) {
    for (const Expr& branch : c.branches) {
        if (!branch.context_domain) {
            return false;
        }
    }
    return true;
}

// --- Dependence ---

// dep(f, x): the dependence moves below x, or merges into it, or (on a leaf) stays.
RewriteResult rewrite_dependence(K::Dependence d) {
    isl::MultiAff& f = d.function;
    Expr& x = d.expr;
    auto under = [&](Expr operand) {
        return expr_from_kind(K::Dependence{f.copy(), std::move(operand)});
    };

    if (auto* inner = x.as<K::Dependence>()) {
        isl::MultiAff h = expect_isl(std::move(inner->function).pullback(std::move(f)),
                                     "Normalize: composing two already-valid dependence functions");
        return maybe_strip_identity_dependence(std::move(h), std::move(inner->expr));
    }
    if (auto* g = x.as<K::IndexFunction>()) {
        isl::MultiAff composed =
            expect_isl(std::move(g->function).pullback(std::move(f)),
                       "Normalize: composing an already-valid dependence into an index function");
        return rewritten(K::IndexFunction{std::move(composed)});
    }
    if (auto* i = x.as<K::If>()) {
        Expr cond = under(std::move(i->cond));
        Expr then = under(std::move(i->then));
        return rewritten(K::If{std::move(cond), std::move(then), under(std::move(i->else_))});
    }
    if (auto* r = x.as<K::Restrict>()) {
        isl::Set domain = expect_isl(std::move(r->domain).preimage_multi_aff(f.copy()),
                                     "Normalize: preimage of an already-valid restrict domain");
        return rewritten(K::Restrict{std::move(domain), under(std::move(r->expr))});
    }
    if (auto* c = x.as<K::Case>()) {
        std::vector<Expr> branches;
        for (Expr& branch : c->branches) {
            branches.push_back(over_branch(std::move(branch), under));
        }
        return rewritten(K::Case{std::move(c->name), std::move(branches)});
    }
    if (auto* m = x.as<K::MultiArg>()) {
        std::vector<Expr> args;
        for (Expr& arg : m->args) {
            args.push_back(under(std::move(arg)));
        }
        return rewritten(K::MultiArg{std::move(m->operator_), std::move(args)});
    }
    if (auto* b = x.as<K::Binary>()) {
        Expr lhs = under(std::move(b->lhs));
        return rewritten(
            K::Binary{std::move(b->operator_), std::move(lhs), under(std::move(b->rhs))});
    }
    if (auto* u = x.as<K::Unary>()) {
        return rewritten(K::Unary{std::move(u->operator_), under(std::move(u->expr))});
    }
    return maybe_strip_identity_dependence(std::move(f), std::move(x));
}

// --- If ---

// A restriction on the operand at `slot` moves above the conditional.
Fired if_restricted_operand(K::If& i, Expr K::If::*slot) {
    auto* r = (i.*slot).as<K::Restrict>();
    if (r == nullptr) {
        return std::nullopt;
    }
    isl::Set domain = std::move(r->domain);
    i.*slot = std::move(r->expr);
    return rewritten(K::Restrict{std::move(domain), expr_from_kind(std::move(i))});
}

// A case at `slot` moves above the conditional: one conditional per branch.
Fired if_case_operand(K::If& i, Expr K::If::*slot) {
    auto* c = (i.*slot).as<K::Case>();
    if (c == nullptr) {
        return std::nullopt;
    }
    std::vector<Expr> branches = std::move(c->branches);
    std::vector<Expr> conditionals;
    for (Expr& branch : branches) {
        conditionals.push_back(over_branch(std::move(branch), [&](Expr b) {
            K::If copy{i.cond.clone(), i.then.clone(), i.else_.clone()};
            copy.*slot = std::move(b);
            return expr_from_kind(std::move(copy));
        }));
    }
    return RewriteResult::Rewritten(case_of(std::nullopt, std::move(conditionals)));
}

RewriteResult rewrite_if(K::If i) {
    for (Expr K::If::*slot : {&K::If::cond, &K::If::then, &K::If::else_}) {
        if (Fired r = if_restricted_operand(i, slot)) {
            return std::move(*r);
        }
        if (Fired r = if_case_operand(i, slot)) {
            return std::move(*r);
        }
    }
    return RewriteResult::Final(expr_from_kind(std::move(i)));
}

// --- Restrict ---

RewriteResult rewrite_restrict(K::Restrict r) {
    if (auto* inner = r.expr.as<K::Restrict>()) {
        isl::Set both = expect_isl(std::move(r.domain).intersect(std::move(inner->domain)),
                                   "Normalize: intersecting two already-valid restrict domains");
        return rewritten(K::Restrict{std::move(both), std::move(inner->expr)});
    }
    if (auto* automatic = r.expr.as<K::AutoRestrict>()) {
        // Not a branch of a case, the automatic restriction restricts nothing.
        return rewritten(K::Restrict{std::move(r.domain), std::move(automatic->expr)});
    }
    if (auto* c = r.expr.as<K::Case>()) {
        settle_automatic_branches(c->branches);
        std::vector<Expr> branches;
        for (Expr& branch : c->branches) {
            branches.push_back(restrict_to(r.domain.copy(), std::move(branch)));
        }
        return RewriteResult::Rewritten(case_of(std::move(c->name), std::move(branches)));
    }
    isl::Set operand_domain = r.expr.expression_domain.copy();
    Expr built = expr_from_kind(std::move(r));
    isl::Result<bool> same = built.expression_domain.is_equal(operand_domain);
    if (same && *same) {
        return RewriteResult::Rewritten(std::move(built.as<K::Restrict>()->expr));
    }
    return RewriteResult::Final(std::move(built));
}

// --- AutoRestrict ---

// A restriction under an automatic one stays: as a case branch, `auto : D : y` takes the points
// of D that its siblings leave, not all of them (the case settles it, see `rewrite_case`).
RewriteResult rewrite_auto_restrict(K::AutoRestrict a) {
    if (auto* inner = a.expr.as<K::AutoRestrict>()) {
        return rewritten(K::AutoRestrict{std::move(inner->expr)});
    }
    return RewriteResult::Final(expr_from_kind(std::move(a)));
}

// --- Case ---

bool flattenable(const Expr& branch, bool flatten) {
    const auto* c = branch.as<K::Case>();
    return c != nullptr && (flatten || !c->name);
}

Fired flatten_case(K::Case& c, bool flatten) {
    bool any = false;
    for (const Expr& branch : c.branches) {
        any = any || flattenable(branch, flatten);
    }
    if (!any) {
        return std::nullopt;
    }
    std::vector<Expr> branches;
    for (Expr& branch : c.branches) {
        if (flattenable(branch, flatten)) {
            std::vector<Expr>& inner_branches = branch.as<K::Case>()->branches;
            settle_automatic_branches(inner_branches);
            for (Expr& inner : inner_branches) {
                branches.push_back(std::move(inner));
            }
        } else {
            branches.push_back(std::move(branch));
        }
    }
    return RewriteResult::Rewritten(case_of(std::move(c.name), std::move(branches)));
}

// An automatic branch over a restriction or a case is made explicit, so that the restriction
// moves up and the case is flattened like any other.
Fired settle_compound_automatic(K::Case& c) {
    bool any = false;
    for (const Expr& branch : c.branches) {
        const auto* automatic = branch.as<K::AutoRestrict>();
        any = any || (automatic != nullptr && (automatic->expr.as<K::Restrict>() != nullptr ||
                                               automatic->expr.as<K::Case>() != nullptr));
    }
    if (!any) {
        return std::nullopt;
    }
    settle_automatic_branches(c.branches);
    return RewriteResult::Rewritten(case_of(std::move(c.name), std::move(c.branches)));
}

RewriteResult rewrite_case(K::Case c, bool flatten) {
    if (Fired r = flatten_case(c, flatten)) {
        return std::move(*r);
    }
    if (Fired r = settle_compound_automatic(c)) {
        return std::move(*r);
    }
    if (!every_branch_has_context(c)) {
        if (c.branches.size() == 1) {
            return RewriteResult::Rewritten(std::move(c.branches.front()));
        }
        return RewriteResult::Final(expr_from_kind(std::move(c)));
    }
    std::vector<bool> keep;
    std::size_t kept = 0;
    for (const Expr& branch : c.branches) {
        isl::Result<bool> empty = branch.context_domain->is_empty();
        keep.push_back(!(empty && *empty));
        kept += keep.back() ? 1 : 0;
    }
    if (kept == 0) {
        // Nothing of the case is needed (its own context is empty). A case keeps at least one
        // branch, so it stays as it is.
        return RewriteResult::Final(expr_from_kind(std::move(c)));
    }
    std::vector<Expr> remaining;
    for (std::size_t i = 0; i < c.branches.size(); ++i) {
        if (keep[i]) {
            remaining.push_back(std::move(c.branches[i]));
        }
    }
    if (remaining.size() == 1) {
        return RewriteResult::Rewritten(std::move(remaining.front()));
    }
    return RewriteResult::Final(case_of(std::move(c.name), std::move(remaining)));
}

// --- Reduce ---

RewriteResult rewrite_reduce(K::Reduce r) {
    if (auto* restriction = r.body.as<K::Restrict>()) {
        if (auto* inner = restriction->expr.as<K::Reduce>()) {
            isl::Set pushed = expect_isl(
                std::move(restriction->domain).preimage_multi_aff(inner->projection.copy()),
                "Normalize: preimage for nested-reduction fusion");
            inner->body = restrict_to(std::move(pushed), std::move(inner->body));
            Expr nested = expr_from_kind(std::move(*inner));
            r.body = std::move(nested);
            return rewritten(std::move(r));
        }
    }
    return RewriteResult::Final(expr_from_kind(std::move(r)));
}

// --- MultiArg ---

RewriteResult rewrite_multi_arg(K::MultiArg m) {
    for (std::size_t i = 0; i < m.args.size(); ++i) {
        auto* c = m.args[i].as<K::Case>();
        if (c == nullptr) {
            continue;
        }
        std::vector<Expr> branches = std::move(c->branches);
        std::vector<Expr> calls;
        for (Expr& branch : branches) {
            calls.push_back(over_branch(std::move(branch), [&](Expr b) {
                std::vector<Expr> args;
                for (std::size_t j = 0; j < m.args.size(); ++j) {
                    args.push_back(j == i ? std::move(b) : m.args[j].clone());
                }
                return expr_from_kind(K::MultiArg{m.operator_, std::move(args)});
            }));
        }
        return RewriteResult::Rewritten(case_of(std::nullopt, std::move(calls)));
    }
    std::optional<isl::Set> domain;
    for (Expr& arg : m.args) {
        auto* r = arg.as<K::Restrict>();
        if (r == nullptr) {
            continue;
        }
        domain = domain ? expect_isl(std::move(*domain).intersect(std::move(r->domain)),
                                     "Normalize: intersecting multi-arg restrict domains")
                        : std::move(r->domain);
        Expr operand = std::move(r->expr);
        arg = std::move(operand);
    }
    if (domain) {
        return RewriteResult::Rewritten(
            restrict_to(std::move(*domain), expr_from_kind(std::move(m))));
    }
    return RewriteResult::Final(expr_from_kind(std::move(m)));
}

// --- Binary ---

// Two cases combined pairwise: a branch for every pair of branches whose contexts overlap,
// restricted to the overlap. The pairs are read off the branches' contexts, so a branch whose
// context is not known yet (one a rule has just rebuilt) waits for the next refresh: pairing
// without it would drop its points.
RewriteResult case_product(K::Binary b) {
    auto& left = *b.lhs.as<K::Case>();
    auto& right = *b.rhs.as<K::Case>();
    if (!every_branch_has_context(left) || !every_branch_has_context(right)) {
        return RewriteResult::Final(expr_from_kind(std::move(b)));
    }
    std::vector<Expr> branches;
    for (const Expr& l : left.branches) {
        for (const Expr& r : right.branches) {
            isl::Result<isl::Set> overlap =
                l.context_domain->copy().intersect(r.context_domain->copy());
            if (!overlap) {
                continue;
            }
            isl::Result<bool> empty = overlap->is_empty();
            if (!empty || *empty) {
                continue;
            }
            Expr op = expr_from_kind(
                K::Binary{b.operator_, unwrap_restrict(l.clone()), unwrap_restrict(r.clone())});
            branches.push_back(restrict_to(std::move(*overlap), std::move(op)));
        }
    }
    if (!branches.empty()) {
        return RewriteResult::Rewritten(case_of(std::nullopt, std::move(branches)));
    }
    Expr lhs = case_of(std::nullopt, std::move(left.branches));
    Expr rhs = case_of(std::nullopt, std::move(right.branches));
    return RewriteResult::Final(
        expr_from_kind(K::Binary{std::move(b.operator_), std::move(lhs), std::move(rhs)}));
}

RewriteResult rewrite_binary(K::Binary b) {
    bool left_case = b.lhs.as<K::Case>() != nullptr;
    bool right_case = b.rhs.as<K::Case>() != nullptr;
    if (left_case && right_case) {
        return case_product(std::move(b));
    }
    if (left_case) {
        return RewriteResult::Rewritten(
            distribute_case_binary(b.operator_, std::move(b.lhs), std::move(b.rhs), true));
    }
    if (right_case) {
        return RewriteResult::Rewritten(
            distribute_case_binary(b.operator_, std::move(b.rhs), std::move(b.lhs), false));
    }
    if (auto* r = b.lhs.as<K::Restrict>()) {
        isl::Set domain = std::move(r->domain);
        Expr x = std::move(r->expr);
        b.lhs = std::move(x);
        return RewriteResult::Rewritten(
            restrict_to(std::move(domain), expr_from_kind(std::move(b))));
    }
    if (auto* r = b.rhs.as<K::Restrict>()) {
        isl::Set domain = std::move(r->domain);
        Expr y = std::move(r->expr);
        b.rhs = std::move(y);
        return RewriteResult::Rewritten(
            restrict_to(std::move(domain), expr_from_kind(std::move(b))));
    }
    return RewriteResult::Final(expr_from_kind(std::move(b)));
}

// --- Unary ---

RewriteResult rewrite_unary(K::Unary u) {
    if (auto* r = u.expr.as<K::Restrict>()) {
        isl::Set domain = std::move(r->domain);
        Expr y = std::move(r->expr);
        return RewriteResult::Rewritten(restrict_to(
            std::move(domain), expr_from_kind(K::Unary{std::move(u.operator_), std::move(y)})));
    }
    if (auto* c = u.expr.as<K::Case>()) {
        std::vector<Expr> branches;
        for (Expr& branch : c->branches) {
            branches.push_back(over_branch(std::move(branch), [&](Expr b) {
                return expr_from_kind(K::Unary{u.operator_, std::move(b)});
            }));
        }
        return RewriteResult::Rewritten(case_of(std::move(c->name), std::move(branches)));
    }
    return RewriteResult::Final(expr_from_kind(std::move(u)));
}

} // namespace

RewriteResult try_rewrite(Expr e, bool flatten) {
    return std::visit(
        [&](auto& k) -> RewriteResult {
            using T = std::remove_cvref_t<decltype(k)>;
            if constexpr (std::is_same_v<T, K::Dependence>) {
                return rewrite_dependence(std::move(k));
            } else if constexpr (std::is_same_v<T, K::If>) {
                return rewrite_if(std::move(k));
            } else if constexpr (std::is_same_v<T, K::Restrict>) {
                return rewrite_restrict(std::move(k));
            } else if constexpr (std::is_same_v<T, K::AutoRestrict>) {
                return rewrite_auto_restrict(std::move(k));
            } else if constexpr (std::is_same_v<T, K::Case>) {
                return rewrite_case(std::move(k), flatten);
            } else if constexpr (std::is_same_v<T, K::Reduce>) {
                return rewrite_reduce(std::move(k));
            } else if constexpr (std::is_same_v<T, K::MultiArg>) {
                return rewrite_multi_arg(std::move(k));
            } else if constexpr (std::is_same_v<T, K::Binary>) {
                return rewrite_binary(std::move(k));
            } else if constexpr (std::is_same_v<T, K::Unary>) {
                return rewrite_unary(std::move(k));
            } else {
                // Leaves, index functions and polynomials, convolutions and selections have no
                // rules: the node stays as it is, with its own domains.
                return RewriteResult::Final(std::move(e));
            }
        },
        e.kind->value);
}

} // namespace kelvo_transform::normalize

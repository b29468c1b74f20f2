#pragma once

// The normalization engine: brings every equation's right-hand side into the normal form that
// scheduling and code generation expect. This file is the engine (the traversal, the fixed number
// of passes, the context refresh, the rebuilding of nodes) and the helpers the rules use; the
// rules themselves live in normalize_rules.cpp behind `try_rewrite`.

#include "kelvo/transform/ir.hpp"

#include <string>

namespace kelvo_transform {

// Both normalizing passes on `system`: reduction normalization, then the engine with nested
// named cases flattened. This is what `normalize` of the Python module runs on its clone.
System normalize_system(System system);

namespace normalize {

// What the rules make of one node: `rewritten` when a rule fired (the result is normalized again,
// children first), otherwise the final form of the node (possibly rebuilt).
struct RewriteResult {
    bool rewritten;
    Expr expr;

    static RewriteResult Rewritten(Expr e) { return RewriteResult{true, std::move(e)}; }
    static RewriteResult Final(Expr e) { return RewriteResult{false, std::move(e)}; }
};

// Normalizes every body of `system`, equation by equation. `flatten` lets nested named cases be
// flattened into their parent (unnamed ones always are).
System apply(System system, bool flatten);

// One standard equation's right-hand side: a context refresh with `equation_context`, then exactly
// eight passes of `normalize_expr`, each followed by a refresh.
Expr normalize_to_fixpoint(Expr e, isl::Set equation_context, bool flatten);

// Bottom-up normalization of one subtree; a bare variable read that ends up on top is wrapped in
// an identity dependence.
Expr normalize_expr(Expr e, bool flatten);

// `normalize_expr` for the operand of a dependence: a variable stays bare.
Expr normalize_dependence_operand(Expr e, bool flatten);

// `e` with every child normalized (the operand of a dependence as a dependence operand); the
// node's own domains are kept.
Expr normalize_children(Expr e, bool flatten);

// The rules, tried at one node whose children are normalized (normalize_rules.cpp).
RewriteResult try_rewrite(Expr e, bool flatten);

// Recomputes the context domain of `e` and of everything below it, top-down from `context`.
void refresh_context(Expr& e, isl::Set context);

// A node for `kind` whose children carry their expression domains: its expression domain is
// computed from theirs, its context domain is absent.
Expr expr_from_kind(ExprKind kind);

// A bare variable read becomes an identity dependence over it (with the same domains); any other
// node is returned as it is.
Expr ensure_variable_wrapped(Expr e);

// `x` itself (rewritten) when `function` is the identity or maps nothing to nothing and `x` is not
// a variable read; otherwise the dependence of `function` over `x`, final.
RewriteResult maybe_strip_identity_dependence(isl::MultiAff function, Expr x);

// A restriction's operand (its own domains dropped); any other node unchanged.
Expr unwrap_restrict(Expr e);

// The binary operator applied branch by branch: an unnamed case whose branches are `op(b, other)`
// for each branch b of `case_expr` (or `op(other, b)` when the case is the right operand).
Expr distribute_case_binary(const std::string& op, Expr case_expr, Expr other, bool case_is_left);

// The automatic branches of a case's `branches` made explicit: `auto : x` becomes `R : x`, R being
// every point that no other branch holds (the complement of the union of their domains). An
// automatic branch means what its own siblings leave, so a branch that is about to leave its case
// (spliced into an enclosing one, or put under a restriction pushed into its case) is settled
// first; it would otherwise take what its new siblings leave.
void settle_automatic_branches(std::vector<Expr>& branches);

// `build(branch)` for one branch of a case that an operator is being distributed over. An
// automatic restriction means something only as a direct branch of a case (it takes what its
// siblings leave), so it stays on top: `auto : x` becomes `auto : build(x)`.
template <typename Build>
Expr over_branch(Expr branch, Build&& build) {
    if (auto* automatic = branch.as<ExprKind::AutoRestrict>()) {
        return expr_from_kind(ExprKind::AutoRestrict{build(std::move(automatic->expr))});
    }
    return build(std::move(branch));
}

} // namespace normalize

} // namespace kelvo_transform

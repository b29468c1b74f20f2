/*
 * Rewrites the expressions of an IR system by local rules until no rule applies, then recomputes
 * each node's context domain from the top down. `normalize_system` runs the reduction
 * normalization in place first, then `apply`, which normalizes each use-equation expression once
 * and each standard-equation expression through `normalize_to_fixpoint`, starting from the
 * variable's domain with the body's parameter constraints. `normalize_node` normalizes children
 * before trying a rule at the node, and a rewritten node goes through the loop again. A node
 * rebuilt by a rule gets its expression domain from `domain_of` and no context until the next
 * refresh (or until `normalize_node` restores one). Contexts are refreshed with an explicit stack
 * of pending visits, not by recursion.
 */
#include "kelvo/transform/normalize.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/model/domain_algebra.hpp"
#include "kelvo/transform/normalize_reduction.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo_transform {

namespace normalize {

namespace {

using K = ExprKind;
using kelvo::expect_isl;
namespace algebra = kelvo_model::domain_algebra;

// `normalize_to_fixpoint` runs exactly this many normalize-and-refresh rounds, whether or not a
// round changed the tree.
constexpr int kPasses = 8;

// `isl::Set` is copied explicitly; an empty optional stays empty.
std::optional<isl::Set> copy_of(const std::optional<isl::Set>& set) {
    if (!set) {
        return std::nullopt;
    }
    return set->copy();
}

// The expression domains of `operands` folded in order with `step`; `message` if isl fails.
template <typename Step>
isl::Set fold_domains(const std::vector<Expr>& operands, Step step, const char* message,
                      const char* none_message) {
    // An empty list has no first domain to start the fold from, so it is an internal error.
    if (operands.empty()) {
        throw kelvo::InternalError(none_message);
    }
    // With operands a, b and c the result is step(step(a, b), c); a single operand gives its own
    // domain.
    isl::Set domain = operands.front().expression_domain.copy();
    for (std::size_t i = 1; i < operands.size(); ++i) {
        domain = expect_isl(step(std::move(domain), operands[i].expression_domain.copy()), message);
    }
    return domain;
}

// The expression domain of a node of kind `kind` (see `expr_from_kind`).
isl::Set domain_of(const ExprKind& kind) {
    // Only kinds that rules rebuild are handled; leaves and convolutions throw, since reaching
    // them here means a rule rebuilt something it should not.
    return std::visit(
        [](const auto& k) -> isl::Set {
            using T = std::remove_cvref_t<decltype(k)>;
            if constexpr (std::is_same_v<T, K::Dependence>) {
                return expect_isl(
                    algebra::dependence_domain(k.expr.expression_domain.copy(), k.function.copy()),
                    "Normalize: preimage of an already-valid dependence function");
            } else if constexpr (std::is_same_v<T, K::IndexFunction>) {
                return expect_isl(
                    algebra::index_domain(k.function.domain_space()),
                    "Normalize: universe of an already-valid function's domain space");
            } else if constexpr (std::is_same_v<T, K::IndexPolynomial>) {
                return expect_isl(
                    algebra::index_domain(k.polynomial.domain_space()),
                    "Normalize: universe of an already-valid polynomial's domain space");
            } else if constexpr (std::is_same_v<T, K::If>) {
                // An if's domain is the intersection of all three operand domains, taken condition
                // with then, then with else.
                const char* message =
                    "Normalize: intersecting already-compatible if-branch domains";
                isl::Set both =
                    expect_isl(algebra::intersect_operand(k.cond.expression_domain.copy(),
                                                          k.then.expression_domain.copy()),
                               message);
                return expect_isl(
                    algebra::intersect_operand(std::move(both), k.else_.expression_domain.copy()),
                    message);
            } else if constexpr (std::is_same_v<T, K::Restrict>) {
                return expect_isl(
                    algebra::restricted(k.expr.expression_domain.copy(), k.domain.copy()),
                    "Normalize: intersecting an already-valid restrict domain");
            } else if constexpr (std::is_same_v<T, K::AutoRestrict> ||
                                 std::is_same_v<T, K::Unary>) {
                // These wrappers keep their operand's domain unchanged; an automatic restriction
                // is only made explicit later by `settle_automatic_branches`.
                return k.expr.expression_domain.copy();
            } else if constexpr (std::is_same_v<T, K::Case>) {
                return fold_domains(k.branches, algebra::unite_branch,
                                    "Normalize: unioning case-branch domains",
                                    "Normalize: rebuilding a case without branches");
            } else if constexpr (std::is_same_v<T, K::Reduce>) {
                // The projection is converted to a map before being applied to the body's domain.
                isl::Map projection =
                    expect_isl(algebra::projection_map(k.projection.copy()),
                               "Normalize: an already-valid projection converts to a map");
                return expect_isl(
                    algebra::reduce_domain(k.body.expression_domain.copy(), std::move(projection)),
                    "Normalize: applying an already-valid reduce projection");
            } else if constexpr (std::is_same_v<T, K::Select>) {
                // The select relation is reversed before it is applied to the operand's domain.
                isl::Map reversed =
                    expect_isl(algebra::reversed_relation(k.relation.copy()),
                               "Normalize: reversing an already-valid select relation");
                return expect_isl(
                    algebra::select_domain(k.expr.expression_domain.copy(), std::move(reversed)),
                    "Normalize: applying an already-valid select relation");
            } else if constexpr (std::is_same_v<T, K::MultiArg>) {
                return fold_domains(k.args, algebra::intersect_operand,
                                    "Normalize: intersecting multi-arg operand domains",
                                    "Normalize: rebuilding a multi-argument operator without "
                                    "arguments");
            } else if constexpr (std::is_same_v<T, K::Binary>) {
                return expect_isl(algebra::intersect_operand(k.lhs.expression_domain.copy(),
                                                             k.rhs.expression_domain.copy()),
                                  "Normalize: intersecting already-compatible binary operand "
                                  "domains");
            } else if constexpr (std::is_same_v<T, K::Convolution>) {
                throw kelvo::InternalError("Normalize: rebuilding a convolution, which no rule "
                                           "produces");
            } else {
                static_assert(detail::is_one_of<T, K::Variable, K::Bool, K::Int, K::Real>);
                throw kelvo::InternalError("Normalize: rebuilding a leaf, which no rule "
                                           "reconstructs");
            }
        },
        kind.value);
}

// `normalize_expr` and `normalize_dependence_operand`: they differ only in the final wrapping.
Expr normalize_node(Expr e, bool flatten, bool wrap_variable) {
    // Each round normalizes the children of `e`, then makes one rewrite attempt at `e`; a
    // rewritten result starts a new round, so its new children are normalized before the next
    // attempt. The loop ends only when `try_rewrite` reports no rewrite.
    for (;;) {
        // Saved before `e` is moved into `normalize_children`, so that a final node that came out
        // without a context (for example one rebuilt by `expr_from_kind`) gets back the context
        // this round started with.
        std::optional<isl::Set> saved = copy_of(e.context_domain);
        RewriteResult r = try_rewrite(normalize_children(std::move(e), flatten), flatten);
        if (r.rewritten) {
            e = std::move(r.expr);
            continue;
        }
        if (!r.expr.context_domain) {
            r.expr.context_domain = std::move(saved);
        }
        // A dependence operand skips the wrapping so that a variable directly under a dependence
        // is not wrapped in a second dependence.
        return wrap_variable ? ensure_variable_wrapped(std::move(r.expr)) : std::move(r.expr);
    }
}

// One pending visit of the context refresh: a node and the context its parent hands it.
struct Visit {
    // Points into the tree being refreshed; the refresh only writes contexts and never moves
    // nodes, so the pointer stays valid while the visit waits.
    Expr* node;
    isl::Set context;
};

// Sets `e`'s context to `context` ∩ its expression domain and queues its children with the
// contexts its kind implies. An isl failure leaves the subtree below unvisited.
void refresh_one(Expr& e, isl::Set context, std::vector<Visit>& pending) {
    // The node's own context is the inherited context combined with its expression domain by
    // `node_context`.
    isl::Result<isl::Set> own =
        algebra::node_context(std::move(context), e.expression_domain.copy());
    // The node loses its context, and its children keep whatever contexts they had before.
    if (!own) {
        e.context_domain.reset();
        return;
    }
    e.context_domain = std::move(*own);
    const isl::Set& ctx = *e.context_domain;
    // A child whose context cannot be derived is not queued and keeps its previous context.
    auto visit = [&](Expr& child, isl::Result<isl::Set> child_context) {
        if (child_context) {
            pending.push_back(Visit{&child, std::move(*child_context)});
        }
    };
    std::visit(
        [&](auto& k) {
            using T = std::remove_cvref_t<decltype(k)>;
            if constexpr (std::is_same_v<T, K::Dependence>) {
                // A dependence hands its operand a context carried through its function into the
                // operand's space.
                visit(k.expr, algebra::dependence_operand_context(ctx.copy(), k.function.copy()));
            } else if constexpr (std::is_same_v<T, K::Reduce>) {
                visit(k.body, algebra::reduce_body_context(ctx.copy(), k.projection.copy()));
            } else if constexpr (std::is_same_v<T, K::Select>) {
                visit(k.expr, algebra::select_operand_context(ctx.copy(), k.relation.copy()));
            } else if constexpr (std::is_same_v<T, K::Convolution>) {
                // Its operands live in a space of their own; they are not visited.
            } else if constexpr (std::is_same_v<T, K::Case>) {
                // Branches that are not automatic restrictions get the case's whole context.
                for (Expr& branch : k.branches) {
                    if (!branch.template as<K::AutoRestrict>()) {
                        pending.push_back(Visit{&branch, ctx.copy()});
                    }
                }
                // An automatic branch gets the case context minus the points covered by the union
                // of its siblings' expression domains, then intersected with its own domain. For
                // branches with domains {i < 5} and an automatic one, the latter's context is the
                // case context without {i < 5}. The branch's context is set here, not through
                // `refresh_one`, and its operand is queued with the same set.
                for (std::size_t i = 0; i < k.branches.size(); ++i) {
                    Expr& branch = k.branches[i];
                    if (!branch.template as<K::AutoRestrict>()) {
                        continue;
                    }
                    isl::Result<isl::Set> c = ctx.copy();
                    // With a single branch there are no siblings to remove, so the branch starts
                    // from the whole case context.
                    if (k.branches.size() > 1) {
                        std::optional<isl::Set> siblings;
                        for (std::size_t j = 0; j < k.branches.size(); ++j) {
                            if (j == i) {
                                continue;
                            }
                            isl::Set domain = k.branches[j].expression_domain.copy();
                            siblings = siblings
                                           ? expect_isl(algebra::unite_branch(std::move(*siblings),
                                                                              std::move(domain)),
                                                        "Normalize: unioning sibling "
                                                        "case-branch domains")
                                           : std::move(domain);
                        }
                        c = algebra::uncovered(std::move(*c), std::move(*siblings));
                    }
                    if (c) {
                        c = algebra::node_context(std::move(*c), branch.expression_domain.copy());
                    }
                    // A failed derivation leaves this branch and its operand unvisited.
                    if (!c) {
                        continue;
                    }
                    branch.context_domain = c->copy();
                    Expr& operand = branch.template as<K::AutoRestrict>()->expr;
                    pending.push_back(Visit{&operand, std::move(*c)});
                }
            } else {
                // Every other kind hands its own context to each child.
                for_each_child_of(k, [&](Expr& child) {
                    pending.push_back(Visit{&child, ctx.copy()});
                });
            }
        },
        e.kind->value);
}

} // namespace

System apply(System system, bool flatten) {
    // Where each name is first declared: inputs, then outputs, then locals.
    std::unordered_map<std::string, const Variable*> declared;
    // `try_emplace` keeps the first entry, so a name declared in more than one section resolves to
    // the earliest of inputs, outputs, locals.
    for (const std::vector<Variable>* section : {&system.inputs, &system.outputs, &system.locals}) {
        for (const Variable& variable : *section) {
            declared.try_emplace(variable.name, &variable);
        }
    }
    for (SystemBody& body : system.bodies) {
        for (Equation& equation : body.equations) {
            // Use-equation expressions get one normalization each, with no passes and no context
            // refresh.
            if (auto* use = std::get_if<UseEquation>(&equation.value)) {
                for (std::vector<Expr>* exprs : {&use->output_exprs, &use->input_exprs}) {
                    for (Expr& e : *exprs) {
                        e = normalize_expr(std::move(e), flatten);
                    }
                }
                continue;
            }
            auto& standard = std::get<StandardEquation>(equation.value);
            auto found = declared.find(standard.variable);
            if (found == declared.end()) {
                throw kelvo::InternalError("Normalize: equation variable '" + standard.variable +
                                           "' not declared");
            }
            // The equation's starting context is its variable's domain with the body's parameter
            // domain applied.
            isl::Set context = expect_isl(
                found->second->domain.copy().intersect_params(body.domain.copy()),
                "Normalize: intersecting an already-valid variable domain with its body's "
                "parameter domain");
            standard.expr =
                normalize_to_fixpoint(std::move(standard.expr), std::move(context), flatten);
        }
    }
    return system;
}

Expr normalize_to_fixpoint(Expr e, isl::Set equation_context, bool flatten) {
    // Contexts are set once before the first pass so that rules in that pass see them.
    refresh_context(e, equation_context.copy());
    for (int pass = 0; pass < kPasses; ++pass) {
        e = normalize_expr(std::move(e), flatten);
        // Only the last pass may move the context; with eight passes, passes 0 to 6 copy it and
        // pass 7 moves it.
        refresh_context(e,
                        pass + 1 < kPasses ? equation_context.copy() : std::move(equation_context));
    }
    return e;
}

Expr normalize_expr(Expr e, bool flatten) {
    return normalize_node(std::move(e), flatten, true);
}

Expr normalize_dependence_operand(Expr e, bool flatten) {
    return normalize_node(std::move(e), flatten, false);
}

Expr normalize_children(Expr e, bool flatten) {
    // The dependence operand is normalized without wrapping, while every other kind's children go
    // through `normalize_expr` and get wrapped.
    if (auto* dependence = e.as<K::Dependence>()) {
        dependence->expr = normalize_dependence_operand(std::move(dependence->expr), flatten);
        return e;
    }
    for_each_child(*e.kind,
                   [&](Expr& child) { child = normalize_expr(std::move(child), flatten); });
    return e;
}

void refresh_context(Expr& e, isl::Set context) {
    // An explicit stack: each subtree's refresh writes only inside it, so the order of visits
    // does not matter.
    std::vector<Visit> pending;
    pending.push_back(Visit{&e, std::move(context)});
    while (!pending.empty()) {
        Visit next = std::move(pending.back());
        pending.pop_back();
        refresh_one(*next.node, std::move(next.context), pending);
    }
}

Expr expr_from_kind(ExprKind kind) {
    isl::Set domain = domain_of(kind);
    // The new node has no context; a later refresh, or the saved context in `normalize_node`,
    // supplies one.
    return Expr(std::move(kind), std::move(domain), std::nullopt);
}

Expr ensure_variable_wrapped(Expr e) {
    if (!e.as<K::Variable>()) {
        return e;
    }
    // A bare variable becomes a dependence on it through the identity over its domain's space,
    // keeping the variable's expression domain and context.
    isl::MultiAff identity =
        expect_isl(isl::MultiAff::identity_on_domain_space(e.expression_domain.space()),
                   "Normalize: identity function over an already-valid domain space");
    isl::Set domain = e.expression_domain.copy();
    std::optional<isl::Set> context = copy_of(e.context_domain);
    return Expr(K::Dependence{std::move(identity), std::move(e)}, std::move(domain),
                std::move(context));
}

RewriteResult maybe_strip_identity_dependence(isl::MultiAff function, Expr x) {
    // A function that is none-to-none counts as identity without asking isl; if `is_identity`
    // fails, the function is treated as not an identity.
    bool identity = function.is_none_to_none();
    if (!identity) {
        isl::Result<bool> is_identity = function.is_identity();
        identity = is_identity && *is_identity;
    }
    // A variable operand keeps its identity dependence, since `ensure_variable_wrapped` would only
    // put it back. The stripped operand is returned as rewritten so that the caller normalizes it
    // again.
    if (identity && !x.as<K::Variable>()) {
        return RewriteResult::Rewritten(std::move(x));
    }
    // Otherwise the dependence is rebuilt with a freshly computed domain and reported as final.
    return RewriteResult::Final(expr_from_kind(K::Dependence{std::move(function), std::move(x)}));
}

Expr unwrap_restrict(Expr e) {
    if (auto* restriction = e.as<K::Restrict>()) {
        // Only one outer restriction is removed; a restriction nested inside it stays.
        return std::move(restriction->expr);
    }
    return e;
}

// Each automatic branch becomes an explicit restriction to the complement of the union of its
// siblings' domains. A sole branch just loses the wrapper. Branches before `i` may already have
// been converted, and their domains as rebuilt by `expr_from_kind` are the ones united. For
// branches with domains D1 and an automatic X, X becomes a restriction of X to the complement of
// D1.
void settle_automatic_branches(std::vector<Expr>& branches) {
    for (std::size_t i = 0; i < branches.size(); ++i) {
        auto* automatic = branches[i].as<K::AutoRestrict>();
        if (automatic == nullptr) {
            continue;
        }
        std::optional<isl::Set> siblings;
        for (std::size_t j = 0; j < branches.size(); ++j) {
            if (j == i) {
                continue;
            }
            isl::Set domain = branches[j].expression_domain.copy();
            siblings =
                siblings
                    ? expect_isl(algebra::unite_branch(std::move(*siblings), std::move(domain)),
                                 "Normalize: unioning sibling case-branch domains")
                    : std::move(domain);
        }
        Expr operand = std::move(automatic->expr);
        if (!siblings) {
            branches[i] = std::move(operand);
            continue;
        }
        isl::Set left = expect_isl(std::move(*siblings).complement(),
                                   "Normalize: the points sibling case branches leave");
        branches[i] = expr_from_kind(K::Restrict{std::move(left), std::move(operand)});
    }
}

Expr distribute_case_binary(const std::string& op, Expr case_expr, Expr other, bool case_is_left) {
    auto* c = case_expr.as<K::Case>();
    if (c == nullptr) {
        throw kelvo::InternalError("Normalize: distributing a binary operator over a non-case");
    }
    std::vector<Expr> branches;
    branches.reserve(c->branches.size());
    for (Expr& branch : c->branches) {
        branches.push_back(over_branch(std::move(branch), [&](Expr b) {
            // Each branch gets its own clone of `other`, and the operand order is kept as
            // `case_is_left` says.
            Expr copy = other.clone();
            return expr_from_kind(case_is_left ? K::Binary{op, std::move(b), std::move(copy)}
                                               : K::Binary{op, std::move(copy), std::move(b)});
        }));
    }
    return expr_from_kind(K::Case{std::nullopt, std::move(branches)});
}

} // namespace normalize

System normalize_system(System system) {
    // The reduction normalization runs in place before the rule passes, which always run with
    // flattening on.
    normalize_reduction::apply(system);
    return normalize::apply(std::move(system), true);
}

} // namespace kelvo_transform

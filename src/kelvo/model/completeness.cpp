#include "kelvo/model/completeness.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo/model/walk.hpp"

namespace kelvo_model {
namespace {

using isl::DimType;
using kelvo_syntax::Expr;
using kelvo_syntax::SyntaxNode;

// Calls `action` on every expression of the right-hand side of every standard equation of the
// system, bodies and equations in source order, each right-hand side walked in pre-order. Use
// equations are not examined.
template <class Action>
void walk_standard_equations(const kelvo_syntax::System& system, Action&& action) {
    for (const kelvo_syntax::SystemBody& body : system.bodies()) {
        for (const kelvo_syntax::Equation& equation : body.equations()) {
            auto standard = equation.as<kelvo_syntax::StandardEquation>();
            if (!standard) {
                continue;
            }
            if (auto rhs = standard->expr()) {
                walk_expr(*rhs, action);
            }
        }
    }
}

// The overlap and coverage steps over the bodies' parameter sets `bodies` (each already cut to
// the parameter domain `params`). Appends to `out`; the first isl failure ends the steps.
isl::Result<void> check_partition(const kelvo_syntax::System& system,
                                  const std::vector<kelvo_syntax::SystemBody>& body_nodes,
                                  std::vector<isl::Set>& bodies, const isl::Set& params,
                                  std::vector<Diagnostic>& out) {
    isl::Set acc = bodies.front().copy();
    std::optional<isl::Set> overlap;
    for (std::size_t i = 1; i < bodies.size(); ++i) {
        isl::Result<bool> disjoint = acc.is_disjoint(bodies[i]);
        if (!disjoint) {
            return std::unexpected(disjoint.error());
        }
        if (!*disjoint) {
            isl::Result<isl::Set> common = acc.copy().intersect(bodies[i].copy());
            if (!common) {
                return std::unexpected(common.error());
            }
            if (overlap) {
                isl::Result<isl::Set> joined = std::move(*overlap).union_(std::move(*common));
                if (!joined) {
                    return std::unexpected(joined.error());
                }
                overlap = std::move(*joined);
            } else {
                overlap = std::move(*common);
            }
        }
        isl::Result<isl::Set> grown = std::move(acc).union_(std::move(bodies[i]));
        if (!grown) {
            return std::unexpected(grown.error());
        }
        acc = std::move(*grown);
    }
    if (overlap) {
        std::string text = overlap->to_string();
        for (const kelvo_syntax::SystemBody& body : body_nodes) {
            out.push_back(
                Diagnostic{DiagnosticKind::OverlappingBodies, range_of(body.syntax()), {text}});
        }
    }
    isl::Result<bool> covered = acc.is_equal(params);
    if (!covered) {
        return std::unexpected(covered.error());
    }
    if (!*covered) {
        isl::Result<isl::Set> uncovered = params.copy().subtract(std::move(acc));
        if (!uncovered) {
            return std::unexpected(uncovered.error());
        }
        std::optional<kelvo_syntax::SyntaxToken> name = system.name();
        out.push_back(
            Diagnostic{DiagnosticKind::BodiesIncomplete,
                       name ? name->text_range() : range_of(system.syntax()),
                       {name ? std::string(name->text()) : std::string(), uncovered->to_string()}});
    }
    return {};
}

// The completeness steps of one standard equation after its domains were looked up: `domain` is
// the variable's domain within the body's parameter values, `rhs` the right-hand side's domain.
// The result is the diagnostic to report, if any.
std::expected<std::optional<Diagnostic>, isl::IslError>
missing_points(Resolver& resolver, const kelvo_syntax::StandardEquation& equation,
               const Expr& rhs_node, isl::Set domain, const isl::Set& rhs) {
    isl::Result<isl::Set> miss = domain.copy().subtract(rhs.copy());
    if (!miss) {
        return std::unexpected(miss.error());
    }
    isl::Result<bool> complete = miss->is_empty();
    if (!complete) {
        return std::unexpected(complete.error());
    }
    if (*complete) {
        return std::nullopt;
    }
    std::expected<isl::Set, Diagnostic> params = resolver.param_domain();
    if (!params) {
        return params.error();
    }
    isl::Result<isl::Set> missing_params = miss->copy().params();
    if (!missing_params) {
        return std::unexpected(missing_params.error());
    }
    isl::Result<isl::Set> params_gist = std::move(*missing_params).gist(std::move(*params));
    if (!params_gist) {
        return std::unexpected(params_gist.error());
    }
    isl::Result<isl::Set> points_gist = std::move(*miss).gist(std::move(domain));
    if (!points_gist) {
        return std::unexpected(points_gist.error());
    }
    return Diagnostic{DiagnosticKind::EquationIncomplete,
                      range_of(rhs_node.syntax()),
                      {std::string(equation.variable_name()->text()), points_gist->to_string(),
                       params_gist->to_string()}};
}

// Whether the body domain lies within the parameter domain (a failed test counts as not).
bool body_domain_within_params(Resolver& resolver, const isl::Set& body_domain) {
    std::expected<isl::Set, Diagnostic> params = resolver.param_domain();
    if (!params) {
        return true;
    }
    isl::Result<bool> within = body_domain.is_subset(*params);
    return within && *within;
}

} // namespace

std::vector<Diagnostic> check_system_bodies(Resolver& resolver,
                                            const kelvo_syntax::System& system) {
    std::vector<kelvo_syntax::SystemBody> body_nodes = system.bodies();
    if (body_nodes.empty()) {
        return {};
    }
    std::expected<isl::Set, Diagnostic> params = resolver.param_domain();
    if (!params) {
        return {};
    }
    std::vector<Diagnostic> out;
    std::vector<isl::Set> bodies;
    for (const kelvo_syntax::SystemBody& body : body_nodes) {
        std::expected<isl::Set, Diagnostic> domain = resolver.system_body_domain(body);
        if (!domain) {
            return out;
        }
        // A failed emptiness test counts as not empty.
        isl::Result<bool> empty = domain->is_empty();
        if (empty && *empty) {
            out.push_back(Diagnostic{DiagnosticKind::EmptySystemBody, range_of(body.syntax()), {}});
        }
        isl::Result<isl::Set> within = std::move(*domain).intersect(params->copy());
        if (!within) {
            return {isl_err(within.error(), body.syntax())};
        }
        bodies.push_back(std::move(*within));
    }
    if (isl::Result<void> done = check_partition(system, body_nodes, bodies, *params, out); !done) {
        return {isl_err(done.error(), system.syntax())};
    }
    return out;
}

std::vector<Diagnostic> check_case_branches(const kelvo_syntax::System& system,
                                            const ContextDomainTable& contexts) {
    std::vector<Diagnostic> out;
    walk_standard_equations(system, [&](const Expr& e) {
        if (auto case_expr = e.as<kelvo_syntax::CaseExpr>()) {
            for (Diagnostic& d : check_one_case(*case_expr, contexts)) {
                out.push_back(std::move(d));
            }
        }
    });
    return out;
}

std::vector<Diagnostic> check_one_case(const kelvo_syntax::CaseExpr& case_expr,
                                       const ContextDomainTable& contexts) {
    std::vector<std::pair<Expr, isl::Set>> branches;
    for (const Expr& branch : case_expr.branches()) {
        auto entry = contexts.find(branch.syntax());
        if (entry != contexts.end()) {
            branches.emplace_back(branch, entry->second.copy());
        }
    }
    if (branches.empty()) {
        return {};
    }
    std::vector<Diagnostic> out;
    isl::Set acc = std::move(branches.front().second);
    for (std::size_t k = 1; k < branches.size(); ++k) {
        auto& [branch, domain] = branches[k];
        isl::Result<bool> disjoint = acc.is_disjoint(domain);
        if (!disjoint) {
            return {isl_err(disjoint.error(), branch.syntax())};
        }
        if (!*disjoint) {
            isl::Result<isl::Set> common = domain.copy().intersect(acc.copy());
            if (!common) {
                return {isl_err(common.error(), branch.syntax())};
            }
            out.push_back(Diagnostic{DiagnosticKind::OverlappingCaseBranches,
                                     range_of(branch.syntax()),
                                     {common->to_string()}});
        }
        isl::Result<isl::Set> grown = std::move(acc).union_(std::move(domain));
        if (!grown) {
            return {isl_err(grown.error(), branch.syntax())};
        }
        acc = std::move(*grown);
    }
    return out;
}

std::vector<Diagnostic> check_reduce_bounded(const kelvo_syntax::System& system,
                                             const ContextDomainTable& contexts) {
    std::vector<Diagnostic> out;
    walk_standard_equations(system, [&](const Expr& e) {
        if (auto reduce = e.as<kelvo_syntax::ReduceExpr>()) {
            for (Diagnostic& d : check_one_reduce(*reduce, contexts)) {
                out.push_back(std::move(d));
            }
        }
    });
    return out;
}

namespace {

// Whether each dimension of a convex set is bounded above and below by one of its constraints in
// terms of the parameters and the later dimensions, the earlier ones eliminated. A basic set is
// its own convex hull. A failed query counts as a missing bound.
isl::Result<std::vector<bool>> bounded_dimensions_of_piece(isl::Set piece) {
    const unsigned n = piece.dim(DimType::Out);
    std::vector<bool> bounded;
    for (unsigned i = 0; i < n; ++i) {
        isl::Result<bool> upper = piece.has_upper_bound(DimType::Out, i);
        isl::Result<bool> lower = piece.has_lower_bound(DimType::Out, i);
        bounded.push_back(upper && *upper && lower && *lower);
        isl::Result<isl::Set> rest = std::move(piece).eliminate(DimType::Out, i, 1);
        if (!rest) {
            return std::unexpected(std::move(rest.error()));
        }
        piece = std::move(*rest);
    }
    return bounded;
}

// The same for the convex hull of a union, read from the union's dual, the cone of the
// coefficients of its valid constraints, which isl computes without the hull (whose cost is
// exponential in the number of disjuncts). A dimension is bounded above when the cone holds a
// constraint with a negative coefficient on it, and the coefficients of the dimensions before it
// are held at zero to judge it without them.
isl::Result<std::vector<bool>> bounded_dimensions_of_union(isl::Set rational) {
    const unsigned params = rational.dim(DimType::Param);
    const unsigned n = rational.dim(DimType::Out);
    isl::Result<isl::BasicSet> dual = std::move(rational).coefficients();
    if (!dual) {
        return std::unexpected(std::move(dual.error()));
    }
    // Coefficients are laid out as the constant, the parameters, then the dimensions.
    isl::Result<isl::Set> dual_set = std::move(*dual).into_set();
    if (!dual_set) {
        return std::unexpected(std::move(dual_set.error()));
    }
    isl::Set valid = std::move(*dual_set);
    std::vector<bool> bounded;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned position = 1 + params + i;
        auto has_bound = [&](bool upper) {
            isl::Result<isl::Set> bounding =
                upper ? valid.copy().upper_bound_si(DimType::Out, position, -1)
                      : valid.copy().lower_bound_si(DimType::Out, position, 1);
            if (!bounding) {
                return false;
            }
            isl::Result<bool> none = bounding->is_empty();
            return none && !*none;
        };
        bounded.push_back(has_bound(true) && has_bound(false));
        isl::Result<isl::Set> rest = std::move(valid).fix_si(DimType::Out, position, 0);
        if (!rest) {
            return std::unexpected(std::move(rest.error()));
        }
        valid = std::move(*rest);
    }
    return bounded;
}

bool all_of(const std::vector<bool>& flags) {
    return std::ranges::all_of(flags, [](bool flag) { return flag; });
}

} // namespace

std::vector<Diagnostic> check_one_reduce(const kelvo_syntax::ReduceExpr& reduce,
                                         const ContextDomainTable& contexts) {
    std::optional<Expr> body = reduce.body();
    if (!body) {
        return {};
    }
    auto entry = contexts.find(body->syntax());
    if (entry == contexts.end()) {
        return {};
    }
    // Each dimension of the body's domain must be bounded above and below by an affine
    // constraint valid on the domain's convex hull, in terms of the parameters and the dimensions
    // after it. The hull of one disjunct is itself, and the hull of disjuncts that are each
    // bounded in every dimension is bounded too; only a union with an unbounded disjunct needs
    // the dual, whose cost grows exponentially with the dimensions.
    isl::Result<isl::Set> rational = entry->second.copy().remove_divs();
    if (!rational) {
        return {isl_err(rational.error(), reduce.syntax())};
    }
    isl::Result<std::vector<isl::Set>> pieces = rational->basic_sets();
    if (!pieces) {
        return {isl_err(pieces.error(), reduce.syntax())};
    }
    std::vector<bool> bounded(rational->dim(DimType::Out), true);
    for (isl::Set& piece : *pieces) {
        isl::Result<std::vector<bool>> of_piece = bounded_dimensions_of_piece(std::move(piece));
        if (!of_piece) {
            return {isl_err(of_piece.error(), reduce.syntax())};
        }
        if (all_of(*of_piece)) {
            continue;
        }
        if (pieces->size() == 1) {
            bounded = std::move(*of_piece);
        } else {
            isl::Result<std::vector<bool>> of_union =
                bounded_dimensions_of_union(std::move(*rational));
            if (!of_union) {
                return {isl_err(of_union.error(), reduce.syntax())};
            }
            bounded = std::move(*of_union);
        }
        break;
    }
    std::vector<Diagnostic> out;
    for (const bool dimension_bounded : bounded) {
        if (!dimension_bounded) {
            out.push_back(
                Diagnostic{DiagnosticKind::UnboundedReduction, range_of(reduce.syntax()), {}});
        }
    }
    return out;
}

std::vector<Diagnostic> check_undefined_variables(const kelvo_syntax::System& system) {
    std::vector<Diagnostic> out;
    std::optional<kelvo_syntax::Locals> locals = system.locals();
    std::optional<kelvo_syntax::Outputs> outputs = system.outputs();
    for (const kelvo_syntax::SystemBody& body : system.bodies()) {
        std::unordered_set<std::string> standard_defined;
        std::unordered_set<std::string> use_defined;
        std::unordered_set<std::string> mentioned;
        auto mention_into = [&mentioned](std::unordered_set<std::string>* also) {
            return [&mentioned, also](const Expr& e) {
                if (auto variable = e.as<kelvo_syntax::VariableExpr>()) {
                    if (auto name = variable->name()) {
                        mentioned.emplace(name->text());
                        if (also != nullptr) {
                            also->emplace(name->text());
                        }
                    }
                }
            };
        };
        for (const kelvo_syntax::Equation& equation : body.equations()) {
            if (auto standard = equation.as<kelvo_syntax::StandardEquation>()) {
                if (auto name = standard->variable_name()) {
                    standard_defined.emplace(name->text());
                }
                if (auto rhs = standard->expr()) {
                    walk_expr(*rhs, mention_into(nullptr));
                }
            } else if (auto use = equation.as<kelvo_syntax::UseEquation>()) {
                for (const Expr& output : use->output_exprs()) {
                    walk_expr(output, mention_into(&use_defined));
                }
                for (const Expr& input : use->input_exprs()) {
                    walk_expr(input, mention_into(nullptr));
                }
            }
        }
        auto undefined = [&](std::string_view name) {
            std::string key(name);
            return !standard_defined.contains(key) && !use_defined.contains(key);
        };
        auto report = [&](const auto& section, bool only_mentioned) {
            auto consider = [&](const auto& declaration) {
                auto name = declaration.name();
                if (!name || !undefined(name->text())) {
                    return;
                }
                if (only_mentioned && !mentioned.contains(std::string(name->text()))) {
                    return;
                }
                out.push_back(Diagnostic{DiagnosticKind::UsedButNotDefined,
                                         name->text_range(),
                                         {std::string(name->text())}});
            };
            for (const auto& variable : section.variables()) {
                consider(variable);
            }
            for (const auto& variable : section.fuzzy_variables()) {
                consider(variable);
            }
        };
        if (locals) {
            report(*locals, true);
        }
        if (outputs) {
            report(*outputs, false);
        }
    }
    return out;
}

std::vector<Diagnostic> check_use_equation_recursion(Resolver& resolver,
                                                     const kelvo_syntax::UseEquation& equation,
                                                     const kelvo_syntax::System& system) {
    std::optional<kelvo_syntax::QualifiedName> callee = equation.callee();
    if (!callee) {
        return {};
    }
    std::vector<kelvo_syntax::SyntaxToken> segments = callee->segments();
    if (segments.empty()) {
        return {};
    }
    // Only the last segment counts: a package qualifier before it does not matter.
    std::optional<kelvo_syntax::SyntaxToken> system_name = system.name();
    if (!system_name || segments.back().text() != system_name->text()) {
        return {};
    }
    std::optional<kelvo_syntax::ArrayFunction> call_params = equation.call_params();
    if (!call_params) {
        return {};
    }
    std::expected<isl::MultiAff, Diagnostic> function =
        resolver.eval_function(kelvo_syntax::CalcExpr(call_params->syntax()), Names{});
    if (!function) {
        return {function.error()};
    }
    // { [] -> [e1, ...] } over the parameters becomes { [p1, ...] -> [e1, ...] }: the call
    // passes its parameters on unchanged exactly when that map is the identity.
    unsigned n = function->space().dim(DimType::Param);
    isl::Result<isl::MultiAff> moved =
        std::move(*function).move_dims(DimType::In, 0, DimType::Param, 0, n);
    if (!moved) {
        return {isl_err(moved.error(), equation.syntax())};
    }
    isl::Result<isl::Map> map = std::move(*moved).into_map();
    if (!map) {
        return {isl_err(map.error(), equation.syntax())};
    }
    isl::Result<bool> identity = map->is_identity();
    if (!identity) {
        return {isl_err(identity.error(), equation.syntax())};
    }
    if (*identity) {
        return {Diagnostic{DiagnosticKind::IdentityRecursion, range_of(equation.syntax()), {}}};
    }
    return {};
}

std::vector<Diagnostic> check_standard_equation_completeness(
    Resolver& resolver, const kelvo_syntax::StandardEquation& equation,
    const kelvo_syntax::SystemBody& body, const ExprDomainTable& expr_domains) {
    std::optional<Expr> rhs = equation.expr();
    if (!rhs) {
        return {};
    }
    auto entry = expr_domains.find(rhs->syntax());
    std::optional<kelvo_syntax::SyntaxToken> name = equation.variable_name();
    if (entry == expr_domains.end() || !name) {
        return {};
    }
    const isl::Set& rhs_domain = entry->second;
    std::expected<isl::Set, Diagnostic> variable = resolver.variable_domain(name->text());
    if (!variable) {
        return {};
    }
    if (variable->dim(DimType::Out) != rhs_domain.dim(DimType::Out)) {
        return {};
    }
    std::expected<isl::Set, Diagnostic> body_domain = resolver.system_body_domain(body);
    if (!body_domain) {
        return {};
    }
    // A guarded body's domain is read as written; points at parameter values outside the
    // parameter domain are never computed, so they are never missing either.
    if (!body_domain_within_params(resolver, *body_domain)) {
        std::expected<isl::Set, Diagnostic> params = resolver.param_domain();
        if (!params) {
            return {params.error()};
        }
        isl::Result<isl::Set> cut = std::move(*body_domain).intersect(std::move(*params));
        if (!cut) {
            return {isl_err(cut.error(), equation.syntax())};
        }
        body_domain = std::move(*cut);
    }
    // Where the body must define the variable.
    isl::Result<isl::Set> required = std::move(*variable).intersect_params(std::move(*body_domain));
    if (!required) {
        return {isl_err(required.error(), equation.syntax())};
    }
    auto found = missing_points(resolver, equation, *rhs, std::move(*required), rhs_domain);
    if (!found) {
        return {isl_err(found.error(), equation.syntax())};
    }
    if (!*found) {
        return {};
    }
    return {std::move(**found)};
}

} // namespace kelvo_model

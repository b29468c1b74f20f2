/*
 * Turns a normalized system into the statements that scheduling orders. Standard equations are
 * first grouped by the variable they define. Every input, output and local name is then reserved,
 * so that generated reduction names avoid them. Outputs and then locals are walked in order, each
 * giving one Plain statement or an init and update pair. The statements hold raw pointers into the
 * system's bodies, equations and expressions, so they stay valid only while that system is alive
 * and not moved.
 */
#include "kelvo/schedule/statement.hpp"

#include "kelvo/internal_error.hpp"

#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace kelvo_schedule {

namespace kt = kelvo_transform;

namespace {

using Definitions = std::map<std::string, std::vector<StatementKind::Definition>, std::less<>>;

// `base`, or `base` with underscores appended, whichever is first not in `taken` (then added).
std::string fresh_name(std::string base, std::set<std::string>& taken) {
    // For example, with taken holding "x__init", the base "x__init" becomes "x__init_"; the loop
    // ends because taken is finite.
    while (taken.contains(base)) {
        base += "_";
    }
    // Recording the chosen name keeps the later update statement and other reductions from reusing
    // it.
    taken.insert(base);
    return base;
}

// The two statements of a variable defined by one reduction, named apart from every name in
// `taken`.
Result<void> add_reduction(std::vector<Statement>& out, const kt::Variable& variable,
                           const kt::ExprKind::Reduce& reduce, std::set<std::string>& taken) {
    const kt::Expr& body = reduce.body;
    // A missing context is thrown as an internal error, not returned as a Result failure.
    if (!body.context_domain) {
        throw kelvo::InternalError("scheduling met a reduction body whose context is not known");
    }
    // Update instances are the body points lying in both its expression domain and its context
    // domain; a lifting failure is returned.
    Result<isl::Set> update_domain =
        lift(body.expression_domain.copy().intersect(body.context_domain->copy()));
    if (!update_domain) {
        return std::unexpected(std::move(update_domain.error()));
    }

    const std::size_t n = variable.domain.dim(isl::DimType::Out);
    std::vector<std::string> result_names;
    // For example, with a two-dimensional variable domain and body context i, j, k the names are i
    // and j; with a single context name, none are kept.
    if (reduce.body_context.size() >= n) {
        result_names.assign(reduce.body_context.begin(),
                            reduce.body_context.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::string init = fresh_name(variable.name + "__init", taken);
    // The init statement covers the whole variable domain and is pushed before the update, which
    // refers to it by name.
    out.push_back(Statement{StatementKind{StatementKind::ReductionInit{
                                variable.name, reduce.operator_, std::move(result_names)}},
                            init, variable.domain.copy()});
    // The body and projection pointers refer into the reduce expression owned by the system.
    out.push_back(Statement{StatementKind{StatementKind::ReductionUpdate{
                                variable.name, std::move(init), reduce.operator_, &reduce.body,
                                reduce.body_context, &reduce.projection}},
                            fresh_name(variable.name + "__reduce", taken),
                            std::move(*update_domain)});
    return {};
}

// The reduction that alone defines a variable, if that is how it is defined.
const kt::ExprKind::Reduce* sole_reduction(const std::vector<StatementKind::Definition>& defs) {
    // Several definitions, even when one of them is a reduction, give a Plain statement.
    if (defs.size() != 1) {
        return nullptr;
    }
    const kt::ExprKind::Reduce* reduce = defs.front().equation->expr.as<kt::ExprKind::Reduce>();
    // An arg-reduce also falls back to a Plain statement.
    return reduce != nullptr && !reduce->is_arg_reduce ? reduce : nullptr;
}

} // namespace

Result<std::vector<Statement>> statements(const kt::System& system) {
    Definitions definitions;
    for (const kt::SystemBody& body : system.bodies) {
        for (const kt::Equation& equation : body.equations) {
            const auto* standard = std::get_if<kt::StandardEquation>(&equation.value);
            // A use equation anywhere fails the whole call, not just its variable.
            if (standard == nullptr) {
                return std::unexpected(
                    CodegenError::not_supported("UseEquation has no codegen backend"));
            }
            // Keyed by variable name, so definitions from different bodies collect in body order
            // and then equation order.
            definitions[standard->variable].push_back({&body.domain, standard});
        }
    }

    // A reduction's statements are named after its variable, apart from every variable.
    std::set<std::string> taken;
    // Inputs are reserved too, although they get no statement.
    for (const std::vector<kt::Variable>* group :
         {&system.inputs, &system.outputs, &system.locals}) {
        for (const kt::Variable& variable : *group) {
            taken.insert(variable.name);
        }
    }
    std::vector<Statement> out;
    for (const std::vector<kt::Variable>* group : {&system.outputs, &system.locals}) {
        for (const kt::Variable& variable : *group) {
            const auto found = definitions.find(variable.name);
            // A variable with no equation defining it gets no statement.
            if (found == definitions.end() || found->second.empty()) {
                continue;
            }
            if (const kt::ExprKind::Reduce* reduce = sole_reduction(found->second)) {
                Result<void> added = add_reduction(out, variable, *reduce, taken);
                if (!added) {
                    return std::unexpected(std::move(added.error()));
                }
                continue;
            }
            out.push_back(Statement{StatementKind{StatementKind::Plain{found->second}},
                                    variable.name, variable.domain.copy()});
        }
    }

    // The views point into the names held by out, which does not change while they are in use.
    std::set<std::string_view> seen;
    for (const Statement& statement : out) {
        if (!seen.insert(statement.name).second) {
            // A duplicate name is thrown as an internal error rather than returned.
            throw kelvo::InternalError("two statements are both named '" + statement.name + "'");
        }
    }
    return out;
}

} // namespace kelvo_schedule

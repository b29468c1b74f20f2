#include "kelvo/transform/normalize_reduction.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kelvo_transform::normalize_reduction {

namespace {

using K = ExprKind;

bool is_taken(const std::unordered_set<std::string>& taken, const std::string& name) {
    return taken.contains(name) || taken.contains(name + "__init") ||
           taken.contains(name + "__reduce");
}

// The name of the next reduction hoisted out of `variable`'s equation: "{variable}_NR", or that
// followed by the first number that gives a name which, with its "__init" and "__reduce" forms,
// is not taken yet.
std::string fresh_name(const std::string& variable, TakenNames& taken) {
    std::string base = variable + "_NR";
    if (!is_taken(taken.names, base)) {
        return base;
    }
    std::size_t& k = taken.next_number[base];
    for (;; ++k) {
        std::string candidate = base + std::to_string(k);
        if (!is_taken(taken.names, candidate)) {
            return candidate;
        }
    }
}

} // namespace

void extract_top_level(Expr& slot, const std::string& variable,
                       const std::vector<std::string>& index_names,
                       const std::optional<isl::Set>& variable_domain, TakenNames& taken,
                       std::vector<StandardEquation>& new_equations,
                       std::vector<Variable>& new_locals, std::size_t& counter) {
    // Pre-order, children left to right, from an explicit stack (last child pushed first).
    std::vector<Expr*> pending{&slot};
    while (!pending.empty()) {
        Expr& node = *pending.back();
        pending.pop_back();
        if (!node.as<K::Reduce>()) {
            std::size_t first = pending.size();
            for_each_child(*node.kind, [&](Expr& child) { pending.push_back(&child); });
            std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
            continue;
        }

        // The local holds the reduction where it is needed: within the variable's domain, and
        // within the reduction's context when that is known. A reduction in a branch that takes
        // no point needs no storage, and the indices it reduces over need no bound there.
        isl::Set domain = node.expression_domain.copy();
        if (variable_domain) {
            if (isl::Result<isl::Set> within = domain.copy().intersect(variable_domain->copy())) {
                domain = std::move(*within);
            }
        }
        if (node.context_domain) {
            if (isl::Result<isl::Set> needed = domain.copy().intersect(node.context_domain->copy())) {
                domain = std::move(*needed);
            }
        }
        std::string name = fresh_name(variable, taken);
        taken.names.insert(name);

        std::optional<isl::Set> context;
        if (node.context_domain) {
            context = node.context_domain->copy();
        }
        Expr reduction = std::move(node);
        node = Expr(K::Variable{name}, domain.copy(), std::move(context));
        new_locals.push_back(Variable{name, std::move(domain)});
        new_equations.push_back(
            StandardEquation{std::move(name), index_names, std::move(reduction)});
        ++counter;
    }
}

std::size_t apply(System& system) {
    TakenNames taken;
    std::unordered_map<std::string, const isl::Set*> declared;
    for (const std::vector<Variable>* section : {&system.inputs, &system.outputs, &system.locals}) {
        for (const Variable& variable : *section) {
            taken.names.insert(variable.name);
            declared.insert_or_assign(variable.name, &variable.domain);
        }
    }

    std::size_t counter = 0;
    std::vector<Variable> new_locals;
    for (SystemBody& body : system.bodies) {
        std::vector<StandardEquation> new_equations;
        for (Equation& equation : body.equations) {
            auto* standard = std::get_if<StandardEquation>(&equation.value);
            if (standard == nullptr || standard->expr.as<K::Reduce>()) {
                continue;
            }
            std::optional<isl::Set> variable_domain;
            if (auto found = declared.find(standard->variable); found != declared.end()) {
                variable_domain = found->second->copy();
            }
            extract_top_level(standard->expr, standard->variable, standard->index_names,
                              variable_domain, taken, new_equations, new_locals, counter);
        }
        for (StandardEquation& equation : new_equations) {
            body.equations.push_back(Equation(std::move(equation)));
        }
    }
    // The declared domains point into the variable lists: grow `locals` only now.
    for (Variable& local : new_locals) {
        system.locals.push_back(std::move(local));
    }
    return counter;
}

} // namespace kelvo_transform::normalize_reduction

#pragma once

// Reduction normalization: every reduction that is not already the whole right-hand side of its
// equation is hoisted into an equation of its own, defining a new local variable; a reference to
// that variable takes its place. It is the first of the two passes of `normalize`.

#include "kelvo/transform/ir.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo_transform::normalize_reduction {

// Every variable name in use: the declared ones, and each name the pass invents from the moment
// it is chosen. `next_number` remembers, per base name, the first number not yet tried, so that
// finding a fresh numbered name costs nothing for the numbers already given out (names only ever
// join the set, so a number rejected once stays rejected).
struct TakenNames {
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::size_t> next_number;
};

// Hoists the reductions of every standard equation of `system`, in place, and returns how many
// it hoisted. The new equations of a body are appended to it in creation order, the new locals
// to `system.locals`. An equation whose whole right-hand side is a reduction, everything inside
// any reduction, and use equations are left as they are. Cannot fail.
std::size_t apply(System& system);

// The worker for one equation: walks `slot` top-down and left to right and hoists every reduction
// met (without entering it). `variable_domain` is the declared domain of `variable`, when it is
// declared; every chosen name joins `taken`.
void extract_top_level(Expr& slot, const std::string& variable,
                       const std::vector<std::string>& index_names,
                       const std::optional<isl::Set>& variable_domain, TakenNames& taken,
                       std::vector<StandardEquation>& new_equations,
                       std::vector<Variable>& new_locals, std::size_t& counter);

} // namespace kelvo_transform::normalize_reduction

#pragma once

// Legality: a schedule is legal when every instance that reads a value runs strictly after every
// instance that produces it. Checked with plain map operations on the schedule.

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"
#include "kelvo/transform/ir.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_schedule {

// One read of a variable: the function from the reading point to the point read, and the name of
// the variable read.
using Read = std::pair<isl::MultiAff, std::string>;

// Calls `found` with every read of a variable in `expression` and the node that holds it, in
// pre-order: a dependence on a variable is one read; conditionals, restrictions, case branches,
// operator arguments and operands are searched; reduction bodies, convolutions, selections and a
// dependence on anything but a variable are not. False when the expression holds a reduction,
// convolution or selection, whose reads were not searched.
bool for_each_read(const kelvo_transform::Expr& expression,
                   const std::function<void(Read, const kelvo_transform::Expr&)>& found);

// Appends every read of a variable in `expression` to `reads`, as `for_each_read` finds them.
void find_dependences(const kelvo_transform::Expr& expression, std::vector<Read>& reads);

// Succeeds when `schedule` runs the producer of every value read by a statement strictly before
// the reading instance: each read of a variable (against the variable's plain or reduction-update
// statement), each update of a reduction against its init, and each read of a reduction result
// against every update that contributes to it. Reads of inputs and of points outside the
// producer's domain impose nothing, and neither do parameter values outside `parameters` (the
// system's parameter domain), under which the system never runs. Fails on the first violation, in
// statement and then read order.
Result<void> check_legality(const std::vector<Statement>& statements, const isl::UnionMap& schedule,
                            const isl::Set& parameters);

// Every producer-consumer dependence `check_legality` checks, as one union map from each producer
// instance to every consumer instance that reads it, both inside their statements' domains and
// carrying the statements' names. Made in `context`.
Result<isl::UnionMap> dependences(const isl::Context& context,
                                  const std::vector<Statement>& statements);

// The pairs of instances of each reduction-update statement that add into the same result point
// (every instance with itself included), as one union map carrying the statements' names. Their
// order is free, but two of them must not run at the same time. Made in `context`.
Result<isl::UnionMap> reduction_conflicts(const isl::Context& context,
                                          const std::vector<Statement>& statements);

// For each schedule dimension d below `width`: whether no dependence (and no two updates of one
// reduction result) joins two instances that agree on dimensions 0 to d - 1 and differ on d, so
// that the iterations of a loop over d may run at the same time.
Result<std::vector<bool>> parallel_dimensions(const isl::Context& context,
                                              const std::vector<Statement>& statements,
                                              const isl::UnionMap& schedule, unsigned width);

// Every pair of instances that must keep its order (a dependence, or two updates of one
// reduction result), as the pair of their points in `schedule`.
Result<isl::UnionMap> conflict_times(const isl::Context& context,
                                     const std::vector<Statement>& statements,
                                     const isl::UnionMap& schedule);

// `parallel_dimensions` from the pairs `conflict_times` gives.
Result<std::vector<bool>> parallel_dimensions_of(const isl::Context& context,
                                                 const isl::UnionMap& pairs, unsigned width);

// The number of dimensions of the schedule space (the widest map's range).
Result<std::uint32_t> schedule_width(const isl::UnionMap& schedule);

// Whether some pair x -> y of `pairs` (each map from one schedule space to itself) has x and y
// equal on the dimensions before `dimension` and different on `dimension`: whether a loop over
// `dimension` carries a dependence from one iteration to another.
Result<bool> carries_dependence(const isl::UnionMap& pairs, unsigned dimension);

// The operation budget of one scheduling or generation call on `system`: `max_operations` per
// sixteen equations, so that the bound stops runaway mappings of small systems while the work on a
// long system, which grows with its number of equations, stays within it.
unsigned long operation_budget_for(const kelvo_transform::System& system,
                                   unsigned long max_operations);

// Refuses what no schedule can be made for: a system without bodies or with a use equation.
Result<void> check_schedulable(const kelvo_transform::System& system);

// What ends every refusal of the identity schedule: what to do instead.
inline constexpr std::string_view identity_refused_hint =
    "give a target mapping, or use schedule_auto()";

// `error`, the failure of the schedule the mapping `text` gives; when `text` is the identity and
// `error` finds it illegal, its message goes on to say what to do instead.
CodegenError explain_refusal(CodegenError error, std::string_view text);

// Every check code generation runs before it generates anything, in order: the system has
// bodies, none of them holds a use equation, the statements can be made, the mapping `text`
// gives a schedule, and that schedule is legal (see `explain_refusal`). Nothing is kept. The isl
// work is bounded by `max_operations` (see `codegen_max_operations`).
Result<void> validate_scheduled_system(const kelvo_transform::System& system, std::string_view text,
                                       unsigned long max_operations = codegen_max_operations);

} // namespace kelvo_schedule

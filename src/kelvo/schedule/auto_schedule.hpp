#pragma once

// Automatic schedules: isl's scheduler run on the system's producer-consumer dependences. The
// schedule it finds is handed on as it is; its readable form is printed for users, never read
// back.

#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"
#include "kelvo/transform/ir.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo_schedule {

// The schedule isl's scheduler finds for `statements`: validity and proximity constraints from
// the dependences the legality check uses, coincidence constraints from the same dependences and
// the reduction conflicts when `parallel` is true, and every permutable band tiled with
// `tile_sizes` when there are any (see `isl::compute_schedule`). Each map is simplified against
// its statement's domain where that keeps it injective and padded to one common width. Fails with
// `InvalidTargetMapping` when isl finds none.
struct AutoSchedule {
    // The schedule as `build_schedule` would make it from the readable text: each map cut down to
    // its statement's domain, ranges unnamed.
    isl::UnionMap schedule;
    // The same maps as a user would write them.
    isl::UnionMap readable;
};
Result<AutoSchedule> auto_schedule(const isl::Context& context,
                                   const std::vector<Statement>& statements,
                                   const std::vector<long>& tile_sizes, bool parallel);

// `schedule` (domains cut to the statements', ranges unnamed, one width) with the dimensions that
// only order the statements of one iteration, the trailing ones whose value is one integer in
// every map, moved in front of the innermost loop, when that keeps every dependence of
// `statements` at the parameter values of `parameters` (the system's parameter domain), the
// statements differ there and another loop still surrounds them; absent when nothing moves (or the
// legality check cannot be worked out). isl puts them last, so that the statements share the
// innermost loop: a loop for each statement is a short stream the compiler vectorizes on its own,
// where the shared one reads every array the statements read (on fdtd-2d, half the time).
Result<std::optional<isl::UnionMap>> statements_apart(const isl::Context& context,
                                                      const std::vector<Statement>& statements,
                                                      const isl::UnionMap& schedule,
                                                      const isl::Set& parameters);

// The readable mapping of `auto_schedule` as a target mapping text, for `system`'s statements.
// Fails with the errors of `statements` too.
Result<std::string> auto_schedule_text(const kelvo_transform::System& system,
                                       const std::vector<long>& tile_sizes, bool parallel);

} // namespace kelvo_schedule

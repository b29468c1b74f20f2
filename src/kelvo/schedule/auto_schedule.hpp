#pragma once

// Automatic schedules: isl's scheduler run on the system's producer-consumer dependences, the
// result written as a target mapping text that `build_schedule` reads back.

#include "kelvo/schedule/error.hpp"
#include "kelvo/transform/ir.hpp"

#include <string>
#include <vector>

namespace kelvo_schedule {

// A target mapping text for `system` computed by isl's scheduler: validity and proximity
// constraints from the dependences the legality check uses, coincidence constraints from the
// same dependences and the reduction conflicts when `parallel` is true, and every permutable band
// tiled with `tile_sizes` when there are any (see `isl::compute_schedule`). Every statement maps
// into one common width. The text is not checked here; `validate_scheduled_system` does that. Fails
// with `InvalidTargetMapping` when isl finds no schedule, and with the errors of `statements`.
Result<std::string> auto_schedule_text(const kelvo_transform::System& system,
                                       const std::vector<long>& tile_sizes, bool parallel);

} // namespace kelvo_schedule

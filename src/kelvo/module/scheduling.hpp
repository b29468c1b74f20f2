#pragma once

// Scheduling and generation as the module offers them: every call works on a clone of the system
// it is given, so that the caller's object never changes.

#include "kelvo/codegen/program.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/program.hpp"
#include "kelvo/transform/ir.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvo_module {

using kelvo_schedule::Result;
using kelvo_schedule::ScheduledProgram;

// A clone of the normalized `system` under the target mapping `text`.
Result<ScheduledProgram> schedule_with_mapping(const kelvo_transform::System& system,
                                               std::string_view text);

// A clone of the normalized `system` under the schedule isl's scheduler finds (see
// `ScheduledProgram::automatic`).
Result<ScheduledProgram> schedule_automatically(const kelvo_transform::System& system,
                                                const std::vector<long>& tile_sizes, bool parallel);

// The C program of the normalized `system` under the identity schedule, with its interface.
Result<kelvo_codegen::GeneratedProgram>
generate_identity(const kelvo_transform::System& system,
                  const kelvo_codegen::GenerateOptions& options);

} // namespace kelvo_module

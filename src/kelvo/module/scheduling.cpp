/*
 * Thin wrappers that forward a system to the scheduler or to the code generator.
 */
#include "kelvo/module/scheduling.hpp"

namespace kelvo_module {

Result<ScheduledProgram> schedule_with_mapping(const kelvo_transform::System& system,
                                               std::string_view text) {
    // `system.clone()` is passed, so the scheduler gets its own object rather than the caller's
    // const reference.
    return ScheduledProgram::from_mapping(system.clone(), text);
}

Result<ScheduledProgram> schedule_automatically(const kelvo_transform::System& system,
                                                const std::vector<long>& tile_sizes,
                                                bool parallel) {
    return ScheduledProgram::automatic(system.clone(), tile_sizes, parallel);
}

Result<kelvo_codegen::GeneratedProgram>
generate_identity(const kelvo_transform::System& system,
                  const kelvo_codegen::GenerateOptions& options) {
    // Unlike the two scheduling calls, this one passes the system by const reference with no
    // clone.
    return kelvo_codegen::generate_system_program(system, "", options);
}

} // namespace kelvo_module

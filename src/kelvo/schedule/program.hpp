#pragma once

// A scheduled program: a normalized system, its statements and a schedule proven legal. It is
// what scheduling hands to code generation: the schedule as isl objects, never as text to be read
// again, and legality proven once, when the program is made.

#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"
#include "kelvo/transform/ir.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_schedule {

// Where a program's schedule comes from: a target mapping the caller wrote, the identity (the
// empty mapping), or isl's scheduler.
enum class ScheduleOrigin { Mapping, Identity, Automatic };

// "mapping", "identity" or "automatic".
std::string_view schedule_origin_name(ScheduleOrigin origin);

class ScheduledProgram {
  public:
    // `system` (normalized) under the target mapping `text`; the empty text gives every statement
    // its identity. Fails on a system code generation cannot handle (no bodies, a use equation),
    // on a mapping that is not valid, and on one that is not legal; an illegal identity schedule
    // says what to do instead (`explain_refusal`). The isl work is bounded by
    // `max_operations` (see `codegen_max_operations`).
    static Result<ScheduledProgram>
    from_mapping(kelvo_transform::System system, std::string_view text,
                 unsigned long max_operations = codegen_max_operations);

    // `system` (normalized) under the schedule isl's scheduler finds for it (see
    // `auto_schedule`): with `parallel`, outer loops that carry no dependence are sought; with
    // `tile_sizes`, every permutable band is tiled. The readable mapping is printed from that
    // schedule.
    static Result<ScheduledProgram>
    automatic(kelvo_transform::System system, const std::vector<long>& tile_sizes, bool parallel,
              unsigned long max_operations = codegen_max_operations);

    ScheduledProgram(ScheduledProgram&&) noexcept = default;
    ScheduledProgram& operator=(ScheduledProgram&&) noexcept = default;

    const kelvo_transform::System& system() const { return *system_; }
    // The statements, in the order of `statements`; they refer into `system()`.
    const std::vector<Statement>& statements() const { return statements_; }
    // One map per statement from its instances (the tuple named after the statement) into one
    // unnamed schedule space, every map of the same width.
    const isl::UnionMap& schedule() const { return schedule_; }
    // The target mapping as a user reads and writes it: the text given, or, for an automatic
    // schedule, the schedule printed.
    const std::string& mapping() const { return mapping_; }
    // Whether the schedule is the caller's mapping, the identity or an automatic one.
    ScheduleOrigin origin() const { return origin_; }
    // Every producer-consumer dependence, from producer instance to consumer instance (see
    // `dependences`).
    Result<isl::UnionMap> dependences() const;

  private:
    ScheduledProgram(std::unique_ptr<kelvo_transform::System> system,
                     std::vector<Statement> statements, isl::UnionMap schedule, std::string mapping,
                     ScheduleOrigin origin);

    // The system lives on the heap so that the statements' pointers into it survive a move.
    std::unique_ptr<kelvo_transform::System> system_;
    std::vector<Statement> statements_;
    isl::UnionMap schedule_;
    std::string mapping_;
    ScheduleOrigin origin_;
};

} // namespace kelvo_schedule

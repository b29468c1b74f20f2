/*
 * Prints a system's schedule as isl union-map text. The schedule is built either from every output
 * and local variable or from the normalized statements. Any build error is forwarded unchanged
 * through `printed`.
 */
#include "kelvo/schedule/describe.hpp"

#include "kelvo/schedule/mapping.hpp"
#include "kelvo/schedule/statement.hpp"

#include <utility>
#include <vector>

namespace kelvo_schedule {

namespace kt = kelvo_transform;

namespace {

// Returned directly when there is nothing to schedule, before any isl context is needed.
constexpr std::string_view no_schedule = "{\n}";

Result<std::string> printed(Result<isl::UnionMap> schedule) {
    if (!schedule) {
        return std::unexpected(std::move(schedule.error()));
    }
    return schedule->to_string_fmt(false);
}

} // namespace

Result<std::string> describe_system(const kt::System& system) {
    if (system.bodies.empty()) {
        // front() below needs at least one body, and its domain supplies the isl context.
        return std::string(no_schedule);
    }
    std::vector<NamedDomain> pairs;
    // Outputs precede locals in the list passed on.
    for (const std::vector<kt::Variable>* group : {&system.outputs, &system.locals}) {
        for (const kt::Variable& variable : *group) {
            pairs.emplace_back(variable.name, variable.domain.copy());
        }
    }
    return printed(
        build_schedule_for_names(system.bodies.front().domain.context(), std::move(pairs), ""));
}

Result<std::string> describe_normalized_system(const kt::System& system, std::string_view text) {
    Result<std::vector<Statement>> list = statements(system);
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    if (list->empty()) {
        return std::string(no_schedule);
    }
    return printed(build_schedule(list->front().domain.context(), *list, text));
}

} // namespace kelvo_schedule

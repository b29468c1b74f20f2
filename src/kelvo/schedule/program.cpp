/*
 * Builds a ScheduledProgram from a normalized system, either from a target mapping text or from
 * the schedule the automatic scheduler finds. Both factories first move the system to the heap and
 * derive its statements from that heap copy through checked_statements, so the statements'
 * pointers refer into storage that moves with the program. Each factory then obtains a schedule
 * and checks its legality. The legality check, and for a mapping the schedule building too, runs
 * under an isl operation budget; exhausting that budget turns any result into an error. The
 * constructor is private, so a program exists only after these steps succeed.
 */
#include "kelvo/schedule/program.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/schedule/auto_schedule.hpp"
#include "kelvo/schedule/coverage.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/schedule/mapping.hpp"

#include <utility>

namespace kelvo_schedule {

namespace kt = kelvo_transform;

namespace {

// The statements of a system a schedule can be made for, each writing only points its definitions
// define (a broken invariant otherwise). The check is not counted against the budget, like
// normalization, whose result it checks.
Result<std::vector<Statement>> checked_statements(const kt::System& system) {
    // Schedulability is checked before statements are built, so statements() never sees a system
    // this check refuses; its error is passed on unchanged.
    if (Result<void> ok = check_schedulable(system); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    Result<std::vector<Statement>> list = statements(system);
    if (!list) {
        return list;
    }
    // The parameter set of the system's parameter domain, lifted into a Result; a failure ends the
    // call before the coverage check runs.
    Result<isl::Set> parameters = lift(system.parameter_domain.copy().params());
    if (!parameters) {
        return std::unexpected(std::move(parameters.error()));
    }
    check_definitions_cover(*list, *parameters);
    return list;
}

// `make` run within the operation budget of `system`.
template <typename Make>
auto within_budget(const kt::System& system, unsigned long max_operations, Make make) {
    // The budget takes the isl context of the first body's domain; both callers reach here only
    // after checked_statements has succeeded. It bounds only the isl work done while make runs,
    // since it lives for this call alone.
    isl::OperationBudget budget(system.bodies.front().domain.context(),
                                operation_budget_for(system, max_operations));
    auto made = make();
    // Exhaustion is checked after make returns, so even a successful result produced while the
    // budget ran out is replaced by operation_budget_exceeded.
    if (budget.exhausted()) {
        // decltype(made) keeps the caller's Result type, so the same wrapper serves both
        // Result<isl::UnionMap> and Result<void>.
        return decltype(made)(std::unexpected(operation_budget_exceeded()));
    }
    return made;
}

} // namespace

// Private: only from_mapping and automatic call it, after statements and legality have been
// established.
ScheduledProgram::ScheduledProgram(std::unique_ptr<kt::System> system,
                                   std::vector<Statement> statements, isl::UnionMap schedule,
                                   std::string mapping, ScheduleOrigin origin)
    : system_(std::move(system)), statements_(std::move(statements)),
      schedule_(std::move(schedule)), mapping_(std::move(mapping)), origin_(origin) {}

std::string_view schedule_origin_name(ScheduleOrigin origin) {
    switch (origin) {
    case ScheduleOrigin::Mapping:
        return "mapping";
    case ScheduleOrigin::Identity:
        return "identity";
    case ScheduleOrigin::Automatic:
        return "automatic";
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer.
    throw kelvo::InternalError("unknown schedule origin");
}

Result<ScheduledProgram> ScheduledProgram::from_mapping(kt::System system, std::string_view text,
                                                        unsigned long max_operations) {
    // Statements are built from this heap object rather than from the parameter, because they keep
    // pointers into the system.
    auto owned = std::make_unique<kt::System>(std::move(system));
    Result<std::vector<Statement>> list = checked_statements(*owned);
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    const isl::Context& context = owned->bodies.front().domain.context();
    Result<isl::UnionMap> schedule =
        within_budget(*owned, max_operations, [&]() -> Result<isl::UnionMap> {
            Result<isl::UnionMap> built = build_schedule(context, *list, text);
            if (built) {
                // Legality is checked only on a schedule that was built; a build error falls
                // through unchanged to explain_refusal below.
                if (Result<void> legal = check_legality(*list, *built, owned->parameter_domain);
                    !legal) {
                    return std::unexpected(std::move(legal.error()));
                }
            }
            return built;
        });
    // Decided from the text alone, whether or not the schedule was built, and used only to pick
    // the origin.
    const bool identity = is_identity_mapping(text);
    if (!schedule) {
        return std::unexpected(explain_refusal(std::move(schedule.error()), text));
    }
    return ScheduledProgram(std::move(owned), std::move(*list), std::move(*schedule),
                            std::string(text),
                            identity ? ScheduleOrigin::Identity : ScheduleOrigin::Mapping);
}

Result<ScheduledProgram> ScheduledProgram::automatic(kt::System system,
                                                     const std::vector<long>& tile_sizes,
                                                     bool parallel, unsigned long max_operations) {
    auto owned = std::make_unique<kt::System>(std::move(system));
    Result<std::vector<Statement>> list = checked_statements(*owned);
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    const isl::Context& context = owned->bodies.front().domain.context();
    // The scheduler runs outside the operation budget; only the legality check below is bounded.
    Result<AutoSchedule> found = auto_schedule(context, *list, tile_sizes, parallel);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    Result<void> legal = within_budget(*owned, max_operations, [&] {
        return check_legality(*list, found->schedule, owned->parameter_domain);
    });
    if (!legal) {
        return std::unexpected(std::move(legal.error()));
    }
    // With no statements the mapping text stays empty instead of holding the printed readable
    // schedule.
    std::string mapping = list->empty() ? std::string() : found->readable.to_string();
    return ScheduledProgram(std::move(owned), std::move(*list), std::move(found->schedule),
                            std::move(mapping), ScheduleOrigin::Automatic);
}

Result<isl::UnionMap> ScheduledProgram::dependences() const {
    // Recomputed from the stored statements on every call; nothing is cached.
    return kelvo_schedule::dependences(system_->bodies.front().domain.context(), statements_);
}

} // namespace kelvo_schedule

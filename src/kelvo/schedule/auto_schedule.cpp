/*
 * Runs isl's scheduler over a system's statements and turns its answer into two matching forms of
 * one schedule. `auto_schedule` refuses statements wider than the dimension cap, builds the
 * scheduler request from the flow dependences and the named statement domains, and checks the tile
 * sizes against the widest band isl finds. Each returned map is then matched back to its statement
 * by tuple name and stored twice: a readable map, gisted and padded, and a scanned map, cut to the
 * domain with its range unnamed. `statements_apart` post-processes such a schedule, and
 * `auto_schedule_text` prints the readable form for a whole system.
 */
#include "kelvo/schedule/auto_schedule.hpp"

#include "kelvo/internal_error.hpp"

#include "kelvo/isl/map.hpp"
#include "kelvo/isl/schedule.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/schedule/mapping.hpp"
#include "kelvo/schedule/statement.hpp"
#include "kelvo/support/text.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kelvo_schedule {

namespace kt = kelvo_transform;

namespace {

// isl's scheduler reads each dependence through the cone of its valid constraints, whose cost
// grows about sevenfold with each dimension: a pair of statements takes a tenth of a second at 7
// dimensions, most of one at 8 and half a minute at 10.
constexpr unsigned max_auto_schedule_dimensions = 8;

// The map simplified against its statement's domain when that keeps it injective everywhere
// (the form `build_schedule` checks); otherwise the map as it is.
Result<isl::Map> readable(isl::Map map, const isl::Set& domain) {
    // Gisting may drop constraints the domain already implies, which can make the map lose
    // injectivity; in that case the unsimplified map is kept.
    Result<isl::Map> simpler = lift(map.copy().gist_domain(domain.copy()));
    if (!simpler) {
        return std::unexpected(std::move(simpler.error()));
    }
    Result<bool> injective = lift(simpler->is_injective());
    if (!injective) {
        return std::unexpected(std::move(injective.error()));
    }
    return *injective ? std::move(*simpler) : std::move(map);
}

// The refusal of `given` tile sizes for a schedule whose widest band has `widest` loops.
std::string too_many_tile_sizes(std::size_t given, unsigned widest) {
    // Example: given 3 and widest 2 gives "3 tile sizes were given, but the widest band of loops
    // the automatic schedule can tile has 2 loops; give at most 2 sizes".
    auto sizes = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " size" : " sizes"); };
    const std::string found =
        widest == 0 ? "the automatic schedule of this system has no band of loops to tile"
                    : "the widest band of loops the automatic schedule can tile has " +
                          std::to_string(widest) + (widest == 1 ? " loop" : " loops");
    const std::string wanted =
        widest == 0 ? "schedule it without tiles" : "give at most " + sizes(widest);
    return std::to_string(given) + " tile " + (given == 1 ? "size was" : "sizes were") +
           " given, but " + found + "; " + wanted;
}

// A schedule of no statement, to add the statements' maps to.
Result<AutoSchedule> empty_schedule(const isl::Context& context) {
    Result<isl::UnionMap> schedule = lift(isl::UnionMap::empty(context));
    Result<isl::UnionMap> as_written = lift(isl::UnionMap::empty(context));
    if (!schedule || !as_written) {
        // Both maps are built before checking, so the reported error is the first failing one.
        return std::unexpected(std::move(!schedule ? schedule.error() : as_written.error()));
    }
    return AutoSchedule{std::move(*schedule), std::move(*as_written)};
}

} // namespace

Result<AutoSchedule> auto_schedule(const isl::Context& context,
                                   const std::vector<Statement>& statements,
                                   const std::vector<long>& tile_sizes, bool parallel) {
    // With no statements, dependences and the scheduler are skipped entirely.
    if (statements.empty()) {
        return empty_schedule(context);
    }
    // The width cap is checked before any dependence is computed, so an over-wide statement fails
    // fast with advice to write a mapping by hand.
    for (const Statement& statement : statements) {
        if (const unsigned dims = statement.domain.dim(isl::DimType::Out);
            dims > max_auto_schedule_dimensions) {
            return std::unexpected(CodegenError::not_supported(
                "automatic scheduling handles statements of at most " +
                std::to_string(max_auto_schedule_dimensions) + " dimensions ('" + statement.name +
                "' has " + std::to_string(dims) + "); write a target mapping for this system"));
        }
    }
    Result<isl::UnionMap> flow = dependences(context, statements);
    if (!flow) {
        return std::unexpected(std::move(flow.error()));
    }

    // Domains are filled in below; coincidence stays unset unless `parallel` asks for it.
    isl::ScheduleRequest request{{}, flow->copy(), flow->copy(), std::nullopt, tile_sizes};
    // Keyed by statement name so the scheduler's maps can be matched back by their input tuple
    // name; with duplicate names the last domain wins.
    std::map<std::string, isl::Set, std::less<>> domains;
    for (const Statement& statement : statements) {
        Result<isl::Set> named = lift(statement.domain.copy().set_tuple_name(statement.name));
        if (!named) {
            return std::unexpected(std::move(named.error()));
        }
        request.domains.push_back(named->copy());
        domains.insert_or_assign(statement.name, std::move(*named));
    }
    if (parallel) {
        // Two updates of one reduction result must not share a parallel loop's iteration
        // space either, so they count against coincidence too.
        Result<isl::UnionMap> conflicts = reduction_conflicts(context, statements);
        // The union runs only if the conflicts were found, so the single check below reports
        // either failure.
        if (conflicts) {
            conflicts = lift(flow->copy().union_(std::move(*conflicts)));
        }
        if (!conflicts) {
            return std::unexpected(std::move(conflicts.error()));
        }
        request.coincidence = std::move(*conflicts);
    }
    Result<isl::ComputedSchedule> computed = lift(isl::compute_schedule(std::move(request)));
    if (!computed) {
        // Any scheduler failure is reported as an invalid target mapping carrying isl's message.
        return std::unexpected(CodegenError::invalid_target_mapping(
            "isl's scheduler found no schedule for this system: " + computed.error().payload()));
    }
    // A lone `isl::chosen_tile_size` entry skips the count check. Otherwise, for example, 3 sizes
    // against a widest band of 2 are refused.
    const bool chosen = tile_sizes.size() == 1 && tile_sizes.front() == isl::chosen_tile_size;
    if (!chosen && tile_sizes.size() > computed->widest_band) {
        return std::unexpected(CodegenError::invalid_option(
            too_many_tile_sizes(tile_sizes.size(), computed->widest_band)));
    }

    // All maps are collected first so the common width is known before any is padded.
    std::vector<isl::Map> maps;
    Result<void> visited =
        lift(computed->map.for_each_map([&](isl::Map map) { maps.push_back(std::move(map)); }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    // Every map is padded to the widest output so the union has one range width.
    unsigned width = 0;
    for (const isl::Map& map : maps) {
        width = std::max(width, map.dim(isl::DimType::Out));
    }
    Result<AutoSchedule> made = empty_schedule(context);
    if (!made) {
        return made;
    }
    AutoSchedule result = std::move(*made);
    for (isl::Map& map : maps) {
        const std::optional<std::string> name = map.space().tuple_name(isl::DimType::In);
        const auto domain = name ? domains.find(*name) : domains.end();
        // A map with no input name, or a name not among the domains, is thrown as an internal
        // error, not returned.
        if (domain == domains.end()) {
            throw kelvo::InternalError("isl's scheduler returned a map for an unknown statement");
        }
        // Each step runs only if the previous one succeeded, carrying the first error forward. The
        // scanned form is derived from a copy of the padded readable map.
        Result<isl::Map> shown = readable(std::move(map), domain->second);
        if (shown) {
            shown = pad_range(context, std::move(*shown), width);
        }
        Result<isl::Map> scanned = shown
                                       ? lift(shown->copy().intersect_domain(domain->second.copy()))
                                       : Result<isl::Map>(std::unexpected(shown.error()));
        if (scanned) {
            scanned = lift(std::move(*scanned).reset_tuple_name(isl::DimType::Out));
        }
        Result<isl::UnionMap> joined =
            scanned ? lift(std::move(result.schedule).add_map(std::move(*scanned)))
                    : Result<isl::UnionMap>(std::unexpected(scanned.error()));
        if (joined) {
            // The scanned map is stored before the readable one is added; if adding the readable
            // one fails, the function returns.
            result.schedule = std::move(*joined);
            joined = lift(std::move(result.readable).add_map(std::move(*shown)));
        }
        if (!joined) {
            return std::unexpected(std::move(joined.error()));
        }
        result.readable = std::move(*joined);
    }
    return result;
}

Result<std::optional<isl::UnionMap>> statements_apart(const isl::Context& context,
                                                      const std::vector<Statement>& statements,
                                                      const isl::UnionMap& schedule,
                                                      const isl::Set& parameters) {
    std::vector<isl::Map> maps;
    Result<void> visited =
        lift(schedule.for_each_map([&](isl::Map map) { maps.push_back(std::move(map)); }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    // With fewer than two maps there are no statements to separate.
    if (maps.size() < 2) {
        return std::optional<isl::UnionMap>();
    }
    const unsigned width = maps.front().dim(isl::DimType::Out);
    std::vector<bool> constant(width, true);
    for (const isl::Map& map : maps) {
        // Maps of differing widths leave the schedule as it is.
        if (map.dim(isl::DimType::Out) != width) {
            return std::optional<isl::UnionMap>();
        }
        for (unsigned d = 0; d < width; ++d) {
            // `constant[d]` stays true only if every map fixes dimension d to a plain value.
            if (!map.plain_fixed_value(isl::DimType::Out, d).has_value()) {
                constant[d] = false;
            }
        }
    }
    // Example: width 5 with constant {F,T,F,T,T} stops at 3, and the decrement below makes
    // innermost 2, the innermost non-constant dimension.
    unsigned innermost = width;
    while (innermost > 0 && constant[innermost - 1]) {
        --innermost;
    }
    // A result of 0 means every dimension is constant; a result equal to width means no trailing
    // constant dimension exists.
    if (innermost == 0 || innermost == width) {
        return std::optional<isl::UnionMap>();
    }
    --innermost;
    // A loop must stay around them: moved in front of the only loop, they would run each
    // statement over all its points before the next (which also undoes a fusion that lets a local
    // keep a few planes).
    if (std::none_of(constant.begin(), constant.begin() + innermost, [](bool c) { return !c; })) {
        return std::optional<isl::UnionMap>();
    }
    // The distinct tuples of trailing constants; if all maps agree, the statements do not differ
    // there and nothing moves.
    std::set<std::vector<std::int64_t>> orders;
    for (const isl::Map& map : maps) {
        std::vector<std::int64_t> order;
        for (unsigned d = innermost + 1; d < width; ++d) {
            // The dereference holds because every dimension after innermost is constant in every
            // map.
            order.push_back(*map.plain_fixed_value(isl::DimType::Out, d));
        }
        orders.insert(std::move(order));
    }
    if (orders.size() < 2) {
        return std::optional<isl::UnionMap>();
    }
    std::vector<std::string> from;
    // For width 5 and innermost 2 the text is { [x0, x1, x2, x3, x4] -> [x0, x1, x3, x4, x2] }.
    for (unsigned d = 0; d < width; ++d) {
        from.push_back("x" + std::to_string(d));
    }
    std::vector<std::string> to(from.begin(), from.begin() + innermost);
    to.insert(to.end(), from.begin() + innermost + 1, from.end());
    to.push_back(from[innermost]);
    const std::string text =
        "{ [" + kelvo::text::join(from, ", ") + "] -> [" + kelvo::text::join(to, ", ") + "] }";
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(context));
    if (!none) {
        return failed(none);
    }
    isl::UnionMap apart = std::move(*none);
    for (isl::Map& map : maps) {
        // Parsed again for each map because `apply_range` consumes it.
        Result<isl::Map> order = lift(isl::Map::read_from_str(context, text));
        Result<isl::Map> moved = order ? lift(std::move(map).apply_range(std::move(*order)))
                                       : Result<isl::Map>(std::unexpected(order.error()));
        Result<isl::UnionMap> joined = moved
                                           ? lift(std::move(apart).add_map(std::move(*moved)))
                                           : Result<isl::UnionMap>(std::unexpected(moved.error()));
        if (!joined) {
            return std::unexpected(std::move(joined.error()));
        }
        apart = std::move(*joined);
    }
    // Illegal, or not worked out (an exhausted budget is reported by the caller's budget): the
    // statements keep their loop.
    if (Result<void> legal = check_legality(statements, apart, parameters); !legal) {
        return std::optional<isl::UnionMap>();
    }
    return std::optional<isl::UnionMap>(std::move(apart));
}

Result<std::string> auto_schedule_text(const kt::System& system,
                                       const std::vector<long>& tile_sizes, bool parallel) {
    // Also guards the context lookup below, which reads the first body.
    if (system.bodies.empty()) {
        return std::unexpected(
            CodegenError::not_supported("system has no bodies to generate code for"));
    }
    Result<std::vector<Statement>> list = statements(system);
    if (!list) {
        return std::unexpected(std::move(list.error()));
    }
    // Bodies that yield no statements print as empty text without scheduling.
    if (list->empty()) {
        return std::string();
    }
    Result<AutoSchedule> found =
        auto_schedule(system.bodies.front().domain.context(), *list, tile_sizes, parallel);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    // Only the readable form is printed; the scanned schedule is discarded.
    return found->readable.to_string();
}

} // namespace kelvo_schedule

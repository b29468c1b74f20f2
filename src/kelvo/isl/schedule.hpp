#pragma once

// isl's scheduler: computing a schedule from dependences, and tiling its permutable bands.

#include "kelvo/isl/handle.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/isl/union_map.hpp"

#include <optional>
#include <vector>

namespace isl {

// The tile size that asks Kelvo to choose one, by the member's place in its band.
inline constexpr long chosen_tile_size = 0;

// What the scheduler is asked to respect and to optimise. Every map relates instances of the
// named domains, from the instance that must run first to the one that must run after it.
struct ScheduleRequest {
    // The statements' instances, each set with its tuple named after its statement.
    std::vector<Set> domains;
    // Pairs whose order the schedule must respect (the later instance strictly after).
    UnionMap validity;
    // Pairs whose distance the scheduler tries to keep small (locality).
    UnionMap proximity;
    // Pairs the scheduler tries to keep on the same point of as many outer dimensions as it can,
    // so that those loops carry no dependence and may run in parallel; absent when parallelism
    // is not sought.
    std::optional<UnionMap> coincidence;
    // Tile sizes for the members of every permutable band, outermost member first; a band with
    // more members than sizes uses the last size for the rest. Empty: no tiling. A size of
    // `chosen_tile_size` leaves the size of its members to Kelvo.
    std::vector<long> tile_sizes;
};

// A schedule isl's scheduler computed.
struct ComputedSchedule {
    // One map from each domain into an unnamed schedule space (maps of different statements may
    // have different widths).
    UnionMap map;
    // The most members of a permutable band of the schedule before tiling (0 when it has none):
    // the most tile sizes that any band can use.
    unsigned widest_band = 0;
};

// The schedule isl's scheduler computes for `request`, flattened to one union map from each
// domain into an unnamed schedule space. Tiled bands are split into a tile band, whose dimensions
// are floor(x / size), followed by the point band, whose dimensions are the original x in the
// band's order, except that the last member without loop-carried dependence (a coincident one)
// moves innermost. When parallelism is sought (`coincidence`) and no member of a tiled band is
// free of dependences, its first tile dimension becomes the sum of the first two, a wavefront
// over which the second runs in parallel. Fails with isl's message when the scheduler finds no
// schedule.
Result<ComputedSchedule> compute_schedule(ScheduleRequest&& request);

} // namespace isl

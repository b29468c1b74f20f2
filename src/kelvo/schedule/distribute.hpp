#pragma once

// Distribution over processes: the iterations of one schedule dimension are split into contiguous
// blocks, one per process (an MPI rank), and each process runs the statement instances whose time
// falls in its block. The dimension is the outermost one that carries no dependence, possibly under
// loops that run in order (the steps of a stencil, the wavefront over tiles). A value that one
// process computes and another reads crosses the boundary only between two iterations of those
// outer loops; it is sent after the iteration that produces it. Everything here is isl sets over
// the variables' points, parameterized by the blocks, which code generation scans into the loops
// that pack and unpack the messages.

#include "kelvo/isl/set.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"

#include <string>
#include <vector>

namespace kelvo_schedule {

// The parameters of the sets below. A block is the range [lo, hi] of values of the distributed
// dimension; the iteration of the outer loops after which a value is sent is p0, p1, ...
inline constexpr std::string_view block_lo_param = "_kelvo_lo";
inline constexpr std::string_view block_hi_param = "_kelvo_hi";
inline constexpr std::string_view sender_lo_param = "_kelvo_from_lo";
inline constexpr std::string_view sender_hi_param = "_kelvo_from_hi";
inline constexpr std::string_view receiver_lo_param = "_kelvo_to_lo";
inline constexpr std::string_view receiver_hi_param = "_kelvo_to_hi";
// "_kelvo_p{k}": the value of outer schedule dimension k at the exchange.
std::string outer_step_param(unsigned k);

// The points of one variable, as a set in the variable's space (its tuple named after it).
struct VariablePoints {
    std::string variable;
    isl::Set points;
};

struct Distribution {
    // The distributed schedule dimension; the dimensions before it run in order.
    unsigned dimension = 0;
    // Every time of the schedule (the union of the statements' images).
    isl::Set times;
    // The points of each variable that the process whose block is [sender_lo, sender_hi] computes
    // in the iteration (p0, ..., p{dimension - 1}) of the outer loops and the process whose block
    // is [receiver_lo, receiver_hi] reads later. Empty when `dimension` is 0: no value then
    // crosses a block boundary. One entry per variable that has such points for some blocks.
    std::vector<VariablePoints> exchanged;
    // The points of each variable (output or local) whose final value the process with the
    // block [sender_lo, sender_hi] computes: it runs the last instance that writes the point.
    std::vector<VariablePoints> owned;
    // The points of each variable that the process whose block is [block_lo, block_hi] writes
    // or reads: all of that variable's storage it ever touches (the values it receives are values
    // it reads). Inputs have no entry when some of their reads lie where they are not sought
    // (inside a reduction or selection that normalization left in an expression).
    std::vector<VariablePoints> footprint;
};

// How `schedule` (one map per statement of `statements`, into one time space) is distributed.
// Fails, as unsupported, when no dimension can be: every dimension that takes more than one value
// carries a dependence (the message names the first such dimension and a dependence it carries),
// or the updates of one reduction result would run in different blocks.
Result<Distribution> distribute(const isl::Context& context,
                                const std::vector<Statement>& statements,
                                const isl::UnionMap& schedule);

} // namespace kelvo_schedule

#pragma once

// Storage contraction: a local whose values die in time along one of its dimensions can keep
// that dimension modulo a small k, so that a stencil over T time steps stores k planes instead of
// T. Folding is proven safe on the schedule and the dependences: no slot may be written again
// while a reader of the value it holds has still to run.

#include "kelvo/isl/map.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"
#include "kelvo/transform/ir.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_schedule {

// A contracted local: it stores dimension `dimension` of its domain modulo `modulus`, so that
// the buffer holds `modulus` planes along that dimension instead of its whole extent.
struct Contraction {
    std::uint32_t dimension = 0;
    long modulus = 1;

    friend bool operator==(const Contraction&, const Contraction&) = default;
};

// The largest modulus tried for a dimension; a dimension that needs more keeps full storage.
inline constexpr long max_contraction_modulus = 8;

// How the generated program runs the instances of a schedule: in the schedule's lexicographic
// order, except that the iterations of a loop over a parallel dimension may run at once.
struct ExecutionOrder {
    // Whether no two instances share a time; then the instance that reads at the very time of a
    // write is the writer itself, which reads its operands before it writes.
    bool injective = true;
    // For each schedule dimension, whether a loop over it may run its iterations at once
    // (missing dimensions run in order).
    std::vector<bool> parallel;
};

// Whether folding dimension `dimension` of a statement's instances modulo `modulus` keeps every
// value until its last read. `writes` maps each instance x (the value it writes) to its time,
// `reads` maps x to the time of every instance that reads that value, both in one schedule space.
// Unsafe when some other instance x' that writes x's slot may run after x and before a reader
// of x, in `order`.
Result<bool> fold_is_safe(const isl::Map& writes, const isl::Map& reads, std::uint32_t dimension,
                          long modulus, const ExecutionOrder& order);

// The contraction of the statement's instances with the smallest modulus up to
// `max_contraction_modulus` (the outermost dimension among equals) that `fold_is_safe` proves, or
// none.
Result<std::optional<Contraction>> best_contraction(const isl::Map& writes, const isl::Map& reads,
                                                    const ExecutionOrder& order);

// The contraction of every local of `system` that can be proven under `schedule` (the schedule
// of `statements`), run in order except over the dimensions `parallel` marks. Only a local
// computed point-wise by one statement qualifies: the result of a reduction is written many
// times and keeps full storage. Contraction only saves memory: its proofs run under a budget of
// their own, `max_operations` isl steps (0: no bound), and when it runs out the locals not yet
// proven keep their full storage rather than failing the call.
Result<std::map<std::string, Contraction>>
storage_contractions(const kelvo_transform::System& system,
                     const std::vector<Statement>& statements, const isl::UnionMap& schedule,
                     const std::vector<bool>& parallel, unsigned long max_operations);

} // namespace kelvo_schedule

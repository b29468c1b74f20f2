#pragma once

// Descriptions: a system's schedule printed as an isl union map, behind the `__repr__` of the
// Python classes.

#include "kelvo/schedule/error.hpp"
#include "kelvo/transform/ir.hpp"

#include <string>
#include <string_view>

namespace kelvo_schedule {

// Every output, then every local, at its identity schedule padded with zeros to the widest
// domain; reductions are not split. "{\n}" for a system without bodies.
Result<std::string> describe_system(const kelvo_transform::System& system);

// The schedule of the system's statements under the mapping `text`, without the legality check;
// "{\n}" when the system has no statements.
Result<std::string> describe_normalized_system(const kelvo_transform::System& system,
                                               std::string_view text);

} // namespace kelvo_schedule

#pragma once

// Scanning a schedule: the loop nests isl generates for it.

#include "kelvo/isl/ast.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"

#include <functional>
#include <string>
#include <vector>

namespace kelvo_codegen {

using kelvo_schedule::Result;

// The loop nests that scan `schedule` (consumed, as `build_schedule_for_names` makes it) under
// `build`, to be run one after the other. When the first schedule dimension is a constant in
// each statement and takes several values, the statements are grouped by that constant and each
// group is scanned on its own, in the order of the constants; otherwise there is one nest. From
// one flat map isl finds those groups itself, but by comparing every statement with every other:
// time quadratic in the number of statements, seconds for a thousand.
// With `annotate`, every for node is annotated as `isl::AstBuild::generate_annotated` says.
Result<std::vector<isl::AstNode>> scan_schedule(const isl::AstBuild& build,
                                                isl::UnionMap&& schedule,
                                                const isl::AstBuild::Annotate* annotate = nullptr);

} // namespace kelvo_codegen

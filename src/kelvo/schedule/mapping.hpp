#pragma once

// Target mappings: reading the user's mapping text and building the schedule, one map from every
// statement's domain into one common, unnamed schedule space. The schedule's lexicographic order
// is the execution order.

#include "kelvo/isl/ast.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_schedule {

// Whether the mapping `text` is empty or all whitespace: the identity schedule.
bool is_identity_mapping(std::string_view text);

// A statement name and the statement's instances.
using NamedDomain = std::pair<std::string, isl::Set>;

// The schedule of `statements` under the mapping `text`: pairs each statement's name with a copy
// of its domain and calls `build_schedule_for_names`.
Result<isl::UnionMap> build_schedule(const isl::Context& context,
                                     const std::vector<Statement>& statements,
                                     std::string_view text);

// The schedule of the named domains under the mapping `text` (isl union-map notation; an empty or
// all-whitespace text gives every domain its identity). A domain the text mentions is mapped as
// written, restricted to the domain; any other by its identity. Every map is padded with zero
// dimensions to the common width W (the widest fragment or domain) and its range tuple is
// unnamed. The text, the padding maps and the empty result are made in `context`.
Result<isl::UnionMap> build_schedule_for_names(const isl::Context& context,
                                               std::vector<NamedDomain> pairs,
                                               std::string_view text);

// `map` with `width - w` constant-zero dimensions appended to its w-dimensional range; the padding
// map is read in `context`.
Result<isl::Map> pad_range(const isl::Context& context, isl::Map map, unsigned width);

} // namespace kelvo_schedule

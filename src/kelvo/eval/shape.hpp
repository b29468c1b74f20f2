#pragma once

// The array layout of an input or output, as the evaluator takes and returns its values and as a
// caller of generated code allocates them: indexed with the domain's indices as they are, from 0
// up to the domain's largest index in each dimension. One rule for both, so that they agree.

#include "kelvo/isl/point.hpp"
#include "kelvo/isl/set.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_eval {

// Per dimension the least and the greatest index of a domain at given parameter values.
using Box = std::vector<std::pair<std::int64_t, std::int64_t>>;

// "N=3, T=5": the parameter values in their order.
std::string params_text(const isl::ParamValues& params);

// The shape of the array of the variable `name` (of `dims` dimensions) whose domain has the
// bounding box `box` at `params` (absent: no points). The extent of a dimension is its largest
// index + 1; a domain without points has extent 0 in every dimension, a scalar has no dimension.
// A negative least index cannot be laid out, and an extent must fit a 64-bit integer (a C long):
// either fault is a message naming the variable.
std::expected<std::vector<std::int64_t>, std::string>
interface_shape(std::string_view name, std::size_t dims, const std::optional<Box>& box,
                const isl::ParamValues& params);

// The shape of the array of the variable `name` over `domain` at `params`: the rule above on the
// domain's bounding box, which may reach any 64-bit extent. A domain that cannot be bounded at
// these values is a fault too.
std::expected<std::vector<std::int64_t>, std::string>
interface_shape(std::string_view name, const isl::Set& domain, const isl::ParamValues& params);

} // namespace kelvo_eval

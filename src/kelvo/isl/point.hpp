#pragma once

// Integer points: membership, evaluation at a point and enumeration of bounded sets, with the
// parameters fixed to given values. Parameters are matched by name, so objects whose parameter
// lists differ in order or length can be used with one set of values.

#include "kelvo/isl/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace isl {

class Set;
class MultiAff;
class PwQPolynomial;

// The value of each parameter, by name.
using ParamValues = std::vector<std::pair<std::string, std::int64_t>>;

// Whether `set` holds the point `coords` (one coordinate per set dimension).
Result<bool> contains_point(const Set& set, const ParamValues& params,
                            std::span<const std::int64_t> coords);

// The image of the point `coords` (one coordinate per input dimension) under `function`.
Result<std::vector<std::int64_t>> eval_at_point(const MultiAff& function, const ParamValues& params,
                                                std::span<const std::int64_t> coords);

// The value of `polynomial` at the point `coords`.
Result<double> eval_at_point(const PwQPolynomial& polynomial, const ParamValues& params,
                             std::span<const std::int64_t> coords);

// One point of `set`, parameters included, in isl notation (`[N = 3] -> { X[2] }`); absent when
// the set is empty.
Result<std::optional<std::string>> sample_point_text(const Set& set);

// One point of a set: the value of each parameter (by name, in the set's order) and its
// coordinates.
struct SamplePoint {
    ParamValues params;
    std::vector<std::int64_t> coords;
};

// One point of `set`, parameters included; absent when the set is empty. A coordinate beyond
// what a 64-bit integer holds is an error.
Result<std::optional<SamplePoint>> sample_point(const Set& set);

// Per set dimension the least and the greatest coordinate of a point of `set`; absent when the
// set is empty at these parameter values. An unbounded set is an error.
Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>>
bounding_box(const Set& set, const ParamValues& params);

// `bounding_box` for sets whose coordinates may exceed what a 64-bit integer holds (sizes at
// extreme parameter values): such a coordinate is clamped to the nearest end of that range instead
// of refused.
Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>>
clamped_bounding_box(const Set& set, const ParamValues& params);

// Calls `fn` with the coordinates of every point of `set`, in lexicographic order. An unbounded
// set, or one with more than `limit` points, is an error (reported before `fn` sees any point
// only for the unbounded case).
std::expected<void, IslError>
foreach_point(const Set& set, const ParamValues& params, std::size_t limit,
              const std::function<void(std::span<const std::int64_t>)>& fn);

// Calls `fn` with every point of `set` that `function` maps to `target`, as `foreach_point` does.
// `function`'s domain must have as many dimensions as `set`; tuple names are ignored.
std::expected<void, IslError>
foreach_point_in_preimage(const Set& set, const MultiAff& function, const ParamValues& params,
                          std::span<const std::int64_t> target, std::size_t limit,
                          const std::function<void(std::span<const std::int64_t>)>& fn);

} // namespace isl

#pragma once

// Systems and schedules for the scheduling and legality tests.

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/isl.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/transform/ir.hpp"

#include <map>
#include <string>
#include <string_view>

namespace kelvo_test {

// The lowered system of `source`, which must compile. A lowered system without nested
// reductions is already in normal form.
inline kelvo_transform::System lowered(std::string_view source) {
    auto system = kelvo_module::parse_and_lower(source);
    if (!system) {
        throw kelvo::InternalError("test fixture: source does not compile: " + system.error());
    }
    return std::move(*system);
}

// The maps of a schedule by the name of their domain tuple.
inline std::map<std::string, isl::Map> maps_by_name(const isl::UnionMap& schedule) {
    std::map<std::string, isl::Map> maps;
    auto visited = schedule.for_each_map([&](isl::Map map) {
        maps.emplace(map.space().tuple_name(isl::DimType::In).value_or(""), std::move(map));
    });
    if (!visited) {
        throw kelvo::InternalError("test fixture: " + visited.error().message);
    }
    return maps;
}

// Whether two maps hold the same pairs (and live in the same space).
inline bool same_map(const isl::Map& a, const isl::Map& b) {
    auto a_only = a.copy().subtract(b.copy());
    auto b_only = b.copy().subtract(a.copy());
    if (!a_only || !b_only) {
        return false;
    }
    return a_only->is_empty().value_or(false) && b_only->is_empty().value_or(false);
}

// The display text of a failure, or "ok".
template <typename T>
std::string outcome(const kelvo_schedule::Result<T>& result) {
    return result ? std::string("ok") : result.error().to_string();
}

} // namespace kelvo_test

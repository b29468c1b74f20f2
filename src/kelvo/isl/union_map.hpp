#pragma once

#include "kelvo/isl/handle.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace isl {

// An isl_union_map. Not copyable; printed with `to_string_fmt`.
class UnionMap : public Handle<isl_union_map> {
  public:
    using Handle::Handle;

    static Result<UnionMap> read_from_str(const Context& ctx, std::string_view text);
    // Like every isl object, these can fail once the context's operation budget is spent.
    static Result<UnionMap> empty(const Context& ctx);
    static Result<UnionMap> from_map(Map&& map);

    UnionMap copy() const;

    // `union` is a keyword, hence the underscore.
    Result<UnionMap> union_(UnionMap&& other) &&;
    // The union with one more map.
    Result<UnionMap> add_map(Map&& map) &&;
    Result<UnionMap> intersect(UnionMap&& other) &&;
    // The map composed with `other` on its input side (other⁻¹ then this) or its output side.
    Result<UnionMap> apply_domain(UnionMap&& other) &&;
    Result<UnionMap> apply_range(UnionMap&& other) &&;

    Result<bool> is_empty() const;
    // Whether no two points of the domain are mapped to one point of the range.
    Result<bool> is_injective() const;

    // Hands every map of the union, owned, to `visitor`, in isl's (meaningless) order. The
    // visitor cannot stop the iteration and must not fail.
    std::expected<void, IslError> for_each_map(const std::function<void(Map)>& visitor) const;

    // isl notation when `c_notation` is false, C notation when it is true.
    std::string to_string_fmt(bool c_notation) const;
    std::string to_string() const { return to_string_fmt(false); }
};

} // namespace isl

#include "kelvo/isl/map.hpp"

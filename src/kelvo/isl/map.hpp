#pragma once

#include "kelvo/isl/handle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace isl {

// An isl_map. Copyable through `copy()`, printed in isl notation.
class Map : public Handle<isl_map> {
  public:
    using Handle::Handle;

    static Result<Map> read_from_str(const Context& ctx, std::string_view text);
    // The map from each point x of the set space to every point y of it with x lexicographically
    // greater than or equal to y.
    static Result<Map> lex_ge_on_space(Space&& space);

    Map copy() const;
    std::string to_string() const;

    // Consuming operations.
    Result<Map> apply_range(Map&& other) &&;
    Result<Map> intersect(Map&& other) &&;
    Result<Map> intersect_domain(Set&& set) &&;
    // `params` is a parameter set.
    Result<Map> intersect_params(Set&& params) &&;
    Result<Map> intersect_range(Set&& set) &&;
    Result<Map> subtract(Map&& other) &&;
    Result<Map> subtract_range(Set&& set) &&;
    // The map simplified under the assumption that its input lies in `context`.
    Result<Map> gist_domain(Set&& context) &&;
    // `union` is a keyword, hence the underscore.
    Result<Map> union_(Map&& other) &&;
    Result<Map> flat_range_product(Map&& other) &&;
    Result<Map> reverse() &&;
    // The differences y - x of the pairs x -> y of a map whose domain and range share a space.
    Result<Set> deltas() &&;
    Result<Set> domain() &&;
    Result<Set> range() &&;
    // The pairs x -> y as the points (x, y) of one set.
    Result<Set> wrap() &&;
    // Every pair x -> y of points of this map's domain and of `other`'s with this map's image of x
    // lexicographically greater than or equal to `other`'s image of y; both ranges share a space.
    Result<Map> lex_ge_map(Map&& other) &&;
    Result<Map> set_tuple_name(DimType type, std::string_view name) &&;
    Result<Map> reset_tuple_name(DimType type) &&;
    // The tuple of `type` named `name` and tagged with `tag`: tuples with one name and different
    // tags are different tuples, and an AST built from the map hands the tag back
    // (`AstExpr::tag`).
    Result<Map> set_tuple_tag(DimType type, std::string_view name, const void* tag) &&;
    Result<Map> set_dim_name(DimType type, unsigned pos, std::string_view name) &&;
    // The map without the `n` dimensions of `type` from `first`, projected out.
    Result<Map> project_out(DimType type, unsigned first, unsigned n) &&;
    // The map with `n` new dimensions of `type` at `pos`, unconstrained.
    Result<Map> insert_dims(DimType type, unsigned pos, unsigned n) &&;
    // The pairs whose dimension `pos` of `type` equals `value`.
    Result<Map> fix_si(DimType type, unsigned pos, int value) &&;
    // Each input mapped to the lexicographically greatest of its images.
    Result<Map> lexmax() &&;

    // Reading operations.
    unsigned dim(DimType type) const;
    Space space() const;
    Result<bool> is_empty() const;
    Result<bool> is_identity() const;
    Result<bool> is_injective() const;
    Result<bool> is_single_valued() const;
    // Whether output `pos` of this single-valued map needs an integer division of the inputs (a
    // floor or a remainder) in some piece of the function it is; false for an affine output.
    Result<bool> output_has_division(unsigned pos) const;
    // The value of dimension `pos` of `type` when the constraints state it outright as one
    // integer (isl's plain check: no deeper reasoning); absent otherwise.
    std::optional<std::int64_t> plain_fixed_value(DimType type, unsigned pos) const;
};

} // namespace isl

#include "kelvo/isl/set.hpp"
#include "kelvo/isl/space.hpp"

#pragma once

#include "kelvo/isl/handle.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace isl {

// An isl_set. Copyable through `copy()`, printed in isl notation.
class Set : public Handle<isl_set> {
  public:
    using Handle::Handle;

    static Result<Set> read_from_str(const Context& ctx, std::string_view text);
    static Result<Set> universe(Space&& space);

    Set copy() const;
    std::string to_string() const;
    // The same set in the context `other`, with the same names.
    Result<Set> copy_to(const Context& other) const;

    // Consuming operations: the receiver and every handle argument are given up.
    Result<Set> apply(Map&& map) &&;
    Result<Set> preimage_multi_aff(MultiAff&& ma) &&;
    Result<Set> intersect(Set&& other) &&;
    Result<Set> intersect_params(Set&& params) &&;
    // `union` is a keyword, hence the underscore.
    Result<Set> union_(Set&& other) &&;
    Result<Set> subtract(Set&& other) &&;
    Result<Set> complement() &&;
    Result<Set> gist(Set&& context_set) &&;
    Result<Set> params() &&;
    Result<Set> eliminate(DimType type, unsigned first, unsigned n) &&;
    Result<BasicSet> affine_hull() &&;
    Result<BasicSet> convex_hull() &&;
    Result<BasicSet> polyhedral_hull() &&;
    // The set with its existentially quantified variables projected out rationally (an
    // overapproximation of the integer set).
    Result<Set> remove_divs() &&;
    // The (rational) cone of the coefficients (c_cst, c_params..., c_dims...) of every affine
    // constraint c_cst + c_params p + c_dims x >= 0 valid on the whole set: its dual.
    Result<BasicSet> coefficients() &&;
    // The points whose dimension `pos` of `type` equals, is at most, or is at least `value`.
    Result<Set> fix_si(DimType type, unsigned pos, int value) &&;
    Result<Set> upper_bound_si(DimType type, unsigned pos, int value) &&;
    Result<Set> lower_bound_si(DimType type, unsigned pos, int value) &&;
    Result<Set> set_tuple_name(std::string_view name) &&;
    // The set with its tuple unnamed (and untagged).
    Result<Set> reset_tuple_name() &&;
    // The identity map on the set.
    Result<Map> identity() &&;
    Result<Set> set_dim_name(DimType type, unsigned pos, std::string_view name) &&;

    // Reading operations.
    unsigned dim(DimType type) const;
    Space space() const;
    Result<PwAff> dim_max(unsigned pos) const;
    Result<PwAff> dim_min(unsigned pos) const;
    Result<bool> is_empty() const;
    Result<bool> is_equal(const Set& other) const;
    Result<bool> is_subset(const Set& other) const;
    Result<bool> is_disjoint(const Set& other) const;
    Result<bool> has_lower_bound(DimType type, unsigned pos) const;
    Result<bool> has_upper_bound(DimType type, unsigned pos) const;
    // The disjuncts of the set (its basic sets), each as a set of its own.
    Result<std::vector<Set>> basic_sets() const;
};

// An isl_basic_set; exists only between a hull operation and `into_set`.
class BasicSet : public Handle<isl_basic_set> {
  public:
    using Handle::Handle;

    // Can fail once the context's operation budget is spent.
    Result<Set> into_set() &&;
};

} // namespace isl

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/space.hpp"

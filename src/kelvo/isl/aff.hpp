#pragma once

#include "kelvo/isl/handle.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace isl {

// The integer form of an affine function: (constant + sum of coefficient * dimension)
// / denominator, every number an integer in decimal, each integer division (floor(form)) with its
// own form. Dimensions are in isl's order: parameters, then the set dimensions, then divisions.
struct AffineForm {
    std::string denominator;
    std::string constant;
    std::vector<std::string> params;
    std::vector<std::string> dims;
    std::vector<std::string> divs;
    std::vector<AffineForm> div_forms;
};

// An isl_aff. Not copyable; printed with `to_string_fmt`.
class Aff : public Handle<isl_aff> {
  public:
    using Handle::Handle;

    unsigned dim(DimType type) const;
    Result<Val> coefficient(DimType type, unsigned pos) const;
    Result<Val> constant() const;
    Result<Val> denominator() const;
    // The integer-division expression at `pos`.
    Result<Aff> get_div(unsigned pos) const;
    // The function's integer form.
    Result<AffineForm> form() const;

    std::string to_string_fmt(bool c_notation) const;
    std::string to_string() const { return to_string_fmt(false); }
};

// An isl_multi_aff. Copyable through `copy()`, printed in isl notation.
class MultiAff : public Handle<isl_multi_aff> {
  public:
    using Handle::Handle;

    static Result<MultiAff> read_from_str(const Context& ctx, std::string_view text);
    static Result<MultiAff> identity_on_domain_space(Space&& space);

    MultiAff copy() const;
    std::string to_string() const;

    // Consuming operations.
    // This function composed after `other`.
    Result<MultiAff> pullback(MultiAff&& other) &&;
    Result<MultiAff> move_dims(DimType dst_type, unsigned dst_pos, DimType src_type,
                               unsigned src_pos, unsigned n) &&;
    Result<MultiAff> set_dim_name(DimType type, unsigned pos, std::string_view name) &&;
    Result<Map> into_map() &&;

    // Reading operations.
    Result<Aff> get_aff(unsigned pos) const;
    unsigned dim(DimType type) const;
    unsigned n_out() const;
    Space space() const;
    Space domain_space() const;
    Result<bool> is_identity() const;
    // True when the function has neither inputs nor outputs.
    bool is_none_to_none() const;
};

// An isl_pw_aff. Not copyable; printed with `to_string_fmt`.
class PwAff : public Handle<isl_pw_aff> {
  public:
    using Handle::Handle;

    std::string to_string_fmt(bool c_notation) const;
    std::string to_string() const { return to_string_fmt(false); }
    // The function as a C expression; fails (instead of being a broken invariant) when isl cannot
    // print it, as for a function without pieces.
    Result<std::string> to_c_string() const;
    PwAff copy() const;
    // The set on which the function is defined.
    Result<Set> domain() &&;
};

} // namespace isl

#include "kelvo/isl/map.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/isl/val.hpp"

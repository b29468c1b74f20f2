#pragma once

#include "kelvo/isl/handle.hpp"

#include <string>
#include <string_view>

namespace isl {

// An isl_pw_qpolynomial. Copyable through `copy()`, printed in isl notation.
class PwQPolynomial : public Handle<isl_pw_qpolynomial> {
  public:
    using Handle::Handle;

    static Result<PwQPolynomial> read_from_str(const Context& ctx, std::string_view text);

    PwQPolynomial copy() const;
    std::string to_string() const;

    Space domain_space() const;
};

} // namespace isl

#include "kelvo/isl/space.hpp"

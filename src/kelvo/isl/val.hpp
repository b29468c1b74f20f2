#pragma once

#include "kelvo/isl/handle.hpp"

#include <cstdint>

namespace isl {

// An isl_val (a rational number). Not copyable, not printable.
class Val : public Handle<isl_val> {
  public:
    using Handle::Handle;

    std::int64_t num_si() const;
    std::int64_t den_si() const;
};

} // namespace isl

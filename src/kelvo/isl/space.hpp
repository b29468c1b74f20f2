#pragma once

#include "kelvo/isl/handle.hpp"

#include <optional>
#include <string>

namespace isl {

// An isl_space. Not copyable, not printable.
class Space : public Handle<isl_space> {
  public:
    using Handle::Handle;

    unsigned dim(DimType type) const;
    // Absent when the tuple has no name.
    std::optional<std::string> tuple_name(DimType type) const;
    // Absent when the dimension has no name.
    std::optional<std::string> dim_name(DimType type, unsigned pos) const;
};

} // namespace isl

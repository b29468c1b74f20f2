#pragma once

#include <expected>
#include <ostream>
#include <string>

namespace isl {

// The error value of every fallible isl operation: isl's last error message, nothing else.
struct IslError {
    std::string message;

    // The display form is the message alone.
    const std::string& to_string() const { return message; }
    bool operator==(const IslError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const IslError& error) {
    return os << error.message;
}

template <typename T>
using Result = std::expected<T, IslError>;

// Which group of dimensions an operation addresses. For a set, `Out` addresses the set's own
// dimensions.
enum class DimType { Param, In, Out, Div };

} // namespace isl

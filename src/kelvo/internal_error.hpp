#pragma once

#include "kelvo/isl/error.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace kelvo {

// Thrown when an invariant the code relies on does not hold. It is never used for faults in
// the user's input: those travel as values. The Python module turns it into its
// BaseException-derived internal-error exception.
class InternalError : public std::runtime_error {
  public:
    explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

// The value of an isl operation that cannot fail on the values it is given; a failure is a broken
// invariant, reported as an internal error with `message`.
template <typename T>
T expect_isl(isl::Result<T> result, const char* message) {
    if (!result) {
        throw InternalError(message);
    }
    return std::move(*result);
}

} // namespace kelvo

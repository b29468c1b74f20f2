#pragma once

#include <stdexcept>
#include <string>

namespace kelvo {

// Thrown when an invariant the code relies on does not hold. It is never used for faults in
// the user's input: those travel as values. The Python module turns it into its
// BaseException-derived internal-error exception.
class InternalError : public std::runtime_error {
  public:
    explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace kelvo

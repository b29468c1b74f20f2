#pragma once

// The error of scheduling and C generation.

#include "kelvo/isl/error.hpp"

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

namespace kelvo_schedule {

// One failure of scheduling or code generation. The payload text is the message written where
// the failure arises; the display text adds the alternative's prefix.
struct CodegenError {
    // A failure inside isl: "isl error: {}".
    struct Isl {
        isl::IslError error;
        bool operator==(const Isl&) const = default;
    };
    // A construct code generation cannot handle: "unsupported: {}".
    struct NotSupported {
        std::string message;
        bool operator==(const NotSupported&) const = default;
    };
    // A target mapping that cannot be turned into a schedule: "invalid target mapping: {}".
    struct InvalidTargetMapping {
        std::string message;
        bool operator==(const InvalidTargetMapping&) const = default;
    };
    // A schedule that runs a consumer no later than its producer: "illegal schedule: {}".
    struct IllegalSchedule {
        std::string message;
        bool operator==(const IllegalSchedule&) const = default;
    };

    // An option of the call that does not fit the system (more tile sizes than loops to tile):
    // "invalid option: {}".
    struct InvalidOption {
        std::string message;
        bool operator==(const InvalidOption&) const = default;
    };

    std::variant<Isl, NotSupported, InvalidTargetMapping, IllegalSchedule, InvalidOption> value;

    static CodegenError isl(isl::IslError error) { return CodegenError{Isl{std::move(error)}}; }
    static CodegenError not_supported(std::string message) {
        return CodegenError{NotSupported{std::move(message)}};
    }
    static CodegenError invalid_target_mapping(std::string message) {
        return CodegenError{InvalidTargetMapping{std::move(message)}};
    }
    static CodegenError illegal_schedule(std::string message) {
        return CodegenError{IllegalSchedule{std::move(message)}};
    }
    static CodegenError invalid_option(std::string message) {
        return CodegenError{InvalidOption{std::move(message)}};
    }

    // The message without the prefix (for `Isl`, the isl message).
    const std::string& payload() const;
    // The display text: the alternative's prefix followed by the payload.
    std::string to_string() const;
    // Whether the failure is the target mapping's fault (`InvalidTargetMapping` or
    // `IllegalSchedule`) rather than isl's or an unsupported construct.
    bool is_mapping_error() const;

    bool operator==(const CodegenError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const CodegenError& error) {
    return os << error.to_string();
}

template <typename T>
using Result = std::expected<T, CodegenError>;

// The isl operation budget of one scheduling or generation call, the same as the analysis's. The
// loop nest of a schedule can take exponential time in its `floor`s of unrelated denominators
// (ten of them in one mapping, or sixteen, ran for minutes); the budget stops such a call instead
// of letting it run on. Plain schedules of reductions over five-dimensional bodies need more than
// 250 000 operations.
inline constexpr unsigned long codegen_max_operations = 5'000'000;

// The failure of a call that ran out of the budget, an `unsupported` one.
CodegenError operation_budget_exceeded();

// An isl result with its failure turned into an `Isl` error.
template <typename T>
Result<T> lift(isl::Result<T> result) {
    if (!result) {
        return std::unexpected(CodegenError::isl(std::move(result.error())));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// The failure of `result`, moved out, to return from a function of another result type.
template <typename T>
std::unexpected<CodegenError> failed(Result<T>& result) {
    return std::unexpected(std::move(result.error()));
}

} // namespace kelvo_schedule

/*
 * Builds the text of a scheduling or code generation failure and classifies it. `payload` and
 * `to_string` both dispatch on the alternative held in `value`, and the second puts a fixed prefix
 * before the first. The budget failure is made as an `unsupported` error, so it prints with that
 * prefix.
 */
#include "kelvo/schedule/error.hpp"

#include <string_view>
#include <type_traits>

namespace kelvo_schedule {

const std::string& CodegenError::payload() const {
    return std::visit(
        [](const auto& alternative) -> const std::string& {
            using T = std::decay_t<decltype(alternative)>;
            // An `Isl` alternative keeps its text inside the wrapped `IslError`; every other
            // alternative has a `message` of its own.
            if constexpr (std::is_same_v<T, Isl>) {
                return alternative.error.message;
            } else {
                return alternative.message;
            }
        },
        value);
}

std::string CodegenError::to_string() const {
    const std::string_view prefix = std::visit(
        [](const auto& alternative) -> std::string_view {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, Isl>) {
                return "isl error: ";
            } else if constexpr (std::is_same_v<T, NotSupported>) {
                return "unsupported: ";
            } else if constexpr (std::is_same_v<T, InvalidTargetMapping>) {
                return "invalid target mapping: ";
            } else if constexpr (std::is_same_v<T, IllegalSchedule>) {
                return "illegal schedule: ";
            } else {
                // This branch covers `InvalidOption`, the one alternative left. Any alternative
                // added to the variant would also land here and get this prefix.
                return "invalid option: ";
            }
        },
        value);
    // Example: `not_supported("x")` displays as "unsupported: x".
    return std::string(prefix) + payload();
}

CodegenError operation_budget_exceeded() {
    return CodegenError::not_supported(
        "the polyhedral computations for this schedule exceed the operation budget of one call "
        "(the target mapping or the domains are too complex, e.g. many integer divisions)");
}

// `Isl`, `NotSupported` and `InvalidOption` all answer false.
bool CodegenError::is_mapping_error() const {
    return std::holds_alternative<InvalidTargetMapping>(value) ||
           std::holds_alternative<IllegalSchedule>(value);
}

} // namespace kelvo_schedule

/*
 * Builds strings out of mixed parts. cat passes each argument to the matching append overload, so
 * strings and chars are added as text and other integer types are added as decimal through
 * std::to_string. char is left out of the integer overload so that it stays a character. join puts
 * the separator only between elements, so an empty span gives an empty string.
 */
#pragma once

// Small text helpers shared by the printers.

#include <concepts>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_transform::text {

inline void append(std::string& out, std::string_view part) {
    out += part;
}
inline void append(std::string& out, char part) {
    out += part;
}
template <std::integral Integer>
requires(!std::same_as<Integer, char> && !std::same_as<Integer, bool>) void append(std::string& out,
                                                                                   Integer part) {
    out += std::to_string(part);
}

// The concatenation of texts and decimal integers.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (append(out, parts), ...);
    return out;
}

inline std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += parts[i];
    }
    return out;
}

} // namespace kelvo_transform::text

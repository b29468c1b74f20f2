#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvo_module {

struct Utf8Char {
    char32_t code_point;
    std::size_t length; // bytes
};

// Decodes the character that starts at byte `pos` of `text`. Absent when the bytes there are not
// a well-formed UTF-8 sequence (truncated, overlong, a surrogate or beyond U+10FFFF).
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// True when the whole of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

} // namespace kelvo_module

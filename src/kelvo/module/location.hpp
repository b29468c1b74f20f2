#pragma once

#include <cstdint>
#include <string_view>

namespace kelvo_module {

// A position in the source as people count it: the 1-based line, and the 1-based column counted
// in characters (Unicode code points of the UTF-8 text, as Python's str counts them), not bytes.
// Lines end at each line feed; a carriage return is an ordinary character.
struct LineColumn {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    friend bool operator==(const LineColumn&, const LineColumn&) = default;
};

// The line and column of byte offset `offset` of `source`; an offset past the end counts as the
// end. An offset inside a multi-byte character counts as that character.
LineColumn line_column(std::string_view source, std::uint32_t offset);

} // namespace kelvo_module

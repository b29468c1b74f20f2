#include "kelvo/module/location.hpp"

#include <algorithm>

namespace kelvo_module {

LineColumn line_column(std::string_view source, std::uint32_t offset) {
    const std::size_t end = std::min<std::size_t>(offset, source.size());
    LineColumn at;
    for (std::size_t i = 0; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(source[i]);
        if (byte == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            // A continuation byte belongs to the character its lead byte started.
            ++at.column;
        }
    }
    // Inside a character: count that character, not the one after it.
    if (end < source.size() && (static_cast<unsigned char>(source[end]) & 0xC0) == 0x80 &&
        at.column > 1) {
        --at.column;
    }
    return at;
}

} // namespace kelvo_module

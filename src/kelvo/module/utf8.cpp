/*
 * Decodes one UTF-8 character at a byte offset into its code point and byte length. It gives
 * nothing when the bytes there are not a well-formed encoding. `is_valid_utf8` walks a whole
 * string with it.
 */
#include "kelvo/module/utf8.hpp"

namespace kelvo_module {

// Requires `pos < text.size()`, because the lead byte is read without a bounds check.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return Utf8Char{lead, 1};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the length; stray continuation bytes (0x80–0xbf) and bytes
    // from 0xf8 up fall to the final else.
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code_point = lead & 0x1f;
        minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code_point = lead & 0x0f;
        minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text fails here before any continuation byte is read.
    if (text.size() - pos < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xc0) != 0x80) {
            return std::nullopt;
        }
        // For E2 82 AC the steps are 0x2, then 0x82, then (0x82 << 6) | 0x2c = 0x20ac.
        code_point = (code_point << 6) | (next & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF (F4 90 80 80
    // gives 0x110000) and surrogates.
    if (code_point < minimum || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return std::nullopt;
    }
    return Utf8Char{code_point, length};
}

// An empty string is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::optional<Utf8Char> c = decode_utf8(text, pos);
        if (!c) {
            return false;
        }
        pos += c->length;
    }
    return true;
}

} // namespace kelvo_module

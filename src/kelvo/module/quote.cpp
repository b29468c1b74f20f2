/*
 * Builds a double-quoted literal by walking `text` one UTF-8 character at a time with
 * `decode_utf8`. Each decoded character is either replaced by an escape or copied as its original
 * bytes, and each byte where decoding fails becomes a `\x` escape.
 */
#include "kelvo/module/quote.hpp"

#include "kelvo/module/utf8.hpp"

#include <cstdio>

namespace kelvo_module {

namespace {

std::string hex_escape(const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

std::string quote_literal(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::optional<Utf8Char> c = decode_utf8(text, pos);
        if (!c) {
            // Only the one failing byte is escaped and decoding resumes at the next byte, so bytes
            // C3 28 give `\xc3(`.
            out += hex_escape("\\x%02x", static_cast<unsigned char>(text[pos]));
            ++pos;
            continue;
        }
        switch (c->code_point) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c->code_point < 0x20 || (c->code_point >= 0x7f && c->code_point < 0xa0)) {
                out += hex_escape("\\u{%x}", static_cast<unsigned>(c->code_point));
            } else {
                // Copies the character's original bytes rather than re-encoding its code point.
                out += text.substr(pos, c->length);
            }
        }
        pos += c->length;
    }
    out += '"';
    return out;
}

} // namespace kelvo_module

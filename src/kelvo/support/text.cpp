/*
 * Implements the out-of-line text helpers: splitting and joining, extracting a bracketed inner
 * text, quoting in two escape styles, and UTF-8 decoding. Every function is stateless. quoted
 * builds on append_quoted, and is_valid_utf8 walks the text one decode_utf8 result at a time.
 */
#include "kelvo/support/text.hpp"

namespace kelvo::text {

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        // For example, "a,,b" split at "," gives "a", "", "b", and an empty text gives one empty
        // piece.
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        // The next search starts just past the separator, so a separator's own characters never
        // start a later match.
        start = at + separator.size();
    }
}

std::string join(std::span<const std::string> pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // No separator precedes the first piece; an empty span gives an empty string.
        if (i != 0) {
            out += separator;
        }
        out += pieces[i];
    }
    return out;
}

std::string_view inner_of(std::string_view text, char open, char close) {
    text = trim(text);
    // For example, " ( a ) " with '(' and ')' gives "a", while "()" gives an empty view, the same
    // result as a mismatch.
    if (text.size() < 2 || text.front() != open || text.back() != close) {
        return {};
    }
    return trim(text.substr(1, text.size() - 2));
}

namespace {

void append_hex(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Digits come out least significant first and are inserted at the front, in lower case; 0x1f
    // gives "1f" and 0 gives "0".
    do {
        hex.insert(hex.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    out += hex;
}

} // namespace

void append_quoted(std::string& out, std::string_view text, Escapes escapes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Casting to unsigned char makes bytes from 0x80 up compare as 128 to 255 rather than as
        // negative values.
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (escapes == Escapes::Bytes) {
            if (c < 0x20 || c >= 0x7f) {
                out += "\\x";
                // Upper-case hex from kHex, for example byte 0xe9 becomes \xE9.
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u{";
            append_hex(out, c);
            out += "}";
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // A C1 control character (U+0080 to U+009F) in UTF-8.
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(text[i + 1]));
            out += "}";
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string quoted(std::string_view text, Escapes escapes) {
    std::string out;
    append_quoted(out, text, escapes);
    return out;
}

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads byte pos without a bounds check, so pos must be below text.size().
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return Utf8Char{lead, 1};
    }
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t minimum = 0;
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
        // Continuation bytes and bytes from 0xf8 up cannot start a sequence.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (text.size() - pos < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xc0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation adds six bits; for example 0xe2 0x82 0xac gives 0x2, then 0x82, then
        // 0x20ac.
        code_point = (code_point << 6) | (next & 0x3f);
    }
    // An overlong form such as 0xc0 0x80 decodes to 0, below the two-byte minimum 0x80, and is
    // rejected.
    if (code_point < minimum || code_point > 0x10ffff ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
        return std::nullopt;
    }
    return Utf8Char{code_point, length};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    // An empty text is valid; each step advances by the decoded length, so every byte is checked
    // exactly once.
    while (pos < text.size()) {
        const std::optional<Utf8Char> c = decode_utf8(text, pos);
        if (!c) {
            return false;
        }
        pos += c->length;
    }
    return true;
}

} // namespace kelvo::text

#include "kelvo/model/context_names.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "kelvo/model/strings.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {
namespace {

// Steps shared by the tuple readers, applied to what follows the opening brace or the arrow:
// the part before the first ":" (the constraints), without the closing brace of a set written
// without constraints, and without the brackets of the tuple.
Names tuple_names(std::string_view text) {
    text = text.substr(0, text.find(':'));
    text = trim(text);
    while (!text.empty() && text.back() == '}') {
        text.remove_suffix(1);
        text = trim(text);
    }
    while (!text.empty() && text.front() == '[') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ']') {
        text.remove_suffix(1);
    }
    Names names;
    if (text.empty()) {
        return names;
    }
    for (std::string_view piece : split(text, ",")) {
        names.push_back(tuple_position_name(piece));
    }
    return names;
}

// Decodes one UTF-8 code point at the front of `text`; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view text, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    out = value;
    return length;
}

// Unicode letters and digits, classified by the C library's UTF-8 character tables.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) {
        return false;
    }
    return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool is_bare_identifier(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    while (!name.empty()) {
        char32_t c = 0;
        std::size_t length = decode_utf8(name, c);
        if (length == 0 || (c != '_' && !is_letter_or_digit(c))) {
            return false;
        }
        name.remove_prefix(length);
    }
    return true;
}

} // namespace

Names domain_tuple_names(std::string_view isl_text) {
    while (!isl_text.empty() && isl_text.front() == '{') {
        isl_text.remove_prefix(1);
    }
    return tuple_names(isl_text);
}

Names domain_tuple_names(const kelvo_syntax::SyntaxNode& domain) {
    return domain_tuple_names(domain.text());
}

Names relation_range_names(std::string_view isl_text) {
    std::vector<std::string_view> pieces = split(isl_text, "->");
    if (pieces.size() < 2) {
        return {};
    }
    return tuple_names(pieces[1]);
}

Names relation_range_names(const kelvo_syntax::SyntaxNode& relation) {
    return relation_range_names(relation.text());
}

std::string tuple_position_name(std::string_view text) {
    return std::string(trim(text.substr(0, text.find('='))));
}

Names extend_unique(const Names& base, const Names& further) {
    Names out = base;
    for (const std::string& name : further) {
        if (std::find(out.begin(), out.end(), name) == out.end()) {
            out.push_back(name);
        }
    }
    return out;
}

Names bare_identifier_elements(const Names& names) {
    Names out;
    for (const std::string& name : names) {
        if (is_bare_identifier(name)) {
            out.push_back(name);
        }
    }
    return out;
}

} // namespace kelvo_model

/*
 * Reads index names out of isl set and relation texts by plain string slicing, without asking isl
 * to parse them. Braces, the constraint part after ":" and the tuple brackets are cut away, the
 * rest is split on commas, and each position keeps what comes before "=". extend_unique and
 * bare_identifier_elements then combine such lists, keeping their order and dropping names that
 * are not plain identifiers.
 */
#include "kelvo/model/context_names.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <optional>

#include "kelvo/support/text.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {
namespace {

using kelvo::text::split;
using kelvo::text::trim;

// Steps shared by the tuple readers, applied to what follows the opening brace or the arrow:
// the part before the first ":" (the constraints), without the closing brace of a set written
// without constraints, and without the brackets of the tuple.
Names tuple_names(std::string_view text) {
    // Example: "{ [t=0, k] }" loses its "{" in domain_tuple_names, becomes "[t=0, k]" here, then
    // "t=0, k", and yields t, k.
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

// Unicode letters and digits, classified by the C library's UTF-8 character tables.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    // The locale is created once and reused; if C.UTF-8 cannot be created, every non-ASCII code
    // point counts as neither letter nor digit.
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
        // An undecodable byte sequence makes the name not bare, and so do "i+1" and "i'", while
        // "t2" passes.
        std::optional<kelvo::text::Utf8Char> c = kelvo::text::decode_utf8(name, 0);
        if (!c || (c->code_point != '_' && !is_letter_or_digit(c->code_point))) {
            return false;
        }
        name.remove_prefix(c->length);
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
    // Only the text between the first and the second "->" is read; a text with no arrow gives
    // nothing.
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

// Duplicates already in base stay. Example: base i, j with further j, k gives i, j, k.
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

#pragma once

// Small text helpers shared by every stage: trimming, splitting and joining, concatenation of
// texts and integers, the texts of a list of tokens, quoting with escapes, and UTF-8 decoding.
// Nothing here knows about Kelvo's syntax or isl.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

// The ASCII white space, and the white space of Kelvo sources (what the lexer skips).
inline constexpr std::string_view kBlanks = " \t\n\r\f\v";
inline constexpr std::string_view kSourceBlanks = " \t\n\r";

constexpr bool is_blank(char c, std::string_view blanks = kBlanks) {
    return blanks.find(c) != std::string_view::npos;
}

// `text` without blanks at either end.
constexpr std::string_view trim(std::string_view text, std::string_view blanks = kBlanks) {
    while (!text.empty() && is_blank(text.front(), blanks)) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back(), blanks)) {
        text.remove_suffix(1);
    }
    return text;
}

// `text` split at every occurrence of `separator`; empty pieces are kept.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// The pieces with `separator` between them.
std::string join(std::span<const std::string> pieces, std::string_view separator);

// What lies between `open` and `close` in the trimmed text, trimmed again; empty when the trimmed
// text is shorter than two characters or does not start with `open` and end with `close`.
std::string_view inner_of(std::string_view text, char open, char close);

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

// The concatenation of texts, characters and decimal integers.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (append(out, parts), ...);
    return out;
}

// The texts of tokens (anything with a text() member), in order.
template <class Token>
std::vector<std::string> texts_of(const std::vector<Token>& tokens) {
    std::vector<std::string> texts;
    texts.reserve(tokens.size());
    for (const Token& token : tokens) {
        texts.emplace_back(token.text());
    }
    return texts;
}

// The token's text, "" without a token.
template <class Token>
std::string text_or_empty(const std::optional<Token>& token) {
    return token ? std::string(token->text()) : std::string();
}

// How quote() spells the characters it escapes. Both escape `"`, `\`, line feed, carriage
// return and tab as \" \\ \n \r \t.
enum class Escapes {
    // Every other byte outside printable ASCII as \xNN (upper-case hex).
    Bytes,
    // NUL as \0, other ASCII control characters and DEL as \u{hex}, the UTF-8 encoded C1 control
    // characters (U+0080 to U+009F) as \u{hex}; all other bytes unchanged.
    Unicode,
};

// `text` in double quotes, escaped.
void append_quoted(std::string& out, std::string_view text, Escapes escapes);
std::string quoted(std::string_view text, Escapes escapes);

struct Utf8Char {
    char32_t code_point;
    std::size_t length; // bytes
};

// Decodes the character that starts at byte `pos` of `text`. Absent when the bytes there are not
// a well-formed UTF-8 sequence (truncated, overlong, a surrogate or beyond U+10FFFF).
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// True when the whole of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

} // namespace kelvo::text

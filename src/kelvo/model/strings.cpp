/*
 * String helpers over `std::string_view` for the analysis texts: trimming ASCII blanks, joining,
 * splitting and taking the inside of a bracketed text. `trim`, `split` and `inner_of` return views
 * into the caller's text, so that text must outlive their results.
 */
#include "kelvo/model/strings.hpp"

namespace kelvo_model {

bool is_blank(char c) {
    // Exactly these six ASCII characters count; every other byte, including any byte above 127, is
    // never blank.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    // The separator goes only between pieces, so an empty vector gives an empty string and one
    // piece gives that piece unchanged.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) {
            out += separator;
        }
        out += pieces[i];
    }
    return out;
}

// Pieces are views into `text`: `split("a,,b", ",")` gives "a", "", "b", and an empty text gives
// one empty piece.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

// For example `inner_of(" ( a ) ", '(', ')')` gives "a"; "()" also gives an empty view, the same
// as a text that does not match.
std::string_view inner_of(std::string_view text, char open, char close) {
    text = trim(text);
    if (text.size() < 2 || text.front() != open || text.back() != close) {
        return {};
    }
    return trim(text.substr(1, text.size() - 2));
}

} // namespace kelvo_model

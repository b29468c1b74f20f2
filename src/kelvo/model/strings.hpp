#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo_model {

// White space as the analysis texts understand it: the ASCII blanks.
bool is_blank(char c);

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// The pieces joined with `separator` between them.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

// `text` split at every occurrence of `separator`; empty pieces are kept.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// What lies between `open` and `close` in the trimmed text, trimmed again; empty when the trimmed
// text is shorter than two characters or does not start with `open` and end with `close`.
std::string_view inner_of(std::string_view text, char open, char close);

} // namespace kelvo_model

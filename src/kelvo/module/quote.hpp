#pragma once

#include <string>
#include <string_view>

namespace kelvo_module {

// Writes `text` as a double-quoted literal: a double quote or backslash is preceded by a
// backslash, tab, carriage return, line feed and NUL become \t, \r, \n and \0, every other
// control character becomes \u{..} with its code point in lower-case hex. Bytes that are not
// valid UTF-8 are written as \x.. escapes.
std::string quote_literal(std::string_view text);

} // namespace kelvo_module

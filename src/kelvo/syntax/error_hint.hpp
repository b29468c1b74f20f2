#pragma once

#include <string>
#include <string_view>

namespace kelvo_syntax {

// What a syntax error message says in the words of the source, or the empty text: "expected
// Semicolon, found Dot" becomes "expected ';', found '.'", each token as it is written (a kind
// without one fixed text by what it is: "a name", "a whole number", "the end of the text").
std::string syntax_error_hint(std::string_view message);

} // namespace kelvo_syntax

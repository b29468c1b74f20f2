/*
 * Parses a whole Kelvo text with the top-level grammar rule.
 */
#include "kelvo/syntax/grammar.hpp"
#include "kelvo/syntax/parser/parser.hpp"

namespace kelvo_syntax {

Parse parse(std::string_view text) {
    return parse_with(text, parse_top_level);
}

} // namespace kelvo_syntax

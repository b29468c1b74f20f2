#pragma once

// The pipeline driver: source text in, a lowered system or one failure message out. The steps
// are separate functions so that each stage can be run and tested on its own.

#include "kelvo/syntax/ast.hpp"
#include "kelvo/syntax/parser/parser.hpp"
#include "kelvo/transform/ir.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_module {

// A parsed source and the system chosen from it. The tree views the source text, which must
// outlive this value; `parse` keeps the tree alive for `system`.
struct ParsedSystem {
    kelvo_syntax::Parse parse;
    kelvo_syntax::System system;
};

// "{} syntax error(s):\n{}", one "{}..{}: {}" line per error, no trailing line feed.
std::string format_syntax_errors(const std::vector<kelvo_syntax::SyntaxError>& errors);

// Parses the whole text. Fails with the syntax-error message if the parser recorded any error,
// or with "no systems found in source" if no direct child of the root is a system; otherwise
// returns the first top-level system.
std::expected<ParsedSystem, std::string> parse_and_choose_system(std::string_view source);

// The whole pipeline: parse, choose the first top-level system, analyse it (analysis.hpp), then
// lower it. Fails with the message of the first failing stage: syntax errors, "no systems found
// in source", the diagnostics, "internal error lowering system: {}" for a hard lowering failure,
// or "{} equation(s) skipped during lowering:\n{}". The tree, the resolver and everything made for
// a failed call are released before it returns; a lowered system owns its isl objects.
std::expected<kelvo_transform::System, std::string> parse_and_lower(std::string_view source);

} // namespace kelvo_module

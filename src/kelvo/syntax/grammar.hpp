#pragma once

#include "kelvo/syntax/parser/parser.hpp"

namespace kelvo_syntax {

// The Kelvo grammar's top level: imports and declarations up to the end of input.
void parse_top_level(Parser& p);

} // namespace kelvo_syntax

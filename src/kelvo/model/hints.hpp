#pragma once

#include <string>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

// A hint for the faults newcomers make first, or the empty text: a bare number beside an indexed
// operand ("spaces don't match"), and a parameter or an index used as a value ("'N' is not
// defined" at a variable reference). The diagnostic's own message is not changed by it.
std::string hint_for(const Diagnostic& diagnostic, Resolver& resolver,
                     const kelvo_syntax::System& system);

} // namespace kelvo_model

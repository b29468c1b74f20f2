#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

// One declaration that carries a name: a variable or fuzzy variable of the inputs, outputs or
// locals, or an object of the define section.
struct NamedItem {
    std::variant<kelvo_syntax::Variable, kelvo_syntax::FuzzyVariable,
                 kelvo_syntax::PolyhedralObject>
        item;

    // The diagnostic for a duplicate `name`, at the item's name token: `DuplicateDefinedName` for
    // a defined object, `DuplicateName` for a variable. The item must have a name token.
    Diagnostic diagnostic(std::string_view name) const;
};

// Names declared or defined more than once: declared names (variables, then defined objects),
// then equation outputs per system body, then the constants at the top level of the source file.
// Within a group, the diagnostics of one name stand together in source order, and names follow
// the order of their first occurrence.
std::vector<Diagnostic> check_system_uniqueness(const kelvo_syntax::System& system);

} // namespace kelvo_model

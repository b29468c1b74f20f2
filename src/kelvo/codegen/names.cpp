/*
 * Chooses the C names a generated program uses, and checks a requested function name. Free
 * functions test whether a name is a C identifier, a keyword, a name the included headers declare,
 * or one the generated program itself defines or calls. `ProgramNames` first reserves the function
 * name, the externs and the loop iterators c0, c1, and so on. It then gives each parameter and
 * then each variable a name that clashes with none of these, nor with any name taken before it,
 * including the names derived from it. Because `taken_` grows as names are assigned, parameters
 * claim names before variables and earlier entries before later ones.
 */
#include "kelvo/codegen/names.hpp"

#include <algorithm>
#include <iterator>
#include <span>

namespace kelvo_codegen {

namespace {

// Searched linearly by `contains`, so the order of entries does not matter.
constexpr std::string_view c_keywords[] = {
    "alignas",
    "alignof",
    "auto",
    "bool",
    "break",
    "case",
    "char",
    "const",
    "constexpr",
    "continue",
    "default",
    "do",
    "double",
    "else",
    "enum",
    "extern",
    "false",
    "float",
    "for",
    "goto",
    "if",
    "inline",
    "int",
    "long",
    "nullptr",
    "register",
    "restrict",
    "return",
    "short",
    "signed",
    "sizeof",
    "static",
    "static_assert",
    "struct",
    "switch",
    "thread_local",
    "true",
    "typedef",
    "typeof",
    "typeof_unqual",
    "union",
    "unsigned",
    "void",
    "volatile",
    "while",
    "_Alignas",
    "_Alignof",
    "_Atomic",
    "_BitInt",
    "_Bool",
    "_Complex",
    "_Decimal128",
    "_Decimal32",
    "_Decimal64",
    "_Generic",
    "_Imaginary",
    "_Noreturn",
    "_Static_assert",
    "_Thread_local",
    "asm",
    "__asm__",
    "__attribute__",
    "__typeof__",
};

// `is_c_header_name` searches this table with `std::binary_search`, so the included list must stay
// sorted in `std::string_view` order, or lookups will miss names.
constexpr std::string_view header_names[] = {
#define KELVO_C_HEADER_NAME(name) name,
#include "kelvo/codegen/c_header_names.def"
#undef KELVO_C_HEADER_NAME
};

constexpr std::string_view program_defined_names[] = {
    "ceild",  "floord", "div",    "max",  "min",  "mallocCheck",
    "malloc", "free",   "printf", "exit", "ceil", "floor",
};

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The loop iterator names reserved by the constructor, for example 2 gives "c2".
std::string iterator_name(std::uint32_t i) {
    return "c" + std::to_string(i);
}

// The C text closest to `name`: every byte that may not appear in an identifier becomes "_",
// leading and trailing underscores are dropped, and "v" is put in front when nothing or a digit
// remains.
std::string sanitized(std::string_view name) {
    // Example: "a-b." becomes "a_b_" and then "a_b" after trimming. "9x" becomes "v9x". "--" trims
    // to nothing and becomes "v".
    std::string out;
    for (char c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += keep ? c : '_';
    }
    const std::size_t first = out.find_first_not_of('_');
    out = first == std::string::npos ? std::string()
                                     : out.substr(first, out.find_last_not_of('_') - first + 1);
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) {
        out.insert(0, "v");
    }
    return out;
}

// The names derived from a variable's name: a local's lowest indices and extents, and the
// extents of an input's or output's dimensions after the first (the flat layout's).
std::vector<std::string> derived_names(const std::string& name, const NamedVariable* variable) {
    // For a local "A" with 2 dims this gives A_min0, A_size0, A_min1 and A_size1. For an input or
    // output with 2 dims it gives only A_size1. For a null variable, as with parameters, it gives
    // none.
    std::vector<std::string> names;
    if (variable != nullptr && variable->is_local) {
        for (std::uint32_t i = 0; i < variable->dims; ++i) {
            names.push_back(name + "_min" + std::to_string(i));
            names.push_back(name + "_size" + std::to_string(i));
        }
    } else if (variable != nullptr) {
        for (std::uint32_t i = 1; i < variable->dims; ++i) {
            names.push_back(name + "_size" + std::to_string(i));
        }
    }
    return names;
}

} // namespace

// Only ASCII letters, digits and underscore count, and an empty name is never an identifier.
bool is_c_identifier(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(name[0])) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_c_keyword(std::string_view name) {
    return contains(c_keywords, name);
}

bool is_c_header_name(std::string_view name) {
    return std::binary_search(std::begin(header_names), std::end(header_names), name);
}

bool is_program_defined_name(std::string_view name) {
    return contains(program_defined_names, name);
}

// The checks run in this order, and only the first failing reason is returned.
std::optional<std::string> unusable_function_name(std::string_view name) {
    if (!is_c_identifier(name)) {
        return "it is not a C identifier";
    }
    if (is_c_keyword(name)) {
        return "it is a C keyword";
    }
    // Only "__" or "_" followed by an uppercase letter is refused here, while
    // `ProgramNames::reserved` refuses every leading underscore.
    if (name.starts_with("__") ||
        (name.size() > 1 && name[0] == '_' && name[1] >= 'A' && name[1] <= 'Z')) {
        return "it is reserved for the C implementation";
    }
    if (name == "main") {
        return "it is the entry point of a C program";
    }
    if (is_c_header_name(name)) {
        return "it is declared by the C headers the program includes";
    }
    if (is_program_defined_name(name)) {
        return "it is a name the generated program defines or calls";
    }
    return std::nullopt;
}

ProgramNames::ProgramNames(std::string_view function, const std::set<std::string>& externs,
                           std::uint32_t iterators, const std::vector<std::string>& params,
                           const std::vector<NamedVariable>& variables) {
    // These go in before any `assign` call, so no parameter or variable can take the function's,
    // an extern's or an iterator's name.
    reserved_.insert(std::string(function));
    reserved_.insert(externs.begin(), externs.end());
    for (std::uint32_t i = 0; i < iterators; ++i) {
        reserved_.insert(iterator_name(i));
    }
    for (const std::string& param : params) {
        params_.push_back(assign(param, nullptr));
        // Set once any parameter had to be renamed, and it stays set.
        params_renamed_ = params_renamed_ || params_.back() != param;
    }
    for (const NamedVariable& variable : variables) {
        variables_.emplace(variable.name, assign(variable.name, &variable));
    }
}

const std::string& ProgramNames::variable(const std::string& name) const {
    auto found = variables_.find(name);
    // A name with no assigned variable is returned unchanged.
    return found != variables_.end() ? found->second : name;
}

bool ProgramNames::reserved(const std::string& name) const {
    // Both the fixed tables and the names already handed out by `assign` (`taken_`) make a name
    // unusable.
    return !is_c_identifier(name) || name[0] == '_' || name == "main" || is_c_keyword(name) ||
           is_c_header_name(name) || is_program_defined_name(name) || reserved_.contains(name) ||
           taken_.contains(name);
}

bool ProgramNames::usable(const std::string& name, const NamedVariable* variable) const {
    if (reserved(name)) {
        return false;
    }
    if (variable != nullptr) {
        // The access macro's own parameters are i0, i1, ...
        for (std::uint32_t i = 0; i < variable->dims; ++i) {
            if (name == "i" + std::to_string(i)) {
                return false;
            }
        }
    }
    // The name is refused if any of its derived names is already reserved, for example local "B"
    // when "B_size0" is taken.
    const std::vector<std::string> derived = derived_names(name, variable);
    return std::none_of(derived.begin(), derived.end(),
                        [&](const std::string& d) { return reserved(d); });
}

std::string ProgramNames::assign(const std::string& name, const NamedVariable* variable) {
    std::string chosen = name;
    if (!usable(chosen, variable)) {
        // Example: "int" is a keyword, so the first candidate is "int_". If that is taken too, the
        // candidates become "int_1", "int_2", and so on.
        const std::string base = sanitized(name) + "_";
        chosen = base;
        for (std::size_t k = 1; !usable(chosen, variable); ++k) {
            chosen = base + std::to_string(k);
        }
    }
    // Recording the derived names as well keeps later names from colliding with this variable's
    // _min and _size names.
    taken_.insert(chosen);
    for (std::string& derived : derived_names(chosen, variable)) {
        taken_.insert(std::move(derived));
    }
    return chosen;
}

std::vector<std::string> ProgramNames::index_names(const std::vector<std::string>& names,
                                                   std::size_t count) const {
    // The given names are kept only when there are exactly `count` of them, all distinct, and none
    // reserved.
    const std::set<std::string> distinct(names.begin(), names.end());
    if (names.size() == count && distinct.size() == names.size() &&
        std::none_of(names.begin(), names.end(),
                     [&](const std::string& name) { return reserved(name); })) {
        return names;
    }
    // Otherwise it tries i0..i(count-1), then i_0.., i__0.., and so on until one whole set is
    // free. Since this is const, the chosen names are not added to `taken_`.
    for (std::string prefix = "i";; prefix += "_") {
        std::vector<std::string> generated;
        for (std::size_t i = 0; i < count; ++i) {
            generated.push_back(prefix + std::to_string(i));
        }
        if (std::none_of(generated.begin(), generated.end(),
                         [&](const std::string& name) { return reserved(name); })) {
            return generated;
        }
    }
}

} // namespace kelvo_codegen

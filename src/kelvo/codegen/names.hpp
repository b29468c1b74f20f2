#pragma once

// The names a generated C program uses. Every name that reaches the C text must be valid C that
// means what the source means: Kelvo names may be quoted or caret identifiers, C keywords, names
// the included headers declare, or names the program itself defines or calls. The program's
// internal names (parameters, variables and the globals derived from them) are renamed where that
// is needed; names a caller must use as written (the function and external functions) are refused
// instead.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_codegen {

// ASCII letter or "_", then ASCII letters, digits or "_".
bool is_c_identifier(std::string_view name);
// A keyword of any C standard up to C23.
bool is_c_keyword(std::string_view name);
// A name that one of the headers a generated program includes may declare or define.
bool is_c_header_name(std::string_view name);
// A macro the program defines or a library function its fixed text calls.
bool is_program_defined_name(std::string_view name);

// Why `name` cannot be used as written for a function the caller links against (the generated
// function or an external one), or absent when it can.
std::optional<std::string> unusable_function_name(std::string_view name);

// One variable of the program: its source name, its number of dimensions, and whether it is a
// local (flat layout, with size globals).
struct NamedVariable {
    std::string name;
    std::uint32_t dims;
    bool is_local;
};

// The C names of one program.
class ProgramNames {
  public:
    // Assigns C names to the parameters, then to the variables, in order. A name is kept when it
    // is usable: a C identifier not starting with "_", no keyword, header name, "main" or name
    // the program defines, not the function's or an external function's name, not a loop iterator
    // ("c0" to "c<iterators - 1>"), and neither it nor the globals derived from it clash with a
    // name assigned before. Otherwise it gets a fresh name built from it.
    ProgramNames(std::string_view function, const std::set<std::string>& externs,
                 std::uint32_t iterators, const std::vector<std::string>& params,
                 const std::vector<NamedVariable>& variables);

    const std::vector<std::string>& params() const { return params_; }
    // The C name of a variable; the source name itself for an unknown one.
    const std::string& variable(const std::string& name) const;
    // True when any parameter got a name other than its own.
    bool params_renamed() const { return params_renamed_; }

    // `names` when they are usable as the index names of one statement: exactly `count` distinct
    // names, each usable (see above) and not one of the program's names; otherwise "{prefix}0",
    // "{prefix}1", ... with the first prefix in "i", "i_", "i__", ... whose names clash with
    // nothing in the program.
    std::vector<std::string> index_names(const std::vector<std::string>& names,
                                         std::size_t count) const;

  private:
    bool reserved(const std::string& name) const;
    bool usable(const std::string& name, const NamedVariable* variable) const;
    std::string assign(const std::string& name, const NamedVariable* variable);

    std::set<std::string> reserved_;
    std::set<std::string> taken_;
    std::vector<std::string> params_;
    std::map<std::string, std::string> variables_;
    bool params_renamed_ = false;
};

} // namespace kelvo_codegen

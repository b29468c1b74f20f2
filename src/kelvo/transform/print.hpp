#pragma once

// The two printers of the IR: the debug tree dump (`print_ast`) and the source printer
// (`ShowPrinter`, behind `show` and `ashow`). Both only read the system they are given.

#include "kelvo/transform/ir.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_transform {

// --- Debug tree printer ---

// The system as an indented outline of every node with its fields and domains.
std::string print_ast(const System& system);
// Appends the outline of `e` (and everything below it) at `depth`.
void dump_expr(const Expr& e, std::string& out, std::size_t depth);
// Appends each line of `text`, indented by four spaces per depth level, with a line feed.
void push(std::string& out, std::size_t depth, std::string_view text);
// `text` in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// --- Source printers ---

// Prints a system back as Kelvo-like source. In array notation a dependence on a variable or a
// literal is written as the variable followed by its indices in brackets, and printed domains
// name their dimensions after the indices in scope; otherwise dependences are point-free.
class ShowPrinter {
  public:
    explicit ShowPrinter(bool array_notation) : array_notation_(array_notation) {}

    std::string print(const System& system) const;
    std::string var_section(std::string_view keyword, const std::vector<Variable>& variables) const;
    std::string equation(const Equation& equation) const;
    std::string expr(const Expr& e, std::span<const std::string> names) const;
    std::string domain_str(const isl::Set& set, std::span<const std::string> names) const;

  private:
    bool array_notation_;
};

// Point-free form.
std::string show(const System& system);
// Array form.
std::string ashow(const System& system);

// The input names used to print a function: the names in scope, or, where they run out, each
// remaining input's own name or "i" with its position. `complete` tells whether the names in
// scope covered every input.
struct ResolvedNames {
    std::vector<std::string> inputs;
    bool complete;
};
ResolvedNames resolve_in_names(const isl::MultiAff& f, std::span<const std::string> names);

// "(inputs->outputs)" when every output prints as an affine expression, else `f` in isl notation.
std::string function_str(const isl::MultiAff& f, std::span<const std::string> names);

// Each output of `f` as an affine expression over `inputs`; absent when any of them cannot be
// printed.
std::optional<std::vector<std::string>> multi_aff_output_exprs(const isl::MultiAff& f,
                                                               std::span<const std::string> inputs);

// `a` as a sum of weighted terms over a common denominator ("(...)/D" when D > 1); absent when an
// isl query fails or a weight does not fit in 64 bits.
std::optional<std::string> aff_text(const isl::Aff& a, std::span<const std::string> inputs,
                                    std::span<const std::string> params);

// One signed term of an affine expression.
struct Term {
    bool negative;
    std::string text;
};
// Adds "m*text" (or "text" when m is 1 and the coefficient is not forced) with the sign of
// `weight`; a weight of 0 adds nothing.
void push_term(std::vector<Term>& terms, std::int64_t weight, std::string_view text, bool forced);

// Normalizes the inside of the braces of an isl text to "{ p1; p2 }", giving every disjunct
// without constraints the constraint "1 = 1".
std::string ensure_domain_colon(std::string_view text);

// The text of a variable reference or a literal; absent for every other kind.
std::optional<std::string> variable_or_literal_text(const Expr& e);

} // namespace kelvo_transform

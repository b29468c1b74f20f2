#pragma once

// The pipeline driver: source text in, a lowered system or one failure message out. The steps
// are separate functions so that each stage can be run and tested on its own.

#include "kelvo/isl/ctx.hpp"
#include "kelvo/syntax/ast.hpp"
#include "kelvo/syntax/parser/parser.hpp"
#include "kelvo/transform/ir.hpp"

#include <cstdint>

#include <expected>
#include <optional>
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

// One fault of a failed compile: its display text, the source range it concerns and, for the
// faults newcomers make first, a hint on what to write instead (empty when there is none).
struct SourceFault {
    std::string message;
    kelvo_syntax::TextRange range;
    std::string hint;
    friend bool operator==(const SourceFault&, const SourceFault&) = default;
};

// A failed compile: the text of the one ValueError (exactly the message of the failing stage) and
// the faults it lists, in its order. A failure that concerns no part of the source ("no systems
// found in source") lists none.
struct CompileFailure {
    std::string message;
    std::vector<SourceFault> faults;
};

// Which top-level system a compile takes: the one named `name`; without a name the first, or,
// with `only`, the only one (a source with several is then a failure that lists their names).
struct SystemChoice {
    std::optional<std::string> name;
    bool only = false;
};

// Options of one compile.
struct CompileOptions {
    SystemChoice system;
    // The isl operation budget of the analysis and lowering (0: no bound).
    unsigned long max_operations = 0;
    // Called with the isl context of the compile while the compile works in it, and with null
    // before the compile stops working in it (so that a signal handler can abort it meanwhile,
    // with `isl::Context::abort_raw`).
    void (*on_context)(isl_ctx* context) = nullptr;
};

// Hands a context to the options' hook for as long as the watch lives.
class ContextWatch {
  public:
    ContextWatch(const CompileOptions& options, const isl::Context& context)
        : hook_(options.on_context) {
        if (hook_ != nullptr) {
            hook_(context.raw());
        }
    }
    ContextWatch(const ContextWatch&) = delete;
    ContextWatch& operator=(const ContextWatch&) = delete;
    ~ContextWatch() {
        if (hook_ != nullptr) {
            hook_(nullptr);
        }
    }

  private:
    void (*hook_)(isl_ctx*);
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

// The isl operation budget of every compile made through the Python module. The examples and
// test systems need under 50 000 operations; a runaway computation (a convex hull of a union of
// modulo constraints) spends the budget in a few seconds.
inline constexpr unsigned long default_max_operations = 5'000'000;

// The budget of a compile of `source`: `default_max_operations` per 4 KiB of text, since the work
// of a plain system grows with its number of equations.
unsigned long max_operations_for(std::string_view source);

// `parse_and_choose_system` with its failure as data, choosing the system as `choice` says. A
// name that no top-level system has, or that several have, fails with a message that lists the
// names; so does a source with several systems under `choice.only` without a name ("pass name=
// to choose one", the keyword of `read` and `parse`).
std::expected<ParsedSystem, CompileFailure>
parse_and_choose_system_located(std::string_view source, const SystemChoice& choice = {});

// The names of the top-level systems of `source` in source order ("<unnamed>" for a system
// without one), or the syntax-error failure.
std::expected<std::vector<std::string>, CompileFailure> system_names(std::string_view source);

// `parse_and_lower` with its failure as data: the same message, plus each fault with its range
// (and hint). `interrupted` is set when the compile was aborted; the failure then carries no
// meaning about the source.
std::expected<kelvo_transform::System, CompileFailure>
parse_and_lower_located(std::string_view source, const CompileOptions& options = {},
                        bool* interrupted = nullptr);

} // namespace kelvo_module

/*
 * Runs the analysis step of the pipeline. It parses and chooses the system, creates a fresh isl
 * context with the options' operation budget, and analyses the system through a resolver. The
 * result is either everything bundled as an `AnalyzedSystem` or a `CompileFailure` that carries
 * each diagnostic with its range and hint. When the budget runs out, the whole diagnostic list is
 * replaced by one `OperationBudgetExceeded` diagnostic located at the first budget failure.
 * `parse_and_analyze` is the message-only form that uses default options.
 */
#include "kelvo/module/analysis.hpp"

#include <utility>

#include "kelvo/model/analyze.hpp"
#include "kelvo/model/hints.hpp"

namespace kelvo_module {

namespace {

// The isl message of an operation that ran out of the context's budget.
constexpr std::string_view budget_message = "maximal number of operations exceeded";

// Once the budget is spent every later isl operation fails too, so the diagnostics that follow
// the first such failure say nothing about the source: they give way to one diagnostic, at the
// node whose computation ran out (the system's name when no diagnostic names one).
std::vector<kelvo_model::Diagnostic>
budget_exceeded(const std::vector<kelvo_model::Diagnostic>& diagnostics,
                const kelvo_syntax::System& system) {
    // Default location: the system's name token, or the whole system's syntax when the system has
    // no name.
    kelvo_syntax::TextRange range =
        system.name() ? system.name()->text_range() : kelvo_model::range_of(system.syntax());
    for (const kelvo_model::Diagnostic& d : diagnostics) {
        // Matches only a `Failure` whose single argument is exactly the isl budget message. The
        // `break` keeps the first such failure, the one whose computation ran out.
        if (d.kind == kelvo_model::DiagnosticKind::Failure && d.args.size() == 1 &&
            d.args[0] == budget_message) {
            range = d.range;
            break;
        }
    }
    // Always a list of exactly one diagnostic, with no arguments.
    return {
        kelvo_model::Diagnostic{kelvo_model::DiagnosticKind::OperationBudgetExceeded, range, {}}};
}

} // namespace

// For example, two diagnostics with texts "A" and "B" give "2 diagnostic(s):\nA\nB".
std::string format_diagnostics(const std::vector<kelvo_model::Diagnostic>& diagnostics) {
    std::string out = std::to_string(diagnostics.size()) + " diagnostic(s):\n";
    for (std::size_t i = 0; i < diagnostics.size(); ++i) {
        // The line feed goes before every entry except the first, so there is no trailing line
        // feed.
        if (i > 0) {
            out += '\n';
        }
        out += diagnostics[i].message();
    }
    return out;
}

// One fault per diagnostic, in list order; the resolver and system are passed to `hint_for` so
// that each fault carries its hint.
CompileFailure located_diagnostics(std::string message,
                                   const std::vector<kelvo_model::Diagnostic>& diagnostics,
                                   kelvo_model::Resolver& resolver,
                                   const kelvo_syntax::System& system) {
    CompileFailure failure{std::move(message), {}};
    for (const kelvo_model::Diagnostic& d : diagnostics) {
        failure.faults.push_back(
            SourceFault{d.message(), d.range, kelvo_model::hint_for(d, resolver, system)});
    }
    return failure;
}

std::expected<AnalyzedSystem, CompileFailure>
parse_and_analyze_located(std::string_view source, const CompileOptions& options,
                          bool* interrupted) {
    auto parsed = parse_and_choose_system_located(source, options.system);
    if (!parsed) {
        // A syntax or no-system failure is passed on unchanged.
        return std::unexpected(std::move(parsed.error()));
    }
    isl::Context context = isl::Context::new_();
    // Set before the resolver exists, so every operation of the analysis counts against the
    // budget.
    context.set_max_operations(options.max_operations);
    ContextWatch watch(options, context);
    kelvo_model::Resolver resolver(context, parsed->system);
    std::vector<kelvo_model::Diagnostic> diagnostics = kelvo_model::analyze_system(resolver);
    // Only ever sets the flag, never clears it; a null pointer means the caller does not ask.
    if (interrupted != nullptr && context.aborted()) {
        *interrupted = true;
    }
    // The replacement covers every diagnostic, including those raised before the budget ran out.
    if (context.budget_exhausted()) {
        diagnostics = budget_exceeded(diagnostics, parsed->system);
    }
    // Any diagnostic at all makes the call fail, and nothing built here outlives it.
    if (!diagnostics.empty()) {
        return std::unexpected(located_diagnostics(format_diagnostics(diagnostics), diagnostics,
                                                   resolver, parsed->system));
    }
    // Moved in the member order of `AnalyzedSystem`, so that its reverse-order destruction
    // releases the resolver before the context.
    return AnalyzedSystem{std::move(parsed->parse), std::move(parsed->system), std::move(context),
                          std::move(resolver)};
}

std::expected<AnalyzedSystem, std::string> parse_and_analyze(std::string_view source) {
    // Default options and no interruption flag. Only the message of a failure is kept; its located
    // faults are dropped.
    auto analyzed = parse_and_analyze_located(source, {});
    if (!analyzed) {
        return std::unexpected(std::move(analyzed.error().message));
    }
    return std::move(*analyzed);
}

} // namespace kelvo_module

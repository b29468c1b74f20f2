/*
 * Takes source text through parsing, choice of a system, analysis and lowering, and turns each
 * stage's failure into a CompileFailure whose message is that stage's text and whose faults carry
 * source ranges. `parse_cleanly` is the shared first step: any recorded syntax error stops
 * everything before a system is chosen. Only top-level systems are candidates, picked by name,
 * first or only. Lowering runs in the analysis context under a ContextWatch, and a spent budget is
 * reported before a lowering error; the context's bound is then cleared. The plain-string variants
 * keep only the message.
 */
#include "kelvo/module/pipeline.hpp"

#include "kelvo/module/analysis.hpp"
#include "kelvo/syntax/error_hint.hpp"
#include "kelvo/transform/lower.hpp"

#include <utility>

namespace kelvo_module {

// Two errors at 3..5 and 9..9 give "2 syntax error(s):\n3..5: …\n9..9: …"; the separator goes
// before every line but the first, so no line feed trails.
std::string format_syntax_errors(const std::vector<kelvo_syntax::SyntaxError>& errors) {
    std::string out = std::to_string(errors.size()) + " syntax error(s):\n";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += std::to_string(errors[i].range.start);
        out += "..";
        out += std::to_string(errors[i].range.end);
        out += ": ";
        out += errors[i].message;
    }
    return out;
}

namespace {

// The message lists every error at once, and each error also becomes its own fault with range and
// hint, in the parser's order.
std::expected<kelvo_syntax::Parse, CompileFailure> parse_cleanly(std::string_view source) {
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    if (!parse.errors().empty()) {
        CompileFailure failure{format_syntax_errors(parse.errors()), {}};
        for (const kelvo_syntax::SyntaxError& error : parse.errors()) {
            failure.faults.push_back(SourceFault{error.message, error.range,
                                                 kelvo_syntax::syntax_error_hint(error.message)});
        }
        return std::unexpected(std::move(failure));
    }
    return parse;
}

// The "<unnamed>" fallback keeps listings and `system_names` one entry per system.
std::string system_name(const kelvo_syntax::System& system) {
    std::optional<kelvo_syntax::SyntaxToken> name = system.name();
    return name ? std::string(name->text()) : std::string("<unnamed>");
}

// Systems "A" and an unnamed one give "A, <unnamed>"; the separator is skipped only while nothing
// has been written.
std::string listed(const std::vector<kelvo_syntax::System>& systems) {
    std::string out;
    for (const kelvo_syntax::System& system : systems) {
        out += out.empty() ? "" : ", ";
        out += system_name(system);
    }
    return out;
}

// Only direct children of the root count: systems inside packages are not candidates.
std::vector<kelvo_syntax::System> top_level_systems(const kelvo_syntax::Parse& parse) {
    return kelvo_syntax::children<kelvo_syntax::System>(parse.tree());
}

} // namespace

// A name is compared as exact text, so an unnamed system never matches it. A name takes precedence
// over `only`; with neither, any systems after the first are ignored.
std::expected<ParsedSystem, CompileFailure>
parse_and_choose_system_located(std::string_view source, const SystemChoice& choice) {
    auto parse = parse_cleanly(source);
    if (!parse) {
        return std::unexpected(std::move(parse.error()));
    }
    std::vector<kelvo_syntax::System> systems = top_level_systems(*parse);
    if (systems.empty()) {
        return std::unexpected(CompileFailure{"no systems found in source", {}});
    }
    if (choice.name) {
        std::vector<kelvo_syntax::System> named;
        for (const kelvo_syntax::System& system : systems) {
            if (system.name() && system.name()->text() == *choice.name) {
                named.push_back(system);
            }
        }
        if (named.empty()) {
            return std::unexpected(CompileFailure{
                "no system named '" + *choice.name + "'; the source holds " + listed(systems), {}});
        }
        if (named.size() > 1) {
            return std::unexpected(CompileFailure{
                std::to_string(named.size()) + " systems are named '" + *choice.name + "'", {}});
        }
        return ParsedSystem{std::move(*parse), std::move(named.front())};
    }
    // A single system passes `only` as well; the check fires only when a name was not given.
    if (choice.only && systems.size() > 1) {
        return std::unexpected(CompileFailure{"the source holds " + std::to_string(systems.size()) +
                                                  " systems: " + listed(systems) +
                                                  "; pass name= to choose one",
                                              {}});
    }
    return ParsedSystem{std::move(*parse), std::move(systems.front())};
}

std::expected<std::vector<std::string>, CompileFailure> system_names(std::string_view source) {
    auto parse = parse_cleanly(source);
    if (!parse) {
        return std::unexpected(std::move(parse.error()));
    }
    std::vector<std::string> names;
    for (const kelvo_syntax::System& system : top_level_systems(*parse)) {
        names.push_back(system_name(system));
    }
    return names;
}

std::expected<ParsedSystem, std::string> parse_and_choose_system(std::string_view source) {
    auto parsed = parse_and_choose_system_located(source);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error().message));
    }
    return std::move(*parsed);
}

// Analysis failures pass through unchanged. The budget check comes before the lowering result
// because a lowering error after the budget ran out reflects the bound rather than the source; the
// budget diagnostic then takes that error's range, or the whole system's range if lowering still
// succeeded.
std::expected<kelvo_transform::System, CompileFailure>
parse_and_lower_located(std::string_view source, const CompileOptions& options, bool* interrupted) {
    std::expected<AnalyzedSystem, CompileFailure> analyzed =
        parse_and_analyze_located(source, options, interrupted);
    if (!analyzed) {
        return std::unexpected(std::move(analyzed.error()));
    }
    const isl::Context& context = analyzed->context;
    ContextWatch watch(options, context);
    auto lowered = kelvo_transform::lower_system(analyzed->resolver, analyzed->system);
    // `interrupted` only marks an aborted context; the call still goes on to return its failure or
    // result normally.
    if (interrupted != nullptr && context.aborted()) {
        *interrupted = true;
    }
    // Ranges are resolved through the analysis resolver and syntax system, which live in
    // `analyzed` until this call returns.
    auto fail = [&](std::string message, std::vector<kelvo_model::Diagnostic> diagnostics) {
        return std::unexpected(located_diagnostics(std::move(message), diagnostics,
                                                   analyzed->resolver, analyzed->system));
    };
    if (context.budget_exhausted()) {
        kelvo_model::Diagnostic budget{kelvo_model::DiagnosticKind::OperationBudgetExceeded,
                                       lowered ? kelvo_model::range_of(analyzed->system.syntax())
                                               : lowered.error().range,
                                       {}};
        return fail(format_diagnostics({budget}), {budget});
    }
    if (!lowered) {
        return fail("internal error lowering system: " + lowered.error().message(),
                    {lowered.error()});
    }
    // Skipped equations fail the compile even though a system was produced, one message per line
    // in the order lowering recorded them.
    if (!lowered->skipped.empty()) {
        std::string out =
            std::to_string(lowered->skipped.size()) + " equation(s) skipped during lowering:\n";
        for (std::size_t i = 0; i < lowered->skipped.size(); ++i) {
            if (i > 0) {
                out += '\n';
            }
            out += lowered->skipped[i].message();
        }
        return fail(std::move(out), lowered->skipped);
    }
    // Later stages work in the same context with their own bounds.
    context.set_max_operations(0);
    context.reset_operations();
    // The watch is destroyed as this returns, so the hook receives null only after the lowered
    // system is ready.
    return std::move(lowered->system);
}

// A 10 000-character source gives a factor of 1 + 10000 / 4096 = 3; an empty source still gets a
// factor of 1.
unsigned long max_operations_for(std::string_view source) {
    return isl::scaled_budget(default_max_operations, 1 + source.size() / 4096);
}

// The default choice takes the first top-level system, and the failure's faults are dropped.
std::expected<kelvo_transform::System, std::string> parse_and_lower(std::string_view source) {
    auto lowered = parse_and_lower_located(source, {});
    if (!lowered) {
        return std::unexpected(std::move(lowered.error().message));
    }
    return std::move(*lowered);
}

} // namespace kelvo_module

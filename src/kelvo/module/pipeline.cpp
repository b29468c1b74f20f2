#include "kelvo/module/pipeline.hpp"

#include "kelvo/module/analysis.hpp"
#include "kelvo/syntax/error_hint.hpp"
#include "kelvo/transform/lower.hpp"

#include <utility>

namespace kelvo_module {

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

std::expected<ParsedSystem, CompileFailure>
parse_and_choose_system_located(std::string_view source) {
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    if (!parse.errors().empty()) {
        CompileFailure failure{format_syntax_errors(parse.errors()), {}};
        for (const kelvo_syntax::SyntaxError& error : parse.errors()) {
            failure.faults.push_back(SourceFault{error.message, error.range,
                                                 kelvo_syntax::syntax_error_hint(error.message)});
        }
        return std::unexpected(std::move(failure));
    }
    // Only direct children of the root count: systems inside packages are not candidates.
    std::optional<kelvo_syntax::System> system =
        kelvo_syntax::child<kelvo_syntax::System>(parse.tree());
    if (!system) {
        return std::unexpected(CompileFailure{"no systems found in source", {}});
    }
    return ParsedSystem{std::move(parse), std::move(*system)};
}

std::expected<ParsedSystem, std::string> parse_and_choose_system(std::string_view source) {
    auto parsed = parse_and_choose_system_located(source);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error().message));
    }
    return std::move(*parsed);
}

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
    if (interrupted != nullptr && context.aborted()) {
        *interrupted = true;
    }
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
    return std::move(lowered->system);
}

unsigned long max_operations_for(std::string_view source) {
    return isl::scaled_budget(default_max_operations, 1 + source.size() / 4096);
}

std::expected<kelvo_transform::System, std::string> parse_and_lower(std::string_view source) {
    auto lowered = parse_and_lower_located(source, {});
    if (!lowered) {
        return std::unexpected(std::move(lowered.error().message));
    }
    return std::move(*lowered);
}

} // namespace kelvo_module

#pragma once

// The analysis step of the pipeline driver: a parsed and chosen system, analysed in a fresh isl
// context, or the failure message that lists every diagnostic.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/isl/ctx.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/module/pipeline.hpp"

namespace kelvo_module {

// A system that parsed and passed analysis, with everything lowering needs. The tree views the
// source text, which must outlive this value. Members are destroyed in reverse order: the
// resolver (and every isl object it caches) before the context reference, the tree last.
struct AnalyzedSystem {
    kelvo_syntax::Parse parse;
    kelvo_syntax::System system;
    isl::Context context;
    kelvo_model::Resolver resolver;
};

// "{} diagnostic(s):\n{}": the count, then the display text of each diagnostic in list order,
// joined by line feeds (no trailing line feed).
std::string format_diagnostics(const std::vector<kelvo_model::Diagnostic>& diagnostics);

// Steps 1 to 4 of the pipeline: parse, choose the first top-level system, then analyse it with a
// new isl context and resolver. Fails with the syntax-error, no-system or diagnostics message;
// nothing made by a failed call outlives it.
std::expected<AnalyzedSystem, std::string> parse_and_analyze(std::string_view source);

// `parse_and_analyze` with its failure as data (see `parse_and_lower_located`). The context gets
// the options' operation budget; a budget that runs out during analysis is reported as the one
// diagnostic `OperationBudgetExceeded`.
std::expected<AnalyzedSystem, CompileFailure>
parse_and_analyze_located(std::string_view source, const CompileOptions& options,
                          bool* interrupted = nullptr);

// The failure that lists `diagnostics` under `message`, each with its range and hint.
CompileFailure located_diagnostics(std::string message,
                                   const std::vector<kelvo_model::Diagnostic>& diagnostics,
                                   kelvo_model::Resolver& resolver,
                                   const kelvo_syntax::System& system);

} // namespace kelvo_module

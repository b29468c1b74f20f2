#include "kelvo/module/analysis.hpp"

#include <utility>

#include "kelvo/model/analyze.hpp"

namespace kelvo_module {

std::string format_diagnostics(const std::vector<kelvo_model::Diagnostic>& diagnostics) {
    std::string out = std::to_string(diagnostics.size()) + " diagnostic(s):\n";
    for (std::size_t i = 0; i < diagnostics.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += diagnostics[i].message();
    }
    return out;
}

std::expected<AnalyzedSystem, std::string> parse_and_analyze(std::string_view source) {
    auto parsed = parse_and_choose_system(source);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    isl::Context context = isl::Context::new_();
    kelvo_model::Resolver resolver(context, parsed->system);
    std::vector<kelvo_model::Diagnostic> diagnostics =
        kelvo_model::analyze_system(resolver);
    if (!diagnostics.empty()) {
        return std::unexpected(format_diagnostics(diagnostics));
    }
    return AnalyzedSystem{std::move(parsed->parse), std::move(parsed->system), std::move(context),
                          std::move(resolver)};
}

} // namespace kelvo_module

#include "kelvo/module/pipeline.hpp"

#include "kelvo/module/analysis.hpp"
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

std::expected<ParsedSystem, std::string> parse_and_choose_system(std::string_view source) {
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    if (!parse.errors().empty()) {
        return std::unexpected(format_syntax_errors(parse.errors()));
    }
    // Only direct children of the root count: systems inside packages are not candidates.
    std::optional<kelvo_syntax::System> system =
        kelvo_syntax::child<kelvo_syntax::System>(parse.tree());
    if (!system) {
        return std::unexpected(std::string("no systems found in source"));
    }
    return ParsedSystem{std::move(parse), std::move(*system)};
}

std::expected<kelvo_transform::System, std::string> parse_and_lower(std::string_view source) {
    std::expected<AnalyzedSystem, std::string> analyzed = parse_and_analyze(source);
    if (!analyzed) {
        return std::unexpected(std::move(analyzed.error()));
    }
    auto lowered = kelvo_transform::lower_system(analyzed->resolver, analyzed->system);
    if (!lowered) {
        return std::unexpected("internal error lowering system: " + lowered.error().message());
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
        return std::unexpected(std::move(out));
    }
    return std::move(lowered->system);
}

} // namespace kelvo_module

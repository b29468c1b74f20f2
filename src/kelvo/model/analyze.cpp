#include "kelvo/model/analyze.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;

SystemAnalysis Resolver::analyze_system(const ks::System& system_node) {
    SystemAnalysis analysis;
    for (const ks::SystemBody& body : system_node.bodies()) {
        for (const ks::Equation& equation : body.equations()) {
            // At most one fault per equation: the first met while its domains were computed.
            auto expressions = equation_expression_domains(equation, analysis.expr_domains);
            if (!expressions) {
                analysis.diagnostics.push_back(std::move(expressions.error()));
                continue;
            }
            if (auto standard = equation.as<ks::StandardEquation>()) {
                auto contexts = equation_context_domains(*standard, body, analysis.expr_domains,
                                                         analysis.context_domains);
                if (!contexts) {
                    analysis.diagnostics.push_back(std::move(contexts.error()));
                }
            }
        }
    }
    return analysis;
}

std::vector<Diagnostic> analyze_system(Resolver& resolver, const ks::System& system) {
    SystemAnalysis analysis = resolver.analyze_system(system);
    std::vector<Diagnostic> diagnostics = std::move(analysis.diagnostics);
    return diagnostics;
}

} // namespace kelvo_model

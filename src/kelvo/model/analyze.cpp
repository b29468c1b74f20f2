/*
 * Runs the resolver's domain inference over every equation and then every semantic check,
 * gathering all diagnostics into one list. `analyze_system(Resolver&)` stops early only when there
 * are more parameters than `max_source_dimensions`. Otherwise the expression and context domains
 * that the inference collected feed the checks that need them. `check_lowering_domains` runs last,
 * with every fault found so far, so that it adds only new ones.
 */
#include "kelvo/model/analyze.hpp"

#include <algorithm>
#include <optional>

#include "kelvo/model/completeness.hpp"
#include "kelvo/model/self_read.hpp"
#include "kelvo/model/uniqueness.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;

SystemAnalysis Resolver::analyze_system() {
    SystemAnalysis analysis;
    for (const ks::SystemBody& body : system.bodies()) {
        for (const ks::Equation& equation : body.equations()) {
            // At most one fault per equation: the first met while its domains were computed.
            auto expressions = equation_expression_domains(equation, analysis.expr_domains);
            if (!expressions) {
                analysis.diagnostics.push_back(std::move(expressions.error()));
                continue;
            }
            // Context domains are computed only for standard equations whose expression domains
            // succeeded, and they read `analysis.expr_domains`.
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

std::vector<Diagnostic> analyze_system(Resolver& resolver) {
    const ks::System& system = resolver.system;
    // Every domain of the system lives in the parameters' space: too many of them is one fault,
    // at their list, rather than one at every domain.
    if (std::optional<ks::ParamDomain> params = system.param_domain();
        params && resolver.param_names.size() > max_source_dimensions) {
        return {too_many_parameters(params->syntax())};
    }
    SystemAnalysis analysis = resolver.analyze_system();
    std::vector<Diagnostic> diagnostics = std::move(analysis.diagnostics);
    auto append = [&diagnostics](std::vector<Diagnostic> found) {
        diagnostics.insert(diagnostics.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
    };

    // Every check runs, whatever the earlier steps found.
    append(check_system_uniqueness(system));
    append(check_system_bodies(resolver, system));
    append(check_case_branches(system, analysis.context_domains));
    append(check_reduce_bounded(system, analysis.context_domains));
    append(check_undefined_variables(system));
    for (const ks::SystemBody& body : system.bodies()) {
        for (const ks::Equation& equation : body.equations()) {
            if (auto use = equation.as<ks::UseEquation>()) {
                append(check_use_equation_recursion(resolver, *use, system));
            } else if (auto standard = equation.as<ks::StandardEquation>()) {
                append(check_standard_equation_completeness(resolver, *standard, body,
                                                            analysis.expr_domains));
                append(check_self_reads(resolver, *standard, analysis.context_domains));
            }
        }
    }
    // Must stay last: it receives every fault found above, so it repeats none of them.
    append(check_lowering_domains(resolver, system, diagnostics));
    return diagnostics;
}

std::vector<Diagnostic> check_lowering_domains(Resolver& resolver, const ks::System& system,
                                               const std::vector<Diagnostic>& reported) {
    std::vector<Diagnostic> out;
    // A success adds nothing; a failure is added only if equal to no fault already reported here
    // or earlier.
    auto report = [&](std::expected<isl::Set, Diagnostic> result) {
        if (result) {
            return;
        }
        auto known = [&](const Diagnostic& d) { return d == result.error(); };
        if (std::ranges::none_of(reported, known) && std::ranges::none_of(out, known)) {
            out.push_back(std::move(result.error()));
        }
    };
    // An absent section adds nothing, and variables without a name are skipped.
    auto variables = [&](const auto& section) {
        if (!section) {
            return;
        }
        for (const ks::Variable& variable : section->variables()) {
            if (auto name = variable.name()) {
                report(resolver.variable_domain(name->text()));
            }
        }
    };
    variables(system.inputs());
    variables(system.outputs());
    variables(system.locals());
    for (const ks::SystemBody& body : system.bodies()) {
        report(resolver.system_body_domain(body));
    }
    // The parameter domain is checked only when the system declares one.
    if (system.param_domain()) {
        report(resolver.param_domain());
    }
    return out;
}

} // namespace kelvo_model

#include "kelvo/model/hints.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "kelvo/model/walk.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;

namespace {

// The isl message of an operation on sets of different dimensions.
constexpr std::string_view spaces_message = "spaces don't match";

// The variable reference whose range is `range`, if any, searched through every equation.
std::optional<ks::VariableExpr> reference_at(const ks::System& system, ks::TextRange range) {
    std::optional<ks::VariableExpr> found;
    for (const ks::SystemBody& body : system.bodies()) {
        for (const ks::Equation& equation : body.equations()) {
            std::vector<ks::Expr> roots;
            if (auto standard = equation.as<ks::StandardEquation>()) {
                if (auto rhs = standard->expr()) {
                    roots.push_back(*rhs);
                }
            } else if (auto use = equation.as<ks::UseEquation>()) {
                roots = use->output_exprs();
                for (const ks::Expr& input : use->input_exprs()) {
                    roots.push_back(input);
                }
            }
            for (const ks::Expr& root : roots) {
                walk_expr(root, [&](const ks::Expr& e) {
                    if (!found && e.text_range() == range) {
                        found = e.as<ks::VariableExpr>();
                    }
                });
            }
        }
    }
    return found;
}

// Whether `name` occurs in `text` as a whole word of letters, digits and underscores.
bool mentions_word(std::string_view text, std::string_view name) {
    auto word_char = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
               (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (!word_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && word_char(text[j])) {
            ++j;
        }
        if (text.substr(i, j - i) == name) {
            return true;
        }
        i = j;
    }
    return false;
}

// Whether `name` is an index of the space the reference lives in: an index of its equation's
// left-hand side, or one a reduction around it adds.
bool is_index_name(const ks::VariableExpr& reference, std::string_view name) {
    for (std::optional<ks::SyntaxNode> node = reference.syntax().parent(); node;
         node = node->parent()) {
        if (auto equation = ks::StandardEquation::cast(*node)) {
            for (const ks::SyntaxToken& index : equation->index_names()) {
                if (index.text() == name) {
                    return true;
                }
            }
            return false;
        }
        if (auto reduce = ks::ReduceExpr::cast(*node)) {
            if (auto projection = reduce->projection()) {
                if (mentions_word(projection->syntax().text(), name)) {
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace

std::string hint_for(const Diagnostic& diagnostic, const Resolver& resolver,
                     const ks::System& system) {
    if (diagnostic.kind == DiagnosticKind::Failure && diagnostic.args.size() == 1 &&
        diagnostic.args[0] == spaces_message) {
        return "a constant is a value without indices: write it in array form, as 1[] or 2.5[], "
               "so that it takes the indices of the expression around it";
    }
    if (diagnostic.kind != DiagnosticKind::NotDefined || diagnostic.args.size() != 1) {
        return {};
    }
    const std::string& name = diagnostic.args[0];
    std::optional<ks::VariableExpr> reference = reference_at(system, diagnostic.range);
    if (!reference) {
        return {};
    }
    if (std::ranges::find(resolver.param_names, name) != resolver.param_names.end()) {
        return "'" + name + "' is a parameter, not a variable: to use its value, write val [" +
               name + "]";
    }
    if (is_index_name(*reference, name)) {
        return "'" + name + "' is an index, not a variable: to use its value, write val [" + name +
               "]";
    }
    return {};
}

} // namespace kelvo_model

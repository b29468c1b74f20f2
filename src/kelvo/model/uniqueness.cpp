/*
 * Finds names declared or defined more than once in a system. `Grouping` collects entries by name
 * while keeping the order in which names first appear. Three checks feed it and append to one
 * shared diagnostic list: declared variables and defined objects, the outputs of each system
 * body's equations, and the constants found beside the system node. `check_system_uniqueness` runs
 * them in that fixed order, and every entry of a repeated name gets its own diagnostic, the first
 * occurrence included.
 */
#include "kelvo/model/uniqueness.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "kelvo/internal_error.hpp"
#include "kelvo/model/walk.hpp"

namespace kelvo_model {
namespace {

using kelvo_syntax::SyntaxToken;

// Entries grouped by name, the names in the order of their first occurrence, so that reports are
// the same from run to run.
template <class Entry>
class Grouping {
  public:
    // `try_emplace` gives a new name the next group position before that group exists; for example
    // add("A"), add("B"), add("A") leaves groups A with two entries and B with one, A first.
    void add(std::string_view name, Entry entry) {
        auto [it, inserted] = index_.try_emplace(std::string(name), groups_.size());
        if (inserted) {
            groups_.emplace_back(std::string(name), std::vector<Entry>{});
        }
        groups_[it->second].second.push_back(std::move(entry));
    }

    const std::vector<std::pair<std::string, std::vector<Entry>>>& groups() const {
        return groups_;
    }

  private:
    // Name to position in `groups_`; `groups_` alone holds the reporting order.
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::pair<std::string, std::vector<Entry>>> groups_;
};

// Which kind of equation defines a name.
struct EquationEntry {
    // Kept so the report can pick the right kind and location: the name token for a standard
    // equation, the whole equation for a use.
    std::variant<kelvo_syntax::StandardEquation, kelvo_syntax::UseEquation> equation;
};

// Every alternative has `name()`; the result is empty when the declaration has no name token.
std::optional<SyntaxToken> item_name(const NamedItem& item) {
    return std::visit([](const auto& node) { return node.name(); }, item.item);
}

// Within one section, plain variables are entered before fuzzy variables, and items without a name
// token are left out.
template <class Section>
void enter_section(const std::optional<Section>& section, Grouping<NamedItem>& declared) {
    if (!section) {
        return;
    }
    auto enter = [&declared](NamedItem item) {
        if (auto name = item_name(item)) {
            declared.add(name->text(), std::move(item));
        }
    };
    for (const kelvo_syntax::Variable& v : section->variables()) {
        enter(NamedItem{v});
    }
    for (const kelvo_syntax::FuzzyVariable& v : section->fuzzy_variables()) {
        enter(NamedItem{v});
    }
}

void check_declared_names(const kelvo_syntax::System& system, std::vector<Diagnostic>& out) {
    Grouping<NamedItem> declared;
    enter_section(system.inputs(), declared);
    enter_section(system.outputs(), declared);
    enter_section(system.locals(), declared);
    // Defined objects are entered after the inputs, outputs and locals, so a name shared by a
    // variable and an object forms one group.
    if (auto define = system.define_section()) {
        for (const kelvo_syntax::PolyhedralObject& object : define->objects()) {
            if (auto name = object.name()) {
                declared.add(name->text(), NamedItem{object});
            }
        }
    }
    for (const auto& [name, items] : declared.groups()) {
        // Only names with two or more entries are reported, and then every entry is reported.
        if (items.size() < 2) {
            continue;
        }
        for (const NamedItem& item : items) {
            out.push_back(item.diagnostic(name));
        }
    }
}

void check_equation_outputs(const kelvo_syntax::SystemBody& body, std::vector<Diagnostic>& out) {
    Grouping<EquationEntry> outputs;
    for (const kelvo_syntax::Equation& equation : body.equations()) {
        if (auto standard = equation.as<kelvo_syntax::StandardEquation>()) {
            if (auto name = standard->variable_name()) {
                outputs.add(name->text(), EquationEntry{*standard});
            }
        } else if (auto use = equation.as<kelvo_syntax::UseEquation>()) {
            // A use equation contributes every variable name that `collect_variable_names` finds
            // in each of its output expressions.
            for (const kelvo_syntax::Expr& output : use->output_exprs()) {
                for (const std::string& name : collect_variable_names(output)) {
                    outputs.add(name, EquationEntry{*use});
                }
            }
        }
    }
    for (const auto& [name, entries] : outputs.groups()) {
        bool any_standard = false;
        for (const EquationEntry& entry : entries) {
            any_standard |= std::holds_alternative<kelvo_syntax::StandardEquation>(entry.equation);
        }
        // Groups made only of use equations are not reported: two uses both writing `X` give
        // nothing, while a standard equation and a use writing `X` give one `DuplicateEquation`
        // and one `DuplicateUseOutput`.
        if (entries.size() < 2 || !any_standard) {
            continue;
        }
        for (const EquationEntry& entry : entries) {
            if (const auto* standard =
                    std::get_if<kelvo_syntax::StandardEquation>(&entry.equation)) {
                // Entered only with a name token.
                out.push_back(Diagnostic{DiagnosticKind::DuplicateEquation,
                                         standard->variable_name()->text_range(),
                                         {name}});
            } else {
                const auto& use = std::get<kelvo_syntax::UseEquation>(entry.equation);
                out.push_back(
                    Diagnostic{DiagnosticKind::DuplicateUseOutput, range_of(use.syntax()), {name}});
            }
        }
    }
}

void check_constants(const kelvo_syntax::System& system, std::vector<Diagnostic>& out) {
    // Constants are looked for among the children of the system's parent node; a system with no
    // parent has no constants checked.
    std::optional<kelvo_syntax::SyntaxNode> parent = system.syntax().parent();
    if (!parent) {
        return;
    }
    Grouping<SyntaxToken> constants;
    for (const auto& constant : kelvo_syntax::children<kelvo_syntax::KelvoConstant>(*parent)) {
        if (auto name = constant.name()) {
            constants.add(name->text(), *name);
        }
    }
    for (const auto& [name, tokens] : constants.groups()) {
        if (tokens.size() < 2) {
            continue;
        }
        for (const SyntaxToken& token : tokens) {
            out.push_back(
                Diagnostic{DiagnosticKind::DuplicateConstant, token.text_range(), {name}});
        }
    }
}

} // namespace

// Throws `InternalError` on an item without a name token; every item entered into a grouping has
// one.
Diagnostic NamedItem::diagnostic(std::string_view name) const {
    std::optional<SyntaxToken> token = item_name(*this);
    if (!token) {
        throw kelvo::InternalError("duplicate-name diagnostic for a declaration without a name");
    }
    DiagnosticKind kind = std::holds_alternative<kelvo_syntax::PolyhedralObject>(item)
                              ? DiagnosticKind::DuplicateDefinedName
                              : DiagnosticKind::DuplicateName;
    return Diagnostic{kind, token->text_range(), {std::string(name)}};
}

// Declared names first, then the outputs of each body in body order, then constants.
std::vector<Diagnostic> check_system_uniqueness(const kelvo_syntax::System& system) {
    std::vector<Diagnostic> out;
    check_declared_names(system, out);
    for (const kelvo_syntax::SystemBody& body : system.bodies()) {
        check_equation_outputs(body, out);
    }
    check_constants(system, out);
    return out;
}

} // namespace kelvo_model

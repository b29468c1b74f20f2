/*
 * Builds a one-line hint for a diagnostic, or the empty string when none applies, by finding the
 * diagnostic's range and arguments again in the syntax tree and asking the resolver for domains
 * where needed. hint_for picks the helper by diagnostic kind. The helpers locate the offending
 * expression or equation by its exact text range, and each returns empty as soon as something it
 * relies on is missing or fails. Sets are turned from isl's printed form into source-like text by
 * describe_points and readable_affine.
 */
#include "kelvo/model/hints.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/model/calc_text.hpp"
#include "kelvo/model/self_read.hpp"
#include "kelvo/model/walk.hpp"
#include "kelvo/support/text.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;

namespace {

// The isl message of an operation on sets of different dimensions.
constexpr std::string_view spaces_message = "spaces don't match";

// The first expression of kind `kind` whose range is `range`, if any, searched through every
// equation.
std::optional<ks::Expr> expr_at(const ks::System& system, ks::TextRange range,
                                ks::SyntaxKind kind) {
    // Every root is walked to the end even after a match; the !found test keeps the first match in
    // walk order: standard right-hand sides, and for use equations outputs before inputs.
    std::optional<ks::Expr> found;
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
                    if (!found && e.kind() == kind && e.text_range() == range) {
                        found = e;
                    }
                });
            }
        }
    }
    return found;
}

// The variable reference whose range is `range`, if any, searched through every equation.
std::optional<ks::VariableExpr> reference_at(const ks::System& system, ks::TextRange range) {
    std::optional<ks::Expr> found = expr_at(system, range, ks::SyntaxKind::VARIABLE_EXPR);
    return found ? found->as<ks::VariableExpr>() : std::nullopt;
}

// Every standard equation of the system, body by body.
std::vector<ks::StandardEquation> standard_equations(const ks::System& system) {
    std::vector<ks::StandardEquation> out;
    for (const ks::SystemBody& body : system.bodies()) {
        for (const ks::Equation& equation : body.equations()) {
            if (auto standard = equation.as<ks::StandardEquation>()) {
                out.push_back(*standard);
            }
        }
    }
    return out;
}

// "1 index", "2 indices".
std::string indices(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " index" : " indices");
}

// The number of indices a dependence function gives, when the syntax tells.
std::optional<std::size_t> indices_given(const ks::CalcExpr& function) {
    // An array-form function's count comes from splitting its text into outputs, and a written
    // function counts its expressions; any other form leaves the count unknown, and the hint then
    // omits its second half.
    if (auto array = function.as<ks::ArrayFunction>()) {
        return array_function_outputs(array->text()).size();
    }
    if (auto written = function.as<ks::Function>()) {
        return written->exprs().size();
    }
    return std::nullopt;
}

// For a read with the wrong number of indices: the variable, how many it has and how many the
// read gives.
std::string index_count_hint(const Diagnostic& diagnostic, Resolver& resolver,
                             const ks::System& system) {
    // The read is found by the diagnostic's range, so a range that is not exactly a dependence
    // expression gives no hint.
    std::optional<ks::Expr> read =
        expr_at(system, diagnostic.range, ks::SyntaxKind::DEPENDENCE_EXPR);
    if (!read) {
        return {};
    }
    std::optional<ks::VariableExpr> variable = variable_read(*read);
    std::optional<ks::CalcExpr> function = read->as<ks::DependenceExpr>()->function();
    if (!variable || !function) {
        return {};
    }
    const std::string name = kelvo::text::text_or_empty(variable->name());
    std::expected<isl::Set, Diagnostic> domain = resolver.variable_domain(name);
    if (!domain) {
        return {};
    }
    // For a variable declared with two indices this starts "'x' has 2 indices"; when the count is
    // known it goes on with ", but" and the read's trimmed text, then "gives 1 index".
    std::string hint = "'" + name + "' has " + indices(domain->dim(isl::DimType::Out));
    if (std::optional<std::size_t> given = indices_given(*function)) {
        hint +=
            ", but " + std::string(kelvo::text::trim(read->text())) + " gives " + indices(*given);
    }
    return hint;
}

// `text` with its top-level terms reordered so that a constant comes last: isl writes
// "-1 + N", people write "N - 1".
std::string readable_affine(std::string_view text) {
    struct Term {
        bool negative;
        std::string_view body;
    };
    std::vector<Term> terms;
    int depth = 0;
    std::size_t start = 0;
    bool negative = false;
    // A leading '-' is the sign of the first term, not part of its body.
    if (text.starts_with("-")) {
        negative = true;
        start = 1;
    }
    // The loop runs one past the end so that k == size closes the last term, and it splits only at
    // " + " or " - " outside parentheses, which depth tracks.
    for (std::size_t k = start; k <= text.size(); ++k) {
        const char c = k < text.size() ? text[k] : '\0';
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        }
        const bool split =
            k == text.size() || (depth == 0 && k + 2 < text.size() && c == ' ' &&
                                 (text[k + 1] == '+' || text[k + 1] == '-') && text[k + 2] == ' ');
        if (!split) {
            continue;
        }
        terms.push_back(Term{negative, text.substr(start, k - start)});
        if (k == text.size()) {
            break;
        }
        // The next term takes the operator's sign and starts after the three characters " - " or "
        // + ". k skips ahead so that ++k resumes at the new term's first character.
        negative = text[k + 1] == '-';
        start = k + 3;
        k += 2;
    }
    auto is_constant = [](const Term& term) {
        return !term.body.empty() &&
               std::ranges::all_of(term.body, [](char c) { return c >= '0' && c <= '9'; });
    };
    // Example: "-1 + N" splits into (-, 1) and (+, N); the stable partition moves the all-digit 1
    // after N, and the terms join to "N - 1". Terms such as 2N are not constants and keep their
    // place.
    std::stable_partition(terms.begin(), terms.end(),
                          [&](const Term& term) { return !is_constant(term); });
    std::string out;
    for (const Term& term : terms) {
        if (out.empty()) {
            out += term.negative ? "-" : "";
        } else {
            out += term.negative ? " - " : " + ";
        }
        out += term.body;
    }
    return out;
}

// A set of points in the words of the source: "i = N - 1" for one point per parameter value,
// "{ [i] : ... }" otherwise (without the parameter list).
std::string describe_points(const isl::Set& set) {
    // isl prints a parametric set as "[N] -> { ... }"; taking only the text between the outer
    // braces drops the parameter list. Example: "[N] -> { [i = -1 + N] }" becomes "i = N - 1".
    const std::string text = set.to_string();
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return text;
    }
    const std::string_view inner =
        kelvo::text::trim(std::string_view(text).substr(open + 1, close - open - 1));
    const std::size_t colon = inner.find(" : ");
    const std::string_view tuple = inner.substr(0, colon);
    // A ';' separates pieces of a union, and any such set falls back to the braced form.
    if (inner.find(';') == std::string_view::npos && tuple.starts_with("[") &&
        tuple.ends_with("]")) {
        std::vector<std::string> fixed;
        bool all_fixed = true;
        for (std::string_view element :
             kelvo::text::split(tuple.substr(1, tuple.size() - 2), ",")) {
            element = kelvo::text::trim(element);
            const std::size_t equals = element.find(" = ");
            // A single element without " = " is not fixed, and the whole set then falls back to
            // the braced form.
            if (equals == std::string_view::npos) {
                all_fixed = false;
                break;
            }
            fixed.push_back(std::string(element.substr(0, equals)) + " = " +
                            readable_affine(element.substr(equals + 3)));
        }
        if (all_fixed && !fixed.empty()) {
            std::string out = kelvo::text::join(fixed, ", ");
            if (colon != std::string_view::npos) {
                // Constraints after " : " are kept verbatim in a parenthetical.
                out += " (where " + std::string(inner.substr(colon + 3)) + ")";
            }
            return out;
        }
    }
    return "{ " + std::string(inner) + " }";
}

// Whether `node` is evaluated at every point of its equation: no case, restriction or other
// construct between it and the right-hand side `rhs` narrows where it is evaluated.
bool evaluated_everywhere(const ks::SyntaxNode& node, const ks::SyntaxNode& rhs) {
    if (node == rhs) {
        return true;
    }
    // Climbs from node's parent towards rhs. The five listed kinds evaluate their operands
    // wherever they themselves are evaluated; meeting any other kind counts as narrowing.
    for (std::optional<ks::SyntaxNode> up = node.parent(); up && *up != rhs; up = up->parent()) {
        switch (up->kind()) {
        case ks::SyntaxKind::BINARY_EXPR:
        case ks::SyntaxKind::UNARY_EXPR:
        case ks::SyntaxKind::PAREN_EXPR:
        case ks::SyntaxKind::MULTI_ARG_EXPR:
        case ks::SyntaxKind::IF_EXPR:
            break;
        default:
            return false;
        }
    }
    return true;
}

// For an equation not defined everywhere: the first read, evaluated at every point of the
// equation, that reads its variable outside the variable's domain at some of the missing points.
std::string outside_read_hint(const Diagnostic& diagnostic, Resolver& resolver,
                              const ks::System& system) {
    // The variable's name is args[0] and the text of the missing points is args[1].
    if (diagnostic.args.size() != 3) {
        return {};
    }
    std::optional<ks::StandardEquation> equation;
    // The equation is the one whose right-hand side has exactly the diagnostic's range.
    for (const ks::StandardEquation& candidate : standard_equations(system)) {
        std::optional<ks::Expr> rhs = candidate.expr();
        if (rhs && range_of(rhs->syntax()) == diagnostic.range) {
            equation = candidate;
            break;
        }
    }
    if (!equation) {
        return {};
    }
    const ks::Expr rhs = *equation->expr();
    isl::Result<isl::Set> missing = isl::Set::read_from_str(resolver.context, diagnostic.args[1]);
    if (!missing) {
        return {};
    }
    // The missing points are written as they differ from the variable's domain: put it back,
    // and take it out again when describing them.
    std::optional<isl::Set> domain;
    // If the declared domain cannot be had or intersected, missing stays as parsed and domain
    // stays empty, so no gist is applied later.
    if (std::expected<isl::Set, Diagnostic> declared =
            resolver.variable_domain(diagnostic.args[0])) {
        if (isl::Result<isl::Set> within = missing->copy().intersect(declared->copy())) {
            missing = std::move(*within);
            domain = std::move(*declared);
        }
    }
    const Names names = kelvo::text::texts_of(equation->index_names());
    std::string hint;
    // The walk visits every node, and the early return makes the first qualifying read win.
    walk_expr(rhs, [&](const ks::Expr& e) {
        if (!hint.empty()) {
            return;
        }
        std::optional<ks::VariableExpr> variable = variable_read(e);
        if (!variable || !evaluated_everywhere(e.syntax(), rhs.syntax()) ||
            !evaluated_in_equation_space(resolver, e.syntax(), rhs.syntax(), names)) {
            return;
        }
        // Each read gets a fresh table, so nothing computed for one read is reused for another.
        ExprDomainTable table;
        std::expected<isl::Set, Diagnostic> defined = resolver.expression_domain(e, names, table);
        // The dimension check keeps subtract from being called on sets of different spaces.
        if (!defined || defined->dim(isl::DimType::Out) != missing->dim(isl::DimType::Out)) {
            return;
        }
        isl::Result<isl::Set> outside = missing->copy().subtract(std::move(*defined));
        if (!outside) {
            return;
        }
        // A read defined at every missing point leaves an empty difference and gives no hint; a
        // failed emptiness test is skipped the same way.
        isl::Result<bool> none = outside->is_empty();
        if (!none || *none) {
            return;
        }
        if (domain) {
            // gist against the declared domain drops constraints the domain already implies, so
            // the description shows only what the read adds.
            if (isl::Result<isl::Set> simpler = outside->copy().gist(domain->copy())) {
                outside = std::move(*simpler);
            }
        }
        hint = std::string(kelvo::text::trim(e.text())) + " reads '" +
               kelvo::text::text_or_empty(variable->name()) + "' outside its domain at " +
               describe_points(*outside);
    });
    return hint;
}

// For a declared variable without an equation: that it needs one.
std::string no_equation_hint(const Diagnostic& diagnostic, const ks::System& system) {
    if (diagnostic.args.size() != 1) {
        return {};
    }
    const std::string& name = diagnostic.args[0];
    // The name counts as an output when any output variable has it; otherwise the message treats
    // it as a local.
    bool output = false;
    if (std::optional<ks::Outputs> outputs = system.outputs()) {
        for (const ks::Variable& variable : outputs->variables()) {
            output = output || kelvo::text::text_or_empty(variable.name()) == name;
        }
    }
    if (output) {
        return "output '" + name + "' has no equation: every output needs one, such as " + name +
               "[...] = ...; after let";
    }
    return "local '" + name + "' is read but has no equation: give it one, such as " + name +
           "[...] = ...; after let";
}

// For an equation that defines an undeclared variable: where to declare it.
std::string undeclared_hint(const Diagnostic& diagnostic, const ks::System& system) {
    for (const ks::StandardEquation& equation : standard_equations(system)) {
        std::optional<ks::SyntaxToken> name = equation.variable_name();
        // The range is matched against the left-hand variable token of each equation. The
        // suggested declaration reuses the equation's index names: an equation x[i, j] = ...
        // suggests "x : {[i, j] : ...};".
        if (name && name->text_range() == diagnostic.range) {
            const std::string text(name->text());
            const std::vector<std::string> indices = kelvo::text::texts_of(equation.index_names());
            return "'" + text +
                   "' has an equation but no declaration: declare it under outputs or "
                   "locals with its domain (" +
                   text + " : {[" + kelvo::text::join(indices, ", ") + "] : ...};)";
        }
    }
    return {};
}

// Whether `name` occurs in `text` as a whole word of letters, digits and underscores.
bool mentions_word(std::string_view text, std::string_view name) {
    // Bytes at or above 0x80 count as word characters, so names with non-ASCII letters are not
    // split. mentions_word("[i, j]", "j") is true, and mentions_word("[ij]", "j") is false.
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
    // The climb passes reductions on the way up and ends at the first enclosing standard equation.
    // A reduction counts any whole word anywhere in its projection's text, not only its new
    // indices.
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

std::string hint_for(const Diagnostic& diagnostic, Resolver& resolver, const ks::System& system) {
    // This isl failure is checked before the kind switch, so it takes precedence; the hint assumes
    // a bare constant caused the mismatch.
    if (diagnostic.kind == DiagnosticKind::Failure && diagnostic.args.size() == 1 &&
        diagnostic.args[0] == spaces_message) {
        return "a constant is a value without indices: write it in array form, as 1[] or 2.5[], "
               "so that it takes the indices of the expression around it";
    }
    switch (diagnostic.kind) {
    case DiagnosticKind::IncompatibleDomains:
        return index_count_hint(diagnostic, resolver, system);
    case DiagnosticKind::EquationIncomplete:
        return outside_read_hint(diagnostic, resolver, system);
    case DiagnosticKind::UsedButNotDefined:
        return no_equation_hint(diagnostic, system);
    default:
        break;
    }
    // Only a NotDefined diagnostic with exactly one argument goes on from here.
    if (diagnostic.kind != DiagnosticKind::NotDefined || diagnostic.args.size() != 1) {
        return {};
    }
    const std::string& name = diagnostic.args[0];
    std::optional<ks::VariableExpr> reference = reference_at(system, diagnostic.range);
    // A range that is not a variable reference is taken as an equation's left-hand name.
    if (!reference) {
        return undeclared_hint(diagnostic, system);
    }
    // Parameters are checked before indices, so a name that is both gets the parameter hint.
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

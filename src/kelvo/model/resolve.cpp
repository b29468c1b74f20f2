/*
 * Resolves the names of one system to isl objects. The constructor indexes defined objects,
 * variables of the inputs, outputs and locals, the parameter names and the integer constants of
 * enclosing scopes. text_of renders a node's source for isl with those constants written as
 * numbers. variable_domain and defined_object compute their results on first request and cache
 * them only on success. While a result is being computed its name is marked in progress, so a
 * request that reaches the same name again is reported as a SelfReference rather than recursing
 * without end.
 */
#include "kelvo/model/resolve.hpp"

#include <charconv>

#include "kelvo/internal_error.hpp"
#include "kelvo/model/calc_text.hpp"
#include "kelvo/model/isl_text.hpp"

namespace kelvo_model {

using kelvo_syntax::SyntaxKind;
using kelvo_syntax::SyntaxNode;
using kelvo_syntax::SyntaxToken;

namespace {

// A constant's value text: an optional sign and one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> read_constant_value(std::string_view text) {
    // "+5" gives 5 and "-9223372036854775808" gives INT64_MIN; "-", "" and "12a" give nothing.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // After one sign is removed, any further sign fails here, so "--1" is refused.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Read the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A magnitude beyond 64 bits makes from_chars report an out-of-range error, which refuses the
    // text.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > max) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max + 1) {
        return std::nullopt;
    }
    // The magnitude max + 1 cannot be negated as a signed value without overflow, so INT64_MIN is
    // returned directly.
    return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// An absent section adds nothing and unnamed variables are skipped; insert_or_assign lets a later
// section's variable replace an earlier one of the same name.
template <typename Section>
void enter_variables(const std::optional<Section>& section,
                     std::unordered_map<std::string, kelvo_syntax::Variable>& variables) {
    if (!section) {
        return;
    }
    for (kelvo_syntax::Variable& variable : section->variables()) {
        if (auto name = variable.name()) {
            variables.insert_or_assign(std::string(name->text()), variable);
        }
    }
}

} // namespace

Resolver::Resolver(isl::Context context_, kelvo_syntax::System system_)
    : context(std::move(context_)), system(std::move(system_)) {
    if (auto section = system.define_section()) {
        for (kelvo_syntax::PolyhedralObject& object : section->objects()) {
            if (auto name = object.name()) {
                // For a duplicated name, the last object of the section is kept.
                defined_objects.insert_or_assign(std::string(name->text()), object);
            }
        }
    }

    // The order matters: on a clash, outputs replace inputs and locals replace both.
    enter_variables(system.inputs(), variables);
    enter_variables(system.outputs(), variables);
    enter_variables(system.locals(), variables);

    if (auto params = system.param_domain()) {
        // Only the parameter domain's direct tokens are read: child nodes are skipped, and the
        // names end at the first '->', so identifiers of the constraints are not taken for
        // parameters.
        for (const kelvo_syntax::SyntaxElement& element : params->syntax().children_with_tokens()) {
            const auto* token = std::get_if<SyntaxToken>(&element);
            if (token == nullptr) {
                continue;
            }
            if (token->kind() == SyntaxKind::Arrow) {
                break;
            }
            if (token->kind() == SyntaxKind::Ident) {
                param_names.emplace_back(token->text());
            }
        }
    }

    // Nearest scope first, so that the outermost declaration of a name is entered last and wins.
    for (std::optional<SyntaxNode> scope = system.syntax().parent(); scope;
         scope = scope->parent()) {
        for (const kelvo_syntax::KelvoConstant& constant :
             kelvo_syntax::children<kelvo_syntax::KelvoConstant>(*scope)) {
            auto name = constant.name();
            auto value = constant.value();
            if (!name || !value) {
                continue;
            }
            // A constant whose value is not a 64-bit integer is left out, so its name reaches isl
            // unchanged.
            if (auto number = read_constant_value(value->text())) {
                constants.insert_or_assign(std::string(name->text()), *number);
            }
        }
    }
}

std::string Resolver::text_of(const SyntaxNode& node) const {
    // The tokens of a node's span are exactly the tokens of its children in source order, so
    // the text is built over that span without descending into the children.
    const kelvo_syntax::GreenTree& green = node.green();
    const kelvo_syntax::TokenStore& tokens = green.tokens();
    std::string_view source = green.text();
    std::string out;
    // The kind of the last token that is not trivia: a number right before a constant multiplies
    // it, as "2N" multiplies a parameter in isl's notation.
    std::optional<SyntaxKind> previous;
    for (std::uint32_t t = green.first_token(node.index()); t < green.end_token(node.index());
         ++t) {
        kelvo_syntax::TextRange range = tokens.range(t);
        std::string_view token_text = source.substr(range.start, range.length());
        const SyntaxKind kind = tokens.kind(t);
        if (kind == SyntaxKind::LineComment || kind == SyntaxKind::BlockComment) {
            // Comments mean nothing to the program; isl reads none.
            out += ' ';
            continue;
        }
        // Whitespace is copied but does not update previous, so with K = 5, "2 K" becomes "2 *5";
        // without the '*', isl would read "2 5" or "25".
        if (!kelvo_syntax::is_trivia(kind)) {
            const std::optional<SyntaxKind> before = previous;
            previous = kind;
            if (kind == SyntaxKind::Ident) {
                auto constant = constants.find(std::string(token_text));
                if (constant != constants.end()) {
                    if (before == SyntaxKind::IntNumber) {
                        out += '*';
                    }
                    out += std::to_string(constant->second);
                    continue;
                }
            }
        }
        out += token_text;
    }
    return out;
}

std::expected<isl::Set, Diagnostic> Resolver::param_domain() const {
    std::optional<kelvo_syntax::ParamDomain> params = system.param_domain();
    if (!params) {
        // A system without a parameter domain breaks a precondition of the caller; it is not a
        // fault of the input.
        throw kelvo::InternalError("system without a parameter domain");
    }
    return read_text<isl::Set>(text_of(params->syntax()), params->syntax());
}

std::expected<isl::Set, Diagnostic> Resolver::scalar_domain() const {
    auto params = param_domain();
    if (!params) {
        return params;
    }
    // A zero-dimensional set over the parameter names, then cut down to the parameter domain; a
    // failure of either read is returned unchanged.
    auto scalar = read_text<isl::Set>(param_prefixed(param_names, "{ [] : }"), system.syntax());
    if (!scalar) {
        return scalar;
    }
    auto result = std::move(*scalar).intersect_params(std::move(*params));
    if (!result) {
        // Only a failure of the intersection itself is placed at the whole system.
        return std::unexpected(isl_err(result.error(), system.syntax()));
    }
    return std::move(*result);
}

std::expected<isl::Set, Diagnostic>
Resolver::array_domain_in_param_context(const SyntaxNode& node) const {
    // Parameter names are put before the node's text so that isl accepts the parameters it uses.
    return read_text<isl::Set>(param_prefixed(param_names, text_of(node)), node);
}

std::expected<isl::Set, Diagnostic> Resolver::variable_domain(std::string_view name) {
    std::string key(name);
    if (auto cached = variable_cache_.find(key); cached != variable_cache_.end()) {
        return cached->second.copy();
    }
    auto declared = variables.find(key);
    // For an undeclared name the range stays default-constructed, so the diagnostic has no place
    // of its own.
    kelvo_syntax::TextRange range;
    if (declared != variables.end()) {
        range = declared->second.text_range();
    }
    // A name present here but not in the cache is still being computed: the request came from
    // within its own computation, for instance two variables that each share the other's domain.
    if (auto state = variable_state_.find(key); state != variable_state_.end()) {
        if (state->second == State::Done) {
            throw kelvo::InternalError("variable '" + key + "' is done but not cached");
        }
        return std::unexpected(Diagnostic{DiagnosticKind::SelfReference, range, {key}});
    }
    if (declared == variables.end()) {
        return std::unexpected(Diagnostic{DiagnosticKind::NotDefined, range, {key}});
    }

    variable_state_.insert_or_assign(key, State::InProgress);
    std::expected<isl::Set, Diagnostic> result = compute_variable_domain(key);
    if (!result) {
        // Erasing the mark on failure makes a later request compute again and report the fault
        // afresh, instead of taking the name for a self-reference.
        variable_state_.erase(key);
        return result;
    }
    variable_state_.insert_or_assign(key, State::Done);
    variable_cache_.insert_or_assign(key, result->copy());
    return result;
}

std::expected<isl::Set, Diagnostic> Resolver::compute_variable_domain(std::string_view name) {
    // Copied: the map may grow while the domain is computed.
    kelvo_syntax::Variable variable = variables.at(std::string(name));
    // The variable's own domain must evaluate to a set; any other kind of value is reported with
    // that kind's name.
    if (std::optional<kelvo_syntax::CalcExpr> domain = variable.domain()) {
        auto value = eval_calc_expr(*domain);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        if (auto* set = std::get_if<isl::Set>(&value->get())) {
            return std::move(*set);
        }
        return std::unexpected(Diagnostic{DiagnosticKind::OperatorUndefinedFor,
                                          domain->text_range(),
                                          {"domain position", std::string(value->kind_name())}});
    }

    // `a, b : D;` declares a without a domain of its own: it shares the domain of the next
    // variable of the same list that has one.
    std::optional<SyntaxNode> section = variable.syntax().parent();
    if (section) {
        // Siblings up to and including the variable itself are skipped; after it, the first node
        // that is not a variable ends the search and variables without a domain are passed over.
        // In "a, b, c : D;", a and b both get the domain of c.
        bool after = false;
        for (const SyntaxNode& sibling : section->children()) {
            if (!after) {
                after = sibling == variable.syntax();
                continue;
            }
            auto next = kelvo_syntax::Variable::cast(sibling);
            if (!next) {
                break;
            }
            if (!next->domain()) {
                continue;
            }
            auto next_name = next->name();
            if (!next_name) {
                throw kelvo::InternalError("variable with a domain but without a name");
            }
            // Going through variable_domain caches the shared domain under that name and brings it
            // under the same cycle check.
            return variable_domain(next_name->text());
        }
    }
    // No later variable of the list has a domain, so the fault is placed at the variable itself.
    return std::unexpected(
        Diagnostic{DiagnosticKind::NotDefined, variable.text_range(), {std::string(name)}});
}

// The same scheme as variable_domain, but each diagnostic is placed at the referring node, so it
// points at the use and not at the definition.
std::expected<Value, Diagnostic> Resolver::defined_object(std::string_view name,
                                                          const SyntaxNode& reference) {
    std::string key(name);
    if (auto cached = defined_cache_.find(key); cached != defined_cache_.end()) {
        return cached->second.copy();
    }
    kelvo_syntax::TextRange range = reference.text_range();
    if (auto state = defined_state_.find(key); state != defined_state_.end()) {
        if (state->second == State::Done) {
            throw kelvo::InternalError("object '" + key + "' is done but not cached");
        }
        return std::unexpected(Diagnostic{DiagnosticKind::SelfReference, range, {key}});
    }
    // An unknown name is reported before any mark is set, so nothing has to be undone.
    if (!defined_objects.contains(key)) {
        return std::unexpected(Diagnostic{DiagnosticKind::NotDefined, range, {key}});
    }

    defined_state_.insert_or_assign(key, State::InProgress);
    std::expected<Value, Diagnostic> result = compute_defined_object(key, reference);
    if (!result) {
        defined_state_.erase(key);
        return result;
    }
    defined_state_.insert_or_assign(key, State::Done);
    defined_cache_.insert_or_assign(key, result->copy());
    return result;
}

std::expected<Value, Diagnostic> Resolver::compute_defined_object(std::string_view name,
                                                                  const SyntaxNode& reference) {
    std::optional<kelvo_syntax::CalcExpr> expr = defined_objects.at(std::string(name)).expr();
    // An object whose definition has no expression is reported as not defined, at the reference.
    if (!expr) {
        return std::unexpected(
            Diagnostic{DiagnosticKind::NotDefined, reference.text_range(), {std::string(name)}});
    }
    return eval_calc_expr(*expr);
}

} // namespace kelvo_model

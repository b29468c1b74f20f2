/*
 * Turns a System back into source text, either point-free or with array-style dependences.
 * ShowPrinter::print lays out the header, the variable sections and the bodies; equation formats
 * each equation; expr walks an expression with an explicit stack of text pieces and child nodes,
 * each child carrying the index names in scope. Affine functions print as "(inputs->outputs)"
 * through resolve_in_names, multi_aff_output_exprs and aff_text, which rebuild each output over a
 * common denominator with overflow checks and fall back to isl's own notation when any step fails.
 * Domain texts pass through ensure_domain_colon.
 */
#include "kelvo/transform/print.hpp"

#include "kelvo/support/text.hpp"

#include <deque>
#include <utility>

namespace kelvo_transform {

namespace {

using K = ExprKind;

using kelvo::text::cat;
using kelvo::text::join;
using kelvo::text::trim;

// The text from its first "{" on, or the whole text when there is none.
std::string from_first_brace(const std::string& text) {
    // Drops whatever precedes the first brace, such as an isl parameter list "[N] -> ", so only
    // the braced part is printed.
    std::size_t open = text.find('{');
    return open == std::string::npos ? text : text.substr(open);
}

// Domain text without renaming (variable and body domains).
std::string plain_domain_text(const isl::Set& set) {
    // Variable and body domains keep isl's own dimension names in both notations.
    return ensure_domain_colon(from_first_brace(set.to_string()));
}

// These kinds print as a prefix followed by an expression that runs to the right, so as operands
// they are parenthesized to keep the surrounding operator out of their text.
bool is_wrapped_kind(const Expr& e) {
    return e.as<K::If>() || e.as<K::Restrict>() || e.as<K::AutoRestrict>() || e.as<K::Unary>();
}

// The two texts of the array form "x[o1,o2]" of a dependence, when it applies: the operand is a
// variable or literal, the names in scope cover every input, and every output prints.
struct ArrayForm {
    std::string operand;
    std::vector<std::string> outputs;
};

// Any failure means the point-free fallback: an operand that is not a variable or literal, fewer
// names in scope than function inputs, or an output aff_text cannot render. Example: x under
// (i,j->i,j-1) with names i, j gives operand "x" and outputs "i" and "j - 1", printed "x[i,j -
// 1]".
std::optional<ArrayForm> array_form(const K::Dependence& dependence,
                                    std::span<const std::string> names) {
    std::optional<std::string> operand = variable_or_literal_text(dependence.expr);
    if (!operand) {
        return std::nullopt;
    }
    ResolvedNames resolved = resolve_in_names(dependence.function, names);
    if (!resolved.complete) {
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> outputs =
        multi_aff_output_exprs(dependence.function, resolved.inputs);
    if (!outputs) {
        return std::nullopt;
    }
    return ArrayForm{std::move(*operand), std::move(*outputs)};
}

std::string array_form_text(const ArrayForm& form) {
    return cat(form.operand, "[", join(form.outputs, ","), "]");
}

int nesting_step(char c) {
    switch (c) {
    case '(':
    case '[':
    case '{':
        return 1;
    case ')':
    case ']':
    case '}':
        return -1;
    default:
        return 0;
    }
}

// In isl text the colon separates a tuple from its constraints; colons inside brackets do not
// count, e.g. "[i] : i >= 0" has one at depth 0.
bool has_top_level_colon(std::string_view piece) {
    int depth = 0;
    for (char c : piece) {
        depth += nesting_step(c);
        if (c == ':' && depth == 0) {
            return true;
        }
    }
    return false;
}

// The numerator of `value`. isl answers 0 both for a zero numerator and for one that does not fit
// in 64 bits, recording an error in the latter case only; the error state tells them apart.
std::optional<std::int64_t> numerator_of(const isl::Val& value) {
    // A zero result counts as a real zero only when the context's last error message equals the
    // generic one compared below; any other message makes the numerator absent.
    std::int64_t numerator = value.num_si();
    if (numerator == 0 &&
        value.context().last_error().message != "isl operation failed with no further message") {
        return std::nullopt;
    }
    return numerator;
}

// The denominator of `value`, at least 1; absent when it does not fit in 64 bits (isl answers 0,
// which no denominator is).
std::optional<std::int64_t> denominator_of(const isl::Val& value) {
    std::int64_t denominator = value.den_si();
    if (denominator == 0) {
        return std::nullopt;
    }
    return denominator < 2 ? 1 : denominator;
}

// Weight of a coefficient over the common denominator `denominator`: numerator(c) times
// (denominator / denominator(c)). Absent when an isl query fails or the product overflows.
std::optional<std::int64_t> weight_of(const isl::Result<isl::Val>& value,
                                      std::int64_t denominator) {
    if (!value) {
        return std::nullopt;
    }
    std::optional<std::int64_t> numerator = numerator_of(*value);
    std::optional<std::int64_t> own_denominator = denominator_of(*value);
    std::int64_t weight = 0;
    if (!numerator || !own_denominator ||
        __builtin_mul_overflow(*numerator, denominator / *own_denominator, &weight)) {
        return std::nullopt;
    }
    return weight;
}

std::uint64_t magnitude(std::int64_t value) {
    // Subtracting in unsigned arithmetic gives the magnitude even of INT64_MIN, whose negation
    // does not fit in int64_t; e.g. -5 gives 5.
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value);
}

} // namespace

// --- Helpers ---

ResolvedNames resolve_in_names(const isl::MultiAff& f, std::span<const std::string> names) {
    // Example: names {"i","j","k"} for a two-input function give i, j and complete; names {"i"}
    // for three inputs give i, then input 1's own name or "i1", then input 2's own name or "i2",
    // and incomplete. Exactly as many names as inputs, zero included, counts as complete.
    std::size_t n = f.dim(isl::DimType::In);
    if (names.size() >= n) {
        return ResolvedNames{std::vector<std::string>(names.begin(), names.begin() + n), true};
    }
    ResolvedNames resolved{std::vector<std::string>(names.begin(), names.end()), false};
    isl::Space space = f.space();
    for (std::size_t i = names.size(); i < n; ++i) {
        std::optional<std::string> own = space.dim_name(isl::DimType::In, i);
        resolved.inputs.push_back(own ? std::move(*own) : cat("i", i));
    }
    return resolved;
}

std::string function_str(const isl::MultiAff& f, std::span<const std::string> names) {
    ResolvedNames resolved = resolve_in_names(f, names);
    // Outputs print over the resolved inputs even when incomplete, so the arrow form may use isl's
    // or generated names; only an unprintable output falls back to isl's own text.
    if (std::optional<std::vector<std::string>> outputs =
            multi_aff_output_exprs(f, resolved.inputs)) {
        return cat("(", join(resolved.inputs, ","), "->", join(*outputs, ","), ")");
    }
    return f.to_string();
}

std::optional<std::vector<std::string>>
multi_aff_output_exprs(const isl::MultiAff& f, std::span<const std::string> inputs) {
    isl::Space space = f.space();
    std::vector<std::string> params;
    // A parameter without a name in the space prints as "p" with its position, e.g. p0.
    for (unsigned i = 0; i < f.dim(isl::DimType::Param); ++i) {
        std::optional<std::string> name = space.dim_name(isl::DimType::Param, i);
        params.push_back(name ? std::move(*name) : cat("p", i));
    }
    std::vector<std::string> outputs;
    // One unprintable output discards the whole result, so callers get all outputs or none.
    for (unsigned i = 0; i < f.n_out(); ++i) {
        isl::Result<isl::Aff> aff = f.get_aff(i);
        if (!aff) {
            return std::nullopt;
        }
        std::optional<std::string> text = aff_text(*aff, inputs, params);
        if (!text) {
            return std::nullopt;
        }
        outputs.push_back(std::move(*text));
    }
    return outputs;
}

std::optional<std::string> aff_text(const isl::Aff& a, std::span<const std::string> inputs,
                                    std::span<const std::string> params) {
    // Worked example: a = i/2 + 1/3 has common denominator 6; the i coefficient 1/2 weighs 1*(6/2)
    // = 3 and the constant 1/3 weighs 2, so the text is "(3*i + 2)/6".
    isl::Result<isl::Val> denominator_val = a.denominator();
    if (!denominator_val) {
        return std::nullopt;
    }
    // The common denominator is positive, so a numerator of 0 means it did not fit.
    std::int64_t denominator = denominator_val->num_si();
    if (denominator == 0) {
        return std::nullopt;
    }
    if (denominator < 2) {
        denominator = 1;
    }

    std::vector<Term> terms;
    unsigned n_params = a.dim(isl::DimType::Param);
    unsigned n_inputs = a.dim(isl::DimType::In);
    // More dimensions than names given would index past the spans, so that case gives absent
    // instead.
    if (n_params > params.size() || n_inputs > inputs.size()) {
        return std::nullopt;
    }
    // Terms are ordered parameters, inputs, divisions, constant; a zero weight adds no term.
    for (unsigned i = 0; i < n_params; ++i) {
        std::optional<std::int64_t> weight =
            weight_of(a.coefficient(isl::DimType::Param, i), denominator);
        if (!weight) {
            return std::nullopt;
        }
        push_term(terms, *weight, params[i], false);
    }
    for (unsigned i = 0; i < n_inputs; ++i) {
        std::optional<std::int64_t> weight =
            weight_of(a.coefficient(isl::DimType::In, i), denominator);
        if (!weight) {
            return std::nullopt;
        }
        push_term(terms, *weight, inputs[i], false);
    }
    for (unsigned j = 0; j < a.dim(isl::DimType::Div); ++j) {
        std::optional<std::int64_t> weight =
            weight_of(a.coefficient(isl::DimType::Div, j), denominator);
        if (!weight) {
            return std::nullopt;
        }
        if (*weight == 0) {
            continue;
        }
        isl::Result<isl::Aff> division = a.get_div(j);
        if (!division) {
            return std::nullopt;
        }
        // The inner affine text is built by a recursive call with the same names and wrapped in
        // floor with its factor always written: a division i/2 with weight 1 becomes
        // "1*floor((i)/2)".
        std::optional<std::string> inner = aff_text(*division, inputs, params);
        if (!inner) {
            return std::nullopt;
        }
        push_term(terms, *weight, cat("floor(", *inner, ")"), true);
    }
    std::optional<std::int64_t> constant = weight_of(a.constant(), denominator);
    if (!constant) {
        return std::nullopt;
    }
    if (*constant != 0) {
        // A nonzero constant is added as its magnitude with a sign flag, e.g. -4 becomes a
        // negative term "4".
        terms.push_back(Term{*constant < 0, std::to_string(magnitude(*constant))});
    }

    std::string joined;
    if (terms.empty()) {
        joined = "0";
    }
    for (std::size_t i = 0; i < terms.size(); ++i) {
        // Only the first term takes a bare leading minus; later ones are joined with " + " or " -
        // ", e.g. "-i + 2*j - 3". With no terms at all the text is "0".
        if (i == 0) {
            joined += terms[i].negative ? "-" : "";
        } else {
            joined += terms[i].negative ? " - " : " + ";
        }
        joined += terms[i].text;
    }
    // The common denominator divides the whole sum, so it is printed once after parentheses; with
    // 1 the sum stands alone.
    if (denominator > 1) {
        return cat("(", joined, ")/", denominator);
    }
    return joined;
}

void push_term(std::vector<Term>& terms, std::int64_t weight, std::string_view text, bool forced) {
    if (weight == 0) {
        return;
    }
    std::uint64_t m = magnitude(weight);
    // Example: weight -1 on "j" gives the negative term "j", weight 3 on "i" gives "3*i"; forced
    // terms keep the factor even when it is 1.
    std::string term = forced || m != 1 ? cat(m, "*", text) : std::string(text);
    terms.push_back(Term{weight < 0, std::move(term)});
}

std::string ensure_domain_colon(std::string_view text) {
    std::size_t open = text.find('{');
    std::size_t close = text.rfind('}');
    // Text without a brace pair in order is returned unchanged.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::string(text);
    }
    std::string_view prefix = text.substr(0, open);
    std::string_view inner = text.substr(open + 1, close - open - 1);

    std::vector<std::string_view> pieces;
    int depth = 0;
    std::size_t start = 0;
    // Semicolons split disjuncts only at depth 0, so a semicolon inside nested brackets stays
    // within its piece.
    for (std::size_t i = 0; i < inner.size(); ++i) {
        depth += nesting_step(inner[i]);
        if (inner[i] == ';' && depth == 0) {
            pieces.push_back(inner.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(inner.substr(start));

    std::vector<std::string> fixed;
    for (std::string_view piece : pieces) {
        piece = trim(piece);
        // Example: "[N] -> { [i] : i >= 0; [j] }" becomes "[N] -> { [i] : i >= 0; [j] : 1 = 1 }".
        // An empty piece, as in "{ }", is kept empty.
        if (piece.empty() || has_top_level_colon(piece)) {
            fixed.emplace_back(piece);
        } else {
            fixed.push_back(cat(piece, " : 1 = 1"));
        }
    }
    // The prefix before the first brace is kept as is, the braces are rebuilt with single spaces
    // inside, and any text after the last closing brace is dropped.
    return cat(prefix, "{ ", join(fixed, "; "), " }");
}

// Every other kind, dependences included, gives absent, which limits the array form to variable
// and literal operands.
std::optional<std::string> variable_or_literal_text(const Expr& e) {
    if (const auto* variable = e.as<K::Variable>()) {
        return variable->name;
    }
    if (const auto* literal = e.as<K::Int>()) {
        return literal->text;
    }
    if (const auto* literal = e.as<K::Real>()) {
        return literal->text;
    }
    if (const auto* literal = e.as<K::Bool>()) {
        return literal->value ? "true" : "false";
    }
    return std::nullopt;
}

// --- ShowPrinter ---

std::string ShowPrinter::print(const System& system) const {
    // Layout: "affine NAME PARAMS", the variable sections indented four spaces, one block per body
    // that has equations, and a closing ".".
    std::string out = cat("affine ", system.name, " ", system.parameter_domain.to_string(), "\n");
    out += var_section("inputs", system.inputs);
    out += var_section("outputs", system.outputs);
    out += var_section("locals", system.locals);
    for (const SystemBody& body : system.bodies) {
        // A body without equations prints nothing, not even its domain.
        if (body.equations.empty()) {
            continue;
        }
        // The when clause is left out only when isl confirms the body domain equals the parameter
        // domain; a failed comparison prints it.
        isl::Result<bool> same = body.domain.is_equal(system.parameter_domain);
        std::string when = same && *same ? "" : cat("when ", plain_domain_text(body.domain), " ");
        std::vector<std::string> equations;
        for (const Equation& e : body.equations) {
            equations.push_back(equation(e));
        }
        // A body's equations are indented eight spaces under "let" and separated by blank lines.
        out += cat("    ", when, "let\n        ", join(equations, "\n\n        "), "\n");
    }
    out += ".\n";
    return out;
}

std::string ShowPrinter::var_section(std::string_view keyword,
                                     const std::vector<Variable>& variables) const {
    if (variables.empty()) {
        return "";
    }
    std::string out = cat("    ", keyword, "\n");
    for (const Variable& variable : variables) {
        out += cat("        ", variable.name, " : ", plain_domain_text(variable.domain), "\n");
    }
    return out;
}

std::string ShowPrinter::equation(const Equation& equation) const {
    if (const auto* standard = std::get_if<StandardEquation>(&equation.value)) {
        std::string lhs = standard->variable;
        // Array notation writes the left side as "A[i,j]"; the index names are the names in scope
        // for the right side in both notations.
        if (array_notation_ && !standard->index_names.empty()) {
            lhs = cat(standard->variable, "[", join(standard->index_names, ","), "]");
        }
        return cat(lhs, " = ", expr(standard->expr, standard->index_names), ";");
    }
    const auto& use = std::get<UseEquation>(equation.value);
    std::vector<std::string> outputs;
    // Use-equation operands are printed with no names in scope, so a dependence there takes the
    // array form only when its function has no inputs.
    for (const Expr& e : use.output_exprs) {
        outputs.push_back(expr(e, {}));
    }
    std::vector<std::string> inputs;
    for (const Expr& e : use.input_exprs) {
        inputs.push_back(expr(e, {}));
    }
    return cat("(", join(outputs, ", "), ") = ", use.callee, "(", join(inputs, ", "), ");");
}

std::string ShowPrinter::domain_str(const isl::Set& set, std::span<const std::string> names) const {
    // Renaming works on a copy, only in array notation, and only up to the shorter of the names
    // and the set's dimensions.
    isl::Set named = set.copy();
    if (array_notation_) {
        std::size_t n = std::min<std::size_t>(names.size(), set.dim(isl::DimType::Out));
        for (std::size_t i = 0; i < n; ++i) {
            isl::Result<isl::Set> renamed =
                std::move(named).set_dim_name(isl::DimType::Out, i, names[i]);
            // A failed rename drops every rename made so far and prints isl's own names.
            if (!renamed) {
                named = set.copy();
                break;
            }
            named = std::move(*renamed);
        }
    }
    return ensure_domain_colon(from_first_brace(named.to_string()));
}

std::string ShowPrinter::expr(const Expr& root, std::span<const std::string> root_names) const {
    // The text is the concatenation of fixed pieces and the texts of children, in order. A stack
    // of pending pieces replaces recursion, so deep trees cannot exhaust the call stack.
    struct Item {
        std::string text;
        const Expr* node = nullptr;
        std::span<const std::string> names;
    };
    std::vector<Item> stack;
    // Names computed here (relation output names) live as long as the walk.
    std::deque<std::vector<std::string>> owned_names;
    std::string out;

    // Each child item carries its own span, so the names in scope change only where a child is
    // pushed with other names: Reduce and Select bodies.
    stack.push_back(Item{{}, &root, root_names});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        if (item.node == nullptr) {
            out += item.text;
            continue;
        }
        const Expr& e = *item.node;
        std::span<const std::string> names = item.names;

        // The pieces of `e`, in order; pushed onto the stack reversed below.
        std::vector<Item> pieces;
        auto text = [&](std::string t) { pieces.push_back(Item{std::move(t), nullptr, {}}); };
        auto child = [&](const Expr& c, std::span<const std::string> child_names) {
            pieces.push_back(Item{{}, &c, child_names});
        };
        auto wrapped = [&](const Expr& c) {
            if (is_wrapped_kind(c)) {
                text("(");
                child(c, names);
                text(")");
            } else {
                child(c, names);
            }
        };
        auto separated = [&](const std::vector<Expr>& list, std::string_view separator) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i > 0) {
                    text(std::string(separator));
                }
                child(list[i], names);
            }
        };

        std::visit(
            [&](const auto& k) {
                using T = std::remove_cvref_t<decltype(k)>;
                if constexpr (std::is_same_v<T, K::Variable>) {
                    text(k.name);
                } else if constexpr (std::is_same_v<T, K::Int> || std::is_same_v<T, K::Real>) {
                    text(k.text);
                } else if constexpr (std::is_same_v<T, K::Bool>) {
                    text(k.value ? "true" : "false");
                } else if constexpr (std::is_same_v<T, K::Dependence>) {
                    std::optional<ArrayForm> form;
                    // The array form is tried only in array notation; otherwise the text is the
                    // function, "@" and the operand, e.g. "(i,j->i,j-1)@x".
                    if (array_notation_) {
                        form = array_form(k, names);
                    }
                    if (form) {
                        text(array_form_text(*form));
                    } else {
                        text(function_str(k.function, names) + "@");
                        wrapped(k.expr);
                    }
                } else if constexpr (std::is_same_v<T, K::IndexFunction>) {
                    text("val" + function_str(k.function, names));
                } else if constexpr (std::is_same_v<T, K::IndexPolynomial>) {
                    text("val" + from_first_brace(k.polynomial.to_string()));
                } else if constexpr (std::is_same_v<T, K::If>) {
                    text("if ");
                    child(k.cond, names);
                    text(" then ");
                    child(k.then, names);
                    text(" else ");
                    child(k.else_, names);
                } else if constexpr (std::is_same_v<T, K::Restrict>) {
                    text(domain_str(k.domain, names) + " : ");
                    child(k.expr, names);
                } else if constexpr (std::is_same_v<T, K::AutoRestrict>) {
                    text("auto : ");
                    child(k.expr, names);
                } else if constexpr (std::is_same_v<T, K::Case>) {
                    // Example: a case named c with branches a and b prints "case c {\na;\nb;\n}";
                    // separated puts ";\n" only between branches, the last one is added here.
                    text(cat("case", k.name ? " " + *k.name : "", " {\n"));
                    separated(k.branches, ";\n");
                    text(";\n}");
                } else if constexpr (std::is_same_v<T, K::Reduce>) {
                    // The projection and the body are printed with body_context rather than the
                    // outer names, so the body sees the reduction's own indices.
                    text(cat(k.is_arg_reduce ? "argreduce" : "reduce", "(", k.operator_.text(),
                             ", ", function_str(k.projection, k.body_context), ", "));
                    child(k.body, k.body_context);
                    text(")");
                } else if constexpr (std::is_same_v<T, K::Convolution>) {
                    text(cat("conv(", domain_str(k.kernel_domain, names), ", "));
                    child(k.kernel, names);
                    text(", ");
                    child(k.data, names);
                    text(")");
                } else if constexpr (std::is_same_v<T, K::Select>) {
                    // The names are stored in owned_names before the body's span is taken; an
                    // unnamed relation output gets "x" with its position.
                    std::vector<std::string>& out_names = owned_names.emplace_back();
                    isl::Space space = k.relation.space();
                    isl::Map named = k.relation.copy();
                    bool renamed_all = true;
                    for (unsigned i = 0; i < k.relation.dim(isl::DimType::Out); ++i) {
                        std::optional<std::string> own = space.dim_name(isl::DimType::Out, i);
                        out_names.push_back(own ? std::move(*own) : cat("x", i));
                        // Renaming stops at the first failure and falls back to the unrenamed
                        // relation, but a name is still collected for every output, so the body
                        // always gets one name per output.
                        if (renamed_all) {
                            isl::Result<isl::Map> renamed = std::move(named).set_dim_name(
                                isl::DimType::Out, i, out_names.back());
                            if (renamed) {
                                named = std::move(*renamed);
                            } else {
                                renamed_all = false;
                                named = k.relation.copy();
                            }
                        }
                    }
                    text(cat("select ", from_first_brace(named.to_string()), " from "));
                    child(k.expr, out_names);
                } else if constexpr (std::is_same_v<T, K::MultiArg>) {
                    text(k.operator_.text() + "(");
                    separated(k.args, ", ");
                    text(")");
                } else if constexpr (std::is_same_v<T, K::Binary>) {
                    // Every binary is parenthesized as a whole, and If, Restrict, AutoRestrict and
                    // Unary operands again inside, e.g. "(a + (if c then x else y))".
                    text("(");
                    wrapped(k.lhs);
                    text(cat(" ", k.operator_, " "));
                    wrapped(k.rhs);
                    text(")");
                } else {
                    static_assert(std::is_same_v<T, K::Unary>);
                    text(k.operator_ + " ");
                    std::optional<ArrayForm> form;
                    // A dependence operand is tried in array form whatever the notation and then
                    // parenthesized, e.g. "- (x[i])"; any other operand goes through wrapped.
                    if (const auto* dependence = k.expr.template as<K::Dependence>()) {
                        form = array_form(*dependence, names);
                    }
                    if (form) {
                        text(cat("(", array_form_text(*form), ")"));
                    } else {
                        wrapped(k.expr);
                    }
                }
            },
            e.kind->value);

        // Reversed pushing puts the first piece on top, so fixed texts and children's texts come
        // out in order.
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
    return out;
}

std::string show(const System& system) {
    return ShowPrinter(false).print(system);
}

std::string ashow(const System& system) {
    return ShowPrinter(true).print(system);
}

} // namespace kelvo_transform

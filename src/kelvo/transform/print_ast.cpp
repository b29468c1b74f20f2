/*
 * Produces the indented debug outline of a System. print_ast writes the system header, the
 * parameter domain, the non-empty variable sections and each body's equations, and hands every
 * expression to dump_expr. dump_expr walks the tree with an explicit stack and picks, for each
 * node kind, a header line and the labels of its children. Every line goes through push, which
 * splits multi-line text and indents it by depth; names, literal texts and operators pass through
 * quoted.
 */
#include "kelvo/transform/print.hpp"

#include "kelvo/support/text.hpp"

#include <functional>
#include <initializer_list>

namespace kelvo_transform {

namespace {

using K = ExprKind;
using kelvo::text::cat;

// Renders names as a bracketed, comma-separated list of quoted strings, e.g. {"i","j"} becomes
// ["i", "j"]; an empty vector gives "[]".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += kelvo_transform::quoted(names[i]);
    }
    out += "]";
    return out;
}

// An absent context domain prints as "None", the same spelling used for an unnamed case.
std::string context_text(const std::optional<isl::Set>& context) {
    return context ? context->to_string() : "None";
}

} // namespace

// Uses the Unicode escape style of the shared text helpers; every name, literal text and binary or
// unary operator in the outline goes through here.
std::string quoted(std::string_view text) {
    return kelvo::text::quoted(text, kelvo::text::Escapes::Unicode);
}

// Each line of text gets depth copies of four spaces and a line feed, e.g. depth 1 and "a\r\nb"
// give "    a\n    b\n". Empty text appends nothing, and a trailing line feed adds no extra empty
// line because the loop stops once the text is used up.
void push(std::string& out, std::size_t depth, std::string_view text) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            // A carriage return is stripped only from lines ended by a line feed; a final line
            // without one keeps it.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
        }
        for (std::size_t i = 0; i < depth; ++i) {
            out += "    ";
        }
        out += line;
        out += '\n';
    }
}

void dump_expr(const Expr& root, std::string& out, std::size_t root_depth) {
    // Pending work, last item first: a label line (node == nullptr) or a node to dump. An explicit
    // stack replaces recursion, so deep trees cannot exhaust the call stack.
    struct Item {
        const Expr* node;
        std::size_t depth;
        std::string label;
    };
    std::vector<Item> stack;
    // The root starts unlabeled at root_depth; print_ast passes 3 for standard-equation bodies and
    // 4 for use-equation operands.
    stack.push_back(Item{&root, root_depth, {}});
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        // A null node marks a label line such as "cond:" or "branch[2]:", printed at the depth
        // recorded when its parent was expanded.
        if (item.node == nullptr) {
            push(out, item.depth, item.label);
            continue;
        }
        const Expr& e = *item.node;
        const std::size_t depth = item.depth;
        // Every header line ends with both domains, the context shown as "None" when the node has
        // none.
        const std::string domains =
            cat("exp=", e.expression_domain.to_string(), " ctx=", context_text(e.context_domain));

        // The header line of the node, and the label of each child (none: the child follows
        // one level deeper, without a label line).
        auto no_label = [](std::size_t) { return std::string(); };
        // The label list is indexed by child position, so it relies on for_each_child yielding the
        // children in the listed order (cond, then, else; kernel, data; lhs, rhs) and no more of
        // them than the list holds.
        auto fixed = [](std::initializer_list<const char*> labels) {
            std::vector<std::string> texts(labels.begin(), labels.end());
            return [texts](std::size_t i) { return texts[i]; };
        };
        auto numbered = [](const char* stem) {
            return [stem](std::size_t i) { return cat(stem, "[", i, "]:"); };
        };
        // Only If, Case, Convolution, MultiArg and Binary replace this; every other kind, Reduce
        // and Dependence included, lists its children without label lines.
        std::function<std::string(std::size_t)> label_of = no_label;

        std::string line = std::visit(
            [&](const auto& k) -> std::string {
                using T = std::remove_cvref_t<decltype(k)>;
                if constexpr (std::is_same_v<T, K::Variable>) {
                    return cat("Variable ", kelvo_transform::quoted(k.name), " ", domains);
                } else if constexpr (std::is_same_v<T, K::Bool>) {
                    return cat("Bool ", k.value ? "true" : "false", " ", domains);
                } else if constexpr (std::is_same_v<T, K::Int>) {
                    return cat("Int ", kelvo_transform::quoted(k.text), " ", domains);
                } else if constexpr (std::is_same_v<T, K::Real>) {
                    return cat("Real ", kelvo_transform::quoted(k.text), " ", domains);
                } else if constexpr (std::is_same_v<T, K::Dependence>) {
                    return cat("Dependence function=", k.function.to_string(), " ", domains);
                } else if constexpr (std::is_same_v<T, K::IndexFunction>) {
                    return cat("IndexFunction function=", k.function.to_string(), " ", domains);
                } else if constexpr (std::is_same_v<T, K::IndexPolynomial>) {
                    return cat("IndexPolynomial polynomial=", k.polynomial.to_string(), " ",
                               domains);
                } else if constexpr (std::is_same_v<T, K::If>) {
                    label_of = fixed({"cond:", "then:", "else:"});
                    return cat("If ", domains);
                } else if constexpr (std::is_same_v<T, K::Restrict>) {
                    return cat("Restrict domain=", k.domain.to_string(), " ", domains);
                } else if constexpr (std::is_same_v<T, K::AutoRestrict>) {
                    return cat("AutoRestrict ", domains);
                } else if constexpr (std::is_same_v<T, K::Case>) {
                    label_of = numbered("branch");
                    std::string name =
                        k.name ? cat("Some(", kelvo_transform::quoted(*k.name), ")") : "None";
                    return cat("Case name=", name, " ", domains);
                } else if constexpr (std::is_same_v<T, K::Reduce>) {
                    // One header serves both reductions, with is_arg_reduce picking the leading
                    // word; body_context is shown as a quoted name list.
                    return cat(k.is_arg_reduce ? "ArgReduce" : "Reduce",
                               " operator=", k.operator_.text(),
                               " projection=", k.projection.to_string(),
                               " body_context=", quoted_list(k.body_context), " ", domains);
                } else if constexpr (std::is_same_v<T, K::Convolution>) {
                    label_of = fixed({"kernel:", "data:"});
                    return cat("Convolution kernel_domain=", k.kernel_domain.to_string(), " ",
                               domains);
                } else if constexpr (std::is_same_v<T, K::Select>) {
                    return cat("Select relation=", k.relation.to_string(), " ", domains);
                } else if constexpr (std::is_same_v<T, K::MultiArg>) {
                    label_of = numbered("arg");
                    return cat("MultiArg operator=", k.operator_.text(), " ", domains);
                } else if constexpr (std::is_same_v<T, K::Binary>) {
                    label_of = fixed({"lhs:", "rhs:"});
                    return cat("Binary operator=", kelvo_transform::quoted(k.operator_), " ",
                               domains);
                } else {
                    static_assert(std::is_same_v<T, K::Unary>);
                    return cat("Unary operator=", kelvo_transform::quoted(k.operator_), " ",
                               domains);
                }
            },
            e.kind->value);

        std::vector<Item> next; // in output order
        std::size_t index = 0;
        // Children are numbered in visiting order. A labeled child takes two items, the label one
        // level below the parent and the child two levels below, e.g. an If at depth 3 gives
        // "cond:" at depth 4 and its condition at depth 5.
        for_each_child(*e.kind, [&](const Expr& child) {
            std::string label = label_of(index++);
            if (label.empty()) {
                next.push_back(Item{&child, depth + 1, {}});
            } else {
                next.push_back(Item{nullptr, depth + 1, std::move(label)});
                next.push_back(Item{&child, depth + 2, {}});
            }
        });

        // The header is written before any child is popped, so a node always precedes its subtree
        // in the output.
        push(out, depth, line);
        // Pushing next in reverse leaves its first item on top, so children come out in visiting
        // order, each with its whole subtree before the next sibling.
        for (auto it = next.rbegin(); it != next.rend(); ++it) {
            stack.push_back(std::move(*it));
        }
    }
}

std::string print_ast(const System& system) {
    std::string out;
    // Layout: the system at depth 0, its parameter domain, sections and bodies at 1, variables and
    // equations at 2, equation contents at 3 and use-equation operands at 4.
    push(out, 0, cat("System ", kelvo_transform::quoted(system.name)));
    push(out, 1, cat("parameter_domain: ", system.parameter_domain.to_string()));
    // A section with no variables is left out entirely, heading included.
    auto section = [&](std::string_view heading, const std::vector<Variable>& variables) {
        if (variables.empty()) {
            return;
        }
        push(out, 1, heading);
        for (const Variable& variable : variables) {
            push(out, 2, cat(variable.name, " : ", variable.domain.to_string()));
        }
    };
    section("inputs", system.inputs);
    section("outputs", system.outputs);
    section("locals", system.locals);
    for (std::size_t b = 0; b < system.bodies.size(); ++b) {
        const SystemBody& body = system.bodies[b];
        push(out, 1, cat("SystemBody[", b, "] domain=", body.domain.to_string()));
        for (const Equation& equation : body.equations) {
            if (const auto* standard = std::get_if<StandardEquation>(&equation.value)) {
                push(out, 2,
                     cat("StandardEquation ", standard->variable,
                         " index_names=", quoted_list(standard->index_names)));
                dump_expr(standard->expr, out, 3);
                continue;
            }
            // Any equation that is not a StandardEquation is read as a UseEquation.
            const auto& use = std::get<UseEquation>(equation.value);
            push(out, 2, cat("UseEquation callee=", use.callee));
            push(out, 3, "outputs");
            for (const Expr& e : use.output_exprs) {
                dump_expr(e, out, 4);
            }
            push(out, 3, "inputs");
            for (const Expr& e : use.input_exprs) {
                dump_expr(e, out, 4);
            }
        }
    }
    return out;
}

} // namespace kelvo_transform

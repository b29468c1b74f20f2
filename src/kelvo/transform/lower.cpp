/*
 * Lowers an analyzed syntax tree for one system into the IR. `lower_system` lowers the input,
 * output and local declarations, then each body's equations. A failing equation is skipped and its
 * diagnostic collected, while a failure in a variable, a body domain or the parameter domain
 * aborts the whole system. For each equation the resolver first fills tables of expression domains
 * (and, for standard equations, context domains) keyed by syntax node. `lower_expr` then walks the
 * expression on an explicit stack. `start` looks through parentheses, reads the node's domains
 * from the tables, and returns either a finished leaf or a `Frame` that waits for its children.
 * `finish` assembles the kind once every child is lowered. Resolver queries that decide the names
 * children live under happen in `start`; the rest happen in `finish`.
 */
#include "kelvo/transform/lower.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/support/text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kelvo_transform {

namespace ks = kelvo_syntax;
using kelvo_model::ContextDomainTable;
using kelvo_model::Diagnostic;
using kelvo_model::DiagnosticKind;
using kelvo_model::ExprDomainTable;
using kelvo_model::Names;
using kelvo_model::Resolver;
using ks::SyntaxKind;
using ks::SyntaxNode;
using kelvo::text::text_or_empty;
using kelvo::text::texts_of;

namespace {

using ExprResult = std::expected<Expr, Diagnostic>;

// The segments of a qualified name joined by ".".
std::string joined_name(const ks::QualifiedName& name) {
    // A dot is added only between segments. For segments a, b and c the result is "a.b.c".
    std::string out;
    for (const ks::SyntaxToken& segment : name.segments()) {
        if (!out.empty()) {
            out += '.';
        }
        out += segment.text();
    }
    return out;
}

// A named operator token, else an external function, else the empty named operator. (Where the
// operator is missing, error recovery leaves a qualified name without segments: it names
// nothing.)
Operator operator_of(const std::optional<ks::SyntaxToken>& named,
                     const std::optional<ks::QualifiedName>& external) {
    // A named operator token wins over an external function when both are present.
    if (named) {
        return Operator::named(std::string(named->text()));
    }
    // A qualified name with no segments comes from error recovery and falls through to the empty
    // named operator.
    if (external && !external->segments().empty()) {
        return Operator::external(joined_name(*external));
    }
    return Operator::named("");
}

// What the resolver gave for a node before its children were lowered.
using Prepared = std::variant<std::monostate, isl::Set, isl::Map, isl::MultiAff>;

// An expression whose children are being lowered. Children are lowered one after the other, in
// the order of `children`, and collected in `lowered`; an absent child fails the node.
struct Frame {
    SyntaxNode node;
    isl::Set expression_domain;
    std::optional<isl::Set> context_domain;
    // The names the children live under (for a dependence, also the node's own names).
    Names names;
    std::vector<std::optional<ks::Expr>> children;
    // Grows as children finish, so its size is always the index of the next child to start.
    std::vector<Expr> lowered;
    // Set in `start` for restrictions (a set), selections (a map) and reductions (a projection),
    // then moved out by `take` in `finish`.
    Prepared prepared;
};

// A node is either complete at once (a leaf) or waits for its children.
using Started = std::expected<std::variant<Expr, Frame>, Diagnostic>;

// Wraps each element in an optional, so variable-length children (case branches, arguments) share
// the `Frame` child list with fixed-arity nodes whose children may be absent.
template <typename T>
std::vector<std::optional<ks::Expr>> all_of(const std::vector<T>& exprs) {
    return std::vector<std::optional<ks::Expr>>(exprs.begin(), exprs.end());
}

// The index expression: an affine function or a polynomial of the indices.
std::expected<ExprKind, Diagnostic> index_kind(Resolver& resolver, const ks::IndexExpr& e,
                                               const Names& names) {
    // A missing source is reported with the same missing-domain diagnostic used throughout
    // lowering.
    std::optional<ks::CalcExpr> source = e.source();
    if (!source) {
        return std::unexpected(missing_domain(e.syntax()));
    }
    // Function forms are evaluated under the current index names. A plain polynomial is evaluated
    // without names and must yield a piecewise quasi-polynomial. An array polynomial is evaluated
    // in the context of the names.
    switch (source->kind()) {
    case SyntaxKind::FUNCTION:
    case SyntaxKind::ARRAY_FUNCTION: {
        auto function = resolver.eval_function(*source, names);
        if (!function) {
            return std::unexpected(std::move(function.error()));
        }
        return ExprKind::IndexFunction{std::move(*function)};
    }
    case SyntaxKind::POLYNOMIAL: {
        auto value = resolver.eval_calc_expr(*source);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        auto* polynomial = std::get_if<isl::PwQPolynomial>(&value->get());
        if (polynomial == nullptr) {
            // The calc expression evaluated to some other value type, so no polynomial can be
            // built.
            return std::unexpected(missing_domain(e.syntax()));
        }
        return ExprKind::IndexPolynomial{std::move(*polynomial)};
    }
    case SyntaxKind::ARRAY_POLYNOMIAL: {
        auto polynomial = resolver.eval_polynomial_in_context(source->syntax(), names);
        if (!polynomial) {
            return std::unexpected(std::move(polynomial.error()));
        }
        return ExprKind::IndexPolynomial{std::move(*polynomial)};
    }
    // Any other source kind yields no index kind.
    default:
        // The fuzzy-function captures.
        return std::unexpected(missing_domain(e.syntax()));
    }
}

// The first step for one expression: parentheses looked through, its domains taken from the
// tables, and either the finished leaf or a frame that waits for the children. Resolver queries
// that come before the children (restriction, selection, projection, kernel names) are made
// here.
Started start(Resolver& resolver, ks::Expr e, const Names& names, const ExprDomainTable& exprs,
              const ContextDomainTable& contexts) {
    // Parentheses leave no node behind; a chain of them is walked, not recursed into.
    while (auto paren = e.as<ks::ParenExpr>()) {
        // A parenthesis with nothing inside cannot be lowered.
        std::optional<ks::Expr> inner = paren->inner();
        if (!inner) {
            return std::unexpected(missing_domain(e.syntax()));
        }
        e = *inner;
    }
    const SyntaxNode& node = e.syntax();
    // The lookup uses the innermost non-parenthesis node, so the domain tables must be keyed on
    // that node rather than on the parentheses around it.
    auto found = exprs.find(node);
    if (found == exprs.end()) {
        return std::unexpected(missing_domain(node));
    }
    isl::Set expression_domain = found->second.copy();
    std::optional<isl::Set> context_domain;
    // A missing context entry is allowed and leaves the node without a context domain; use
    // equations pass an empty table, so all their nodes end up this way.
    if (auto context = contexts.find(node); context != contexts.end()) {
        context_domain = context->second.copy();
    }

    // Both helpers move the domains out of locals. Each case calls exactly one of them once, so
    // nothing is read after the move.
    auto leaf = [&](ExprKind kind) -> Started {
        return Expr(std::move(kind), std::move(expression_domain), std::move(context_domain));
    };
    auto frame = [&](Names child_names, std::vector<std::optional<ks::Expr>> children,
                     Prepared prepared = {}) -> Started {
        return Frame{node,
                     std::move(expression_domain),
                     std::move(context_domain),
                     std::move(child_names),
                     std::move(children),
                     {},
                     std::move(prepared)};
    };

    switch (e.kind()) {
    case SyntaxKind::VARIABLE_EXPR:
        // A variable without a name token gets an empty name, and a boolean literal without a
        // value is lowered as false.
        return leaf(ExprKind::Variable{text_or_empty(ks::VariableExpr(node).name())});
    case SyntaxKind::BOOL_LIT:
        return leaf(ExprKind::Bool{ks::BoolLit(node).value().value_or(false)});
    case SyntaxKind::INT_LIT:
        return leaf(ExprKind::Int{std::string(ks::IntLit(node).text())});
    case SyntaxKind::REAL_LIT:
        return leaf(ExprKind::Real{std::string(ks::RealLit(node).text())});
    case SyntaxKind::INDEX_EXPR: {
        auto kind = index_kind(resolver, ks::IndexExpr(node), names);
        if (!kind) {
            return std::unexpected(std::move(kind.error()));
        }
        return leaf(std::move(*kind));
    }
    case SyntaxKind::IF_EXPR: {
        ks::IfExpr x(node);
        // All three branches are listed even if absent; an absent one fails the node in
        // `lower_expr` when its turn comes.
        return frame(names, {x.cond(), x.then_branch(), x.else_branch()});
    }
    case SyntaxKind::RESTRICT_EXPR: {
        ks::RestrictExpr x(node);
        // The resolver gives both the restriction set, kept in `prepared`, and the names the
        // operand lives under, which replace the current names for the child.
        auto restriction = resolver.restrict_domain(x, names);
        if (!restriction) {
            return std::unexpected(std::move(restriction.error()));
        }
        auto& [set, operand_names] = *restriction;
        return frame(std::move(operand_names), {x.expr()}, std::move(set));
    }
    case SyntaxKind::AUTO_RESTRICT_EXPR:
        return frame(names, {ks::AutoRestrictExpr(node).expr()});
    case SyntaxKind::CASE_EXPR:
        return frame(names, all_of(ks::CaseExpr(node).branches()));
    case SyntaxKind::DEPENDENCE_EXPR:
        // The child lives under the node's own names, and `finish` evaluates the dependence
        // function under the same names.
        return frame(names, {ks::DependenceExpr(node).applied_expr()});
    case SyntaxKind::REDUCE_EXPR: {
        ks::ReduceExpr x(node);
        // The projection is kept in `prepared`, and `body_names` become both the child's names
        // and, in `finish`, the reduction's `body_context`.
        auto projection = resolver.reduce_projection(x, names);
        if (!projection) {
            return std::unexpected(std::move(projection.error()));
        }
        auto& [function, body_names] = *projection;
        return frame(std::move(body_names), {x.body()}, std::move(function));
    }
    case SyntaxKind::CONVOLUTION_EXPR: {
        ks::ConvolutionExpr x(node);
        // The kernel names apply to both kernel and data children; the kernel domain itself is
        // evaluated in `finish`.
        return frame(resolver.convolution_kernel_names(x, names), {x.kernel_expr(), x.data_expr()});
    }
    case SyntaxKind::SELECT_EXPR: {
        ks::SelectExpr x(node);
        auto selection = resolver.select_relation(x, names);
        if (!selection) {
            return std::unexpected(std::move(selection.error()));
        }
        auto& [relation, operand_names] = *selection;
        return frame(std::move(operand_names), {x.expr()}, std::move(relation));
    }
    case SyntaxKind::MULTI_ARG_EXPR:
        return frame(names, all_of(ks::MultiArgExpr(node).args()));
    case SyntaxKind::BINARY_EXPR: {
        ks::BinaryExpr x(node);
        return frame(names, {x.lhs(), x.rhs()});
    }
    case SyntaxKind::UNARY_EXPR:
        return frame(names, {ks::UnaryExpr(node).operand()});
    default:
        break;
    }
    // Reached only for a syntax kind with no case above.
    throw kelvo::InternalError("lowering an expression of an unexpected kind");
}

template <typename T>
T take(Prepared& prepared) {
    // A different alternative means `start` and `finish` disagree about this node kind. That is an
    // internal inconsistency, not a user error.
    if (T* value = std::get_if<T>(&prepared)) {
        return std::move(*value);
    }
    throw kelvo::InternalError("lowering lost what the resolver gave for a node");
}

// The last step for an expression whose children are all lowered: the kind assembled, with the
// resolver queries that come after the children (dependence function, kernel domain).
ExprResult finish(Resolver& resolver, Frame& f) {
    // `lower_expr` calls this only when `lowered` has one entry per child listed in `start`, so
    // the fixed indexes below match the child lists given there.
    std::vector<Expr>& c = f.lowered;
    auto done = [&](ExprKind kind) -> ExprResult {
        return Expr(std::move(kind), std::move(f.expression_domain), std::move(f.context_domain));
    };
    switch (f.node.kind()) {
    case SyntaxKind::IF_EXPR:
        return done(ExprKind::If{std::move(c[0]), std::move(c[1]), std::move(c[2])});
    case SyntaxKind::RESTRICT_EXPR:
        return done(ExprKind::Restrict{take<isl::Set>(f.prepared), std::move(c[0])});
    case SyntaxKind::AUTO_RESTRICT_EXPR:
        return done(ExprKind::AutoRestrict{std::move(c[0])});
    case SyntaxKind::CASE_EXPR: {
        // A case without a name token gets no name rather than an empty one.
        std::optional<ks::SyntaxToken> name = ks::CaseExpr(f.node).name();
        std::optional<std::string> case_name;
        if (name) {
            case_name = std::string(name->text());
        }
        return done(ExprKind::Case{std::move(case_name), std::move(c)});
    }
    case SyntaxKind::DEPENDENCE_EXPR: {
        // The dependence function is read from syntax only now and evaluated under the frame's
        // names, the same names its child was lowered under.
        std::optional<ks::CalcExpr> function = ks::DependenceExpr(f.node).function();
        if (!function) {
            return std::unexpected(missing_domain(f.node));
        }
        auto evaluated = resolver.eval_function(*function, f.names);
        if (!evaluated) {
            return std::unexpected(std::move(evaluated.error()));
        }
        return done(ExprKind::Dependence{std::move(*evaluated), std::move(c[0])});
    }
    case SyntaxKind::REDUCE_EXPR: {
        ks::ReduceExpr x(f.node);
        return done(ExprKind::Reduce{
            x.is_arg_reduce(), operator_of(x.named_operator(), x.external_operator()),
            take<isl::MultiAff>(f.prepared), std::move(f.names), std::move(c[0])});
    }
    case SyntaxKind::CONVOLUTION_EXPR: {
        std::optional<ks::CalcExpr> kernel_domain = ks::ConvolutionExpr(f.node).kernel_domain();
        if (!kernel_domain) {
            return std::unexpected(missing_domain(f.node));
        }
        // The kernel domain must evaluate to a set; any other value type fails the node.
        auto value = resolver.eval_calc_expr(*kernel_domain);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        auto* set = std::get_if<isl::Set>(&value->get());
        if (set == nullptr) {
            return std::unexpected(missing_domain(f.node));
        }
        return done(ExprKind::Convolution{std::move(*set), std::move(c[0]), std::move(c[1])});
    }
    case SyntaxKind::SELECT_EXPR:
        return done(ExprKind::Select{take<isl::Map>(f.prepared), std::move(c[0])});
    case SyntaxKind::MULTI_ARG_EXPR: {
        ks::MultiArgExpr x(f.node);
        return done(ExprKind::MultiArg{operator_of(x.named_operator(), x.external_function()),
                                       std::move(c)});
    }
    case SyntaxKind::BINARY_EXPR:
        return done(ExprKind::Binary{text_or_empty(ks::BinaryExpr(f.node).operator_token()),
                                     std::move(c[0]), std::move(c[1])});
    case SyntaxKind::UNARY_EXPR:
        return done(ExprKind::Unary{text_or_empty(ks::UnaryExpr(f.node).operator_token()),
                                    std::move(c[0])});
    default:
        break;
    }
    throw kelvo::InternalError("lowering finished an expression of an unexpected kind");
}

// One standard equation, or the diagnostic that skips it.
std::expected<Equation, Diagnostic> lower_standard(Resolver& resolver,
                                                   const ks::StandardEquation& equation,
                                                   const ks::SystemBody& body) {
    // The order matters: expression domains fill `expr_domains` first, then the defined variable
    // is checked, then context domains are derived from those expression domains, and only then is
    // the expression lowered against both tables.
    Names names = texts_of(equation.index_names());
    ExprDomainTable expr_domains;
    ContextDomainTable context_domains;
    std::optional<ks::Expr> expr = equation.expr();
    if (!expr) {
        return std::unexpected(missing_domain(equation.syntax()));
    }
    // Only the side effect on `expr_domains` is needed; the returned value is discarded.
    if (auto domain = resolver.expression_domain(*expr, names, expr_domains); !domain) {
        return std::unexpected(std::move(domain.error()));
    }
    std::optional<ks::SyntaxToken> variable = equation.variable_name();
    if (!variable) {
        return std::unexpected(missing_domain(equation.syntax()));
    }
    if (auto filled =
            resolver.equation_context_domains(equation, body, expr_domains, context_domains);
        !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    ExprResult lowered = lower_expr(resolver, *expr, names, expr_domains, context_domains);
    if (!lowered) {
        return std::unexpected(std::move(lowered.error()));
    }
    return StandardEquation{std::string(variable->text()), std::move(names), std::move(*lowered)};
}

// One use equation, or the diagnostic that skips it. Its arguments get no context domains.
std::expected<Equation, Diagnostic> lower_use(Resolver& resolver, const ks::UseEquation& equation) {
    // All arguments share one expression-domain table and one set of names, and each gets an empty
    // context table, so every node's context domain is absent.
    Names names = kelvo_model::use_equation_context(equation);
    ExprDomainTable expr_domains;
    auto lower_all = [&](const std::vector<ks::Expr>& exprs,
                         std::vector<Expr>& out) -> std::expected<void, Diagnostic> {
        for (const ks::Expr& expr : exprs) {
            if (auto domain = resolver.expression_domain(expr, names, expr_domains); !domain) {
                return std::unexpected(std::move(domain.error()));
            }
            ExprResult lowered =
                lower_expr(resolver, expr, names, expr_domains, ContextDomainTable{});
            if (!lowered) {
                return std::unexpected(std::move(lowered.error()));
            }
            out.push_back(std::move(*lowered));
        }
        return {};
    };
    UseEquation use;
    // Outputs are lowered before inputs. The first failure discards the partly built use equation.
    if (auto outputs = lower_all(equation.output_exprs(), use.output_exprs); !outputs) {
        return std::unexpected(std::move(outputs.error()));
    }
    if (auto inputs = lower_all(equation.input_exprs(), use.input_exprs); !inputs) {
        return std::unexpected(std::move(inputs.error()));
    }
    // Without a callee the name stays empty.
    if (std::optional<ks::QualifiedName> callee = equation.callee()) {
        use.callee = joined_name(*callee);
    }
    return use;
}

// Appends the declared variables of one section (fuzzy variables are not lowered).
template <typename Section>
std::expected<void, Diagnostic> lower_variables(Resolver& resolver,
                                                const std::optional<Section>& section,
                                                std::vector<Variable>& out) {
    // An absent section contributes no variables.
    if (!section) {
        return {};
    }
    for (const ks::Variable& variable : section->variables()) {
        std::string name = text_or_empty(variable.name());
        // A failed domain lookup aborts the remaining variables of this and later sections,
        // because `lower_system` returns on the error.
        auto domain = resolver.variable_domain(name);
        if (!domain) {
            return std::unexpected(std::move(domain.error()));
        }
        out.push_back(Variable{std::move(name), std::move(*domain)});
    }
    return {};
}

} // namespace

// The diagnostic spans the node's text, from its start offset to start plus its text length.
Diagnostic missing_domain(const SyntaxNode& node) {
    std::uint32_t start = node.text_range().start;
    return Diagnostic{
        DiagnosticKind::Failure,
        {start, start + static_cast<std::uint32_t>(node.text().size())},
        {"internal error: node has no precomputed expression domain (lowering must run after a "
         "successful `Resolver::analyze_system`)"}};
}

// Example, `a + (b)`: the binary node becomes a frame. Child 0 starts as leaf a and is handed to
// the frame. Child 1 looks through the parenthesis and becomes leaf b. With two of two children
// lowered, `finish` builds the binary node, the frame is popped, and since nothing waits the node
// is returned.
ExprResult lower_expr(Resolver& resolver, const ks::Expr& expr, const Names& names,
                      const ExprDomainTable& expr_domains,
                      const ContextDomainTable& context_domains) {
    // Children are lowered from an explicit stack of waiting parents rather than by recursion,
    // so that the depth of an expression costs heap, not call stack.
    std::vector<Frame> waiting;
    Started next = start(resolver, expr, names, expr_domains, context_domains);
    for (;;) {
        if (!next) {
            return std::unexpected(std::move(next.error()));
        }
        std::optional<Expr> complete;
        // A leaf is complete at once; a frame waits on the stack until its children are done.
        if (Expr* leaf = std::get_if<Expr>(&*next)) {
            complete = std::move(*leaf);
        } else {
            waiting.push_back(std::move(std::get<Frame>(*next)));
        }
        // Hand finished nodes to their parents until one still waits for a child.
        for (;;) {
            if (complete) {
                if (waiting.empty()) {
                    return std::move(*complete);
                }
                waiting.back().lowered.push_back(std::move(*complete));
                complete.reset();
            }
            // `top` stays valid because `waiting` does not change until the pop below, which
            // happens after its last use.
            Frame& top = waiting.back();
            if (top.lowered.size() < top.children.size()) {
                const std::optional<ks::Expr>& child = top.children[top.lowered.size()];
                // An absent child fails the whole expression, not just this node.
                if (!child) {
                    return std::unexpected(missing_domain(top.node));
                }
                next = start(resolver, *child, top.names, expr_domains, context_domains);
                break;
            }
            // `finish` runs before the pop because it reads the frame. The frame is popped even
            // when `finish` fails.
            ExprResult built = finish(resolver, top);
            waiting.pop_back();
            if (!built) {
                return std::unexpected(std::move(built.error()));
            }
            complete = std::move(*built);
        }
    }
}

std::expected<LoweredSystem, Diagnostic> lower_system(Resolver& resolver,
                                                      const ks::System& system) {
    std::vector<Variable> inputs;
    std::vector<Variable> outputs;
    std::vector<Variable> locals;
    // Variable sections are lowered in order inputs, outputs, locals, and any failure aborts the
    // system.
    if (auto lowered = lower_variables(resolver, system.inputs(), inputs); !lowered) {
        return std::unexpected(std::move(lowered.error()));
    }
    if (auto lowered = lower_variables(resolver, system.outputs(), outputs); !lowered) {
        return std::unexpected(std::move(lowered.error()));
    }
    if (auto lowered = lower_variables(resolver, system.locals(), locals); !lowered) {
        return std::unexpected(std::move(lowered.error()));
    }

    std::vector<SystemBody> bodies;
    std::vector<Diagnostic> skipped;
    for (const ks::SystemBody& body : system.bodies()) {
        // A body whose parameter domain cannot be computed aborts the system, unlike a failing
        // equation.
        auto domain = resolver.system_body_domain(body);
        if (!domain) {
            return std::unexpected(std::move(domain.error()));
        }
        std::vector<Equation> equations;
        for (const ks::Equation& equation : body.equations()) {
            // Any equation that is not a standard equation is lowered as a use equation.
            std::expected<Equation, Diagnostic> lowered =
                equation.kind() == SyntaxKind::STANDARD_EQUATION
                    ? lower_standard(resolver, ks::StandardEquation(equation.syntax()), body)
                    : lower_use(resolver, ks::UseEquation(equation.syntax()));
            if (lowered) {
                equations.push_back(std::move(*lowered));
            } else {
                skipped.push_back(std::move(lowered.error()));
            }
        }
        // A body is kept even when all its equations were skipped.
        bodies.push_back(SystemBody{std::move(*domain), std::move(equations)});
    }

    std::string name = text_or_empty(system.name());
    // The parameter domain is fetched after all bodies are lowered. A failure here discards them
    // together with the skipped diagnostics.
    auto parameter_domain = resolver.param_domain();
    if (!parameter_domain) {
        return std::unexpected(std::move(parameter_domain.error()));
    }
    // Diagnostics of skipped equations are returned alongside the system, in the order the
    // equations were met.
    return LoweredSystem{System{std::move(name), std::move(*parameter_domain), std::move(inputs),
                                std::move(outputs), std::move(locals), std::move(bodies)},
                         std::move(skipped)};
}

} // namespace kelvo_transform

/*
 * Reports reads of an equation's own variable at the very point it defines. `check_self_reads`
 * walks the right-hand side and keeps a node only if it passes four tests in turn: `variable_read`
 * names the equation's variable, `evaluated_in_equation_space` finds no ancestor that moves it out
 * of the index space, `reads_same_point` finds an identity function for a dependence, and the
 * context table does not mark the node as never evaluated. Each node that passes yields one
 * `SelfReadAtSamePoint` diagnostic carrying the variable name and the read's source text.
 */
#include "kelvo/model/self_read.hpp"

#include <optional>
#include <string>

#include "kelvo/model/walk.hpp"
#include "kelvo/support/text.hpp"

namespace kelvo_model {

namespace ks = kelvo_syntax;
using kelvo_syntax::SyntaxKind;

bool evaluated_in_equation_space(Resolver& resolver, const ks::SyntaxNode& node,
                                 const ks::SyntaxNode& rhs, const Names& names) {
    // The right-hand side itself has no ancestors to check, so it is always in the equation's
    // space.
    if (node == rhs) {
        return true;
    }
    // Only the ancestors strictly between `node` and `rhs` are examined; the kind of `rhs` itself
    // never decides the answer.
    for (std::optional<ks::SyntaxNode> up = node.parent(); up && *up != rhs; up = up->parent()) {
        switch (up->kind()) {
        case SyntaxKind::REDUCE_EXPR:
        case SyntaxKind::CONVOLUTION_EXPR:
        case SyntaxKind::SELECT_EXPR:
        case SyntaxKind::DEPENDENCE_EXPR:
        case SyntaxKind::INDEX_EXPR:
            return false;
        // A restriction keeps the space only when its domain can be computed and its operand lives
        // under exactly the same names; a failed computation also counts as leaving the space, so
        // such reads are never reported.
        case SyntaxKind::RESTRICT_EXPR: {
            auto restriction = resolver.restrict_domain(ks::RestrictExpr(*up), names);
            if (!restriction || restriction->second != names) {
                return false;
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// For a dependence, the read is its applied expression when that is a plain variable; a dependence
// applied to anything else (for example another dependence) reads no variable here.
std::optional<ks::VariableExpr> variable_read(const ks::Expr& expr) {
    if (auto dependence = expr.as<ks::DependenceExpr>()) {
        if (std::optional<ks::Expr> applied = dependence->applied_expr()) {
            return applied->as<ks::VariableExpr>();
        }
        return std::nullopt;
    }
    // A bare variable directly under a dependence is skipped, because the dependence node, visited
    // on its own, already stands for that read.
    std::optional<ks::SyntaxNode> parent = expr.syntax().parent();
    if (parent && parent->kind() == SyntaxKind::DEPENDENCE_EXPR) {
        return std::nullopt;
    }
    return expr.as<ks::VariableExpr>();
}

namespace {

// Whether the dependence `read` reads the point its context is at.
bool reads_same_point(Resolver& resolver, const ks::DependenceExpr& read, const Names& names) {
    // A dependence without a function cannot be shown to read the same point, so it is not
    // reported.
    std::optional<ks::CalcExpr> function = read.function();
    if (!function) {
        return false;
    }
    auto f = resolver.eval_function(*function, names);
    // The function must have one output per index: for `Y[i,j]`, a function with one output is
    // never taken as the same point.
    if (!f || f->n_out() != names.size()) {
        return false;
    }
    // `into_map` works on a copy so `f` stays intact; any isl failure here, in conversion or in
    // the identity test, counts as a different point.
    isl::Result<isl::Map> map = f->copy().into_map();
    if (!map) {
        return false;
    }
    isl::Result<bool> identity = map->is_identity();
    return identity && *identity;
}

} // namespace

std::vector<Diagnostic> check_self_reads(Resolver& resolver, const ks::StandardEquation& equation,
                                         const ContextDomainTable& contexts) {
    std::optional<ks::SyntaxToken> name = equation.variable_name();
    std::optional<ks::Expr> rhs = equation.expr();
    // An equation missing its name or right-hand side yields no diagnostics at all.
    if (!name || !rhs) {
        return {};
    }
    const Names names = kelvo::text::texts_of(equation.index_names());
    std::vector<Diagnostic> out;
    walk_expr(*rhs, [&](const ks::Expr& e) {
        std::optional<ks::VariableExpr> variable = variable_read(e);
        std::optional<ks::DependenceExpr> dependence = e.as<ks::DependenceExpr>();
        if (!variable || kelvo::text::text_or_empty(variable->name()) != name->text()) {
            return;
        }
        if (!evaluated_in_equation_space(resolver, e.syntax(), rhs->syntax(), names)) {
            return;
        }
        // A standalone variable reads its context's own point, so only dependences need their
        // function checked.
        if (dependence && !reads_same_point(resolver, *dependence, names)) {
            return;
        }
        // A node with no context entry is still reported; one whose context is empty, or whose
        // emptiness cannot be decided, is skipped.
        if (auto context = contexts.find(e.syntax()); context != contexts.end()) {
            isl::Result<bool> empty = context->second.is_empty();
            if (!empty || *empty) {
                return;
            }
        }
        out.push_back(Diagnostic{DiagnosticKind::SelfReadAtSamePoint,
                                 e.text_range(),
                                 {std::string(name->text()), std::string(e.text())}});
    });
    return out;
}

} // namespace kelvo_model

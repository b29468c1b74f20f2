/*
 * Implements the out-of-line IR operations: rebuilding a kind around new children, listing a
 * kind's children, moving and destroying expression nodes without recursion, and deep copies.
 * `with_children` consumes children through `ChildTaker` in `for_each_child` order and fails if
 * the count does not match. `Expr::clone` walks the tree post-order on an explicit stack and keeps
 * finished copies on a second stack, then gives each parent's last n copies to `with_children`.
 * The `clone` methods of equations, variables, bodies and systems reach `Expr::clone` through
 * `clone_all`.
 */
#include "kelvo/transform/ir.hpp"

#include "kelvo/internal_error.hpp"

#include <span>

namespace kelvo_transform {

namespace {

using K = ExprKind;

using detail::is_one_of;

// Hands out already-copied children in order.
class ChildTaker {
  public:
    // The span does not own the children: the caller's storage must outlive the taker, and each
    // taken element is moved out and left in a moved-from state.
    explicit ChildTaker(std::span<Expr> children) : children_(children) {}
    // Running past the end means the kind has more child slots than the caller supplied. For
    // example, a `Binary` given one child throws on its second take.
    Expr take() {
        if (next_ >= children_.size()) {
            throw kelvo::InternalError("IR rebuild: fewer children than the kind holds");
        }
        return std::move(children_[next_++]);
    }
    // True only when every supplied child was consumed. `with_children` uses this to reject
    // surplus children that would otherwise be dropped silently.
    bool all_taken() const { return next_ == children_.size(); }
    // Takes `n` children in order. Used by `Case` and `MultiArg`, whose count comes from the old
    // kind's vector size rather than from the alternative's type.
    std::vector<Expr> take_n(std::size_t n) {
        std::vector<Expr> taken;
        taken.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            taken.push_back(take());
        }
        return taken;
    }

  private:
    std::span<Expr> children_;
    std::size_t next_ = 0;
};

} // namespace

// Every non-child field is copied: isl objects through `copy()`, strings, flags and operators by
// value. Children are taken in exactly the order `for_each_child_of` lists them, so the two must
// stay in step. For an `If` rebuilt from [c, t, e], `cond` is c, `then` is t and `else_` is e. A
// leaf takes nothing, so a leaf given one child throws after the visit.
ExprKind with_children(const ExprKind& kind, std::span<Expr> children) {
    ChildTaker in(children);
    ExprKind rebuilt = std::visit(
        [&](const auto& k) -> ExprKind {
            using T = std::remove_cvref_t<decltype(k)>;
            if constexpr (is_one_of<T, K::Variable, K::Bool, K::Int, K::Real>) {
                return T{k};
            } else if constexpr (std::is_same_v<T, K::Dependence>) {
                return K::Dependence{k.function.copy(), in.take()};
            } else if constexpr (std::is_same_v<T, K::IndexFunction>) {
                return K::IndexFunction{k.function.copy()};
            } else if constexpr (std::is_same_v<T, K::IndexPolynomial>) {
                return K::IndexPolynomial{k.polynomial.copy()};
            } else if constexpr (std::is_same_v<T, K::If>) {
                // `cond`, `then` and `else_` take the first, second and third child, matching the
                // child table's order.
                Expr cond = in.take();
                Expr then = in.take();
                return K::If{std::move(cond), std::move(then), in.take()};
            } else if constexpr (std::is_same_v<T, K::Restrict>) {
                return K::Restrict{k.domain.copy(), in.take()};
            } else if constexpr (std::is_same_v<T, K::AutoRestrict>) {
                return K::AutoRestrict{in.take()};
            } else if constexpr (std::is_same_v<T, K::Case>) {
                // The branch count of the old `Case` decides how many children are taken. A
                // rebuilt case therefore has exactly as many branches as the original.
                return K::Case{k.name, in.take_n(k.branches.size())};
            } else if constexpr (std::is_same_v<T, K::Reduce>) {
                // `projection` and `body_context` are copied; `body` is the only child.
                return K::Reduce{k.is_arg_reduce, k.operator_, k.projection.copy(), k.body_context,
                                 in.take()};
            } else if constexpr (std::is_same_v<T, K::Convolution>) {
                // The kernel is the first child and the data the second, as in the child table.
                Expr kernel = in.take();
                return K::Convolution{k.kernel_domain.copy(), std::move(kernel), in.take()};
            } else if constexpr (std::is_same_v<T, K::Select>) {
                return K::Select{k.relation.copy(), in.take()};
            } else if constexpr (std::is_same_v<T, K::MultiArg>) {
                // As with `Case`, the old argument count decides how many children are consumed.
                return K::MultiArg{k.operator_, in.take_n(k.args.size())};
            } else if constexpr (std::is_same_v<T, K::Binary>) {
                Expr lhs = in.take();
                return K::Binary{k.operator_, std::move(lhs), in.take()};
            } else {
                // Every other alternative was handled above, so adding an alternative to `Value`
                // fails to compile here until it gets a branch.
                static_assert(std::is_same_v<T, K::Unary>);
                return K::Unary{k.operator_, in.take()};
            }
        },
        kind.value);
    // Catches callers that supplied more children than the kind has slots for.
    if (!in.all_taken()) {
        throw kelvo::InternalError("IR rebuild: more children than the kind holds");
    }
    return rebuilt;
}

namespace {

// An absent context domain stays absent; a present one gets an independent isl copy.
std::optional<isl::Set> copy_optional(const std::optional<isl::Set>& set) {
    if (!set) {
        return std::nullopt;
    }
    return set->copy();
}

} // namespace

// Returns a reference into this operator's variant, valid only while the operator is alive and
// unchanged.
const std::string& Operator::text() const {
    if (const auto* named = std::get_if<Named>(&value)) {
        return named->text;
    }
    return std::get<External>(value).name;
}

// Counts by walking the same child table, so the result always agrees with what `with_children`
// expects.
std::size_t child_count(const ExprKind& kind) {
    std::size_t n = 0;
    for_each_child(kind, [&](const Expr&) { ++n; });
    return n;
}

// The pointers point into `kind`'s fields. Growing a `Case` or `MultiArg` vector afterwards can
// leave them dangling.
std::vector<Expr*> child_exprs(ExprKind& kind) {
    std::vector<Expr*> children;
    for_each_child(kind, [&](Expr& child) { children.push_back(&child); });
    return children;
}

std::vector<const Expr*> child_exprs(const ExprKind& kind) {
    std::vector<const Expr*> children;
    for_each_child(kind, [&](const Expr& child) { children.push_back(&child); });
    return children;
}

Expr::Expr(ExprKind kind, isl::Set expression_domain, std::optional<isl::Set> context_domain)
    : kind(std::make_unique<ExprKind>(std::move(kind))),
      expression_domain(std::move(expression_domain)), context_domain(std::move(context_domain)) {}

// Example: `node = std::move(node.as<ExprKind::Unary>()->expr)` assigns a node its own child. If
// `kind` were replaced first, the old kind and the child inside it would be freed before the
// child's fields were read. Parking the old subtree in `old` delays that until the end of this
// block.
Expr& Expr::operator=(Expr&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this node's subtree: keep the old subtree alive until the
        // move is done.
        Expr old(std::move(*this));
        kind = std::move(other.kind);
        expression_domain = std::move(other.expression_domain);
        context_domain = std::move(other.context_domain);
    }
    return *this;
}

// A moved-from node has a null kind and owns nothing.
Expr::~Expr() {
    if (!kind) {
        return;
    }
    // Detach every descendant's kind before its parent kind is destroyed, so each node's own
    // destructor finds no subtree left and nothing recurses.
    std::vector<std::unique_ptr<ExprKind>> pending;
    // Each popped kind has its children's kinds moved onto `pending`, then is destroyed at the end
    // of the iteration. Its child `Expr`s now hold null kinds, so their destructors return at
    // once. Tree depth costs the size of `pending`, not call frames.
    pending.push_back(std::move(kind));
    while (!pending.empty()) {
        std::unique_ptr<ExprKind> current = std::move(pending.back());
        pending.pop_back();
        for_each_child(*current, [&](Expr& child) {
            if (child.kind) {
                pending.push_back(std::move(child.kind));
            }
        });
    }
}

// `done` holds finished copies. When a node's children are all copied, they are the last n entries
// of `done`, in child order. Example, `Binary(a, b)`: visiting a pushes a', visiting b pushes b',
// then the root takes [a', b'], erases them and pushes the root's copy.
Expr Expr::clone() const {
    // Post-order walk with an explicit stack: a node is copied once all its children are.
    struct Frame {
        const Expr* node;
        std::vector<const Expr*> children;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<Expr> done;
    stack.push_back(Frame{this, child_exprs(std::as_const(*kind))});
    while (!stack.empty()) {
        // `top` is used only on paths that do not push onto `stack`. The push below is followed
        // immediately by `continue`, so the reference is never used after reallocation.
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
            const Expr* child = top.children[top.next++];
            stack.push_back(Frame{child, child_exprs(std::as_const(*child->kind))});
            continue;
        }
        const Expr& node = *top.node;
        std::size_t n = top.children.size();
        // The span covers the newest n copies. `with_children` moves out of them before they are
        // erased.
        std::span<Expr> children(done.data() + (done.size() - n), n);
        Expr copy(with_children(*node.kind, children), node.expression_domain.copy(),
                  copy_optional(node.context_domain));
        // Drops the moved-from children so the parent's copy becomes the newest entry for its own
        // parent.
        done.erase(done.end() - static_cast<std::ptrdiff_t>(n), done.end());
        done.push_back(std::move(copy));
        stack.pop_back();
    }
    // Each finished node replaces its children with itself, so after the root only its copy
    // remains.
    return std::move(done.back());
}

// Each child is copied with the iterative `Expr::clone`; only this single level is rebuilt here.
ExprKind ExprKind::clone() const {
    std::vector<Expr> children;
    for (const Expr* child : child_exprs(*this)) {
        children.push_back(child->clone());
    }
    return with_children(*this, children);
}

StandardEquation StandardEquation::clone() const {
    return StandardEquation{variable, index_names, expr.clone()};
}

UseEquation UseEquation::clone() const {
    return UseEquation{callee, clone_all(output_exprs), clone_all(input_exprs)};
}

// Copies whichever equation alternative is held and wraps it back into an `Equation`.
Equation Equation::clone() const {
    return std::visit([](const auto& equation) { return Equation(equation.clone()); }, value);
}

Variable Variable::clone() const {
    return Variable{name, domain.copy()};
}

SystemBody SystemBody::clone() const {
    return SystemBody{domain.copy(), clone_all(equations)};
}

// Every list is deep-copied; the name is copied as a string.
System System::clone() const {
    return System{name,
                  parameter_domain.copy(),
                  clone_all(inputs),
                  clone_all(outputs),
                  clone_all(locals),
                  clone_all(bodies)};
}

} // namespace kelvo_transform

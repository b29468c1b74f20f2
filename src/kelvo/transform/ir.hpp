#pragma once

// The intermediate representation: a plain tree of owned values. Every expression node carries
// the sets that analysis computed for it. There are no parent links and no shared nodes; copies
// are explicit (`clone()`) and deep, and share nothing but the isl context.
//
// The children of every kind are listed once, in `for_each_child` below; every walk over the
// tree goes through it (or through `with_children` to rebuild a kind around new children), so
// no pass writes its own switch over children.
//
// Deep trees. An expression is as high as the source that produced it: the parser bounds the
// height of an expression at 1088 levels, parentheses leave no node behind, and no pass adds
// more than a few levels (normalization wraps variable reads in a dependence and moves
// restrictions, dependences and case splits past their neighbours without stacking them).
// Walks that visit every node once with little work per node (destruction, cloning, the
// printers, lowering, context refresh) use an explicit stack. Passes that rebuild the tree
// bottom-up (normalization) recurse once per level, with small frames, on that bound.

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/polynomial.hpp"
#include "kelvo/isl/set.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvo_transform {

// The operator of a `Reduce` or `MultiArg`. Both alternatives print as their text alone.
struct Operator {
    // A built-in operator, as written ("+", "max"); an absent operator is `Named` with empty text.
    struct Named {
        std::string text;
        bool operator==(const Named&) const = default;
    };
    // An external function: its qualified name, segments joined by ".".
    struct External {
        std::string name;
        bool operator==(const External&) const = default;
    };

    std::variant<Named, External> value;

    static Operator named(std::string text) { return Operator{Named{std::move(text)}}; }
    static Operator external(std::string name) { return Operator{External{std::move(name)}}; }

    const std::string& text() const;
    bool is_external() const { return std::holds_alternative<External>(value); }
    bool operator==(const Operator&) const = default;
};

struct ExprKind;

template <typename T, typename Variant>
inline constexpr bool is_alternative = false;
template <typename T, typename... Alternatives>
inline constexpr bool
    is_alternative<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);

// One expression node. `kind` is never null except in a moved-from node.
struct Expr {
    std::unique_ptr<ExprKind> kind;
    // The points of the node's index space at which the expression is defined.
    isl::Set expression_domain;
    // The points at which its value is needed; absent when it has not been computed.
    std::optional<isl::Set> context_domain;

    // The only constructor: moves `kind` into a fresh heap allocation.
    Expr(ExprKind kind, isl::Set expression_domain, std::optional<isl::Set> context_domain);
    Expr(Expr&& other) noexcept = default;
    Expr& operator=(Expr&& other) noexcept;
    // Releases the subtree without recursion, so a deep tree cannot exhaust the stack.
    ~Expr();

    // A deep copy (built without recursion).
    Expr clone() const;

    // The kind's alternative `T`, or null when the node is of another kind.
    template <typename T>
    T* as();
    template <typename T>
    const T* as() const;
};

// What an expression node is, with its children. The alternatives are in declaration order.
struct ExprKind {
    // A reference to a variable, read at the current point.
    struct Variable {
        std::string name;
    };
    struct Bool {
        bool value;
    };
    // An integer literal, kept as its source text.
    struct Int {
        std::string text;
    };
    // A real literal, kept as its source text.
    struct Real {
        std::string text;
    };
    // At each point z, the value of `expr` at the point `function` maps z to. `expr` lives in the
    // space of `function`'s range.
    struct Dependence {
        isl::MultiAff function;
        Expr expr;
    };
    // The value of an affine function of the indices.
    struct IndexFunction {
        isl::MultiAff function;
    };
    // The value of a piecewise quasi-polynomial of the indices.
    struct IndexPolynomial {
        isl::PwQPolynomial polynomial;
    };
    // `else` is a keyword, hence `else_`.
    struct If {
        Expr cond;
        Expr then;
        Expr else_;
    };
    struct Restrict {
        isl::Set domain;
        Expr expr;
    };
    // A restriction whose domain is inferred from the surrounding case.
    struct AutoRestrict {
        Expr expr;
    };
    // At each point, the value of the branch whose domain holds the point. Branches keep source
    // order.
    struct Case {
        std::optional<std::string> name;
        std::vector<Expr> branches;
    };
    // A reduction of `body` over the points that `projection` maps to the same result point.
    // `body` lives in the space of `projection`'s domain, whose indices `body_context` names.
    // (`operator` is a keyword, hence `operator_`.)
    struct Reduce {
        bool is_arg_reduce;
        Operator operator_;
        isl::MultiAff projection;
        std::vector<std::string> body_context;
        Expr body;
    };
    struct Convolution {
        isl::Set kernel_domain;
        Expr kernel;
        Expr data;
    };
    // `expr` read through an affine relation; `expr` lives in the relation's range space.
    struct Select {
        isl::Map relation;
        Expr expr;
    };
    // An operator or external function applied to any number of arguments, in source order.
    struct MultiArg {
        Operator operator_;
        std::vector<Expr> args;
    };
    // `operator_` is the operator's source text.
    struct Binary {
        std::string operator_;
        Expr lhs;
        Expr rhs;
    };
    struct Unary {
        std::string operator_;
        Expr expr;
    };

    using Value = std::variant<Variable, Bool, Int, Real, Dependence, IndexFunction,
                               IndexPolynomial, If, Restrict, AutoRestrict, Case, Reduce,
                               Convolution, Select, MultiArg, Binary, Unary>;

    Value value;

    // Any alternative converts to the kind that holds it.
    template <typename Alternative>
    requires is_alternative<std::remove_cvref_t<Alternative>, Value>
    ExprKind(Alternative&& alternative) : value(std::forward<Alternative>(alternative)) {}

    // A deep copy.
    ExprKind clone() const;
};

namespace detail {
template <typename T, typename... Us>
inline constexpr bool is_one_of = (std::is_same_v<T, Us> || ...);
} // namespace detail

// The child table: calls `f(child)` for every direct child of one alternative, in declaration
// order (branches and arguments in source order). `Alternative` may be const.
template <typename Alternative, typename F>
void for_each_child_of(Alternative& k, F&& f) {
    using T = std::remove_const_t<Alternative>;
    using K = ExprKind;
    using detail::is_one_of;
    if constexpr (is_one_of<T, K::Dependence, K::Restrict, K::AutoRestrict, K::Select, K::Unary>) {
        f(k.expr);
    } else if constexpr (std::is_same_v<T, K::If>) {
        f(k.cond);
        f(k.then);
        f(k.else_);
    } else if constexpr (std::is_same_v<T, K::Case>) {
        for (auto& branch : k.branches) {
            f(branch);
        }
    } else if constexpr (std::is_same_v<T, K::Reduce>) {
        f(k.body);
    } else if constexpr (std::is_same_v<T, K::Convolution>) {
        f(k.kernel);
        f(k.data);
    } else if constexpr (std::is_same_v<T, K::MultiArg>) {
        for (auto& arg : k.args) {
            f(arg);
        }
    } else if constexpr (std::is_same_v<T, K::Binary>) {
        f(k.lhs);
        f(k.rhs);
    } else {
        static_assert(is_one_of<T, K::Variable, K::Bool, K::Int, K::Real, K::IndexFunction,
                                K::IndexPolynomial>,
                      "every alternative with children is listed above");
    }
}

// `for_each_child_of` over whichever alternative `kind` holds (`Kind` is `ExprKind`, possibly
// const).
template <typename Kind, typename F>
requires std::is_same_v<std::remove_const_t<Kind>, ExprKind>
void for_each_child(Kind& kind, F&& f) {
    std::visit([&](auto& k) { for_each_child_of(k, f); }, kind.value);
}

// The number of direct children.
std::size_t child_count(const ExprKind& kind);

// The direct children of a node, in `for_each_child` order.
std::vector<Expr*> child_exprs(ExprKind& kind);
std::vector<const Expr*> child_exprs(const ExprKind& kind);

// A kind like `kind` (every field but the children copied) whose children are `children`, taken
// in `for_each_child` order. Their number must be `child_count(kind)`.
ExprKind with_children(const ExprKind& kind, std::span<Expr> children);

template <typename T>
T* Expr::as() {
    return std::get_if<T>(&kind->value);
}

template <typename T>
const T* Expr::as() const {
    return std::get_if<T>(&kind->value);
}

// Defines one variable point-wise.
struct StandardEquation {
    // The defined variable (an output or a local).
    std::string variable;
    // The index names of the left-hand side; empty for a scalar definition.
    std::vector<std::string> index_names;
    Expr expr;

    StandardEquation clone() const;
};

// A call of another system.
struct UseEquation {
    // The called system's qualified name, segments joined by "."; empty when absent.
    std::string callee;
    std::vector<Expr> output_exprs;
    std::vector<Expr> input_exprs;

    UseEquation clone() const;
};

struct Equation {
    std::variant<StandardEquation, UseEquation> value;

    Equation(StandardEquation equation) : value(std::move(equation)) {}
    Equation(UseEquation equation) : value(std::move(equation)) {}

    Equation clone() const;
};

struct Variable {
    std::string name;
    // The declared domain: the points at which the variable has a value.
    isl::Set domain;

    Variable clone() const;
};

struct SystemBody {
    // The parameter domain under which this body applies.
    isl::Set domain;
    std::vector<Equation> equations;

    SystemBody clone() const;
};

// One compiled system. The kind of a variable is given by the list that holds it.
struct System {
    // Empty when the declaration has no name.
    std::string name;
    isl::Set parameter_domain;
    std::vector<Variable> inputs;
    std::vector<Variable> outputs;
    std::vector<Variable> locals;
    std::vector<SystemBody> bodies;

    System clone() const;
};

// Deep copy of a sequence of IR values.
template <typename T>
std::vector<T> clone_all(const std::vector<T>& values) {
    std::vector<T> copies;
    copies.reserve(values.size());
    for (const T& value : values) {
        copies.push_back(value.clone());
    }
    return copies;
}

} // namespace kelvo_transform

/*
 * Each typed class is a handle that stores one SyntaxNode and checks its kind when it is built.
 * AstKind serves the classes that match exactly one kind. Equation, Expr, CalcExpr and FnExpr each
 * take a can_cast that accepts a set of kinds. The child and children helpers walk a node's direct
 * children through the green tree and read each child's kind by index before building a handle.
 * Only children that pass T::can_cast get a handle, so a mismatch never reaches a throwing
 * constructor. To wrap a node of unknown kind, call cast() first, because the constructors throw
 * on the wrong kind.
 */
#pragma once

// The typed view over the syntax tree: one thin handle class per node kind, wrapping a
// SyntaxNode, with accessors that search the node's direct children. After error recovery any
// child may be missing; accessors then return an empty optional or an empty sequence.
//
// Four classes stand for a choice among several kinds: Equation, Expr, CalcExpr and FnExpr.
// Their kind() names the alternative; as<T>() or variant() gives it typed.

#include "kelvo/syntax/syntax_kind.hpp"
#include "kelvo/syntax/text_range.hpp"
#include "kelvo/syntax/token_kind.hpp"
#include "kelvo/syntax/tree.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_syntax {

// The base of every typed class: the wrapped node and what every node has.
class AstNode {
  public:
    // Returns a reference into this handle, so it stays valid only as long as the handle does.
    const SyntaxNode& syntax() const { return node_; }
    TextRange text_range() const { return node_.text_range(); }
    // The node's text: from its first to its last token, interior trivia included.
    std::string_view text() const { return node_.text(); }

    // Both sides bind as AstNode, so handles of different typed classes over the same node compare
    // equal. For example, a Root and an AstNode made from the same node are equal.
    friend bool operator==(const AstNode& a, const AstNode& b) { return a.node_ == b.node_; }

  protected:
    // Throws kelvo::InternalError unless can_cast(node.kind()).
    AstNode(SyntaxNode node, bool (*can_cast)(SyntaxKind));

    // Held by value and protected, so the choice classes can read its kind directly in kind() and
    // as<T>().
    SyntaxNode node_;
};

// A typed class for exactly one kind. The constructor checks the kind; cast() tests it.
template <class Derived, SyntaxKind K>
class AstKind : public AstNode {
  public:
    // The single kind this class accepts, usable at compile time.
    static constexpr SyntaxKind kKind = K;
    // An exact match only; a kind that merely belongs to the same choice class is rejected.
    static bool can_cast(SyntaxKind kind) { return kind == K; }
    // Tests the kind before building the handle, so a wrong kind gives nullopt instead of the
    // InternalError the constructor would throw.
    static std::optional<Derived> cast(const SyntaxNode& node) {
        if (!can_cast(node.kind())) {
            return std::nullopt;
        }
        // The kind has already been checked here, so the constructor's second check cannot fail.
        return Derived(node);
    }
    // Hands the base its own exact-kind test, so the base constructor rejects every other kind.
    // Derived classes pick this up through using AstKind::AstKind.
    explicit AstKind(SyntaxNode node) : AstNode(std::move(node), &AstKind::can_cast) {}
};

// ---- generic helpers: all search the direct children, in source order ----

// The n-th (from 0) child node that casts to T.
template <class T>
std::optional<T> child(const SyntaxNode& node, std::size_t n = 0) {
    // Stays empty unless a matching child is reached, so too few matches give nullopt.
    std::optional<T> found;
    // The green tree is read by child index, so a handle is built only for the child that is
    // returned.
    const GreenTree& g = node.green();
    // The callback returns false once the match is stored and true otherwise, which serves as the
    // stop or continue signal to the walk.
    g.for_each_child(node.index(), [&](std::uint32_t c) {
        // The && short-circuits, so n counts down only on matching children. With n = 1, the first
        // match tests 1 == 0 (false) and leaves n at 0. The second match tests 0 == 0 and is
        // returned. Children of other kinds are skipped without touching n.
        if (T::can_cast(g.node_kind(c)) && n-- == 0) {
            found = T(node.at(c));
            // Turns the child index into a SyntaxNode before wrapping it. T's constructor repeats
            // the kind check, which passes here.
            return false;
        }
        return true;
    });
    return found;
}

// All child nodes that cast to T.
template <class T>
std::vector<T> children(const SyntaxNode& node) {
    // Stays empty when no child casts to T; a missing child is never an error.
    std::vector<T> out;
    const GreenTree& g = node.green();
    g.for_each_child(node.index(), [&](std::uint32_t c) {
        // Same per-child test as child(), but without a counter.
        if (T::can_cast(g.node_kind(c))) {
            out.push_back(T(node.at(c)));
        }
        // Always continues, so every direct child is visited and the matches keep source order.
        return true;
    });
    return out;
}

// The first direct token of the kind.
std::optional<SyntaxToken> token(const SyntaxNode& node, TokenKind kind);
// All direct tokens of the kind.
std::vector<SyntaxToken> tokens(const SyntaxNode& node, TokenKind kind);
// The node's full text (as SyntaxNode::text()).
inline std::string_view text(const SyntaxNode& node) {
    return node.text();
}

// The four choice classes are declared ahead because many accessors below return them or vectors
// of them.
class Equation;
class Expr;
class CalcExpr;
class FnExpr;

// One declaration per typed class, so accessors can name classes that are defined further down.
class Root;
class Import;
class KelvoConstant;
class ExternalFunction;
class KelvoPackage;
class QualifiedName;
class System;
class DefineSection;
class PolyhedralObject;
class Inputs;
class Outputs;
class Locals;
class Variable;
class FuzzyVariable;
class SystemBody;
class StandardEquation;
class UseEquation;
class IfExpr;
class RestrictExpr;
class AutoRestrictExpr;
class CaseExpr;
class VariableExpr;
class DependenceExpr;
class IndexExpr;
class ReduceExpr;
class ConvolutionExpr;
class SelectExpr;
class MultiArgExpr;
class BinaryExpr;
class UnaryExpr;
class ParenExpr;
class BoolLit;
class IntLit;
class RealLit;
class ParamDomain;
class Domain;
class ArrayDomain;
class Relation;
class Function;
class ArrayFunction;
class Polynomial;
class ArrayPolynomial;
class DefinedObject;
class VariableDomain;
class RectangularDomain;
class UnaryCalcExpr;
class BinaryCalcExpr;
class CalcParenExpr;
class FnLiteral;
class FnFloor;
class FnBinaryExpr;
class FuzzyFunction;
class ArrayFuzzyFunction;

// The file's top level. Each list holds the direct children of that kind in source order, and
// nested items inside packages are not included.
class Root : public AstKind<Root, SyntaxKind::ROOT> {
  public:
    using AstKind::AstKind;
    std::vector<Import> imports() const;
    std::vector<KelvoConstant> constants() const;
    std::vector<ExternalFunction> external_functions() const;
    std::vector<KelvoPackage> packages() const;
    std::vector<System> systems() const;
};

// qualified_name() is empty when recovery left the import without a name.
class Import : public AstKind<Import, SyntaxKind::IMPORT> {
  public:
    using AstKind::AstKind;
    std::optional<QualifiedName> qualified_name() const;
};

// Both the name and the value are raw tokens; nothing here converts the value.
class KelvoConstant : public AstKind<KelvoConstant, SyntaxKind::CONSTANT> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::optional<SyntaxToken> value() const;
};

class ExternalFunction : public AstKind<ExternalFunction, SyntaxKind::EXTERNAL_FUNCTION> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::optional<SyntaxToken> cardinality() const;
};

// packages() allows packages to nest, and each list holds only this package's direct children.
class KelvoPackage : public AstKind<KelvoPackage, SyntaxKind::PACKAGE> {
  public:
    using AstKind::AstKind;
    std::optional<QualifiedName> qualified_name() const;
    std::vector<KelvoConstant> constants() const;
    std::vector<ExternalFunction> external_functions() const;
    std::vector<KelvoPackage> packages() const;
    std::vector<System> systems() const;
};

// segments() returns the name tokens in source order, for a name of one or more parts.
class QualifiedName : public AstKind<QualifiedName, SyntaxKind::QUALIFIED_NAME> {
  public:
    using AstKind::AstKind;
    std::vector<SyntaxToken> segments() const;
};

// Every section accessor is optional, because a system may lack any section. bodies() may hold
// several SystemBody nodes.
class System : public AstKind<System, SyntaxKind::SYSTEM> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::optional<ParamDomain> param_domain() const;
    std::optional<DefineSection> define_section() const;
    std::optional<Inputs> inputs() const;
    std::optional<Outputs> outputs() const;
    std::optional<Locals> locals() const;
    std::optional<Expr> test_expr() const;
    std::vector<SystemBody> bodies() const;
};

class DefineSection : public AstKind<DefineSection, SyntaxKind::DEFINE_SECTION> {
  public:
    using AstKind::AstKind;
    std::vector<PolyhedralObject> objects() const;
};

class PolyhedralObject : public AstKind<PolyhedralObject, SyntaxKind::POLYHEDRAL_OBJECT> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::optional<CalcExpr> expr() const;
};

// Inputs, Outputs and Locals have the same accessors but are distinct kinds, so a handle of one
// never casts to another.
class Inputs : public AstKind<Inputs, SyntaxKind::INPUTS> {
  public:
    using AstKind::AstKind;
    std::vector<Variable> variables() const;
    std::vector<FuzzyVariable> fuzzy_variables() const;
};

class Outputs : public AstKind<Outputs, SyntaxKind::OUTPUTS> {
  public:
    using AstKind::AstKind;
    std::vector<Variable> variables() const;
    std::vector<FuzzyVariable> fuzzy_variables() const;
};

class Locals : public AstKind<Locals, SyntaxKind::LOCALS> {
  public:
    using AstKind::AstKind;
    std::vector<Variable> variables() const;
    std::vector<FuzzyVariable> fuzzy_variables() const;
};

// domain() returns a CalcExpr, so the caller picks the concrete domain form through kind(),
// as<T>() or variant().
class Variable : public AstKind<Variable, SyntaxKind::VARIABLE> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::optional<CalcExpr> domain() const;
};

// Like Variable, but with a second calculator expression, range(), beside domain().
class FuzzyVariable : public AstKind<FuzzyVariable, SyntaxKind::FUZZY_VARIABLE> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::optional<CalcExpr> domain() const;
    std::optional<CalcExpr> range() const;
};

// when_domain() is optional, and equations() may mix standard and use equations through Equation.
class SystemBody : public AstKind<SystemBody, SyntaxKind::SYSTEM_BODY> {
  public:
    using AstKind::AstKind;
    std::optional<ArrayDomain> when_domain() const;
    std::vector<Equation> equations() const;
};

class StandardEquation : public AstKind<StandardEquation, SyntaxKind::STANDARD_EQUATION> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> variable_name() const;
    std::vector<SyntaxToken> index_names() const;
    std::optional<Expr> expr() const;
};

// Outputs, callee, parameters and inputs are separate accessors. Each can be empty on its own
// after recovery.
class UseEquation : public AstKind<UseEquation, SyntaxKind::USE_EQUATION> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> instantiation_domain() const;
    std::vector<SyntaxToken> subsystem_dims() const;
    std::vector<Expr> output_exprs() const;
    std::optional<QualifiedName> callee() const;
    std::optional<ArrayFunction> call_params() const;
    std::vector<Expr> input_exprs() const;
};

class IfExpr : public AstKind<IfExpr, SyntaxKind::IF_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<Expr> cond() const;
    std::optional<Expr> then_branch() const;
    std::optional<Expr> else_branch() const;
};

// The domain that restricts expr() comes from a calculator expression, not from an expression.
class RestrictExpr : public AstKind<RestrictExpr, SyntaxKind::RESTRICT_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> domain_source() const;
    std::optional<Expr> expr() const;
};

class AutoRestrictExpr : public AstKind<AutoRestrictExpr, SyntaxKind::AUTO_RESTRICT_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<Expr> expr() const;
};

// name() is optional, and branches() lists every branch expression in source order.
class CaseExpr : public AstKind<CaseExpr, SyntaxKind::CASE_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
    std::vector<Expr> branches() const;
};

class VariableExpr : public AstKind<VariableExpr, SyntaxKind::VARIABLE_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
};

class DependenceExpr : public AstKind<DependenceExpr, SyntaxKind::DEPENDENCE_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> function() const;
    std::optional<Expr> applied_expr() const;
};

class IndexExpr : public AstKind<IndexExpr, SyntaxKind::INDEX_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> source() const;
};

// is_arg_reduce() returns a plain bool. The operator is either a named token or an external
// qualified name, with separate accessors for the two.
class ReduceExpr : public AstKind<ReduceExpr, SyntaxKind::REDUCE_EXPR> {
  public:
    using AstKind::AstKind;
    bool is_arg_reduce() const;
    std::optional<SyntaxToken> named_operator() const;
    std::optional<QualifiedName> external_operator() const;
    std::optional<CalcExpr> projection() const;
    std::optional<Expr> body() const;
};

class ConvolutionExpr : public AstKind<ConvolutionExpr, SyntaxKind::CONVOLUTION_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> kernel_domain() const;
    std::optional<Expr> kernel_expr() const;
    std::optional<Expr> data_expr() const;
};

class SelectExpr : public AstKind<SelectExpr, SyntaxKind::SELECT_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> relation() const;
    std::optional<Expr> expr() const;
};

// The operator appears in the same two forms as in ReduceExpr, followed by any number of argument
// expressions.
class MultiArgExpr : public AstKind<MultiArgExpr, SyntaxKind::MULTI_ARG_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> named_operator() const;
    std::optional<QualifiedName> external_function() const;
    std::vector<Expr> args() const;
};

class BinaryExpr : public AstKind<BinaryExpr, SyntaxKind::BINARY_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<Expr> lhs() const;
    std::optional<Expr> rhs() const;
    std::optional<SyntaxToken> operator_token() const;
};

class UnaryExpr : public AstKind<UnaryExpr, SyntaxKind::UNARY_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> operator_token() const;
    std::optional<Expr> operand() const;
};

class ParenExpr : public AstKind<ParenExpr, SyntaxKind::PAREN_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<Expr> inner() const;
};

// value() is optional, so a literal whose token is missing after recovery yields nullopt.
class BoolLit : public AstKind<BoolLit, SyntaxKind::BOOL_LIT> {
  public:
    using AstKind::AstKind;
    std::optional<bool> value() const;
};

// This text() hides AstNode::text() and returns a string_view rather than an optional, so the
// caller must handle empty text.
class IntLit : public AstKind<IntLit, SyntaxKind::INT_LIT> {
  public:
    using AstKind::AstKind;
    std::string_view text() const;
};

class RealLit : public AstKind<RealLit, SyntaxKind::REAL_LIT> {
  public:
    using AstKind::AstKind;
    std::string_view text() const;
};

// Like Domain, Relation and the polynomial kinds, it gives its content as a text slice through
// isl_text() rather than as parsed children.
class ParamDomain : public AstKind<ParamDomain, SyntaxKind::PARAM_DOMAIN> {
  public:
    using AstKind::AstKind;
    std::string_view isl_text() const;
    std::vector<SyntaxToken> param_names() const;
};

class Domain : public AstKind<Domain, SyntaxKind::DOMAIN> {
  public:
    using AstKind::AstKind;
    std::string_view isl_text() const;
};

class ArrayDomain : public AstKind<ArrayDomain, SyntaxKind::ARRAY_DOMAIN> {
  public:
    using AstKind::AstKind;
    std::string_view isl_text() const;
};

class Relation : public AstKind<Relation, SyntaxKind::RELATION> {
  public:
    using AstKind::AstKind;
    std::string_view isl_text() const;
};

// Pairs index_names() with exprs(); each FnExpr is a typed choice among literal, floor and binary
// forms.
class Function : public AstKind<Function, SyntaxKind::FUNCTION> {
  public:
    using AstKind::AstKind;
    std::vector<SyntaxToken> index_names() const;
    std::vector<FnExpr> exprs() const;
};

// raw_elements() returns text slices, not typed nodes.
class ArrayFunction : public AstKind<ArrayFunction, SyntaxKind::ARRAY_FUNCTION> {
  public:
    using AstKind::AstKind;
    std::vector<std::string_view> raw_elements() const;
};

class Polynomial : public AstKind<Polynomial, SyntaxKind::POLYNOMIAL> {
  public:
    using AstKind::AstKind;
    std::string_view isl_text() const;
};

class ArrayPolynomial : public AstKind<ArrayPolynomial, SyntaxKind::ARRAY_POLYNOMIAL> {
  public:
    using AstKind::AstKind;
    std::string_view isl_text() const;
};

class DefinedObject : public AstKind<DefinedObject, SyntaxKind::DEFINED_OBJECT> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
};

class VariableDomain : public AstKind<VariableDomain, SyntaxKind::VARIABLE_DOMAIN> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> name() const;
};

// Returns only the index name tokens.
class RectangularDomain : public AstKind<RectangularDomain, SyntaxKind::RECTANGULAR_DOMAIN> {
  public:
    using AstKind::AstKind;
    std::vector<SyntaxToken> index_names() const;
};

class UnaryCalcExpr : public AstKind<UnaryCalcExpr, SyntaxKind::UNARY_CALC_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<SyntaxToken> operator_token() const;
    std::optional<CalcExpr> operand() const;
};

// lhs and rhs are CalcExpr, so calculator operations nest. This is separate from BinaryExpr, which
// nests Expr.
class BinaryCalcExpr : public AstKind<BinaryCalcExpr, SyntaxKind::BINARY_CALC_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> lhs() const;
    std::optional<CalcExpr> rhs() const;
    std::optional<SyntaxToken> operator_token() const;
};

class CalcParenExpr : public AstKind<CalcParenExpr, SyntaxKind::CALC_PAREN_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<CalcExpr> inner() const;
};

class FnLiteral : public AstKind<FnLiteral, SyntaxKind::FN_LITERAL> {
  public:
    using AstKind::AstKind;
    std::string_view text() const;
};

class FnFloor : public AstKind<FnFloor, SyntaxKind::FN_FLOOR> {
  public:
    using AstKind::AstKind;
    std::optional<FnExpr> operand() const;
};

class FnBinaryExpr : public AstKind<FnBinaryExpr, SyntaxKind::FN_BINARY_EXPR> {
  public:
    using AstKind::AstKind;
    std::optional<FnExpr> lhs() const;
    std::optional<FnExpr> rhs() const;
    std::optional<SyntaxToken> operator_token() const;
};

// Has no accessors of its own; only the AstNode members apply. It is one of the CalcExpr
// alternatives.
class FuzzyFunction : public AstKind<FuzzyFunction, SyntaxKind::FUZZY_FUNCTION> {
  public:
    using AstKind::AstKind;
};

// Also has no accessors of its own, and is likewise a CalcExpr alternative.
class ArrayFuzzyFunction : public AstKind<ArrayFuzzyFunction, SyntaxKind::ARRAY_FUZZY_FUNCTION> {
  public:
    using AstKind::AstKind;
};

// A standard or a use equation.
class Equation : public AstNode {
  public:
    using Variant = std::variant<StandardEquation, UseEquation>;

    // Accepts the kinds of both alternatives.
    static bool can_cast(SyntaxKind kind);
    static std::optional<Equation> cast(const SyntaxNode& node) {
        if (!can_cast(node.kind())) {
            return std::nullopt;
        }
        return Equation(node);
    }
    // Throws kelvo::InternalError for any kind that is neither alternative, which is why cast()
    // checks first.
    explicit Equation(SyntaxNode node) : AstNode(std::move(node), &Equation::can_cast) {}

    // The kind of the alternative.
    SyntaxKind kind() const { return node_.kind(); }
    // The alternative as T, if it is one.
    template <class T>
    std::optional<T> as() const {
        // Delegates to T::cast, so T need not be one of the Variant alternatives. A
        // non-alternative such as Root simply yields nullopt.
        return T::cast(node_);
    }
    Variant variant() const;
};

// An expression: kinds IF_EXPR to REAL_LIT.
class Expr : public AstNode {
  public:
    using Variant =
        std::variant<IfExpr, RestrictExpr, AutoRestrictExpr, CaseExpr, VariableExpr, DependenceExpr,
                     IndexExpr, ReduceExpr, ConvolutionExpr, SelectExpr, MultiArgExpr, BinaryExpr,
                     UnaryExpr, ParenExpr, BoolLit, IntLit, RealLit>;

    // Accepts every kind listed in Variant and nothing else, so a CalcExpr kind is rejected here.
    static bool can_cast(SyntaxKind kind);
    static std::optional<Expr> cast(const SyntaxNode& node) {
        if (!can_cast(node.kind())) {
            return std::nullopt;
        }
        return Expr(node);
    }
    // Throws on a non-expression kind, so use cast() when the kind is not yet known.
    explicit Expr(SyntaxNode node) : AstNode(std::move(node), &Expr::can_cast) {}

    // The kind of the alternative.
    SyntaxKind kind() const { return node_.kind(); }
    // The alternative as T, if it is one.
    template <class T>
    std::optional<T> as() const {
        // For example, as<BinaryExpr>() on an IntLit expression returns nullopt and does not
        // throw.
        return T::cast(node_);
    }
    Variant variant() const;
};

// A calculator expression: kinds PARAM_DOMAIN to CALC_PAREN_EXPR, FUZZY_FUNCTION and
// ARRAY_FUZZY_FUNCTION.
class CalcExpr : public AstNode {
  public:
    using Variant = std::variant<ParamDomain, Domain, ArrayDomain, Relation, Function,
                                 ArrayFunction, Polynomial, ArrayPolynomial, DefinedObject,
                                 VariableDomain, RectangularDomain, UnaryCalcExpr, BinaryCalcExpr,
                                 CalcParenExpr, FuzzyFunction, ArrayFuzzyFunction>;

    // Its kinds do not overlap with Expr's, so a node casts to at most one of the two.
    static bool can_cast(SyntaxKind kind);
    static std::optional<CalcExpr> cast(const SyntaxNode& node) {
        if (!can_cast(node.kind())) {
            return std::nullopt;
        }
        return CalcExpr(node);
    }
    // Throws on any kind outside the set listed in Variant.
    explicit CalcExpr(SyntaxNode node) : AstNode(std::move(node), &CalcExpr::can_cast) {}

    // The kind of the alternative.
    SyntaxKind kind() const { return node_.kind(); }
    // The alternative as T, if it is one.
    template <class T>
    std::optional<T> as() const {
        return T::cast(node_);
    }
    Variant variant() const;
};

// A function-literal expression.
class FnExpr : public AstNode {
  public:
    using Variant = std::variant<FnLiteral, FnFloor, FnBinaryExpr>;

    // Accepts the three function-literal kinds in Variant.
    static bool can_cast(SyntaxKind kind);
    static std::optional<FnExpr> cast(const SyntaxNode& node) {
        if (!can_cast(node.kind())) {
            return std::nullopt;
        }
        return FnExpr(node);
    }
    // Throws kelvo::InternalError when the kind is not one of those three.
    explicit FnExpr(SyntaxNode node) : AstNode(std::move(node), &FnExpr::can_cast) {}

    // The kind of the alternative.
    SyntaxKind kind() const { return node_.kind(); }
    // The alternative as T, if it is one.
    template <class T>
    std::optional<T> as() const {
        return T::cast(node_);
    }
    Variant variant() const;
};

} // namespace kelvo_syntax

// Hashes the wrapped SyntaxNode, which matches operator==, so equal handles hash equal.
// std::hash<Root> and the other derived classes are not covered, so an unordered container keyed
// by a derived class needs AstNode as its key or an explicit hasher.
template <>
struct std::hash<kelvo_syntax::AstNode> {
    // Marked noexcept, which requires the SyntaxNode hash it forwards to not throw.
    std::size_t operator()(const kelvo_syntax::AstNode& node) const noexcept {
        return std::hash<kelvo_syntax::SyntaxNode>()(node.syntax());
    }
};

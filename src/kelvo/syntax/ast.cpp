/*
 * Implements the accessors of the typed syntax wrappers, each of which views one node of a green
 * syntax tree. Token accessors scan a node's direct tokens in order through for_each_token and
 * return the first match, all matches, or the first of a set of operator kinds. Child accessors go
 * through the child and children templates and pick Expr, CalcExpr and other children by position.
 * The Equation, Expr, CalcExpr and FnExpr wrappers pair a can_cast predicate with a variant()
 * dispatch over the same kinds. The AstNode constructor throws an internal error when given a node
 * that its predicate rejects. Token accessors rescan the node on every call.
 */
#include "kelvo/syntax/ast.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/support/text.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace kelvo_syntax {

namespace {

// Operator kinds accepted by ReduceExpr and MultiArgExpr; the keywords KwSum and KwProd and the
// symbols Plus and Star are separate token kinds, and all four are listed.
constexpr std::array kReductionOperators = {TokenKind::KwMin, TokenKind::KwMax, TokenKind::KwProd,
                                            TokenKind::KwSum, TokenKind::KwAnd, TokenKind::KwOr,
                                            TokenKind::KwXor, TokenKind::Plus,  TokenKind::Star};

// Used only by BinaryExpr; Minus also appears among the unary operators, and which table is
// consulted depends on the node's wrapper, not on the token.
constexpr std::array kBinaryOperators = {
    TokenKind::KwMin, TokenKind::KwMax, TokenKind::KwAnd, TokenKind::KwOr, TokenKind::KwXor,
    TokenKind::LtEq,  TokenKind::GtEq,  TokenKind::NotEq, TokenKind::Eq,   TokenKind::Lt,
    TokenKind::Gt,    TokenKind::Plus,  TokenKind::Minus, TokenKind::Star, TokenKind::Slash};

// Used only by UnaryExpr.
constexpr std::array kUnaryOperators = {TokenKind::KwNot, TokenKind::Minus};

// Used only by UnaryCalcExpr; each entry is a keyword token.
constexpr std::array kUnaryCalcOperators = {TokenKind::KwDomain,     TokenKind::KwRange,
                                            TokenKind::KwComplement, TokenKind::KwAffineHull,
                                            TokenKind::KwPolyHull,   TokenKind::KwReverse};

// Used only by BinaryCalcExpr; Plus, Minus and Star also appear in the expression tables, and the
// wrapper decides which table applies.
constexpr std::array kBinaryCalcOperators = {TokenKind::KwCross,
                                             TokenKind::KwIntersectRange,
                                             TokenKind::KwSubtractRange,
                                             TokenKind::Plus,
                                             TokenKind::Minus,
                                             TokenKind::Star,
                                             TokenKind::At};

// Used only by FnBinaryExpr; Eq sits alongside the arithmetic operators.
constexpr std::array kFnBinaryOperators = {TokenKind::Eq,   TokenKind::Plus,  TokenKind::Minus,
                                           TokenKind::Star, TokenKind::Slash, TokenKind::Percent};

// Calls f(token index, kind) for every direct token of the node until f returns false.
template <class F>
void for_each_token(const SyntaxNode& node, F&& f) {
    const GreenTree& g = node.green();
    g.for_each_element(node.index(), [&](bool is_node, std::uint32_t i) {
        // Returning true for child nodes lets the walk go past them, so f sees only the node's own
        // tokens; a false from f ends the walk early.
        return is_node || f(i, g.tokens().kind(i));
    });
}

SyntaxToken make_token(const SyntaxNode& node, std::uint32_t index) {
    // Each token is made with this node's index as its parent, so it belongs to this node rather
    // than to a descendant.
    return SyntaxToken(node.tree(), index, node.index());
}

template <std::size_t N>
std::optional<SyntaxToken> first_token_among(const SyntaxNode& node,
                                             const std::array<TokenKind, N>& kinds) {
    std::optional<SyntaxToken> found;
    // The first token in node order that matches any listed kind wins, not the first kind in the
    // array; in a node whose tokens are Minus then Plus, Minus is found.
    for_each_token(node, [&](std::uint32_t i, SyntaxKind k) {
        for (TokenKind want : kinds) {
            if (k == to_syntax_kind(want)) {
                found = make_token(node, i);
                return false;
            }
        }
        return true;
    });
    return found;
}

// The Expr children before (or after) the first QualifiedName child.
std::vector<Expr> exprs_around_qualified_name(const SyntaxNode& node, bool after) {
    std::vector<Expr> out;
    bool seen = false;
    const GreenTree& g = node.green();
    // Without after, the walk stops at the first QualifiedName and keeps the Expr children seen so
    // far. With after, it goes on and keeps only the Exprs that follow it. Without any
    // QualifiedName child, the before list holds every Expr child and the after list holds none.
    g.for_each_child(node.index(), [&](std::uint32_t c) {
        SyntaxKind k = g.node_kind(c);
        if (k == SyntaxKind::QUALIFIED_NAME && !seen) {
            seen = true;
            return after; // the outputs end here
        }
        if (Expr::can_cast(k) && seen == after) {
            out.push_back(Expr(node.at(c)));
        }
        return true;
    });
    return out;
}

// The Ident tokens before the first `marker` token (when `before`), or after it.
std::vector<SyntaxToken> idents_relative_to(const SyntaxNode& node, TokenKind marker, bool before) {
    std::vector<SyntaxToken> out;
    bool passed = false;
    // With before, the walk stops at the first marker; otherwise Idents are collected only after a
    // marker has been passed. Without any marker, before yields every direct Ident and after
    // yields none.
    for_each_token(node, [&](std::uint32_t i, SyntaxKind k) {
        if (k == to_syntax_kind(marker) && !passed) {
            passed = true;
            return !before;
        }
        if (k == SyntaxKind::Ident && (before || passed)) {
            out.push_back(make_token(node, i));
        }
        return true;
    });
    return out;
}

} // namespace

AstNode::AstNode(SyntaxNode node, bool (*can_cast)(SyntaxKind)) : node_(std::move(node)) {
    // Wrappers built through this constructor check the node's kind once, here, and report its
    // name in the error.
    if (!can_cast(node_.kind())) {
        throw kelvo::InternalError("typed syntax node made from a node of kind " +
                                   std::string(syntax_kind_name(node_.kind())));
    }
}

std::optional<SyntaxToken> token(const SyntaxNode& node, TokenKind kind) {
    // Absent when the node has no direct token of that kind; tokens inside child nodes are never
    // considered.
    std::optional<SyntaxToken> found;
    for_each_token(node, [&](std::uint32_t i, SyntaxKind k) {
        if (k == to_syntax_kind(kind)) {
            found = make_token(node, i);
            return false;
        }
        return true;
    });
    return found;
}

std::vector<SyntaxToken> tokens(const SyntaxNode& node, TokenKind kind) {
    // Every direct token of the kind, in node order; empty when there are none.
    std::vector<SyntaxToken> out;
    for_each_token(node, [&](std::uint32_t i, SyntaxKind k) {
        if (k == to_syntax_kind(kind)) {
            out.push_back(make_token(node, i));
        }
        return true;
    });
    return out;
}

std::vector<Import> Root::imports() const {
    // Each Root list holds the direct children of one wrapper type, in node order.
    return children<Import>(node_);
}

std::vector<KelvoConstant> Root::constants() const {
    return children<KelvoConstant>(node_);
}

std::vector<ExternalFunction> Root::external_functions() const {
    return children<ExternalFunction>(node_);
}

std::vector<KelvoPackage> Root::packages() const {
    return children<KelvoPackage>(node_);
}

std::vector<System> Root::systems() const {
    return children<System>(node_);
}

std::optional<QualifiedName> Import::qualified_name() const {
    return child<QualifiedName>(node_);
}

std::optional<SyntaxToken> KelvoConstant::name() const {
    // The first direct Ident; absent when the node has none.
    return token(node_, TokenKind::Ident);
}

std::optional<SyntaxToken> KelvoConstant::value() const {
    // The first direct IntNumber token, returned as a token rather than a parsed number.
    return token(node_, TokenKind::IntNumber);
}

std::optional<SyntaxToken> ExternalFunction::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<SyntaxToken> ExternalFunction::cardinality() const {
    return token(node_, TokenKind::IntNumber);
}

std::optional<QualifiedName> KelvoPackage::qualified_name() const {
    return child<QualifiedName>(node_);
}

std::vector<KelvoConstant> KelvoPackage::constants() const {
    return children<KelvoConstant>(node_);
}

std::vector<ExternalFunction> KelvoPackage::external_functions() const {
    return children<ExternalFunction>(node_);
}

std::vector<KelvoPackage> KelvoPackage::packages() const {
    return children<KelvoPackage>(node_);
}

std::vector<System> KelvoPackage::systems() const {
    return children<System>(node_);
}

std::vector<SyntaxToken> QualifiedName::segments() const {
    // `floor` is a keyword of the calculator language and, followed by an argument list in an
    // expression, the name of the math function.
    std::vector<SyntaxToken> out;
    // Keeps Ident and KwFloor tokens in node order and skips all others, such as the separators
    // between segments.
    for_each_token(node_, [&](std::uint32_t i, SyntaxKind k) {
        if (k == to_syntax_kind(TokenKind::Ident) || k == to_syntax_kind(TokenKind::KwFloor)) {
            out.push_back(make_token(node_, i));
        }
        return true;
    });
    return out;
}

std::optional<SyntaxToken> System::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<ParamDomain> System::param_domain() const {
    return child<ParamDomain>(node_);
}

std::optional<DefineSection> System::define_section() const {
    return child<DefineSection>(node_);
}

std::optional<Inputs> System::inputs() const {
    return child<Inputs>(node_);
}

std::optional<Outputs> System::outputs() const {
    return child<Outputs>(node_);
}

std::optional<Locals> System::locals() const {
    return child<Locals>(node_);
}

std::optional<Expr> System::test_expr() const {
    // The first Expr child of the system node, absent when there is none.
    return child<Expr>(node_);
}

std::vector<SystemBody> System::bodies() const {
    return children<SystemBody>(node_);
}

std::vector<PolyhedralObject> DefineSection::objects() const {
    return children<PolyhedralObject>(node_);
}

std::optional<SyntaxToken> PolyhedralObject::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<CalcExpr> PolyhedralObject::expr() const {
    return child<CalcExpr>(node_);
}

std::vector<Variable> Inputs::variables() const {
    return children<Variable>(node_);
}

std::vector<FuzzyVariable> Inputs::fuzzy_variables() const {
    return children<FuzzyVariable>(node_);
}

std::vector<Variable> Outputs::variables() const {
    return children<Variable>(node_);
}

std::vector<FuzzyVariable> Outputs::fuzzy_variables() const {
    return children<FuzzyVariable>(node_);
}

std::vector<Variable> Locals::variables() const {
    return children<Variable>(node_);
}

std::vector<FuzzyVariable> Locals::fuzzy_variables() const {
    return children<FuzzyVariable>(node_);
}

std::optional<SyntaxToken> Variable::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<CalcExpr> Variable::domain() const {
    return child<CalcExpr>(node_);
}

std::optional<SyntaxToken> FuzzyVariable::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<CalcExpr> FuzzyVariable::domain() const {
    return child<CalcExpr>(node_);
}

std::optional<CalcExpr> FuzzyVariable::range() const {
    // The range is the second CalcExpr child and the domain the first; with only one CalcExpr
    // child, range() is absent.
    return child<CalcExpr>(node_, 1);
}

std::optional<ArrayDomain> SystemBody::when_domain() const {
    return child<ArrayDomain>(node_);
}

std::vector<Equation> SystemBody::equations() const {
    return children<Equation>(node_);
}

std::optional<SyntaxToken> StandardEquation::variable_name() const {
    return token(node_, TokenKind::Ident);
}

std::vector<SyntaxToken> StandardEquation::index_names() const {
    // The first direct Ident is the variable's name, so it is dropped; Idents A, i, j give i and
    // j.
    std::vector<SyntaxToken> names = tokens(node_, TokenKind::Ident);
    if (!names.empty()) {
        names.erase(names.begin());
    }
    return names;
}

std::optional<Expr> StandardEquation::expr() const {
    return child<Expr>(node_);
}

std::optional<CalcExpr> UseEquation::instantiation_domain() const {
    return child<CalcExpr>(node_);
}

std::vector<SyntaxToken> UseEquation::subsystem_dims() const {
    // Every direct Ident, with no marker separating groups of them.
    return tokens(node_, TokenKind::Ident);
}

std::vector<Expr> UseEquation::output_exprs() const {
    // Outputs are the Expr children before the callee's QualifiedName; input_exprs takes those
    // after it.
    return exprs_around_qualified_name(node_, false);
}

std::optional<QualifiedName> UseEquation::callee() const {
    return child<QualifiedName>(node_);
}

std::optional<ArrayFunction> UseEquation::call_params() const {
    return child<ArrayFunction>(node_);
}

std::vector<Expr> UseEquation::input_exprs() const {
    return exprs_around_qualified_name(node_, true);
}

std::optional<Expr> IfExpr::cond() const {
    // IfExpr picks Expr children by position: the condition first, then the then branch and the
    // else branch.
    return child<Expr>(node_);
}

std::optional<Expr> IfExpr::then_branch() const {
    return child<Expr>(node_, 1);
}

std::optional<Expr> IfExpr::else_branch() const {
    return child<Expr>(node_, 2);
}

std::optional<CalcExpr> RestrictExpr::domain_source() const {
    return child<CalcExpr>(node_);
}

std::optional<Expr> RestrictExpr::expr() const {
    return child<Expr>(node_);
}

std::optional<Expr> AutoRestrictExpr::expr() const {
    return child<Expr>(node_);
}

std::optional<SyntaxToken> CaseExpr::name() const {
    return token(node_, TokenKind::Ident);
}

std::vector<Expr> CaseExpr::branches() const {
    // Every Expr child is a branch, in node order.
    return children<Expr>(node_);
}

std::optional<SyntaxToken> VariableExpr::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<CalcExpr> DependenceExpr::function() const {
    return child<CalcExpr>(node_);
}

std::optional<Expr> DependenceExpr::applied_expr() const {
    return child<Expr>(node_);
}

std::optional<CalcExpr> IndexExpr::source() const {
    return child<CalcExpr>(node_);
}

bool ReduceExpr::is_arg_reduce() const {
    // An arg-reduce is told only by the presence of a KwArgReduce token among the node's direct
    // tokens.
    return token(node_, TokenKind::KwArgReduce).has_value();
}

std::optional<SyntaxToken> ReduceExpr::named_operator() const {
    // named_operator and external_operator are looked up independently, and each is absent when
    // its token or child is missing.
    return first_token_among(node_, kReductionOperators);
}

std::optional<QualifiedName> ReduceExpr::external_operator() const {
    return child<QualifiedName>(node_);
}

std::optional<CalcExpr> ReduceExpr::projection() const {
    return child<CalcExpr>(node_);
}

std::optional<Expr> ReduceExpr::body() const {
    return child<Expr>(node_);
}

std::optional<CalcExpr> ConvolutionExpr::kernel_domain() const {
    return child<CalcExpr>(node_);
}

std::optional<Expr> ConvolutionExpr::kernel_expr() const {
    return child<Expr>(node_);
}

std::optional<Expr> ConvolutionExpr::data_expr() const {
    return child<Expr>(node_, 1);
}

std::optional<CalcExpr> SelectExpr::relation() const {
    return child<CalcExpr>(node_);
}

std::optional<Expr> SelectExpr::expr() const {
    return child<Expr>(node_);
}

std::optional<SyntaxToken> MultiArgExpr::named_operator() const {
    // MultiArgExpr reuses the reduction operator table, so its named operators are the same nine
    // kinds.
    return first_token_among(node_, kReductionOperators);
}

std::optional<QualifiedName> MultiArgExpr::external_function() const {
    return child<QualifiedName>(node_);
}

std::vector<Expr> MultiArgExpr::args() const {
    return children<Expr>(node_);
}

std::optional<Expr> BinaryExpr::lhs() const {
    return child<Expr>(node_);
}

std::optional<Expr> BinaryExpr::rhs() const {
    return child<Expr>(node_, 1);
}

std::optional<SyntaxToken> BinaryExpr::operator_token() const {
    // Child expressions are nodes, so their operator tokens are not direct and cannot be picked up
    // here.
    return first_token_among(node_, kBinaryOperators);
}

std::optional<SyntaxToken> UnaryExpr::operator_token() const {
    return first_token_among(node_, kUnaryOperators);
}

std::optional<Expr> UnaryExpr::operand() const {
    return child<Expr>(node_);
}

std::optional<Expr> ParenExpr::inner() const {
    return child<Expr>(node_);
}

std::optional<bool> BoolLit::value() const {
    // Tries true, then false; with neither token the value is absent, otherwise the result
    // compares the token's text with "true".
    std::optional<SyntaxToken> t = token(node_, TokenKind::KwTrue);
    if (!t) {
        t = token(node_, TokenKind::KwFalse);
    }
    if (!t) {
        return std::nullopt;
    }
    return t->text() == "true";
}

std::string_view IntLit::text() const {
    // The literal's value is left as the whole node's text, for later stages to parse.
    return node_.text();
}

std::string_view RealLit::text() const {
    return node_.text();
}

std::string_view ParamDomain::isl_text() const {
    return node_.text();
}

std::vector<SyntaxToken> ParamDomain::param_names() const {
    // Without an Arrow, every direct Ident is a parameter name; with one, only those before the
    // first Arrow count.
    if (!token(node_, TokenKind::Arrow)) {
        return tokens(node_, TokenKind::Ident);
    }
    return idents_relative_to(node_, TokenKind::Arrow, true);
}

std::string_view Domain::isl_text() const {
    return node_.text();
}

std::string_view ArrayDomain::isl_text() const {
    return node_.text();
}

std::string_view Relation::isl_text() const {
    return node_.text();
}

std::vector<SyntaxToken> Function::index_names() const {
    return tokens(node_, TokenKind::Ident);
}

std::vector<FnExpr> Function::exprs() const {
    return children<FnExpr>(node_);
}

std::vector<std::string_view> ArrayFunction::raw_elements() const {
    // Strips every leading '[' and trailing ']', trims source blanks, and splits at each comma,
    // trimming each element. For example "[ a, b ,c ]" gives a, b and c, "[a,]" gives a and an
    // empty element, and "[]" gives none.
    std::string_view s = node_.text();
    while (!s.empty() && s.front() == '[') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ']') {
        s.remove_suffix(1);
    }
    s = kelvo::text::trim(s, kelvo::text::kSourceBlanks);
    std::vector<std::string_view> out;
    if (s.empty()) {
        return out;
    }
    while (true) {
        std::size_t comma = s.find(',');
        out.push_back(kelvo::text::trim(s.substr(0, comma), kelvo::text::kSourceBlanks));
        if (comma == std::string_view::npos) {
            return out;
        }
        // Drops the element just read and its comma before looking for the next comma.
        s.remove_prefix(comma + 1);
    }
}

std::string_view Polynomial::isl_text() const {
    return node_.text();
}

std::string_view ArrayPolynomial::isl_text() const {
    return node_.text();
}

std::optional<SyntaxToken> DefinedObject::name() const {
    return token(node_, TokenKind::Ident);
}

std::optional<SyntaxToken> VariableDomain::name() const {
    return token(node_, TokenKind::Ident);
}

std::vector<SyntaxToken> RectangularDomain::index_names() const {
    // Only the Idents after the first KwAs count; there are none when the node has no as keyword.
    return idents_relative_to(node_, TokenKind::KwAs, false);
}

std::optional<SyntaxToken> UnaryCalcExpr::operator_token() const {
    return first_token_among(node_, kUnaryCalcOperators);
}

std::optional<CalcExpr> UnaryCalcExpr::operand() const {
    return child<CalcExpr>(node_);
}

std::optional<CalcExpr> BinaryCalcExpr::lhs() const {
    return child<CalcExpr>(node_);
}

std::optional<CalcExpr> BinaryCalcExpr::rhs() const {
    return child<CalcExpr>(node_, 1);
}

std::optional<SyntaxToken> BinaryCalcExpr::operator_token() const {
    return first_token_among(node_, kBinaryCalcOperators);
}

std::optional<CalcExpr> CalcParenExpr::inner() const {
    return child<CalcExpr>(node_);
}

std::string_view FnLiteral::text() const {
    return node_.text();
}

std::optional<FnExpr> FnFloor::operand() const {
    return child<FnExpr>(node_);
}

std::optional<FnExpr> FnBinaryExpr::lhs() const {
    return child<FnExpr>(node_);
}

std::optional<FnExpr> FnBinaryExpr::rhs() const {
    return child<FnExpr>(node_, 1);
}

std::optional<SyntaxToken> FnBinaryExpr::operator_token() const {
    return first_token_among(node_, kFnBinaryOperators);
}

bool Equation::can_cast(SyntaxKind kind) {
    // Only standard and use equations cast to Equation.
    return kind == SyntaxKind::STANDARD_EQUATION || kind == SyntaxKind::USE_EQUATION;
}

Equation::Variant Equation::variant() const {
    // The default is reached only for a kind that can_cast rejects; the two lists must stay in
    // step, or a node that passes can_cast throws here.
    switch (node_.kind()) {
    case SyntaxKind::STANDARD_EQUATION:
        return StandardEquation(node_);
    case SyntaxKind::USE_EQUATION:
        return UseEquation(node_);
    default:
        throw kelvo::InternalError("Equation over a node of another kind");
    }
}

bool Expr::can_cast(SyntaxKind kind) {
    // Seventeen kinds; any kind added here needs a matching case in variant().
    return kind == SyntaxKind::IF_EXPR || kind == SyntaxKind::RESTRICT_EXPR ||
           kind == SyntaxKind::AUTO_RESTRICT_EXPR || kind == SyntaxKind::CASE_EXPR ||
           kind == SyntaxKind::VARIABLE_EXPR || kind == SyntaxKind::DEPENDENCE_EXPR ||
           kind == SyntaxKind::INDEX_EXPR || kind == SyntaxKind::REDUCE_EXPR ||
           kind == SyntaxKind::CONVOLUTION_EXPR || kind == SyntaxKind::SELECT_EXPR ||
           kind == SyntaxKind::MULTI_ARG_EXPR || kind == SyntaxKind::BINARY_EXPR ||
           kind == SyntaxKind::UNARY_EXPR || kind == SyntaxKind::PAREN_EXPR ||
           kind == SyntaxKind::BOOL_LIT || kind == SyntaxKind::INT_LIT ||
           kind == SyntaxKind::REAL_LIT;
}

Expr::Variant Expr::variant() const {
    // Maps each of the seventeen kinds accepted by can_cast to its own wrapper.
    switch (node_.kind()) {
    case SyntaxKind::IF_EXPR:
        return IfExpr(node_);
    case SyntaxKind::RESTRICT_EXPR:
        return RestrictExpr(node_);
    case SyntaxKind::AUTO_RESTRICT_EXPR:
        return AutoRestrictExpr(node_);
    case SyntaxKind::CASE_EXPR:
        return CaseExpr(node_);
    case SyntaxKind::VARIABLE_EXPR:
        return VariableExpr(node_);
    case SyntaxKind::DEPENDENCE_EXPR:
        return DependenceExpr(node_);
    case SyntaxKind::INDEX_EXPR:
        return IndexExpr(node_);
    case SyntaxKind::REDUCE_EXPR:
        return ReduceExpr(node_);
    case SyntaxKind::CONVOLUTION_EXPR:
        return ConvolutionExpr(node_);
    case SyntaxKind::SELECT_EXPR:
        return SelectExpr(node_);
    case SyntaxKind::MULTI_ARG_EXPR:
        return MultiArgExpr(node_);
    case SyntaxKind::BINARY_EXPR:
        return BinaryExpr(node_);
    case SyntaxKind::UNARY_EXPR:
        return UnaryExpr(node_);
    case SyntaxKind::PAREN_EXPR:
        return ParenExpr(node_);
    case SyntaxKind::BOOL_LIT:
        return BoolLit(node_);
    case SyntaxKind::INT_LIT:
        return IntLit(node_);
    case SyntaxKind::REAL_LIT:
        return RealLit(node_);
    default:
        throw kelvo::InternalError("Expr over a node of another kind");
    }
}

bool CalcExpr::can_cast(SyntaxKind kind) {
    // Sixteen kinds, each of which has a case in variant() below.
    return kind == SyntaxKind::PARAM_DOMAIN || kind == SyntaxKind::DOMAIN ||
           kind == SyntaxKind::ARRAY_DOMAIN || kind == SyntaxKind::RELATION ||
           kind == SyntaxKind::FUNCTION || kind == SyntaxKind::ARRAY_FUNCTION ||
           kind == SyntaxKind::POLYNOMIAL || kind == SyntaxKind::ARRAY_POLYNOMIAL ||
           kind == SyntaxKind::DEFINED_OBJECT || kind == SyntaxKind::VARIABLE_DOMAIN ||
           kind == SyntaxKind::RECTANGULAR_DOMAIN || kind == SyntaxKind::UNARY_CALC_EXPR ||
           kind == SyntaxKind::BINARY_CALC_EXPR || kind == SyntaxKind::CALC_PAREN_EXPR ||
           kind == SyntaxKind::FUZZY_FUNCTION || kind == SyntaxKind::ARRAY_FUZZY_FUNCTION;
}

CalcExpr::Variant CalcExpr::variant() const {
    // FUZZY_FUNCTION and ARRAY_FUZZY_FUNCTION map to their own wrappers like the other fourteen
    // kinds.
    switch (node_.kind()) {
    case SyntaxKind::PARAM_DOMAIN:
        return ParamDomain(node_);
    case SyntaxKind::DOMAIN:
        return Domain(node_);
    case SyntaxKind::ARRAY_DOMAIN:
        return ArrayDomain(node_);
    case SyntaxKind::RELATION:
        return Relation(node_);
    case SyntaxKind::FUNCTION:
        return Function(node_);
    case SyntaxKind::ARRAY_FUNCTION:
        return ArrayFunction(node_);
    case SyntaxKind::POLYNOMIAL:
        return Polynomial(node_);
    case SyntaxKind::ARRAY_POLYNOMIAL:
        return ArrayPolynomial(node_);
    case SyntaxKind::DEFINED_OBJECT:
        return DefinedObject(node_);
    case SyntaxKind::VARIABLE_DOMAIN:
        return VariableDomain(node_);
    case SyntaxKind::RECTANGULAR_DOMAIN:
        return RectangularDomain(node_);
    case SyntaxKind::UNARY_CALC_EXPR:
        return UnaryCalcExpr(node_);
    case SyntaxKind::BINARY_CALC_EXPR:
        return BinaryCalcExpr(node_);
    case SyntaxKind::CALC_PAREN_EXPR:
        return CalcParenExpr(node_);
    case SyntaxKind::FUZZY_FUNCTION:
        return FuzzyFunction(node_);
    case SyntaxKind::ARRAY_FUZZY_FUNCTION:
        return ArrayFuzzyFunction(node_);
    default:
        throw kelvo::InternalError("CalcExpr over a node of another kind");
    }
}

bool FnExpr::can_cast(SyntaxKind kind) {
    // Three kinds; each has a case in variant() below.
    return kind == SyntaxKind::FN_LITERAL || kind == SyntaxKind::FN_FLOOR ||
           kind == SyntaxKind::FN_BINARY_EXPR;
}

FnExpr::Variant FnExpr::variant() const {
    // The default throws for any node outside the three kinds accepted by can_cast.
    switch (node_.kind()) {
    case SyntaxKind::FN_LITERAL:
        return FnLiteral(node_);
    case SyntaxKind::FN_FLOOR:
        return FnFloor(node_);
    case SyntaxKind::FN_BINARY_EXPR:
        return FnBinaryExpr(node_);
    default:
        throw kelvo::InternalError("FnExpr over a node of another kind");
    }
}

} // namespace kelvo_syntax

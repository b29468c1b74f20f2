#include "kelvo/syntax/grammar/rules.hpp"

#include <algorithm>

namespace kelvo_syntax::grammar {

using enum TokenKind;

namespace {

constexpr const char* kExpectedExpression = "expected an expression";

Height max_height(Height a, Height b) {
    return std::max(a, b);
}

bool is_number(std::optional<TokenKind> kind) {
    return kind == IntNumber || kind == FloatNumber;
}

// Level 1 (loosest) to level 6 of the binary operators, each left-associative.
bool is_or_level(std::optional<TokenKind> k) {
    return k == KwOr || k == KwXor;
}
bool is_and_level(std::optional<TokenKind> k) {
    return k == KwAnd;
}
bool is_relational_level(std::optional<TokenKind> k) {
    return k == LtEq || k == GtEq || k == NotEq || k == Eq || k == Lt || k == Gt;
}
bool is_additive_level(std::optional<TokenKind> k) {
    return k == Plus || k == Minus;
}
bool is_multiplicative_level(std::optional<TokenKind> k) {
    return k == Star || k == Slash;
}
bool is_min_max_level(std::optional<TokenKind> k) {
    return k == KwMin || k == KwMax;
}

Height and_expr(Parser& p) {
    return binary_chain(p, SyntaxKind::BINARY_EXPR, is_and_level, relational_expr);
}

Height additive_expr(Parser& p) {
    return binary_chain(p, SyntaxKind::BINARY_EXPR, is_additive_level, multiplicative_expr);
}

Height min_max_expr(Parser& p) {
    return binary_chain(p, SyntaxKind::BINARY_EXPR, is_min_max_level, unary_or_terminal_expr);
}

// terminal_expr where it recurs into itself (the operand after `select ... from` and after
// the `@` of a point-free dependence).
Height nested_terminal_expr(Parser& p) {
    NestingGuard guard(p);
    if (!guard) {
        skip_too_deep(p);
        return 0;
    }
    return terminal_expr(p);
}

Height if_expr(Parser& p) {
    p.start_node(SyntaxKind::IF_EXPR);
    p.bump();
    Height h = kelvo_expr(p);
    if (p.expect(KwThen)) {
        h = max_height(h, kelvo_expr(p));
    }
    if (p.expect(KwElse)) {
        h = max_height(h, kelvo_expr(p));
    }
    p.finish_node();
    return h + 1;
}

Height auto_restrict_expr(Parser& p) {
    p.start_node(SyntaxKind::AUTO_RESTRICT_EXPR);
    p.bump();
    p.expect(Colon);
    Height h = kelvo_expr(p);
    p.finish_node();
    return h + 1;
}

Height restrict_expr(Parser& p) {
    p.start_node(SyntaxKind::RESTRICT_EXPR);
    Height h = 1;
    if (p.scan_for_at_depth_one(Colon)) {
        // `{[i] : i > 0}`: the braces hold an isl set.
        capture(p, SyntaxKind::DOMAIN, LBrace);
    } else {
        // `{D}`: the braces hold a calculator expression (a name is a defined object).
        p.expect(LBrace);
        h = calculator_expr(p);
        p.expect(RBrace);
    }
    p.expect(Colon);
    h = max_height(h, kelvo_expr(p));
    p.finish_node();
    return h + 1;
}

Height variable_or_dependence(Parser& p, Parser::Checkpoint start) {
    p.start_node(SyntaxKind::VARIABLE_EXPR);
    p.bump();
    p.finish_node();
    if (p.at(LBrack)) {
        capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    } else if (p.at(LBrack2)) {
        capture(p, SyntaxKind::ARRAY_FUZZY_FUNCTION, LBrack2);
    } else {
        return 1;
    }
    p.start_node_at(start, SyntaxKind::DEPENDENCE_EXPR);
    p.finish_node();
    return 2;
}

// `[[...]]` alone: an index expression over a fuzzy array function.
Height fuzzy_index_expr(Parser& p) {
    p.start_node(SyntaxKind::INDEX_EXPR);
    capture(p, SyntaxKind::ARRAY_FUZZY_FUNCTION, LBrack2);
    p.finish_node();
    return 2;
}

Height paren_expr(Parser& p) {
    p.start_node(SyntaxKind::PAREN_EXPR);
    p.bump();
    Height h = kelvo_expr(p);
    p.expect(RParen);
    p.finish_node();
    return h + 1;
}

Height convolution_expr(Parser& p) {
    p.start_node(SyntaxKind::CONVOLUTION_EXPR);
    p.bump();
    p.expect(LParen);
    Height h = calculator_expr(p);
    p.expect(Comma);
    h = max_height(h, kelvo_expr(p));
    p.expect(Comma);
    h = max_height(h, kelvo_expr(p));
    p.expect(RParen);
    p.finish_node();
    return h + 1;
}

Height select_expr(Parser& p) {
    p.start_node(SyntaxKind::SELECT_EXPR);
    p.bump();
    Height h = calculator_expr(p);
    p.expect(KwFrom);
    h = max_height(h, nested_terminal_expr(p));
    p.finish_node();
    return h + 1;
}

// `(` ... `)` after `val`, in a projection or before `@`: a fuzzy function when a bracket
// follows the parenthesis, otherwise a function literal.
Height function_or_fuzzy_function(Parser& p) {
    if (p.nth(1) == LBrack) {
        capture(p, SyntaxKind::FUZZY_FUNCTION, LParen);
        return 1;
    }
    return function(p);
}

// `(i, j -> i) @ X`: a function in point-free dependence form.
Height point_free_dependence(Parser& p) {
    p.start_node(SyntaxKind::DEPENDENCE_EXPR);
    Height h = function_or_fuzzy_function(p);
    p.expect(At);
    h = max_height(h, nested_terminal_expr(p));
    p.finish_node();
    return h + 1;
}

// Negative literals and literals, with an optional array-notation suffix (`3[i]`).
Height literal_expr(Parser& p, Parser::Checkpoint start, TokenKind kind) {
    switch (kind) {
    case IntNumber:
        p.start_node(SyntaxKind::INT_LIT);
        p.bump();
        break;
    case FloatNumber:
        p.start_node(SyntaxKind::REAL_LIT);
        p.bump();
        break;
    case KwTrue:
    case KwFalse:
        p.start_node(SyntaxKind::BOOL_LIT);
        p.bump();
        break;
    default: // Minus
        p.start_node(p.nth(1) == FloatNumber ? SyntaxKind::REAL_LIT : SyntaxKind::INT_LIT);
        p.bump();
        if (is_number(p.peek())) {
            p.bump();
        } else {
            p.error("expected a number after '-'");
        }
        break;
    }
    p.finish_node();
    if (!p.at(LBrack)) {
        return 1;
    }
    capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    p.start_node_at(start, SyntaxKind::DEPENDENCE_EXPR);
    p.finish_node();
    return 2;
}

} // namespace

Height kelvo_expr(Parser& p) {
    if (p.at_eof()) {
        p.error(kExpectedExpression);
        return 0;
    }
    NestingGuard guard(p);
    if (!guard) {
        skip_too_deep(p);
        return 0;
    }
    Height h = 0;
    switch (*p.peek()) {
    case KwIf:
        h = if_expr(p);
        break;
    case KwAuto:
        h = auto_restrict_expr(p);
        break;
    case LBrace:
        h = restrict_expr(p);
        break;
    default:
        h = binary_chain(p, SyntaxKind::BINARY_EXPR, is_or_level, and_expr);
        break;
    }
    // Chains keep their own height in bounds, but operands nested in parentheses stack one
    // node per precedence level on top of each other, so the whole expression is checked here.
    // Reported where the bound is crossed; the enclosing expressions count from zero again.
    if (h > kMaxExpressionHeight) {
        p.error(kExpressionTooDeep);
        return 0;
    }
    return h;
}

Height relational_expr(Parser& p) {
    return binary_chain(p, SyntaxKind::BINARY_EXPR, is_relational_level, additive_expr);
}

Height multiplicative_expr(Parser& p) {
    return binary_chain(p, SyntaxKind::BINARY_EXPR, is_multiplicative_level, min_max_expr);
}

namespace {

// The terminals that start with their own keyword or bracket, shared by both terminal rules;
// absent when `kind` starts none of them.
std::optional<Height> keyword_terminal(Parser& p, TokenKind kind) {
    switch (kind) {
    case KwVal:
        return index_expr(p);
    case KwCase:
        return case_expr(p);
    case KwReduce:
    case KwArgReduce:
        return reduce_expr(p);
    case KwConv:
        return convolution_expr(p);
    case KwSelect:
        return select_expr(p);
    case LBrack2:
        return fuzzy_index_expr(p);
    default:
        if (is_call_operator(kind) && p.nth(1) == LParen) {
            return multi_arg_expr(p);
        }
        return std::nullopt;
    }
}

} // namespace

Height unary_or_terminal_expr(Parser& p) {
    auto kind = p.peek();
    if (kind == Minus && is_number(p.nth(1))) {
        return terminal_expr(p);
    }
    if (kind == Minus || kind == KwNot) {
        p.start_node(SyntaxKind::UNARY_EXPR);
        p.bump();
        Height h = unary_terminal_expr(p);
        p.finish_node();
        return h + 1;
    }
    return terminal_expr(p);
}

Height unary_terminal_expr(Parser& p) {
    auto kind = p.peek();
    if (kind) {
        switch (*kind) {
        case Ident:
            if (at_qualified_name_call(p)) {
                return multi_arg_expr(p);
            }
            p.start_node(SyntaxKind::VARIABLE_EXPR);
            p.bump();
            p.finish_node();
            return 1;
        case LParen:
            return paren_expr(p);
        default:
            if (auto h = keyword_terminal(p, *kind)) {
                return *h;
            }
            break;
        }
    }
    p.error("expected an expression (constants and dependences need parentheses here, e.g. "
            "`-(X[i])`)");
    return 0;
}

Height terminal_expr(Parser& p) {
    Parser::Checkpoint start = p.checkpoint();
    auto kind = p.peek();
    if (!kind) {
        p.error(kExpectedExpression);
        return 0;
    }
    switch (*kind) {
    case IntNumber:
    case FloatNumber:
    case KwTrue:
    case KwFalse:
    case Minus:
        return literal_expr(p, start, *kind);
    case Ident:
        if (at_qualified_name_call(p)) {
            return multi_arg_expr(p);
        }
        return variable_or_dependence(p, start);
    case LParen:
        if (p.scan_for_at_depth_one(Arrow)) {
            return point_free_dependence(p);
        }
        return paren_expr(p);
    default:
        if (auto h = keyword_terminal(p, *kind)) {
            return *h;
        }
        p.error(kExpectedExpression);
        return 0;
    }
}

Height index_expr(Parser& p) {
    p.start_node(SyntaxKind::INDEX_EXPR);
    p.bump();
    Height h = 1;
    auto kind = p.peek();
    if (kind == LBrace) {
        bool polynomial = p.scan_for_at_depth_one(Arrow);
        capture(p, polynomial ? SyntaxKind::POLYNOMIAL : SyntaxKind::ARRAY_POLYNOMIAL, LBrace);
    } else if (kind == LBrack) {
        capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    } else if (kind == LParen) {
        h = function_or_fuzzy_function(p);
    } else {
        p.error("expected a function or polynomial after 'val'");
        h = 0;
    }
    p.finish_node();
    return h + 1;
}

Height reduce_expr(Parser& p) {
    p.start_node(SyntaxKind::REDUCE_EXPR);
    p.bump();
    p.expect(LParen);
    if (is_call_operator(p.peek())) {
        p.bump();
    } else {
        qualified_name(p);
    }
    p.expect(Comma);
    Height h = 1;
    if (p.at(LBrack)) {
        capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    } else if (p.at(LParen)) {
        h = function_or_fuzzy_function(p);
    } else {
        p.error("expected a projection function");
    }
    p.expect(Comma);
    h = max_height(h, kelvo_expr(p));
    p.expect(RParen);
    p.finish_node();
    return h + 1;
}

Height multi_arg_expr(Parser& p) {
    p.start_node(SyntaxKind::MULTI_ARG_EXPR);
    if (is_call_operator(p.peek())) {
        p.bump();
    } else {
        qualified_name(p);
    }
    p.expect(LParen);
    Height h = 1;
    if (p.at(RParen)) {
        p.expect(RParen);
    } else {
        for (;;) {
            p.spend_fuel();
            h = max_height(h, kelvo_expr(p));
            if (!p.at(Comma)) {
                p.expect(RParen);
                break;
            }
            p.bump();
        }
    }
    p.finish_node();
    return h + 1;
}

Height case_expr(Parser& p) {
    p.start_node(SyntaxKind::CASE_EXPR);
    p.bump();
    if (p.at(Ident)) {
        p.bump();
    }
    p.expect(LBrace);
    Height h = 0;
    for (;;) {
        if (p.at(RBrace) || p.at_eof()) {
            p.expect(RBrace);
            break;
        }
        p.spend_fuel();
        std::uint32_t before = p.peek_range().start;
        h = max_height(h, kelvo_expr(p));
        if (p.peek_range().start == before && !p.at(Semicolon)) {
            // A token that neither starts an expression nor closes the list, reported by
            // kelvo_expr just now. The list ends here; the enclosing rules report and skip it.
            break;
        }
        p.expect(Semicolon);
    }
    p.finish_node();
    return h + 1;
}

} // namespace kelvo_syntax::grammar

#include "kelvo/syntax/grammar/rules.hpp"

namespace kelvo_syntax::grammar {

using enum TokenKind;

namespace {

constexpr const char* kExpectedExpression = "expected an expression";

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

void and_expr(Parser& p) {
    binary_chain(p, SyntaxKind::BINARY_EXPR, is_and_level, relational_expr);
}

void additive_expr(Parser& p) {
    binary_chain(p, SyntaxKind::BINARY_EXPR, is_additive_level, multiplicative_expr);
}

void min_max_expr(Parser& p) {
    binary_chain(p, SyntaxKind::BINARY_EXPR, is_min_max_level, unary_or_terminal_expr);
}

// terminal_expr where it recurs into itself (the operand after `select ... from` and after
// the `@` of a point-free dependence).
void nested_terminal_expr(Parser& p) {
    NestingGuard guard(p);
    if (!guard) {
        skip_too_deep(p);
        return;
    }
    return terminal_expr(p);
}

void if_expr(Parser& p) {
    p.start_node(SyntaxKind::IF_EXPR);
    p.bump();
    kelvo_expr(p);
    if (p.expect(KwThen)) {
        kelvo_expr(p);
    }
    if (p.expect(KwElse)) {
        kelvo_expr(p);
    }
    p.finish_node();
}

void auto_restrict_expr(Parser& p) {
    p.start_node(SyntaxKind::AUTO_RESTRICT_EXPR);
    p.bump();
    p.expect(Colon);
    kelvo_expr(p);
    p.finish_node();
}

void restrict_expr(Parser& p) {
    p.start_node(SyntaxKind::RESTRICT_EXPR);
    if (p.scan_for_at_depth_one(Colon)) {
        // `{[i] : i > 0}`: the braces hold an isl set.
        capture(p, SyntaxKind::DOMAIN, LBrace);
    } else {
        // `{D}`: the braces hold a calculator expression (a name is a defined object).
        p.expect(LBrace);
        calculator_expr(p);
        p.expect(RBrace);
    }
    p.expect(Colon);
    kelvo_expr(p);
    p.finish_node();
}

void variable_or_dependence(Parser& p, Parser::Checkpoint start) {
    p.start_node(SyntaxKind::VARIABLE_EXPR);
    p.bump();
    p.finish_node();
    if (p.at(LBrack)) {
        capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    } else if (p.at(LBrack2)) {
        capture(p, SyntaxKind::ARRAY_FUZZY_FUNCTION, LBrack2);
    } else {
        return;
    }
    p.start_node_at(start, SyntaxKind::DEPENDENCE_EXPR);
    p.finish_node();
}

// `[[...]]` alone: an index expression over a fuzzy array function.
void fuzzy_index_expr(Parser& p) {
    p.start_node(SyntaxKind::INDEX_EXPR);
    capture(p, SyntaxKind::ARRAY_FUZZY_FUNCTION, LBrack2);
    p.finish_node();
}

void paren_expr(Parser& p) {
    p.start_node(SyntaxKind::PAREN_EXPR);
    p.bump();
    kelvo_expr(p);
    p.expect(RParen);
    p.finish_node();
}

void convolution_expr(Parser& p) {
    p.start_node(SyntaxKind::CONVOLUTION_EXPR);
    p.bump();
    p.expect(LParen);
    calculator_expr(p);
    p.expect(Comma);
    kelvo_expr(p);
    p.expect(Comma);
    kelvo_expr(p);
    p.expect(RParen);
    p.finish_node();
}

void select_expr(Parser& p) {
    p.start_node(SyntaxKind::SELECT_EXPR);
    p.bump();
    calculator_expr(p);
    p.expect(KwFrom);
    nested_terminal_expr(p);
    p.finish_node();
}

// `(` ... `)` after `val`, in a projection or before `@`: a fuzzy function when a bracket
// follows the parenthesis, otherwise a function literal.
void function_or_fuzzy_function(Parser& p) {
    if (p.nth(1) == LBrack) {
        capture(p, SyntaxKind::FUZZY_FUNCTION, LParen);
        return;
    }
    return function(p);
}

// `(i, j -> i) @ X`: a function in point-free dependence form.
void point_free_dependence(Parser& p) {
    p.start_node(SyntaxKind::DEPENDENCE_EXPR);
    function_or_fuzzy_function(p);
    p.expect(At);
    nested_terminal_expr(p);
    p.finish_node();
}

// Negative literals and literals, with an optional array-notation suffix (`3[i]`).
void literal_expr(Parser& p, Parser::Checkpoint start, TokenKind kind) {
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
        return;
    }
    capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    p.start_node_at(start, SyntaxKind::DEPENDENCE_EXPR);
    p.finish_node();
}

} // namespace

void kelvo_expr(Parser& p) {
    if (p.at_eof()) {
        p.error(kExpectedExpression);
        return;
    }
    NestingGuard guard(p);
    if (!guard) {
        skip_too_deep(p);
        return;
    }
    Parser::Checkpoint start = p.checkpoint();
    switch (*p.peek()) {
    case KwIf:
        if_expr(p);
        break;
    case KwAuto:
        auto_restrict_expr(p);
        break;
    case LBrace:
        restrict_expr(p);
        break;
    default:
        binary_chain(p, SyntaxKind::BINARY_EXPR, is_or_level, and_expr);
        break;
    }
    // Chains keep their own height in bounds, but operands nested in parentheses stack one
    // node per precedence level on top of each other, so the whole expression is checked here.
    // Reported where the bound is crossed; the enclosing expressions count from zero again.
    if (p.height_since(start) > kMaxExpressionHeight) {
        p.error(kExpressionTooDeep);
        p.flatten_since(start);
    }
}

void relational_expr(Parser& p) {
    binary_chain(p, SyntaxKind::BINARY_EXPR, is_relational_level, additive_expr);
}

void multiplicative_expr(Parser& p) {
    binary_chain(p, SyntaxKind::BINARY_EXPR, is_multiplicative_level, min_max_expr);
}

namespace {

// The terminals that start with their own keyword or bracket, shared by both terminal rules;
// false when `kind` starts none of them.
bool keyword_terminal(Parser& p, TokenKind kind) {
    switch (kind) {
    case KwVal:
        index_expr(p);
        return true;
    case KwCase:
        case_expr(p);
        return true;
    case KwReduce:
    case KwArgReduce:
        reduce_expr(p);
        return true;
    case KwConv:
        convolution_expr(p);
        return true;
    case KwSelect:
        select_expr(p);
        return true;
    case LBrack2:
        fuzzy_index_expr(p);
        return true;
    case KwFloor:
        // The math function of the same name: `floor(X[i])`.
        if (p.nth(1) == LParen) {
            multi_arg_expr(p);
            return true;
        }
        return false;
    default:
        if (is_call_operator(kind) && p.nth(1) == LParen) {
            multi_arg_expr(p);
            return true;
        }
        return false;
    }
}

} // namespace

void unary_or_terminal_expr(Parser& p) {
    auto kind = p.peek();
    if (kind == Minus && is_number(p.nth(1))) {
        return terminal_expr(p);
    }
    if (kind == Minus || kind == KwNot) {
        p.start_node(SyntaxKind::UNARY_EXPR);
        p.bump();
        unary_terminal_expr(p);
        p.finish_node();
        return;
    }
    return terminal_expr(p);
}

void unary_terminal_expr(Parser& p) {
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
            return;
        case LParen:
            return paren_expr(p);
        default:
            if (keyword_terminal(p, *kind)) {
                return;
            }
            break;
        }
    }
    p.error("expected an expression (constants and dependences need parentheses here, e.g. "
            "`-(X[i])`)");
}

void terminal_expr(Parser& p) {
    Parser::Checkpoint start = p.checkpoint();
    auto kind = p.peek();
    if (!kind) {
        p.error(kExpectedExpression);
        return;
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
        if (keyword_terminal(p, *kind)) {
            return;
        }
        p.error(kExpectedExpression);
        return;
    }
}

void index_expr(Parser& p) {
    p.start_node(SyntaxKind::INDEX_EXPR);
    p.bump();
    auto kind = p.peek();
    if (kind == LBrace) {
        bool polynomial = p.scan_for_at_depth_one(Arrow);
        capture(p, polynomial ? SyntaxKind::POLYNOMIAL : SyntaxKind::ARRAY_POLYNOMIAL, LBrace);
    } else if (kind == LBrack) {
        capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    } else if (kind == LParen) {
        function_or_fuzzy_function(p);
    } else {
        p.error("expected a function or polynomial after 'val'");
    }
    p.finish_node();
}

void reduce_expr(Parser& p) {
    p.start_node(SyntaxKind::REDUCE_EXPR);
    p.bump();
    p.expect(LParen);
    if (is_call_operator(p.peek())) {
        p.bump();
        // The operator counts as one level of the node, as a name would.
        p.raise_height_floor(1);
    } else {
        qualified_name(p);
    }
    p.expect(Comma);
    if (p.at(LBrack)) {
        capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    } else if (p.at(LParen)) {
        function_or_fuzzy_function(p);
    } else {
        p.error("expected a projection function");
    }
    p.expect(Comma);
    kelvo_expr(p);
    p.expect(RParen);
    p.finish_node();
}

void multi_arg_expr(Parser& p) {
    p.start_node(SyntaxKind::MULTI_ARG_EXPR);
    if (is_call_operator(p.peek())) {
        p.bump();
        // The operator counts as one level of the node, as a name would.
        p.raise_height_floor(1);
    } else if (p.at(KwFloor)) {
        p.start_node(SyntaxKind::QUALIFIED_NAME);
        p.bump();
        p.finish_node();
    } else {
        qualified_name(p);
    }
    p.expect(LParen);
    if (p.at(RParen)) {
        p.expect(RParen);
    } else {
        for (;;) {
            p.spend_fuel();
            kelvo_expr(p);
            if (!p.at(Comma)) {
                p.expect(RParen);
                break;
            }
            p.bump();
        }
    }
    p.finish_node();
}

void case_expr(Parser& p) {
    p.start_node(SyntaxKind::CASE_EXPR);
    p.bump();
    if (p.at(Ident)) {
        p.bump();
    }
    p.expect(LBrace);
    for (;;) {
        if (p.at(RBrace) || p.at_eof()) {
            p.expect(RBrace);
            break;
        }
        p.spend_fuel();
        std::uint32_t before = p.peek_range().start;
        kelvo_expr(p);
        if (p.peek_range().start == before && !p.at(Semicolon)) {
            // A token that neither starts an expression nor closes the list, reported by
            // kelvo_expr just now. The list ends here; the enclosing rules report and skip it.
            break;
        }
        p.expect(Semicolon);
    }
    p.finish_node();
}

} // namespace kelvo_syntax::grammar

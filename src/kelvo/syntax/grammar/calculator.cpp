/*
 * Parses the calculator language (domains, relations, defined objects) and function literals such
 * as `(i, j -> i + 1)` into the Parser's tree. calculator_expr is one left-associative level of
 * binary operators; each operand is a terminal with at most one unary keyword in front. Function
 * literals have their own levels, where `=` binds tightest, then `*`, `/` and `%`, then `+` and
 * `-`. Bracketed sets and relations are not parsed here but captured whole as balanced token
 * stretches. calculator_expr and fn_additive_expr each hold a nesting level, so recursion through
 * parentheses and `floor` stops at the parser's bound.
 */
#include "kelvo/syntax/grammar/rules.hpp"

namespace kelvo_syntax::grammar {

using enum TokenKind;

namespace {

bool is_calculator_unary(std::optional<TokenKind> kind) {
    return kind == KwDomain || kind == KwRange || kind == KwComplement || kind == KwAffineHull ||
           kind == KwPolyHull || kind == KwReverse;
}

bool is_calculator_binary(std::optional<TokenKind> kind) {
    return kind == KwCross || kind == KwIntersectRange || kind == KwSubtractRange || kind == Plus ||
           kind == Minus || kind == Star || kind == At;
}

// A unary operator applies to one terminal only.
void calculator_operand(Parser& p) {
    // A plain operand gets no UNARY_CALC_EXPR wrapper.
    if (!is_calculator_unary(p.peek())) {
        return calculator_terminal(p);
    }
    p.start_node(SyntaxKind::UNARY_CALC_EXPR);
    p.bump();
    // The operand is a terminal, not another operand, so a second unary keyword in a row reaches
    // calculator_terminal and is reported there.
    calculator_terminal(p);
    p.finish_node();
}

// `[...]` captured, optionally followed by `as [i, j, ...]`.
void rectangular_domain(Parser& p) {
    p.start_node(SyntaxKind::RECTANGULAR_DOMAIN);
    p.capture_balanced();
    // The index names after `as` are optional: `[...] as []` is accepted.
    if (p.at(KwAs)) {
        p.bump();
        p.expect(LBrack);
        index_name_list(p);
        p.expect(RBrack);
    }
    p.finish_node();
}

void fn_equality_expr(Parser& p) {
    binary_chain(
        p, SyntaxKind::FN_BINARY_EXPR, [](std::optional<TokenKind> k) { return k == Eq; },
        fn_terminal_expr);
}

void fn_multiplicative_expr(Parser& p) {
    binary_chain(
        p, SyntaxKind::FN_BINARY_EXPR,
        [](std::optional<TokenKind> k) { return k == Star || k == Slash || k == Percent; },
        fn_equality_expr);
}

} // namespace

void param_domain(Parser& p) {
    p.start_node(SyntaxKind::PARAM_DOMAIN);
    // The `[i, j] ->` prefix is optional; without it the domain is just the braces.
    if (p.at(LBrack)) {
        p.bump();
        index_name_list(p);
        p.expect(RBrack);
        p.expect(Arrow);
    }
    if (p.at(LBrace)) {
        p.capture_balanced();
    } else {
        // The PARAM_DOMAIN node is still finished, empty, so the system rule can carry on.
        p.error("expected '{' starting a parameter domain");
    }
    p.finish_node();
}

void calculator_expr(Parser& p) {
    NestingGuard guard(p);
    // At the nesting bound, the nested stretch is skipped as an error instead of parsed.
    if (!guard) {
        skip_too_deep(p);
        return;
    }
    binary_chain(p, SyntaxKind::BINARY_CALC_EXPR, is_calculator_binary, calculator_operand);
}

void calculator_terminal(Parser& p) {
    auto kind = p.peek();
    if (kind == Ident) {
        p.start_node(SyntaxKind::DEFINED_OBJECT);
        p.bump();
        p.finish_node();
        return;
    }
    if (kind == LParen) {
        // When scan_for_at_depth_one finds an Arrow, the parenthesis starts a function literal
        // rather than a grouped calculator expression.
        if (p.scan_for_at_depth_one(Arrow)) {
            return function(p);
        }
        p.start_node(SyntaxKind::CALC_PAREN_EXPR);
        p.bump();
        calculator_expr(p);
        p.expect(RParen);
        p.finish_node();
        return;
    }
    if (kind == LBrack) {
        return rectangular_domain(p);
    }
    if (kind == LBrace) {
        // Exactly `{ name }` is a variable domain; any other braces are captured whole, as a
        // relation when an Arrow is found and as a set otherwise.
        if (p.nth(1) == Ident && p.nth(2) == RBrace) {
            p.start_node(SyntaxKind::VARIABLE_DOMAIN);
            p.bump();
            p.bump();
            p.expect(RBrace);
            p.finish_node();
        } else if (p.scan_for_at_depth_one(Arrow)) {
            capture(p, SyntaxKind::RELATION, LBrace);
        } else {
            capture(p, SyntaxKind::DOMAIN, LBrace);
        }
        return;
    }
    // No node is built for a token that starts no terminal.
    p.error("expected a domain, relation, function, or defined-object reference");
}

void function(Parser& p) {
    p.start_node(SyntaxKind::FUNCTION);
    p.expect(LParen);
    index_name_list(p);
    p.expect(Arrow);
    // An empty body, as in `(i ->)`, is accepted.
    if (p.at(RParen)) {
        p.expect(RParen);
    } else {
        for (;;) {
            // Fuel is spent once per listed expression.
            p.spend_fuel();
            fn_additive_expr(p);
            if (!p.at(Comma)) {
                p.expect(RParen);
                break;
            }
            p.bump();
        }
    }
    p.finish_node();
}

void fn_additive_expr(Parser& p) {
    NestingGuard guard(p);
    if (!guard) {
        skip_too_deep(p);
        return;
    }
    binary_chain(
        p, SyntaxKind::FN_BINARY_EXPR,
        [](std::optional<TokenKind> k) { return k == Plus || k == Minus; }, fn_multiplicative_expr);
}

void fn_terminal_expr(Parser& p) {
    auto kind = p.peek();
    // A `-` is only a leading sign: `-2N` gives one FN_LITERAL holding `-`, `2` and `N`.
    if (kind == IntNumber || kind == Ident || kind == Minus) {
        p.start_node(SyntaxKind::FN_LITERAL);
        if (kind == Minus) {
            p.bump();
        }
        if (p.at(Ident) || p.at(IntNumber)) {
            // `2N` or `2 i`: a coefficient followed by a name, one literal.
            while (p.at(Ident) || p.at(IntNumber)) {
                p.spend_fuel();
                p.bump();
            }
        } else {
            // A lone `-` is reported inside its literal node.
            p.error("expected a name or number in function literal");
        }
        p.finish_node();
        return;
    }
    if (kind == KwFloor) {
        p.start_node(SyntaxKind::FN_FLOOR);
        p.bump();
        p.expect(LParen);
        fn_additive_expr(p);
        p.expect(RParen);
        p.finish_node();
        return;
    }
    if (kind == LParen) {
        // The parentheses stay tokens of the enclosing node.
        p.bump();
        fn_additive_expr(p);
        p.expect(RParen);
        return;
    }
    p.error("expected a function-literal expression");
}

} // namespace kelvo_syntax::grammar

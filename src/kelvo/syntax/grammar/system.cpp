/*
 * Parses a system declaration: a name, a parameter domain, optional define, inputs, outputs and
 * locals sections in that fixed order, an optional `over ... while (...)` clause, any number of
 * bodies, and a closing `.`. Each body is an optional `when {...}` or `else` guard, then `let` and
 * equations. A standard equation (`X[i] = expr;`) starts with a name; a use-equation starts with
 * `over`, `with` or `(`. After an equation that stops the parser anywhere but a known
 * continuation, the body skips to a recovery token so the loop can resume. Index-name lists and
 * expression lists shared with other rules are also here.
 */
#include "kelvo/syntax/grammar/rules.hpp"

#include <array>

namespace kelvo_syntax::grammar {

using enum TokenKind;

namespace {

constexpr std::array kEquationRecovery{Semicolon, Dot, KwLet, RBrace};

bool at_equation_start(const Parser& p) {
    return p.at(Ident) || p.at(KwOver) || p.at(KwWith) || p.at(LParen);
}

void define_section(Parser& p) {
    p.start_node(SyntaxKind::DEFINE_SECTION);
    p.bump();
    // Definitions follow one another with no separator: `Name = calc-expr` repeated while a name
    // comes next.
    while (p.at(Ident)) {
        p.spend_fuel();
        p.start_node(SyntaxKind::POLYHEDRAL_OBJECT);
        p.bump();
        p.expect(Eq);
        calculator_expr(p);
        p.finish_node();
    }
    p.finish_node();
}

// Whether the group of names at the parser (`a, b, ...`) ends in a fuzzy variable.
bool group_is_fuzzy(const Parser& p) {
    std::size_t k = 0;
    // For `a, b, fuzzy c`, k steps 0, 2, 4 and nth(4) is `fuzzy`, so the whole group is fuzzy.
    while (p.nth(k) == Ident && p.nth(k + 1) == Comma) {
        k += 2;
    }
    return p.nth(k) == KwFuzzy;
}

void variable_section(Parser& p, SyntaxKind kind) {
    p.start_node(kind);
    p.bump();
    // A new group starts at each name or `fuzzy`.
    while (p.at(Ident) || p.at(KwFuzzy)) {
        p.spend_fuel();
        bool fuzzy = group_is_fuzzy(p);
        SyntaxKind node = fuzzy ? SyntaxKind::FUZZY_VARIABLE : SyntaxKind::VARIABLE;
        for (;;) {
            p.start_node(node);
            // Only the name that carries `fuzzy` consumes it; the names listed before it in the
            // group have none.
            if (fuzzy && p.at(KwFuzzy)) {
                p.bump();
            }
            p.expect(Ident);
            // The colon closes the group: the domain belongs to the last name's node.
            if (p.at(Colon)) {
                p.bump();
                calculator_expr(p);
                if (fuzzy) {
                    // A fuzzy variable's domain is `domain -> domain`.
                    p.expect(Arrow);
                    calculator_expr(p);
                }
                p.finish_node();
                // The semicolon after a group is optional.
                if (p.at(Semicolon)) {
                    p.bump();
                }
                break;
            }
            p.finish_node();
            if (!p.at(Comma)) {
                p.error("expected ':' (domain) or ',' (more names) after variable name");
                // Only the group ends; the outer loop starts another group when a name follows.
                break;
            }
            p.bump();
            p.spend_fuel();
        }
    }
    p.finish_node();
}

void standard_equation(Parser& p) {
    p.start_node(SyntaxKind::STANDARD_EQUATION);
    p.expect(Ident);
    // Index names on the left side are optional: `X = expr;` is accepted.
    if (p.at(LBrack)) {
        p.bump();
        index_name_list(p);
        p.expect(RBrack);
    }
    p.expect(Eq);
    kelvo_expr(p);
    p.expect(Semicolon);
    p.finish_node();
}

void use_equation(Parser& p) {
    p.start_node(SyntaxKind::USE_EQUATION);
    // An `over D` and `with [i]` prefix is optional, and the colon is required only when one of
    // them appeared.
    if (p.at(KwOver) || p.at(KwWith)) {
        if (p.at(KwOver)) {
            p.bump();
            calculator_expr(p);
        }
        if (p.at(KwWith)) {
            p.bump();
            if (p.at(LBrack)) {
                p.bump();
                index_name_list(p);
                p.expect(RBrack);
            }
        }
        p.expect(Colon);
    }
    p.expect(LParen);
    expr_list_until(p);
    p.expect(RParen);
    p.expect(Eq);
    qualified_name(p);
    capture(p, SyntaxKind::ARRAY_FUNCTION, LBrack);
    p.expect(LParen);
    expr_list_until(p);
    p.expect(RParen);
    p.expect(Semicolon);
    p.finish_node();
}

void system_body(Parser& p) {
    p.start_node(SyntaxKind::SYSTEM_BODY);
    if (p.at(KwWhen)) {
        p.bump();
        capture(p, SyntaxKind::ARRAY_DOMAIN, LBrace);
    } else if (p.at(KwElse)) {
        p.bump();
    }
    p.expect(KwLet);
    while (at_equation_start(p)) {
        p.spend_fuel();
        if (p.at(Ident)) {
            standard_equation(p);
        } else {
            use_equation(p);
        }
        // When the next token neither starts an equation nor continues the system, the body skips
        // to a `;`, `.`, `let` or `}`.
        if (!p.at_eof() && !at_equation_start(p) && !p.at(KwWhen) && !p.at(KwElse) &&
            !p.at(KwLet) && !p.at(Dot)) {
            p.recover_until(kEquationRecovery);
        }
    }
    p.finish_node();
}

} // namespace

void system_declaration(Parser& p) {
    p.start_node(SyntaxKind::SYSTEM);
    p.bump();
    p.expect(Ident);
    param_domain(p);
    if (p.at(KwDefine)) {
        define_section(p);
    }
    if (p.at(KwInputs)) {
        variable_section(p, SyntaxKind::INPUTS);
    }
    if (p.at(KwOutputs)) {
        variable_section(p, SyntaxKind::OUTPUTS);
    }
    if (p.at(KwLocals)) {
        variable_section(p, SyntaxKind::LOCALS);
    }
    if (p.at(KwOver)) {
        p.bump();
        calculator_expr(p);
        p.expect(KwWhile);
        p.expect(LParen);
        kelvo_expr(p);
        p.expect(RParen);
    }
    // Each body starts with `when`, `else` or `let`; any other token ends the list and must be the
    // closing `.`.
    while (p.at(KwWhen) || p.at(KwElse) || p.at(KwLet)) {
        p.spend_fuel();
        system_body(p);
    }
    p.expect(Dot);
    p.finish_node();
}

void index_name_list(Parser& p) {
    // An empty list is accepted, and so is a trailing comma: `i,` bumps the comma and stops at the
    // next non-name.
    while (p.at(Ident)) {
        p.spend_fuel();
        p.bump();
        if (!p.at(Comma)) {
            break;
        }
        p.bump();
    }
}

void expr_list_until(Parser& p) {
    // An immediate `)` gives an empty list; a trailing comma instead sends kelvo_expr to the `)`,
    // where it reports a missing expression.
    if (p.at(RParen)) {
        return;
    }
    for (;;) {
        p.spend_fuel();
        kelvo_expr(p);
        if (!p.at(Comma)) {
            return;
        }
        p.bump();
    }
}

} // namespace kelvo_syntax::grammar

/*
 * Builds the top of the syntax tree: a leading run of imports, then declarations until the end of
 * input. `top_level_element` chooses a rule from the next keyword and is shared with `package`,
 * whose body repeats the same dispatch inside braces. When no rule applies, the caller records
 * kExpectedDeclaration and skips to a recovery set, wrapping the skipped tokens in an ERROR node.
 * Every loop spends fuel, so an iteration that consumes nothing throws instead of spinning.
 */
#include "kelvo/syntax/grammar.hpp"
#include "kelvo/syntax/grammar/rules.hpp"

#include <array>

namespace kelvo_syntax {

namespace grammar {

using enum TokenKind;

namespace {

// Includes KwImport so that recovery stops at a misplaced import, and RBrace so that the loop
// below can consume a stray closer.
constexpr std::array kTopLevelRecovery{KwConstant, KwExternal, KwImport,
                                       KwPackage,  KwAffine,   RBrace};
// Recovery stops at RBrace so the package's own closing brace ends the body; KwImport is absent,
// so an import inside a package is skipped into the ERROR node.
constexpr std::array kPackageRecovery{RBrace, KwConstant, KwExternal, KwPackage, KwAffine};

bool at_declaration_keyword(const Parser& p) {
    return p.at(KwAffine) || p.at(KwConstant) || p.at(KwExternal) || p.at(KwPackage);
}

// `import` qualified-name [`.*`]; the caller has checked for `import`.
void import_body(Parser& p) {
    p.bump();
    qualified_name(p);
    if (p.at(DotStar)) {
        p.bump();
    }
}

// A NestingGuard bounds packages nested in packages; past the bound, the rest is skipped by
// skip_too_deep instead of recursing.
void package(Parser& p) {
    NestingGuard guard(p);
    if (!guard) {
        skip_too_deep(p, /*bump_first=*/true);
        return;
    }
    p.start_node(SyntaxKind::PACKAGE);
    p.bump();
    qualified_name(p);
    p.expect(LBrace);
    while (!p.at(RBrace) && !p.at_eof()) {
        p.spend_fuel();
        if (top_level_element(p)) {
            continue;
        }
        p.error(kExpectedDeclaration);
        p.recover_until(kPackageRecovery);
        // recover_until stops without consuming, so when it stops at a declaration keyword the
        // next iteration parses it; at RBrace or end of input the body ends and expect reports or
        // consumes the brace.
        if (!at_declaration_keyword(p)) {
            break;
        }
    }
    p.expect(RBrace);
    p.finish_node();
}

} // namespace

// Returns false without consuming anything when the next token starts no declaration, leaving the
// error to the caller. A failed expect consumes nothing, so a CONSTANT or EXTERNAL_FUNCTION node
// can be partial, e.g. `constant x = y` has no IntNumber.
bool top_level_element(Parser& p) {
    auto kind = p.peek();
    if (!kind) {
        return false;
    }
    switch (*kind) {
    case KwAffine:
        system_declaration(p);
        return true;
    case KwConstant:
        p.start_node(SyntaxKind::CONSTANT);
        p.bump();
        p.expect(Ident);
        p.expect(Eq);
        p.expect(IntNumber);
        p.finish_node();
        return true;
    case KwExternal:
        p.start_node(SyntaxKind::EXTERNAL_FUNCTION);
        p.bump();
        p.expect(Ident);
        p.expect(LParen);
        p.expect(IntNumber);
        p.expect(RParen);
        p.finish_node();
        return true;
    case KwPackage:
        package(p);
        return true;
    default:
        return false;
    }
}

void qualified_name(Parser& p) {
    p.start_node(SyntaxKind::QUALIFIED_NAME);
    p.expect(Ident);
    // A dot is taken only with the identifier after it: `a.b.c` gives three Idents, while in `a.`
    // the dot is left to the caller; `.*` is a single DotStar token and never enters the loop.
    while (p.at(Dot) && p.nth(1) == Ident) {
        p.spend_fuel();
        p.bump();
        p.bump();
    }
    p.finish_node();
}

// Pure look-ahead: `f.g(` is true, while `f.(` stops at k = 1, where nth(1) is Dot, not LParen, so
// it is false. The walk relies on nth resuming from its previous answer.
bool at_qualified_name_call(const Parser& p) {
    if (!p.at(Ident)) {
        return false;
    }
    std::size_t k = 1;
    while (p.nth(k) == Dot && p.nth(k + 1) == Ident) {
        k += 2;
    }
    return p.nth(k) == LParen;
}

} // namespace grammar

void parse_top_level(Parser& p) {
    using namespace grammar;
    while (p.at(KwImport)) {
        p.spend_fuel();
        p.start_node(SyntaxKind::IMPORT);
        import_body(p);
        p.finish_node();
    }
    while (!p.at_eof()) {
        p.spend_fuel();
        if (top_level_element(p)) {
            continue;
        }
        // Imports come before every other declaration. Recovery stops at a later `import`
        // (it starts a new top-level item), so one that is reported here is skipped below, or
        // the loop would make no progress.
        bool misplaced_import = p.at(KwImport);
        p.error(kExpectedDeclaration);
        p.recover_until(kTopLevelRecovery);
        // Recovery stopped at a closer that has no open package; bumping it guarantees progress
        // before the next iteration.
        if (p.at(RBrace)) {
            p.error("unexpected '}'");
            p.bump();
        } else if (misplaced_import) {
            p.start_node(SyntaxKind::ERROR);
            import_body(p);
            p.finish_node();
        }
    }
}

} // namespace kelvo_syntax

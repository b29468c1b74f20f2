/*
 * Helpers shared by the grammar rules: the set of reduction and call operators, the skip that
 * recovers once the nesting bound is reached, and capture of a bracketed stretch into a node.
 * skip_too_deep keeps its own bracket depth, so only stopping tokens outside brackets opened
 * during the skip end the stretch.
 */
#include "kelvo/syntax/grammar/rules.hpp"

#include <string>

namespace kelvo_syntax::grammar {

using enum TokenKind;

bool is_call_operator(std::optional<TokenKind> kind) {
    // Without a token (end of input) there is no operator.
    if (!kind) {
        return false;
    }
    switch (*kind) {
    case KwMin:
    case KwMax:
    case KwProd:
    case KwSum:
    case KwAnd:
    case KwOr:
    case KwXor:
    case Plus:
    case Star:
        return true;
    default:
        return false;
    }
}

namespace {

bool is_opener(TokenKind kind) {
    return kind == LBrack2 || kind == LParen || kind == LBrack || kind == LBrace;
}

bool is_closer(TokenKind kind) {
    return kind == RBrack2 || kind == RParen || kind == RBrack || kind == RBrace;
}

// Tokens that end a skipped stretch when they appear outside its own brackets: they belong to
// whatever encloses the construct that was too deep.
bool ends_skip(TokenKind kind) {
    switch (kind) {
    case Semicolon:
    case Comma:
    case Dot:
    case KwThen:
    case KwElse:
    case KwFrom:
    case KwWhile:
    case KwLet:
    case KwWhen:
    case KwAffine:
    case KwConstant:
    case KwExternal:
    case KwPackage:
    case KwImport:
        return true;
    default:
        return is_closer(kind);
    }
}

} // namespace

void skip_too_deep(Parser& p, bool bump_first) {
    p.error(kNestingTooDeep);
    // At the end of input or at a stopping token there is nothing to wrap: only the error is
    // recorded and no ERROR node is made.
    if (p.at_eof() || (!bump_first && ends_skip(*p.peek()))) {
        return;
    }
    // The skipped stretch counts as no height for the expressions around it.
    Parser::Checkpoint start = p.checkpoint();
    p.start_node(SyntaxKind::ERROR);
    std::uint32_t depth = 0;
    for (bool first = true; !p.at_eof(); first = false) {
        TokenKind kind = *p.peek();
        // With bump_first the first token is consumed even when it would stop the skip, so the
        // stretch always makes progress.
        if (depth == 0 && ends_skip(kind) && !(first && bump_first)) {
            break;
        }
        if (is_opener(kind)) {
            ++depth;
        } else if (is_closer(kind) && depth > 0) {
            --depth;
        }
        p.bump();
    }
    p.finish_node();
    p.flatten_since(start);
}

void capture(Parser& p, SyntaxKind kind, TokenKind opener) {
    p.start_node(kind);
    if (p.at(opener)) {
        p.capture_balanced();
    } else {
        // The error names the opener by its printed kind name, and the node is finished empty.
        p.error("expected " + std::string(token_kind_name(opener)));
    }
    p.finish_node();
}

} // namespace kelvo_syntax::grammar

#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvo_syntax {

// The token kinds of Kelvo, in their fixed numbering. The names are user-visible: parser
// messages print them.
enum class TokenKind : std::uint8_t {
    Whitespace,
    LineComment,
    BlockComment,
    IntNumber,
    FloatNumber,
    Ident,
    StringLit,
    KwAffine,
    KwDefine,
    KwInputs,
    KwOutputs,
    KwLocals,
    KwOver,
    KwWith,
    KwWhile,
    KwWhen,
    KwElse,
    KwLet,
    KwFuzzy,
    KwConstant,
    KwExternal,
    KwImport,
    KwPackage,
    KwIf,
    KwThen,
    KwVal,
    KwFloor,
    KwAuto,
    KwCase,
    KwReduce,
    KwArgReduce,
    KwConv,
    KwSelect,
    KwFrom,
    KwAs,
    KwTrue,
    KwFalse,
    KwMin,
    KwMax,
    KwProd,
    KwSum,
    KwAnd,
    KwOr,
    KwXor,
    KwNot,
    KwDomain,
    KwRange,
    KwComplement,
    KwAffineHull,
    KwPolyHull,
    KwReverse,
    KwCross,
    KwIntersectRange,
    KwSubtractRange,
    Arrow,
    LtEq,
    GtEq,
    NotEq,
    DotStar,
    LBrack2,
    RBrack2,
    LParen,
    RParen,
    LBrack,
    RBrack,
    LBrace,
    RBrace,
    Comma,
    Semicolon,
    Colon,
    Dot,
    Eq,
    Lt,
    Gt,
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    At,
    Amp,
    Pipe,
    Caret,
};

inline constexpr std::size_t kTokenKindCount = 83;

// "Semicolon", "RBrace", ...
std::string_view token_kind_name(TokenKind kind);

// Whitespace and comments.
constexpr bool is_trivia(TokenKind kind) {
    return kind == TokenKind::Whitespace || kind == TokenKind::LineComment ||
           kind == TokenKind::BlockComment;
}

struct Token {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    TokenKind kind = TokenKind::Whitespace;
    friend bool operator==(const Token&, const Token&) = default;
};

// A stretch of text that forms no token.
struct LexicalError {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    friend bool operator==(const LexicalError&, const LexicalError&) = default;
};

struct Tokens {
    std::vector<Token> tokens;
    std::vector<LexicalError> errors;
};

} // namespace kelvo_syntax

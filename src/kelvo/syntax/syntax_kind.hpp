#pragma once

#include "kelvo/syntax/token_kind.hpp"

#include <cstdint>
#include <string_view>

namespace kelvo_syntax {

// One numbering for tokens and nodes of the syntax tree: 0 to 82 are the token kinds with the
// numbers of TokenKind, 84 is ERROR (a lexical-error token or a node of skipped tokens), then
// ROOT and the node kinds. 83 and 138 are never used.
enum class SyntaxKind : std::uint16_t {
    Whitespace = 0,
    LineComment = 1,
    BlockComment = 2,
    IntNumber = 3,
    FloatNumber = 4,
    Ident = 5,
    StringLit = 6,
    KwAffine = 7,
    KwDefine = 8,
    KwInputs = 9,
    KwOutputs = 10,
    KwLocals = 11,
    KwOver = 12,
    KwWith = 13,
    KwWhile = 14,
    KwWhen = 15,
    KwElse = 16,
    KwLet = 17,
    KwFuzzy = 18,
    KwConstant = 19,
    KwExternal = 20,
    KwImport = 21,
    KwPackage = 22,
    KwIf = 23,
    KwThen = 24,
    KwVal = 25,
    KwFloor = 26,
    KwAuto = 27,
    KwCase = 28,
    KwReduce = 29,
    KwArgReduce = 30,
    KwConv = 31,
    KwSelect = 32,
    KwFrom = 33,
    KwAs = 34,
    KwTrue = 35,
    KwFalse = 36,
    KwMin = 37,
    KwMax = 38,
    KwProd = 39,
    KwSum = 40,
    KwAnd = 41,
    KwOr = 42,
    KwXor = 43,
    KwNot = 44,
    KwDomain = 45,
    KwRange = 46,
    KwComplement = 47,
    KwAffineHull = 48,
    KwPolyHull = 49,
    KwReverse = 50,
    KwCross = 51,
    KwIntersectRange = 52,
    KwSubtractRange = 53,
    Arrow = 54,
    LtEq = 55,
    GtEq = 56,
    NotEq = 57,
    DotStar = 58,
    LBrack2 = 59,
    RBrack2 = 60,
    LParen = 61,
    RParen = 62,
    LBrack = 63,
    RBrack = 64,
    LBrace = 65,
    RBrace = 66,
    Comma = 67,
    Semicolon = 68,
    Colon = 69,
    Dot = 70,
    Eq = 71,
    Lt = 72,
    Gt = 73,
    Plus = 74,
    Minus = 75,
    Star = 76,
    Slash = 77,
    Percent = 78,
    At = 79,
    Amp = 80,
    Pipe = 81,
    Caret = 82,
    RESERVED_83 = 83,
    ERROR = 84,
    ROOT = 85,
    IMPORT = 86,
    CONSTANT = 87,
    EXTERNAL_FUNCTION = 88,
    PACKAGE = 89,
    QUALIFIED_NAME = 90,
    SYSTEM = 91,
    DEFINE_SECTION = 92,
    POLYHEDRAL_OBJECT = 93,
    INPUTS = 94,
    OUTPUTS = 95,
    LOCALS = 96,
    VARIABLE = 97,
    FUZZY_VARIABLE = 98,
    SYSTEM_BODY = 99,
    STANDARD_EQUATION = 100,
    USE_EQUATION = 101,
    IF_EXPR = 102,
    RESTRICT_EXPR = 103,
    AUTO_RESTRICT_EXPR = 104,
    CASE_EXPR = 105,
    VARIABLE_EXPR = 106,
    DEPENDENCE_EXPR = 107,
    INDEX_EXPR = 108,
    REDUCE_EXPR = 109,
    CONVOLUTION_EXPR = 110,
    SELECT_EXPR = 111,
    MULTI_ARG_EXPR = 112,
    BINARY_EXPR = 113,
    UNARY_EXPR = 114,
    PAREN_EXPR = 115,
    BOOL_LIT = 116,
    INT_LIT = 117,
    REAL_LIT = 118,
    PARAM_DOMAIN = 119,
    DOMAIN = 120,
    ARRAY_DOMAIN = 121,
    RELATION = 122,
    FUNCTION = 123,
    ARRAY_FUNCTION = 124,
    POLYNOMIAL = 125,
    ARRAY_POLYNOMIAL = 126,
    DEFINED_OBJECT = 127,
    VARIABLE_DOMAIN = 128,
    RECTANGULAR_DOMAIN = 129,
    UNARY_CALC_EXPR = 130,
    BINARY_CALC_EXPR = 131,
    CALC_PAREN_EXPR = 132,
    FN_LITERAL = 133,
    FN_FLOOR = 134,
    FN_BINARY_EXPR = 135,
    FUZZY_FUNCTION = 136,
    ARRAY_FUZZY_FUNCTION = 137,
    RESERVED_138 = 138,
    AFFINE_FUZZY_VARIABLE_USE = 139,
};

inline constexpr std::uint16_t kSyntaxKindCount = 140;

// Accepts 0 to 139; anything larger throws kelvo::InternalError.
SyntaxKind syntax_kind_from_raw(std::uint16_t raw);

constexpr SyntaxKind to_syntax_kind(TokenKind kind) {
    return static_cast<SyntaxKind>(static_cast<std::uint16_t>(kind));
}

// True for the kinds that token kinds map to (0 to 82).
constexpr bool is_token_kind(SyntaxKind kind) {
    return static_cast<std::uint16_t>(kind) < kTokenKindCount;
}

// Whitespace and comments (lexical-error tokens are ERROR and not counted here).
constexpr bool is_trivia(SyntaxKind kind) {
    return kind == SyntaxKind::Whitespace || kind == SyntaxKind::LineComment ||
           kind == SyntaxKind::BlockComment;
}

// "ROOT", "Semicolon", ... as used in tree dumps.
std::string_view syntax_kind_name(SyntaxKind kind);

} // namespace kelvo_syntax

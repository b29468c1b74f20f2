#include "kelvo/syntax/syntax_kind.hpp"

#include "kelvo/internal_error.hpp"

#include <array>
#include <string>

namespace kelvo_syntax {

namespace {

constexpr std::array<std::string_view, kSyntaxKindCount> kNames = {"Whitespace",
                                                                   "LineComment",
                                                                   "BlockComment",
                                                                   "IntNumber",
                                                                   "FloatNumber",
                                                                   "Ident",
                                                                   "StringLit",
                                                                   "KwAffine",
                                                                   "KwDefine",
                                                                   "KwInputs",
                                                                   "KwOutputs",
                                                                   "KwLocals",
                                                                   "KwOver",
                                                                   "KwWith",
                                                                   "KwWhile",
                                                                   "KwWhen",
                                                                   "KwElse",
                                                                   "KwLet",
                                                                   "KwFuzzy",
                                                                   "KwConstant",
                                                                   "KwExternal",
                                                                   "KwImport",
                                                                   "KwPackage",
                                                                   "KwIf",
                                                                   "KwThen",
                                                                   "KwVal",
                                                                   "KwFloor",
                                                                   "KwAuto",
                                                                   "KwCase",
                                                                   "KwReduce",
                                                                   "KwArgReduce",
                                                                   "KwConv",
                                                                   "KwSelect",
                                                                   "KwFrom",
                                                                   "KwAs",
                                                                   "KwTrue",
                                                                   "KwFalse",
                                                                   "KwMin",
                                                                   "KwMax",
                                                                   "KwProd",
                                                                   "KwSum",
                                                                   "KwAnd",
                                                                   "KwOr",
                                                                   "KwXor",
                                                                   "KwNot",
                                                                   "KwDomain",
                                                                   "KwRange",
                                                                   "KwComplement",
                                                                   "KwAffineHull",
                                                                   "KwPolyHull",
                                                                   "KwReverse",
                                                                   "KwCross",
                                                                   "KwIntersectRange",
                                                                   "KwSubtractRange",
                                                                   "Arrow",
                                                                   "LtEq",
                                                                   "GtEq",
                                                                   "NotEq",
                                                                   "DotStar",
                                                                   "LBrack2",
                                                                   "RBrack2",
                                                                   "LParen",
                                                                   "RParen",
                                                                   "LBrack",
                                                                   "RBrack",
                                                                   "LBrace",
                                                                   "RBrace",
                                                                   "Comma",
                                                                   "Semicolon",
                                                                   "Colon",
                                                                   "Dot",
                                                                   "Eq",
                                                                   "Lt",
                                                                   "Gt",
                                                                   "Plus",
                                                                   "Minus",
                                                                   "Star",
                                                                   "Slash",
                                                                   "Percent",
                                                                   "At",
                                                                   "Amp",
                                                                   "Pipe",
                                                                   "Caret",
                                                                   "RESERVED_83",
                                                                   "ERROR",
                                                                   "ROOT",
                                                                   "IMPORT",
                                                                   "CONSTANT",
                                                                   "EXTERNAL_FUNCTION",
                                                                   "PACKAGE",
                                                                   "QUALIFIED_NAME",
                                                                   "SYSTEM",
                                                                   "DEFINE_SECTION",
                                                                   "POLYHEDRAL_OBJECT",
                                                                   "INPUTS",
                                                                   "OUTPUTS",
                                                                   "LOCALS",
                                                                   "VARIABLE",
                                                                   "FUZZY_VARIABLE",
                                                                   "SYSTEM_BODY",
                                                                   "STANDARD_EQUATION",
                                                                   "USE_EQUATION",
                                                                   "IF_EXPR",
                                                                   "RESTRICT_EXPR",
                                                                   "AUTO_RESTRICT_EXPR",
                                                                   "CASE_EXPR",
                                                                   "VARIABLE_EXPR",
                                                                   "DEPENDENCE_EXPR",
                                                                   "INDEX_EXPR",
                                                                   "REDUCE_EXPR",
                                                                   "CONVOLUTION_EXPR",
                                                                   "SELECT_EXPR",
                                                                   "MULTI_ARG_EXPR",
                                                                   "BINARY_EXPR",
                                                                   "UNARY_EXPR",
                                                                   "PAREN_EXPR",
                                                                   "BOOL_LIT",
                                                                   "INT_LIT",
                                                                   "REAL_LIT",
                                                                   "PARAM_DOMAIN",
                                                                   "DOMAIN",
                                                                   "ARRAY_DOMAIN",
                                                                   "RELATION",
                                                                   "FUNCTION",
                                                                   "ARRAY_FUNCTION",
                                                                   "POLYNOMIAL",
                                                                   "ARRAY_POLYNOMIAL",
                                                                   "DEFINED_OBJECT",
                                                                   "VARIABLE_DOMAIN",
                                                                   "RECTANGULAR_DOMAIN",
                                                                   "UNARY_CALC_EXPR",
                                                                   "BINARY_CALC_EXPR",
                                                                   "CALC_PAREN_EXPR",
                                                                   "FN_LITERAL",
                                                                   "FN_FLOOR",
                                                                   "FN_BINARY_EXPR",
                                                                   "FUZZY_FUNCTION",
                                                                   "ARRAY_FUZZY_FUNCTION",
                                                                   "RESERVED_138",
                                                                   "AFFINE_FUZZY_VARIABLE_USE"};

} // namespace

SyntaxKind syntax_kind_from_raw(std::uint16_t raw) {
    if (raw >= kSyntaxKindCount) {
        throw kelvo::InternalError("invalid syntax kind " + std::to_string(raw));
    }
    return static_cast<SyntaxKind>(raw);
}

std::string_view syntax_kind_name(SyntaxKind kind) {
    return kNames[static_cast<std::uint16_t>(
        syntax_kind_from_raw(static_cast<std::uint16_t>(kind)))];
}

std::string_view token_kind_name(TokenKind kind) {
    auto index = static_cast<std::size_t>(kind);
    if (index >= kTokenKindCount) {
        throw kelvo::InternalError("invalid token kind " + std::to_string(index));
    }
    return kNames[index];
}

} // namespace kelvo_syntax

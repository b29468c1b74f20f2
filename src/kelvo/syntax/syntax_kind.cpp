/*
 * Turns syntax and token kinds into the names used in tree dumps and parser messages, from one
 * table filled by both definition lists in enum order. Numbers outside the table throw
 * kelvo::InternalError.
 */
#include "kelvo/syntax/syntax_kind.hpp"

#include "kelvo/internal_error.hpp"

#include <array>
#include <string>

namespace kelvo_syntax {

namespace {

constexpr std::array<std::string_view, kSyntaxKindCount> kNames = {
#define KELVO_TOKEN(Name, Spelling) #Name,
#include "kelvo/syntax/token_kind.def"
#define KELVO_SYNTAX_NODE(Name) #Name,
#include "kelvo/syntax/syntax_kind.def"
};

} // namespace

SyntaxKind syntax_kind_from_raw(std::uint16_t raw) {
    if (raw >= kSyntaxKindCount) {
        throw kelvo::InternalError("invalid syntax kind " + std::to_string(raw));
    }
    return static_cast<SyntaxKind>(raw);
}

std::string_view syntax_kind_name(SyntaxKind kind) {
    // Passing through syntax_kind_from_raw bounds-checks the number before the table is indexed.
    return kNames[static_cast<std::uint16_t>(
        syntax_kind_from_raw(static_cast<std::uint16_t>(kind)))];
}

std::string_view token_kind_name(TokenKind kind) {
    auto index = static_cast<std::size_t>(kind);
    // Token kinds index the table's first entries, which carry the same numbers.
    if (index >= kTokenKindCount) {
        throw kelvo::InternalError("invalid token kind " + std::to_string(index));
    }
    return kNames[index];
}

} // namespace kelvo_syntax

#pragma once

#include "kelvo/syntax/token_kind.hpp"

#include <cstdint>
#include <string_view>

namespace kelvo_syntax {

// One numbering for tokens and nodes of the syntax tree (syntax_kind.def): 0 to 82 are the
// token kinds with the numbers of TokenKind, 84 is ERROR (a lexical-error token or a node of
// skipped tokens), then ROOT and the node kinds. 83 and 138 are never used.
enum class SyntaxKind : std::uint16_t {
#define KELVO_TOKEN(Name, Spelling) Name,
#include "kelvo/syntax/token_kind.def"
#define KELVO_SYNTAX_NODE(Name) Name,
#include "kelvo/syntax/syntax_kind.def"
};

inline constexpr std::uint16_t kSyntaxKindCount =
    static_cast<std::uint16_t>(SyntaxKind::AFFINE_FUZZY_VARIABLE_USE) + 1;
static_assert(static_cast<std::uint16_t>(SyntaxKind::RESERVED_83) == kTokenKindCount &&
                  static_cast<std::uint16_t>(SyntaxKind::ERROR) == 84 &&
                  static_cast<std::uint16_t>(SyntaxKind::RESERVED_138) == 138 &&
                  kSyntaxKindCount == 140,
              "the syntax kind numbering is fixed");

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

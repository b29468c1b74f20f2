#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvo_syntax {

// The token kinds of Kelvo, in their fixed numbering (token_kind.def). The names are
// user-visible: parser messages print them.
enum class TokenKind : std::uint8_t {
#define KELVO_TOKEN(Name, Spelling) Name,
#include "kelvo/syntax/token_kind.def"
};

inline constexpr std::size_t kTokenKindCount = 0
#define KELVO_TOKEN(Name, Spelling) +1
#include "kelvo/syntax/token_kind.def"
    ;
static_assert(kTokenKindCount == 83, "the token numbering is fixed");

// The fixed text of a kind ("->", "affine", ...), "" for kinds whose text varies.
constexpr std::string_view token_kind_spelling(TokenKind kind) {
    constexpr std::string_view kSpellings[] = {
#define KELVO_TOKEN(Name, Spelling) Spelling,
#include "kelvo/syntax/token_kind.def"
    };
    return kSpellings[static_cast<std::size_t>(kind)];
}

// True for the keyword kinds.
constexpr bool is_keyword(TokenKind kind) {
    constexpr bool kKeywords[] = {
#define KELVO_TOKEN(Name, Spelling) false,
#define KELVO_KEYWORD(Name, Spelling) true,
#include "kelvo/syntax/token_kind.def"
    };
    return kKeywords[static_cast<std::size_t>(kind)];
}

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

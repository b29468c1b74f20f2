/*
 * Rewrites a parser message of the form "expected X, found Y", where X and Y are printed
 * token-kind names, into the words of the source, describing each side by looking its kind up by
 * name. A message that does not start with "expected ", or where either side names no kind that
 * can be described, yields the empty text.
 */
#include "kelvo/syntax/error_hint.hpp"

#include "kelvo/syntax/token_kind.hpp"

#include <optional>

namespace kelvo_syntax {

namespace {

// The kind named `name`, as the parser's messages print it.
std::optional<TokenKind> kind_named(std::string_view name) {
    // A linear scan over every kind, comparing printed names; the first match wins.
    for (std::size_t k = 0; k < kTokenKindCount; ++k) {
        const auto kind = static_cast<TokenKind>(k);
        if (token_kind_name(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

// The token named `name` as a user would write or describe it; empty when `name` names none.
std::string as_written(std::string_view name) {
    // Checked before the kind lookup, so this name never reaches it.
    if (name == "<eof>") {
        return "the end of the text";
    }
    std::optional<TokenKind> kind = kind_named(name);
    if (!kind) {
        return {};
    }
    switch (*kind) {
    case TokenKind::IntNumber:
        return "a whole number";
    case TokenKind::FloatNumber:
        return "a number";
    case TokenKind::Ident:
        return "a name";
    case TokenKind::StringLit:
        return "a quoted text";
    // Trivia kinds get no description, so a message about them gives no hint.
    case TokenKind::Whitespace:
    case TokenKind::LineComment:
    case TokenKind::BlockComment:
        return {};
    default:
        return "'" + std::string(token_kind_spelling(*kind)) + "'";
    }
}

} // namespace

std::string syntax_error_hint(std::string_view message) {
    constexpr std::string_view expected = "expected ";
    constexpr std::string_view found = ", found ";
    if (!message.starts_with(expected)) {
        return {};
    }
    const std::size_t split = message.find(found);
    // The wanted name runs from after "expected " up to ", found ", or to the end when there is
    // none: for "expected Semicolon, found Dot", split is 18 and the length is 18 - 9 = 9, giving
    // "Semicolon".
    const std::string_view wanted_name =
        message.substr(expected.size(), split == std::string_view::npos ? std::string_view::npos
                                                                        : split - expected.size());
    const std::string wanted = as_written(wanted_name);
    if (wanted.empty()) {
        return {};
    }
    if (split == std::string_view::npos) {
        return "expected " + wanted;
    }
    const std::string seen = as_written(message.substr(split + found.size()));
    if (seen.empty()) {
        return {};
    }
    return "expected " + wanted + ", found " + seen;
}

} // namespace kelvo_syntax

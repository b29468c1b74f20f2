#pragma once

// Small helpers shared by the expression-domain and context-domain passes.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/isl/error.hpp"
#include "kelvo/model/context_names.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model::detail {

// An isl result, or its failure reported at `node`.
template <typename T>
std::expected<T, Diagnostic> at_node(isl::Result<T> result, const kelvo_syntax::SyntaxNode& node) {
    if (!result) {
        return std::unexpected(isl_err(result.error(), node));
    }
    return std::move(*result);
}

// The texts of the tokens, in order.
inline Names token_texts(const std::vector<kelvo_syntax::SyntaxToken>& tokens) {
    Names names;
    names.reserve(tokens.size());
    for (const kelvo_syntax::SyntaxToken& token : tokens) {
        names.emplace_back(token.text());
    }
    return names;
}

// The token's text, or the empty text when there is no token.
inline std::string text_or_empty(const std::optional<kelvo_syntax::SyntaxToken>& token) {
    return token ? std::string(token->text()) : std::string();
}

// A diagnostic of a kind without arguments at `node`.
inline Diagnostic plain(DiagnosticKind kind, const kelvo_syntax::SyntaxNode& node) {
    return Diagnostic{kind, range_of(node), {}};
}

} // namespace kelvo_model::detail

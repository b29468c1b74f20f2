/*
 * Turns isl's bare "syntax error" into diagnostics placed in the source. node_identifiers and
 * significant_tokens each walk the half-open token range of a node in the green tree; the views
 * they return point into the tree's source text. with_parameter rewrites a text's leading
 * parameter list so that a caller can retry a read with one more name. located_syntax_error scans
 * the significant tokens left to right and reports the first pattern it recognises.
 */
#include "kelvo/model/isl_text.hpp"

namespace kelvo_model {

std::vector<std::pair<std::string_view, kelvo_syntax::TextRange>>
node_identifiers(const kelvo_syntax::SyntaxNode& node) {
    const kelvo_syntax::GreenTree& green = node.green();
    const kelvo_syntax::TokenStore& tokens = green.tokens();
    std::string_view source = green.text();
    std::vector<std::pair<std::string_view, kelvo_syntax::TextRange>> out;
    // Every token of the span is visited, trivia included, but only identifiers are kept,
    // duplicates and all.
    for (std::uint32_t t = green.first_token(node.index()); t < green.end_token(node.index());
         ++t) {
        if (tokens.kind(t) == kelvo_syntax::SyntaxKind::Ident) {
            kelvo_syntax::TextRange range = tokens.range(t);
            out.emplace_back(source.substr(range.start, range.length()), range);
        }
    }
    return out;
}

std::optional<std::string> with_parameter(std::string_view text, std::string_view name) {
    // Leading whitespace is skipped before the '[' test but kept in the result; with name "M",
    // "[N] -> { [i] }" becomes "[N,M] -> { [i] }" and "[] -> { [i] }" becomes "[M] -> { [i] }".
    std::size_t open = text.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || text[open] != '[') {
        return std::nullopt;
    }
    // The first ']' after the opening bracket is taken as the end of the parameter list.
    std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view inside = text.substr(open + 1, close - open - 1);
    // A list of only whitespace counts as empty, so no comma is written: "[ ]" becomes "[ M]".
    bool empty = inside.find_first_not_of(" \t\r\n") == std::string_view::npos;
    std::string out(text.substr(0, close));
    if (!empty) {
        out += ',';
    }
    out += name;
    out += text.substr(close);
    return out;
}

namespace {

using kelvo_syntax::SyntaxKind;

// A token of a node's span that is not trivia.
struct SpanToken {
    SyntaxKind kind;
    kelvo_syntax::TextRange range;
    std::string_view text;
};

std::vector<SpanToken> significant_tokens(const kelvo_syntax::SyntaxNode& node) {
    const kelvo_syntax::GreenTree& green = node.green();
    const kelvo_syntax::TokenStore& tokens = green.tokens();
    std::string_view source = green.text();
    std::vector<SpanToken> out;
    for (std::uint32_t t = green.first_token(node.index()); t < green.end_token(node.index());
         ++t) {
        const SyntaxKind kind = tokens.kind(t);
        // With trivia dropped, the neighbour checks below see tokens that are adjacent in meaning
        // even across spaces and comments.
        if (kind == SyntaxKind::Whitespace || kind == SyntaxKind::LineComment ||
            kind == SyntaxKind::BlockComment) {
            continue;
        }
        kelvo_syntax::TextRange range = tokens.range(t);
        out.push_back(SpanToken{kind, range, source.substr(range.start, range.length())});
    }
    return out;
}

// Whether a token ends an operand that varies: a name or a closing parenthesis.
bool ends_variable_operand(SyntaxKind kind) {
    return kind == SyntaxKind::Ident || kind == SyntaxKind::RParen;
}

// Whether a token starts an operand that varies: a name or an opening parenthesis.
bool starts_variable_operand(SyntaxKind kind) {
    return kind == SyntaxKind::Ident || kind == SyntaxKind::LParen;
}

bool is_comparison(SyntaxKind kind) {
    return kind == SyntaxKind::Lt || kind == SyntaxKind::LtEq || kind == SyntaxKind::Gt ||
           kind == SyntaxKind::GtEq || kind == SyntaxKind::Eq || kind == SyntaxKind::NotEq;
}

// Whether a token cannot start an operand: the end of a set, a list or a constraint.
bool ends_operand_list(SyntaxKind kind) {
    return kind == SyntaxKind::RBrace || kind == SyntaxKind::RParen || kind == SyntaxKind::RBrack ||
           kind == SyntaxKind::KwAnd || kind == SyntaxKind::KwOr || kind == SyntaxKind::Colon ||
           kind == SyntaxKind::Semicolon || kind == SyntaxKind::Comma || is_comparison(kind);
}

Diagnostic failure_at(kelvo_syntax::TextRange range, std::string message) {
    return Diagnostic{DiagnosticKind::Failure, range, {std::move(message)}};
}

} // namespace

std::optional<Diagnostic> located_syntax_error(const kelvo_syntax::SyntaxNode& node,
                                               const isl::IslError& error) {
    // Any other isl message is left for the caller to report as it is.
    if (error.message != "syntax error") {
        return std::nullopt;
    }
    const std::vector<SpanToken> tokens = significant_tokens(node);
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const SpanToken& token = tokens[k];
        const bool has_previous = k > 0;
        const bool has_next = k + 1 < tokens.size();
        const bool product = token.kind == SyntaxKind::Star || token.kind == SyntaxKind::Slash ||
                             token.kind == SyntaxKind::Percent;
        // "i * j" matches: the '*' follows a name and precedes one, and the range runs from 'i' to
        // 'j', quoted with its own spacing. "2 * i" does not, since a number ends no varying
        // operand. A '^' needs only the varying operand before it, so "i ^ 2" matches, and a
        // trailing '^' ends the range at itself.
        if ((product || token.kind == SyntaxKind::Caret) && has_previous &&
            ends_variable_operand(tokens[k - 1].kind) &&
            (token.kind == SyntaxKind::Caret ||
             (has_next && starts_variable_operand(tokens[k + 1].kind)))) {
            const SpanToken& first = tokens[k - 1];
            const SpanToken& last = has_next ? tokens[k + 1] : token;
            const kelvo_syntax::TextRange range{first.range.start, last.range.end};
            const std::string_view written =
                node.green().text().substr(range.start, range.length());
            return failure_at(range, "syntax error: '" + std::string(written) +
                                         "' is not affine: indices and parameters may only be "
                                         "added, subtracted and multiplied by constants");
        }
        // The two '=' must touch, so "= =" with a space between is not reported as '=='.
        if (token.kind == SyntaxKind::Eq && has_next && tokens[k + 1].kind == SyntaxKind::Eq &&
            tokens[k + 1].range.start == token.range.end) {
            return failure_at(kelvo_syntax::TextRange{token.range.start, tokens[k + 1].range.end},
                              "syntax error: '==' is no comparison here: equality is written '='");
        }
        const bool connective = token.kind == SyntaxKind::KwAnd || token.kind == SyntaxKind::KwOr;
        // "i > 0 and }" reports a constraint missing after 'and'; "i <" at the end of the tokens
        // reports a missing expression, because there is no next token.
        if ((connective || is_comparison(token.kind)) &&
            (!has_next || ends_operand_list(tokens[k + 1].kind))) {
            const std::string what = connective ? "a constraint" : "an expression";
            return failure_at(token.range, "syntax error: " + what + " is missing after '" +
                                               std::string(token.text) + "'");
        }
    }
    // No recognised pattern: the caller falls back to its own report.
    return std::nullopt;
}

} // namespace kelvo_model

#include "kelvo/model/isl_text.hpp"

namespace kelvo_model {

std::vector<std::pair<std::string_view, kelvo_syntax::TextRange>>
node_identifiers(const kelvo_syntax::SyntaxNode& node) {
    const kelvo_syntax::GreenTree& green = node.green();
    const kelvo_syntax::TokenStore& tokens = green.tokens();
    std::string_view source = green.text();
    std::vector<std::pair<std::string_view, kelvo_syntax::TextRange>> out;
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
    std::size_t open = text.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || text[open] != '[') {
        return std::nullopt;
    }
    std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view inside = text.substr(open + 1, close - open - 1);
    bool empty = inside.find_first_not_of(" \t\r\n") == std::string_view::npos;
    std::string out(text.substr(0, close));
    if (!empty) {
        out += ',';
    }
    out += name;
    out += text.substr(close);
    return out;
}

} // namespace kelvo_model

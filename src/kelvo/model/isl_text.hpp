#pragma once

// Reading source-derived texts with isl. The texts handed to isl are built from the source, whose
// comments and string literals may hold any byte, NUL included; isl takes C strings, so a text
// with a NUL byte is refused here, as a fault in the input, before it reaches the access layer.

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/polynomial.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {

// The `Failure` for a text that cannot be handed to isl because it holds a NUL byte.
inline Diagnostic nul_in_isl_text(const kelvo_syntax::SyntaxNode& node) {
    return Diagnostic{DiagnosticKind::Failure, range_of(node), {"text contains a NUL byte"}};
}

// The identifiers of the node, in source order, each with its range.
std::vector<std::pair<std::string_view, kelvo_syntax::TextRange>>
node_identifiers(const kelvo_syntax::SyntaxNode& node);

// `text` (which starts with its parameter list "[...] ->") with `name` added as a parameter;
// nothing when the text does not start that way.
std::optional<std::string> with_parameter(std::string_view text, std::string_view name);

// isl says no more than "syntax error" about a text it cannot read. The most common cause is a
// name it does not know (a misspelt parameter or index): the first identifier of the node whose
// addition as a parameter lets isl read the text is named, at its own range. Nothing when isl
// said something else, or no such identifier exists.
template <typename Read>
std::optional<Diagnostic> unknown_identifier(const isl::Context& ctx, std::string_view text,
                                             const kelvo_syntax::SyntaxNode& node,
                                             const isl::IslError& error, Read read) {
    if (error.message != "syntax error") {
        return std::nullopt;
    }
    // A few tries at most: each is one more read of the text.
    constexpr std::size_t max_tries = 16;
    std::vector<std::string_view> tried;
    for (const auto& [name, range] : node_identifiers(node)) {
        if (std::ranges::find(tried, name) != tried.end()) {
            continue;
        }
        if (tried.size() == max_tries) {
            break;
        }
        tried.push_back(name);
        std::optional<std::string> extended = with_parameter(text, name);
        if (!extended) {
            return std::nullopt;
        }
        if (read(ctx, *extended)) {
            return Diagnostic{DiagnosticKind::Failure,
                              range,
                              {"syntax error: unknown identifier '" + std::string(name) + "'"}};
        }
    }
    return std::nullopt;
}

// isl's "syntax error" about the text of `node`, said in the words of the source for the faults
// seen in the node's own tokens: a product, quotient, remainder or power of two indices or
// parameters ("'i * i' is not affine"), or a constraint or an operand missing after 'and', 'or'
// or a comparison. Placed at the tokens concerned; nothing when isl said something else or the
// tokens show none of these.
std::optional<Diagnostic> located_syntax_error(const kelvo_syntax::SyntaxNode& node,
                                               const isl::IslError& error);

// The most dimensions a space of the source may have: its indices (a reduction's body counts
// those of its context too), or its parameters. Real recurrences have a handful. The cost of
// generating loops grows faster than the cube of their depth: a nest of 16 compiles in a tenth of
// a second, one of 32 takes a second and one of 64 more than ten.
inline constexpr std::size_t max_source_dimensions = 16;

// The `Failure` at `node` for more than `max_source_dimensions` of `what`.
inline Diagnostic beyond_dimension_limit(const kelvo_syntax::SyntaxNode& node,
                                         std::string_view what) {
    const std::string limit = std::to_string(max_source_dimensions);
    return Diagnostic{DiagnosticKind::Failure,
                      range_of(node),
                      {"more than " + limit + " " + std::string(what) + " (at most " + limit +
                       " are supported)"}};
}

// The `Failure` for a text with a space wider than `max_source_dimensions`.
inline Diagnostic too_many_dimensions(const kelvo_syntax::SyntaxNode& node) {
    return beyond_dimension_limit(node, "dimensions in one space");
}

// The `Failure` for a system with more parameters than `max_source_dimensions`, at their list.
inline Diagnostic too_many_parameters(const kelvo_syntax::SyntaxNode& node) {
    return beyond_dimension_limit(node, "parameters");
}

// `text` read as a `T` (`isl::Set`, `isl::Map`, `isl::MultiAff`, `isl::PwQPolynomial`), or the
// failure reported at `node`.
template <typename T>
std::expected<T, Diagnostic> read_isl_text(const isl::Context& ctx, std::string_view text,
                                           const kelvo_syntax::SyntaxNode& node) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(nul_in_isl_text(node));
    }
    if (isl::widest_tuple(text) > max_source_dimensions) {
        return std::unexpected(too_many_dimensions(node));
    }
    auto result = T::read_from_str(ctx, text);
    if (!result) {
        if (auto unknown = unknown_identifier(ctx, text, node, result.error(), T::read_from_str)) {
            return std::unexpected(std::move(*unknown));
        }
        if (auto located = located_syntax_error(node, result.error())) {
            return std::unexpected(std::move(*located));
        }
        return std::unexpected(isl_err(result.error(), node));
    }
    return std::move(*result);
}

// `read_isl_text` remembered by text. Analysis, the checks and lowering ask for the same domains
// and functions again and again, and each time build the same text; reading it once and handing
// out copies (a reference count each) saves isl parsing it anew. Only successful reads are kept,
// so a failure is reported afresh, at the node that asks.
class IslTextCache {
  public:
    template <typename T>
    std::expected<T, Diagnostic> read(const isl::Context& ctx, std::string text,
                                      const kelvo_syntax::SyntaxNode& node) {
        auto& objects = std::get<Objects<T>>(objects_);
        if (auto found = objects.find(text); found != objects.end()) {
            return found->second.copy();
        }
        std::expected<T, Diagnostic> result = read_isl_text<T>(ctx, text, node);
        if (result) {
            objects.emplace(std::move(text), result->copy());
        }
        return result;
    }

  private:
    template <typename T>
    using Objects = std::unordered_map<std::string, T>;

    std::tuple<Objects<isl::Set>, Objects<isl::Map>, Objects<isl::MultiAff>,
               Objects<isl::PwQPolynomial>>
        objects_;
};

} // namespace kelvo_model

#pragma once

// Reading source-derived texts with isl. The texts handed to isl are built from the source, whose
// comments and string literals may hold any byte, NUL included; isl takes C strings, so a text
// with a NUL byte is refused here, as a fault in the input, before it reaches the access layer.

#include <expected>
#include <string_view>
#include <utility>

#include "kelvo/isl/ctx.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {

// The `Failure` for a text that cannot be handed to isl because it holds a NUL byte.
inline Diagnostic nul_in_isl_text(const kelvo_syntax::SyntaxNode& node) {
    return Diagnostic{DiagnosticKind::Failure, range_of(node), {"text contains a NUL byte"}};
}

// `text` read as a `T` (`isl::Set`, `isl::Map`, `isl::MultiAff`, `isl::PwQPolynomial`), or the
// failure reported at `node`.
template <typename T>
std::expected<T, Diagnostic> read_isl_text(const isl::Context& ctx, std::string_view text,
                                           const kelvo_syntax::SyntaxNode& node) {
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(nul_in_isl_text(node));
    }
    auto result = T::read_from_str(ctx, text);
    if (!result) {
        return std::unexpected(isl_err(result.error(), node));
    }
    return std::move(*result);
}

} // namespace kelvo_model

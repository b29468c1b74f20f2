#pragma once

#include <expected>
#include <functional>
#include <string>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

// The isl text of one output of a function literal: literals verbatim (named constants are not
// replaced), "floor({})" around a floor's operand, "({} {} {})" around a binary operation.
std::expected<std::string, Diagnostic> render_fn_expr(const kelvo_syntax::FnExpr& expr);

// The same, with each literal's text given by `literal_text` (the resolver's `text_of`, which
// replaces named constants and drops comments).
std::expected<std::string, Diagnostic>
render_fn_expr(const kelvo_syntax::FnExpr& expr,
               const std::function<std::string(const kelvo_syntax::SyntaxNode&)>& literal_text);

} // namespace kelvo_model

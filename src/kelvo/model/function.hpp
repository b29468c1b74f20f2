#pragma once

#include <expected>
#include <string>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

// The isl text of one output of a function literal: literals verbatim (named constants are not
// replaced), "floor({})" around a floor's operand, "({} {} {})" around a binary operation.
std::expected<std::string, Diagnostic> render_fn_expr(const kelvo_syntax::FnExpr& expr);

} // namespace kelvo_model

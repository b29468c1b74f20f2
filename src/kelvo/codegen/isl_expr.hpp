#pragma once

// The C of what isl computes for the program: loop bounds, conditions and coordinates from isl's
// expression trees, taken apart by operation, and affine functions from their coefficients. isl's
// own C printing is never used.

#include "kelvo/codegen/common.hpp"
#include "kelvo/codegen/simplec.hpp"
#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/ast.hpp"

#include <span>
#include <string>

namespace kelvo_codegen {

// The expression tree of `expr`, an isl AST expression over integers; identifiers keep their
// isl names.
Result<simplec::Expr> from_ast_expr(const isl::AstExpr& expr);

// The C text of the affine function `aff` with its parameters named `params` and its set
// dimensions `dims` (in order): the constant first, then the terms of the parameters, the
// dimensions and the integer divisions (`floord(e, d)`), over the common denominator when there is
// one.
Result<std::string> affine_text(const isl::Aff& aff, std::span<const std::string> params,
                                std::span<const std::string> dims);

} // namespace kelvo_codegen

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

// Calls `action` on `expr` and on every expression below it, pre-order and depth-first: an
// expression before anything inside it, siblings in source order. Calculator parts (restrict
// domains, dependence functions, index sources, projections, kernel domains, select relations)
// are not walked. Children absent after error recovery are skipped. The walk keeps its own stack,
// so nesting depth is bounded by memory only.
void walk_expr(const kelvo_syntax::Expr& expr,
               const std::function<void(const kelvo_syntax::Expr&)>& action);

// The name of every variable reference that `walk_expr` meets under (and including) `expr`, in
// walk order; a reference without a name token contributes nothing.
std::vector<std::string> collect_variable_names(const kelvo_syntax::Expr& expr);

} // namespace kelvo_model

#pragma once

#include <optional>
#include <vector>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/model/tables.hpp"
#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

// `SelfReadAtSamePoint` at each read of an equation's own variable at the very point the equation
// defines (`Y[i] = Y[i] + X[i]`): a dependence of distance zero, which no schedule can satisfy.
// Only reads in the equation's own index space count (not those in a reduction body, a
// convolution, a selection, under another dependence or a restriction that renames the
// indices), and only where they are evaluated (a non-empty context domain). Reads of the variable
// at other points, the recurrences, are left alone.
// Whether `node`, below the right-hand side `rhs` of an equation whose indices are `names`, is
// evaluated at the equation's own points under those names: not in a reduction body, a
// convolution, a selection, under a dependence or under a restriction that renames the indices.
bool evaluated_in_equation_space(Resolver& resolver, const kelvo_syntax::SyntaxNode& node,
                                 const kelvo_syntax::SyntaxNode& rhs, const Names& names);

// The variable a read reads: the variable under a dependence, or a variable standing alone (which
// reads its context's own point); nothing for a variable that is the operand of a dependence (the
// dependence is the read) or for any other expression.
std::optional<kelvo_syntax::VariableExpr> variable_read(const kelvo_syntax::Expr& expr);

std::vector<Diagnostic> check_self_reads(Resolver& resolver,
                                         const kelvo_syntax::StandardEquation& equation,
                                         const ContextDomainTable& contexts);

} // namespace kelvo_model

#pragma once

// Lowering: an analysed system declaration of the syntax tree turned into an IR `System`. Every
// set, map, function and polynomial stored in the IR comes from the resolver, either returned by
// one of its queries or read from the per-equation tables that its queries fill; lowering only
// walks the syntax and assembles nodes.
//
// Two kinds of failure: a hard one abandons the whole system (the domain of a variable, of a body
// or the parameter domain could not be had); any other failure drops the one equation in which
// it arose, is recorded in the list of skipped equations and lowering goes on.

#include "kelvo/model/context_names.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/model/tables.hpp"
#include "kelvo/syntax/ast.hpp"
#include "kelvo/syntax/tree.hpp"
#include "kelvo/transform/ir.hpp"

#include <expected>
#include <vector>

namespace kelvo_transform {

// A lowered system and one diagnostic per equation that had to be left out, in the order in
// which the equations were met.
struct LoweredSystem {
    System system;
    std::vector<kelvo_model::Diagnostic> skipped;
};

// Lowers `system` with the resolver that analysed it. Must run after a successful analysis:
// every shape that analysis would have rejected surfaces here as a skipped equation. Fails
// outright only with the diagnostic of a variable domain (inputs, then outputs, then locals), of
// a body domain, or of the parameter domain, in that order of precedence.
std::expected<LoweredSystem, kelvo_model::Diagnostic>
lower_system(kelvo_model::Resolver& resolver, const kelvo_syntax::System& system);

// Lowers one expression whose index space is named by `names`. `expr_domains` must hold an entry
// for the expression and every sub-expression that is lowered (parentheses are looked through
// and need none); `context_domains` gives the nodes' context domains where it has them. Fails
// with the first failure met, children in source order. Needs no stack space in proportion to
// the depth of the expression.
std::expected<Expr, kelvo_model::Diagnostic>
lower_expr(kelvo_model::Resolver& resolver, const kelvo_syntax::Expr& expr,
           const kelvo_model::Names& names, const kelvo_model::ExprDomainTable& expr_domains,
           const kelvo_model::ContextDomainTable& context_domains);

// The one diagnostic for every shape lowering cannot lower (a missing child, a node without an
// expression domain, a calculator value of the wrong kind): a `Failure` over the node's text.
kelvo_model::Diagnostic missing_domain(const kelvo_syntax::SyntaxNode& node);

} // namespace kelvo_transform

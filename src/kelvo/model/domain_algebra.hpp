#pragma once

// The domain algebra of each expression kind, on isl values only: how a node's expression domain
// follows from its operands' (bottom-up), and which context each operand is needed on given the
// node's own context (top-down). Analysis (over the syntax tree) and normalization (over the IR)
// both compute domains through these functions, so the two cannot disagree.
//
// Every function consumes its handle arguments and returns isl's failure unchanged; the caller
// decides what a failure means (a diagnostic in analysis, an internal error in normalization).

#include "kelvo/isl/isl.hpp"

namespace kelvo_model::domain_algebra {

// --- Expression domains, bottom-up ---

// `if`, binary operators and multi-argument operators are defined where all their operands are:
// the operands' domains are folded in order with this step.
isl::Result<isl::Set> intersect_operand(isl::Set&& so_far, isl::Set&& operand);

// A case is defined where any branch is: the branches' domains are folded in order with this step.
isl::Result<isl::Set> unite_branch(isl::Set&& so_far, isl::Set&& branch);

// A restriction: the operand's domain within the restriction set.
isl::Result<isl::Set> restricted(isl::Set&& operand, isl::Set&& restriction);

// A dependence on `function` is defined at every point that `function` maps into the operand's
// domain (preimage).
isl::Result<isl::Set> dependence_domain(isl::Set&& operand, isl::MultiAff&& function);

// An index function or polynomial is defined on the whole of its domain space.
isl::Result<isl::Set> index_domain(isl::Space&& domain_space);

// A reduction is defined on the image of its body's domain under the projection. The two steps
// are separate so that a caller can tell which one failed.
isl::Result<isl::Map> projection_map(isl::MultiAff&& projection);
isl::Result<isl::Set> reduce_domain(isl::Set&& body, isl::Map&& projection);

// A selection is defined on the image of its operand's domain under the reversed relation; again
// in two steps.
isl::Result<isl::Map> reversed_relation(isl::Map&& relation);
isl::Result<isl::Set> select_domain(isl::Set&& operand, isl::Map&& reversed);

// --- Contexts, top-down ---

// A node is needed where its parent needs it and it is defined.
isl::Result<isl::Set> node_context(isl::Set&& parent_context, isl::Set&& expression_domain);

// The operand of a dependence is needed on the image of the dependence's context under the
// function.
isl::Result<isl::Set> dependence_operand_context(isl::Set&& context, isl::MultiAff&& function);

// The body of a reduction is needed on the preimage of the reduction's context under the
// projection.
isl::Result<isl::Set> reduce_body_context(isl::Set&& context, isl::MultiAff&& projection);

// The operand of a selection is needed on the image of the selection's context under the
// relation.
isl::Result<isl::Set> select_operand_context(isl::Set&& context, isl::Map&& relation);

// An automatic restriction in a case takes the part of the case's context that its sibling
// branches (the union of their expression domains) leave uncovered.
isl::Result<isl::Set> uncovered(isl::Set&& context, isl::Set&& siblings);

} // namespace kelvo_model::domain_algebra

#pragma once

#include <vector>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/model/resolve.hpp"
#include "kelvo/model/tables.hpp"
#include "kelvo/syntax/ast.hpp"

// The well-formedness checks that run after the domains of a system are known. Each returns its
// findings as a list; none raises, and none changes the syntax tree or the tables. A failing
// resolver query silences the check that needed it; a failing isl operation yields exactly one
// `Failure` for the unit being examined (all bodies, one case, one reduction, one equation).
namespace kelvo_model {

// The system bodies split the parameter domain without gaps, overlaps or empty bodies.
std::vector<Diagnostic> check_system_bodies(Resolver& resolver, const kelvo_syntax::System& system);

// The branches of every case expression in the right-hand sides of standard equations have
// disjoint context domains.
std::vector<Diagnostic> check_case_branches(const kelvo_syntax::System& system,
                                            const ContextDomainTable& contexts);

// Each branch of one case is compared with the union of the branches before it.
std::vector<Diagnostic> check_one_case(const kelvo_syntax::CaseExpr& case_expr,
                                       const ContextDomainTable& contexts);

// Every reduction in the right-hand sides of standard equations ranges over a bounded set.
std::vector<Diagnostic> check_reduce_bounded(const kelvo_syntax::System& system,
                                             const ContextDomainTable& contexts);

// One `UnboundedReduction` per dimension of the reduction body's context that lacks a bound.
std::vector<Diagnostic> check_one_reduce(const kelvo_syntax::ReduceExpr& reduce,
                                         const ContextDomainTable& contexts);

// In every body, each output, and each local the body mentions, has a defining equation.
std::vector<Diagnostic> check_undefined_variables(const kelvo_syntax::System& system);

// A system does not instantiate itself with unchanged parameters.
std::vector<Diagnostic> check_use_equation_recursion(Resolver& resolver,
                                                     const kelvo_syntax::UseEquation& equation,
                                                     const kelvo_syntax::System& system);

// A standard equation defines its variable on the whole of the variable's domain, for the
// parameter values of its body. At most one diagnostic.
std::vector<Diagnostic> check_standard_equation_completeness(
    Resolver& resolver, const kelvo_syntax::StandardEquation& equation,
    const kelvo_syntax::SystemBody& body, const ExprDomainTable& expr_domains);

} // namespace kelvo_model

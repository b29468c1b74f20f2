#pragma once

// The analysis driver: the resolver's domain inference over every equation of a system, then the
// semantic checks, all faults collected into one list.
//
// `Resolver::analyze_system` (the domain inference alone) and
// `analyze_system(Resolver&)` (the whole analysis) are declared with the resolver.

#include "kelvo/model/resolve.hpp"

#include <vector>

namespace kelvo_model {

// The domains lowering cannot do without: of every declared variable (inputs, outputs, locals),
// of every system body and the parameter domain. A failure among them that is not in `reported`
// already (the domain of a variable nothing reads, the bodies of a system without equations) is
// a fault of the source, reported here at its range rather than left to stop lowering.
std::vector<Diagnostic> check_lowering_domains(Resolver& resolver,
                                               const kelvo_syntax::System& system,
                                               const std::vector<Diagnostic>& reported);

} // namespace kelvo_model

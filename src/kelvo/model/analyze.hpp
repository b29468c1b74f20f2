#pragma once

// The analysis driver: the resolver's domain inference over every equation of a system, then the
// semantic checks, all faults collected into one list.
//
// `Resolver::analyze_system` (the domain inference alone) and
// `analyze_system(Resolver&)` (the whole analysis) are declared with the resolver.

#include "kelvo/model/resolve.hpp"

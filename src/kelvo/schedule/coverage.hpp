#pragma once

// The last check before a program is emitted: every point a statement writes must be one that its
// equations define. Normalization guarantees it; a statement that would write a point no
// definition covers, or a case whose branches both claim a point, is a broken invariant, never C.

#include "kelvo/isl/set.hpp"
#include "kelvo/schedule/statement.hpp"

#include <vector>

namespace kelvo_schedule {

// Throws `kelvo::InternalError`, naming the variable and one point, when for parameter values in
// `parameters` (a parameter set) some instance of a plain statement lies outside the contexts of
// its definitions, or lies in the contexts of two branches of the case that defines it.
void check_definitions_cover(const std::vector<Statement>& statements, const isl::Set& parameters);

} // namespace kelvo_schedule

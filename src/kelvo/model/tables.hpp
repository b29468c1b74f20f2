#pragma once

#include <unordered_map>

#include "kelvo/isl/set.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {

// Expression node (by identity) -> its expression domain. A later entry replaces an earlier one.
using ExprDomainTable = std::unordered_map<kelvo_syntax::SyntaxNode, isl::Set>;

// Expression node (by identity) -> its context domain. A later entry replaces an earlier one.
using ContextDomainTable = std::unordered_map<kelvo_syntax::SyntaxNode, isl::Set>;

} // namespace kelvo_model

#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo_syntax {
class SyntaxNode;
}

namespace kelvo_model {

// The ordered index names of the space an expression lives in. Every isl text built inside an
// expression names its tuple dimensions after them.
using Names = std::vector<std::string>;

// The index names written in a set's tuple: "{ [i, j] : 0 <= i < N }" gives i, j and
// "{ [t=0, k] }" gives t, k. The node form reads the node's isl text.
Names domain_tuple_names(std::string_view isl_text);
Names domain_tuple_names(const kelvo_syntax::SyntaxNode& domain);

// The names of a relation's output tuple: "{ [i] -> [j, k] : j = i }" gives j, k; a text without
// an arrow gives nothing.
Names relation_range_names(std::string_view isl_text);
Names relation_range_names(const kelvo_syntax::SyntaxNode& relation);

// The name of one tuple position: the part before the first "=", trimmed.
std::string tuple_position_name(std::string_view text);

// `base` followed by each name of `further` that is not in the result yet.
Names extend_unique(const Names& base, const Names& further);

// The names that are non-empty and made only of letters, digits and "_".
Names bare_identifier_elements(const Names& names);

} // namespace kelvo_model

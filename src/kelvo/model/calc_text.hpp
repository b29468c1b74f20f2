#pragma once

#include <string>
#include <string_view>

#include "kelvo/model/context_names.hpp"

// The isl texts that the calculator builds from Kelvo syntax. Each builder takes the texts it
// needs and returns the text exactly as it is handed to isl (before the parameter prefix).
namespace kelvo_model {

// "[{}] -> {}": `text` over the parameters named by `params`.
std::string param_prefixed(const Names& params, std::string_view text);

// The generated index name of the rectangular domain's position `position`: "__rect{}".
std::string rect_index_name(std::size_t position);

// The set text of a rectangular domain written as `text` (its brackets, optionally followed by
// "as" and the index names), with the index names `names`; generated names when `names` is empty.
// "[N, 1:M]" with names i, j gives "{ [i,j] : 0<=i<N and 1<=j<M }".
std::string rectangular_domain_text(std::string_view text, const Names& names);

// The output expressions of an array function written as `text`: the bracketed list split at the
// commas outside parentheses and brackets. "[min(a, b), j]" gives "min(a, b)" and "j".
Names array_function_outputs(std::string_view text);

// "{ [{}] -> [{}] }" with the inputs and outputs each joined by ",".
std::string function_text(const Names& inputs, const Names& outputs);

// The polynomial text of `text` (braced pieces separated by ";") over the index space named by
// `names`: "{ i*j : i < N; 0 }" under i, j gives "{ [i,j] -> i*j : i < N; [i,j] -> 0 }".
std::string polynomial_text(std::string_view text, const Names& names);

} // namespace kelvo_model

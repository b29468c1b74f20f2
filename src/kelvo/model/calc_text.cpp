/*
 * Turns pieces of Kelvo calculator syntax into isl text by string assembly alone: nothing is
 * parsed or checked here, so malformed input passes through and only fails when the calculator
 * hands the result to isl. The rectangular-domain and array-function builders take the node's raw
 * source text and slice it by brackets, commas and colons, while the others join name lists into
 * fixed templates.
 */
#include "kelvo/model/calc_text.hpp"

#include <algorithm>

#include "kelvo/support/text.hpp"

namespace kelvo_model {

using kelvo::text::inner_of;
using kelvo::text::join;
using kelvo::text::split;
using kelvo::text::trim;

std::string param_prefixed(const Names& params, std::string_view text) {
    return "[" + join(params, ",") + "] -> " + std::string(text);
}

std::string rect_index_name(std::size_t position) {
    return "__rect" + std::to_string(position);
}

std::string rectangular_domain_text(std::string_view text, const Names& names) {
    // Every leading '[' is stripped, then the text is cut at the first ']', which drops any
    // trailing "as i, j" part. If there is no ']', find yields npos and substr keeps the whole
    // rest.
    while (!text.empty() && text.front() == '[') {
        text.remove_prefix(1);
    }
    text = text.substr(0, text.find(']'));
    std::vector<std::string_view> bounds = split(text, ",");
    for (std::string_view& bound : bounds) {
        bound = trim(bound);
    }
    Names index_names = names;
    if (index_names.empty()) {
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            index_names.push_back(rect_index_name(i));
        }
    }
    std::vector<std::string> constraints;
    // Bounds and names pair up by position, and the shorter list wins, so extra bounds or names
    // are dropped silently. For "N, 1:M" with names i, j this gives "0<=i<N" and "1<=j<M".
    for (std::size_t i = 0; i < std::min(bounds.size(), index_names.size()); ++i) {
        std::string_view bound = bounds[i];
        const std::string& name = index_names[i];
        std::size_t colon = bound.find(':');
        if (colon != std::string_view::npos) {
            constraints.push_back(std::string(trim(bound.substr(0, colon))) + "<=" + name + "<" +
                                  std::string(trim(bound.substr(colon + 1))));
        } else {
            // A bound without a colon is the exclusive upper end of a range that starts at 0.
            constraints.push_back("0<=" + name + "<" + std::string(bound));
        }
    }
    return "{ [" + join(index_names, ",") + "] : " + join(constraints, " and ") + " }";
}

Names array_function_outputs(std::string_view text) {
    text = trim(text);
    std::string_view inner;
    // Text not wrapped in a matching pair of brackets leaves `inner` empty and yields no outputs.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        inner = trim(text.substr(1, text.size() - 2));
    }
    Names outputs;
    if (inner.empty()) {
        return outputs;
    }
    // The depth may go below zero on unbalanced text; only depth 0 splits.
    long depth = 0;
    std::string piece;
    // For "min(a, b), j" the comma inside min is met at depth 1 and stays in the piece; the comma
    // after ')' is at depth 0 and splits.
    for (char c : inner) {
        if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            // A piece is pushed even when empty, so "[,a]" gives "" and "a", while an empty last
            // piece is dropped below.
            outputs.emplace_back(trim(piece));
            piece.clear();
            continue;
        }
        piece += c;
    }
    std::string_view last = trim(piece);
    if (!last.empty()) {
        outputs.emplace_back(last);
    }
    return outputs;
}

std::string function_text(const Names& inputs, const Names& outputs) {
    return "{ [" + join(inputs, ",") + "] -> [" + join(outputs, ",") + "] }";
}

std::string polynomial_text(std::string_view text, const Names& names) {
    std::string_view body = inner_of(text, '{', '}');
    std::string prefix = "[" + join(names, ",") + "] ->";
    std::vector<std::string> pieces;
    // Each ';'-separated piece gets its own "[names] ->" prefix, because every piece of the
    // polynomial lives over the same index space.
    for (std::string_view piece : split(body, ";")) {
        pieces.push_back(prefix + " " + std::string(trim(piece)));
    }
    return "{ " + join(pieces, "; ") + " }";
}

} // namespace kelvo_model

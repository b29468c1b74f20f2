#pragma once

// The reference evaluator: computes the outputs of a system straight from its equations, point by
// point and on demand, with no schedule and no generated code. Values are `float`, computed the
// way the generated C computes them, so the two can be compared exactly on integer-valued data.

#include "kelvo/isl/point.hpp"
#include "kelvo/transform/ir.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_eval {

// The values of an input or output as `kelvo.build` passes them to generated code: indexed with
// the domain's indices as they are, from 0 up to the domain's largest index in each dimension
// (shape = largest index + 1), row-major. Points of the array outside the domain hold 0. A scalar
// has no dimensions and one element; a domain without points at these parameters gives shape 0 in
// every dimension. A domain with a negative index cannot be laid out this way and is refused.
struct Array {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

// An input's values in the layout of `Array`.
struct InputArray {
    std::vector<std::int64_t> shape;
    std::span<const float> data;
};

// Limits that keep one call bounded in time and memory.
struct Limits {
    // Points of all variables and reduction bodies that one call may enumerate or evaluate.
    std::size_t max_steps = 50'000'000;
    // Elements of one variable's bounding box.
    std::size_t max_elements = 1u << 26;
};

// The body of `system` that applies at `params` (the first whose domain holds them), once
// `params` give a value to every parameter of the system and to nothing else, inside its
// parameter domain; or the message of the first fault.
std::expected<const kelvo_transform::SystemBody*, std::string>
applicable_body(const kelvo_transform::System& system, const isl::ParamValues& params);

// Every output of `system` in declaration order, or the message of the first fault: a parameter
// missing or outside the parameter domain, an input missing or of the wrong shape, a read of an
// undefined point, a cyclic dependence, or a construct the evaluator does not handle (a `use`
// equation, an external function, an argument reduction, a convolution, a selection).
std::expected<std::vector<std::pair<std::string, Array>>, std::string>
evaluate(const kelvo_transform::System& system, const isl::ParamValues& params,
         const std::vector<std::pair<std::string, InputArray>>& inputs, Limits limits = {});

} // namespace kelvo_eval

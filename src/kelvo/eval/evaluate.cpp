/*
 * Evaluates a kelvo_transform System at concrete parameter values by direct interpretation,
 * turning given input arrays into output arrays. `evaluate` picks the first body whose domain
 * holds the parameters, registers inputs, outputs and locals in that order as `VarData` (bounding
 * box, domain mask, NaN values, per-point states), copies each input from its zero-based interface
 * layout, then attaches the standard equations. `outputs` drives `compute` for each output point;
 * `compute` keeps an explicit stack, and `eval` walks the expression tree, with `read` recording
 * uncomputed points in `missing_` and returning pending values so the point is retried once they
 * are done. One step counter bounds all work, and reduction bodies are enumerated once per result
 * point and cached.
 */
#include "kelvo/eval/evaluate.hpp"
#include "kelvo/eval/shape.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/support/text.hpp"
#include "kelvo/transform/operators.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace kelvo_eval {

namespace {

using kelvo_transform::Expr;
using kelvo_transform::ExprKind;
using kelvo_transform::StandardEquation;
using kelvo_transform::System;

// Every failure a user can cause comes back as a message in the error side. A broken internal
// invariant throws kelvo::InternalError instead.
template <typename T>
using Outcome = std::expected<T, std::string>;

using Point = std::vector<std::int64_t>;

// Expressions nested deeper than this are refused: evaluation recurses over the expression tree.
constexpr std::size_t kMaxExpressionDepth = 10'000;
// The largest input or output array (indices from 0) that one call handles.
constexpr std::size_t kMaxInterfaceElements = std::size_t{1} << 26;

// `pattern` with each "{}" replaced by the next argument (a text or a decimal integer).
template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
    const std::array<std::string, sizeof...(Args)> parts{kelvo::text::cat(args)...};
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" is filled only while arguments remain. Extra placeholders print literally and
        // extra arguments are dropped, so fill("{} of {}", 3) gives "3 of {}".
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            next < parts.size()) {
            out += parts[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Gives the name followed by bracketed coordinates: "A" with (1, 2) gives "A[1, 2]". A
// zero-dimensional point gives the bare name, and an empty name gives just "[1, 2]", which is how
// `undefined` prints a point.
std::string point_text(std::string_view name, std::span<const std::int64_t> point) {
    std::string text(name);
    if (point.empty()) {
        return text;
    }
    text += '[';
    for (std::size_t i = 0; i < point.size(); ++i) {
        text += fill("{}{}", i == 0 ? "" : ", ", point[i]);
    }
    return text + ']';
}

// Mixes each coordinate's hash into a running value with shifts, so coordinate order matters: (1,
// 2) and (2, 1) hash differently. Keys the per-reduction caches in `reductions_`.
struct PointHash {
    std::size_t operator()(const Point& point) const noexcept {
        std::size_t h = 0x9e3779b97f4a7c15ull;
        for (std::int64_t c : point) {
            h ^= std::hash<std::int64_t>{}(c) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        }
        return h;
    }
};

enum class Role { Input, Output, Local };

// Per-point states. `compute` sets kInProgress at a point's first pass and kDone once its value is
// stored; `set_input` sets kDone directly. A read that meets kInProgress marks a cycle.
enum : std::uint8_t { kNotStarted = 0, kInProgress = 1, kDone = 2 };

// One variable's box, domain mask, values and evaluation states.
struct VarData {
    // Lookup key in `by_name_` and the prefix of every point in messages.
    std::string name;
    Role role = Role::Input;
    // Lower corner and per-dimension extents of the domain's bounding box. An empty domain gets
    // all zeros, which makes every array below empty.
    std::vector<std::int64_t> lower;
    std::vector<std::int64_t> shape;
    // The box may hold points outside the domain, so this 0/1 mask is indexed by box offset. Only
    // points with a 1 may be read, computed or copied to the interface.
    std::vector<std::uint8_t> in_domain;
    // Starts as NaN, so a box point never computed or copied stays NaN.
    std::vector<float> values;
    std::vector<std::uint8_t> state;
    // Pointers into the system's equations in the order added; the system must outlive the
    // evaluator. `eval_point` uses the first whose expression domain holds the point.
    std::vector<const StandardEquation*> equations;

    // Row-major offset within the box, last dimension fastest. With lower {1, 0} and shape {3, 4},
    // point (2, 3) gives k = 1, then 1*4 + 3 = 7. A coordinate outside the box gives nullopt. The
    // point needs at least as many coordinates as the box has dimensions.
    std::optional<std::size_t> offset(std::span<const std::int64_t> point) const {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const std::int64_t k = point[i] - lower[i];
            if (k < 0 || k >= shape[i]) {
                return std::nullopt;
            }
            offset = offset * static_cast<std::size_t>(shape[i]) + static_cast<std::size_t>(k);
        }
        return offset;
    }

    // Inverse of `offset`, peeling the last dimension first. Offset 7 with shape {3, 4} and lower
    // {1, 0}: 7 % 4 = 3 gives 3, leaving 1; then 1 % 3 = 1 gives 1 + 1 = 2, so (2, 3). A
    // zero-dimensional variable gives the empty point.
    Point point_at(std::size_t offset) const {
        Point point(shape.size());
        for (std::size_t i = shape.size(); i-- > 0;) {
            const auto extent = static_cast<std::size_t>(shape[i]);
            point[i] = lower[i] + static_cast<std::int64_t>(offset % extent);
            offset /= extent;
        }
        return point;
    }
};

// The value of an expression at a point, or `pending` when it reads a point not yet computed.
struct Value {
    // When `pending` is set, `v` is a 0 placeholder that no caller folds into a result.
    float v = 0.0f;
    bool pending = false;
};

// Booleans become floats the way C comparisons yield 1 and 0.
float truth(bool b) {
    return b ? 1.0f : 0.0f;
}

// A built-in operator usable as `use`, with its meaning on floats (from the operator table).
const kelvo_transform::OperatorInfo* operator_for(std::string_view op,
                                                  kelvo_transform::OperatorUse use) {
    const kelvo_transform::OperatorInfo* info = kelvo_transform::find_operator(op);
    return info != nullptr && info->usable_as(use) ? info : nullptr;
}

// An integer literal's value as C converts the literal to float.
float int_literal(std::string_view text) {
    // Drops whitespace, then parses the whole text as a long long. If that fails, for example on a
    // literal too large for long long, it falls back to strtod so a float approximation is still
    // produced.
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            digits += c;
        }
    }
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size()) {
        return static_cast<float>(value);
    }
    return static_cast<float>(std::strtod(digits.c_str(), nullptr));
}

// Drops whitespace, parses with strtod as a double and rounds to float. strtod reads the longest
// valid prefix and gives 0 when none exists.
float real_literal(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            digits += c;
        }
    }
    return static_cast<float>(std::strtod(digits.c_str(), nullptr));
}

// Uses an explicit work list, so measuring depth cannot itself exhaust the stack the way the
// recursive `eval` could. The root counts 1, so a binary operation on two literals has depth 2.
std::size_t expression_depth(const Expr& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Expr*, std::size_t>> work{{&root, 1}};
    while (!work.empty()) {
        auto [expr, depth] = work.back();
        work.pop_back();
        deepest = std::max(deepest, depth);
        for (const Expr* child : kelvo_transform::child_exprs(*expr->kind)) {
            work.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

// Prints a tuple: {5} as "(5,)", {3, 4} as "(3, 4)", no dimensions as "()".
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += fill("{}{}", i == 0 ? "" : ", ", shape[i]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// The shape of an input or output in the interface layout (indices from 0), at most
// `kMaxInterfaceElements` elements.
Outcome<std::vector<std::int64_t>> interface_shape(const VarData& var,
                                                   const isl::ParamValues& params) {
    // The box is passed only when every extent is nonzero, as inclusive ranges: lower 1 with
    // extent 3 gives (1, 3). An empty domain passes nullopt, and a zero-dimensional variable
    // passes an empty box.
    std::optional<Box> box;
    if (std::ranges::find(var.shape, 0) == var.shape.end()) {
        box.emplace();
        for (std::size_t i = 0; i < var.shape.size(); ++i) {
            box->emplace_back(var.lower[i], var.lower[i] + var.shape[i] - 1);
        }
    }
    Outcome<std::vector<std::int64_t>> shape =
        kelvo_eval::interface_shape(var.name, var.shape.size(), box, params);
    if (!shape) {
        return shape;
    }
    // Each check divides before it multiplies, so the product cannot wrap. With the limit at 2^26,
    // extents 8192 and 8193 are refused because 8192 > 2^26 / 8193. A zero extent skips the check
    // and makes the total 0.
    std::size_t total = 1;
    for (std::int64_t extent : *shape) {
        if (extent > 0 && total > kMaxInterfaceElements / static_cast<std::size_t>(extent)) {
            return std::unexpected(
                fill("'{}' spans more than {} array elements at these parameters", var.name,
                     kMaxInterfaceElements));
        }
        total *= static_cast<std::size_t>(extent);
    }
    return shape;
}

// Row-major offset in the zero-based interface layout, like `VarData::offset` with every lower
// bound at 0 and no range check. Shape {3, 4} and point (2, 3) give 2*4 + 3 = 11.
std::size_t interface_offset(const std::vector<std::int64_t>& shape,
                             std::span<const std::int64_t> point) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        offset = offset * static_cast<std::size_t>(shape[i]) + static_cast<std::size_t>(point[i]);
    }
    return offset;
}

// Holds all variable data for one evaluation. Call order: `add_variable` for every variable, then
// `set_input`, `check_inputs_given`, `add_equation`, and finally `outputs`.
class Evaluator {
  public:
    // Keeps a reference to `params`, which must outlive the evaluator.
    Evaluator(const isl::ParamValues& params, Limits limits) : params_(params), limits_(limits) {}

    // Role decides whether `set_input` accepts the variable and whether an equation may define it.
    Outcome<void> add_variable(const kelvo_transform::Variable& variable, Role role);
    Outcome<void> set_input(const std::string& name, const InputArray& input);
    Outcome<void> add_equation(const StandardEquation& equation);
    Outcome<void> check_inputs_given() const;
    // Computes every point of every output's domain.
    Outcome<std::vector<std::pair<std::string, Array>>> outputs();

  private:
    // Brings one point, and everything it reads, to kDone.
    Outcome<void> compute(std::size_t var, std::size_t offset);
    // Picks the point's equation and evaluates it, using only its first applicable equation.
    Outcome<Value> eval_point(const VarData& var, std::span<const std::int64_t> point);
    Outcome<Value> eval(const Expr& expr, std::span<const std::int64_t> point);
    // Returns a finished value, records the point in `missing_` and returns pending, or fails on a
    // bad read.
    Outcome<Value> read(const std::string& name, std::span<const std::int64_t> point);
    Outcome<Value> reduce(const Expr& expr, const ExprKind::Reduce& reduce,
                          std::span<const std::int64_t> point);
    Outcome<Value> multi_arg(const ExprKind::MultiArg& multi, std::span<const std::int64_t> point);
    // Membership of `point` in `set` at `params_`, with isl errors turned into messages naming
    // `current_`.
    Outcome<bool> contains(const isl::Set& set, std::span<const std::int64_t> point) const;
    Outcome<void> step();
    std::string undefined(std::string_view why, std::span<const std::int64_t> point) const;

    const isl::ParamValues& params_;
    Limits limits_;
    // Shared by compute passes, reduction enumeration and each reduction body point evaluated, all
    // against `limits_.max_steps`.
    std::size_t steps_ = 0;
    // Indexed by registration order. `by_name_`, `missing_` and the stacks in `compute` hold
    // indices into it as (variable, offset) pairs.
    std::vector<VarData> vars_;
    std::unordered_map<std::string, std::size_t> by_name_;
    // The body points of each reduction, by the result point they project to.
    std::unordered_map<const Expr*, std::unordered_map<Point, std::vector<Point>, PointHash>>
        reductions_;
    // Points read in the current pass that are not computed yet.
    std::vector<std::pair<std::size_t, std::size_t>> missing_;
    // The variable point being computed, for messages.
    std::string current_;
};

// Increments before comparing, so exactly max_steps steps succeed and the next one fails.
Outcome<void> Evaluator::step() {
    if (++steps_ > limits_.max_steps) {
        return std::unexpected(
            fill("evaluation stopped after {} steps: the parameters are too large for evaluate",
                 limits_.max_steps));
    }
    return {};
}

// The point is printed without a name, e.g. "[3, 4]", after the variable point being computed.
std::string Evaluator::undefined(std::string_view why, std::span<const std::int64_t> point) const {
    return fill("computing {}: the value at {} is undefined ({})", current_, point_text("", point),
                why);
}

Outcome<bool> Evaluator::contains(const isl::Set& set, std::span<const std::int64_t> point) const {
    isl::Result<bool> inside = isl::contains_point(set, params_, point);
    if (!inside) {
        return std::unexpected(
            fill("computing {}: isl error: {}", current_, inside.error().message));
    }
    return *inside;
}

// Box, mask and arrays are fixed here at the current parameters. Every later read depends on
// `in_domain` as set by the domain walk below.
Outcome<void> Evaluator::add_variable(const kelvo_transform::Variable& variable, Role role) {
    VarData data;
    data.name = variable.name;
    data.role = role;
    const unsigned dims = variable.domain.dim(isl::DimType::Out);
    auto box = isl::bounding_box(variable.domain, params_);
    if (!box) {
        return std::unexpected(fill("the domain of '{}' cannot be enumerated: {}", variable.name,
                                    box.error().message));
    }
    std::size_t size = 1;
    // An empty optional means the domain is empty, so the variable keeps zero-sized arrays and the
    // walk is skipped.
    if (!*box) {
        data.lower.assign(dims, 0);
        data.shape.assign(dims, 0);
        size = 0;
    } else {
        for (const auto& [low, high] : **box) {
            data.lower.push_back(low);
            data.shape.push_back(high - low + 1);
            const auto extent = static_cast<std::size_t>(high - low + 1);
            // Checks the extent alone, then divides before multiplying so `size` never overflows.
            // With max_elements 100, extents 10 then 11 are refused because 10 > 100 / 11 = 9.
            if (extent > limits_.max_elements || size > limits_.max_elements / extent) {
                return std::unexpected(
                    fill("the domain of '{}' spans more than {} points at these parameters",
                         variable.name, limits_.max_elements));
            }
            size *= extent;
        }
    }
    // Sized to the whole box; only the walk below marks domain points.
    data.in_domain.assign(size, 0);
    data.values.assign(size, std::numeric_limits<float>::quiet_NaN());
    data.state.assign(size, kNotStarted);
    if (size > 0) {
        // Capped at max_elements points. Points the walk yields outside the box are ignored.
        auto walked = isl::foreach_point(variable.domain, params_, limits_.max_elements,
                                         [&](std::span<const std::int64_t> point) {
                                             if (auto offset = data.offset(point)) {
                                                 data.in_domain[*offset] = 1;
                                             }
                                         });
        if (!walked) {
            return std::unexpected(fill("the domain of '{}' cannot be enumerated: {}",
                                        variable.name, walked.error().message));
        }
    }
    // emplace does not replace an existing key, so a repeated name keeps its first index for
    // lookups.
    by_name_.emplace(data.name, vars_.size());
    vars_.push_back(std::move(data));
    return {};
}

// Only inputs are accepted, and the array must match `interface_shape` exactly at these
// parameters. Calling it again for the same name overwrites the earlier values.
Outcome<void> Evaluator::set_input(const std::string& name, const InputArray& input) {
    auto found = by_name_.find(name);
    if (found == by_name_.end() || vars_[found->second].role != Role::Input) {
        return std::unexpected(fill("'{}' is not an input of the system", name));
    }
    VarData& var = vars_[found->second];
    Outcome<std::vector<std::int64_t>> expected = interface_shape(var, params_);
    if (!expected) {
        return std::unexpected(expected.error());
    }
    if (input.shape != *expected) {
        return std::unexpected(fill("input '{}' must have shape {} at {}, not {}", name,
                                    shape_text(*expected), params_text(params_),
                                    shape_text(input.shape)));
    }
    std::size_t total = 1;
    for (std::int64_t extent : input.shape) {
        total *= static_cast<std::size_t>(extent);
    }
    // A data size that disagrees with the shape counts as a broken invariant of InputArray, not a
    // user error, so it throws.
    if (input.data.size() != total) {
        throw kelvo::InternalError("evaluate: input data does not match its shape");
    }
    // Only domain points are copied, each from the interface position of its coordinates. Box
    // points outside the domain stay NaN and kNotStarted.
    for (std::size_t k = 0; k < var.values.size(); ++k) {
        if (var.in_domain[k] != 0) {
            var.values[k] = input.data[interface_offset(*expected, var.point_at(k))];
            var.state[k] = kDone;
        }
    }
    return {};
}

// An input counts as given when any of its points is kDone, which `set_input` guarantees for every
// domain point. An input with an empty domain is never required.
Outcome<void> Evaluator::check_inputs_given() const {
    for (const VarData& var : vars_) {
        if (var.role == Role::Input &&
            std::ranges::any_of(var.in_domain, [](std::uint8_t in) { return in != 0; }) &&
            std::ranges::all_of(var.state, [](std::uint8_t s) { return s != kDone; })) {
            return std::unexpected(fill("missing input '{}'", var.name));
        }
    }
    return {};
}

// Inputs cannot be defined. The depth check here keeps the later recursion in `eval` bounded by
// kMaxExpressionDepth.
Outcome<void> Evaluator::add_equation(const StandardEquation& equation) {
    auto found = by_name_.find(equation.variable);
    if (found == by_name_.end() || vars_[found->second].role == Role::Input) {
        return std::unexpected(
            fill("an equation defines '{}', which is not an output or local variable",
                 equation.variable));
    }
    if (expression_depth(equation.expr) > kMaxExpressionDepth) {
        return std::unexpected(
            fill("the equation of '{}' nests too deeply to be evaluated", equation.variable));
    }
    vars_[found->second].equations.push_back(&equation);
    return {};
}

// Output points are computed in box-offset order. Locals are computed only when some output point
// reads them.
Outcome<std::vector<std::pair<std::string, Array>>> Evaluator::outputs() {
    std::vector<std::pair<std::string, Array>> result;
    for (std::size_t v = 0; v < vars_.size(); ++v) {
        if (vars_[v].role != Role::Output) {
            continue;
        }
        for (std::size_t k = 0; k < vars_[v].values.size(); ++k) {
            if (vars_[v].in_domain[k] != 0) {
                if (auto computed = compute(v, k); !computed) {
                    return std::unexpected(computed.error());
                }
            }
        }
        const VarData& var = vars_[v];
        Outcome<std::vector<std::int64_t>> shape = interface_shape(var, params_);
        if (!shape) {
            return std::unexpected(shape.error());
        }
        std::size_t total = 1;
        for (std::int64_t extent : *shape) {
            total *= static_cast<std::size_t>(extent);
        }
        // Interface positions not in the domain stay 0 in the result, unlike the NaN inside
        // VarData.
        Array array{*shape, std::vector<float>(total, 0.0f)};
        for (std::size_t k = 0; k < var.values.size(); ++k) {
            if (var.in_domain[k] != 0) {
                array.data[interface_offset(*shape, var.point_at(k))] = var.values[k];
            }
        }
        result.emplace_back(var.name, std::move(array));
    }
    return result;
}

// Computes one point with an explicit stack: a pass over the point's equation either yields its
// value or lists the points it reads that are not computed yet; those are pushed and the point is
// tried again once they are done. A read of a point still in progress is a cycle.
Outcome<void> Evaluator::compute(std::size_t var, std::size_t offset) {
    // Entries stay on the stack while their dependencies are computed, so every point above is one
    // the points below are waiting on.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{var, offset}};
    while (!stack.empty()) {
        const auto [v, k] = stack.back();
        VarData& data = vars_[v];
        // Points already finished are popped without work. This covers a dependency computed for
        // another entry and one pushed twice because it was read twice.
        if (data.state[k] == kDone) {
            stack.pop_back();
            continue;
        }
        // Each pass costs a step, so a point retried after its dependencies costs one step per
        // attempt.
        if (auto stepped = step(); !stepped) {
            return stepped;
        }
        data.state[k] = kInProgress;
        const Point point = data.point_at(k);
        current_ = point_text(data.name, point);
        // Cleared per pass so it lists only this pass's reads.
        missing_.clear();
        Outcome<Value> value = eval_point(data, point);
        if (!value) {
            return std::unexpected(value.error());
        }
        // No missing reads means every value it read was final, so a pending result here would be
        // a broken invariant.
        if (missing_.empty()) {
            if (value->pending) {
                throw kelvo::InternalError("evaluate: a pending value with nothing missing");
            }
            data.values[k] = value->v;
            data.state[k] = kDone;
            stack.pop_back();
            continue;
        }
        // Moved out because the next pass reuses `missing_`.
        const std::vector<std::pair<std::size_t, std::size_t>> needed = std::move(missing_);
        missing_.clear();
        for (const auto& [w, q] : needed) {
            const VarData& other = vars_[w];
            // A needed point still in progress is this point or one below it on the stack waiting
            // on it, so the wait can never end. Example: A[0] reads B[0], and B[0] reads A[0].
            // B[0]'s pass then fails with "B[0] depends on A[0], which depends on B[0]".
            if (other.state[q] == kInProgress) {
                const std::string other_text = point_text(other.name, other.point_at(q));
                if (w == v && q == k) {
                    return std::unexpected(
                        fill("cyclic dependence: {} depends on itself", current_));
                }
                return std::unexpected(
                    fill("cyclic dependence: {} depends on {}, which depends on {}", current_,
                         other_text, current_));
            }
            // Unstarted dependencies are pushed above the point, so they run before its retry.
            if (other.state[q] == kNotStarted) {
                stack.emplace_back(w, q);
            }
        }
    }
    return {};
}

// Equations are tried in the order added. A point that several of them hold uses the first.
Outcome<Value> Evaluator::eval_point(const VarData& var, std::span<const std::int64_t> point) {
    if (var.equations.empty()) {
        return std::unexpected(fill("no equation defines '{}' (needed at {})", var.name, current_));
    }
    for (const StandardEquation* equation : var.equations) {
        // The point must have as many coordinates as the equation has indices, or the domain check
        // below could not be made.
        if (equation->index_names.size() != point.size()) {
            return std::unexpected(fill("the equation of '{}' has {} indices, its domain {}",
                                        var.name, equation->index_names.size(), point.size()));
        }
        Outcome<bool> inside = contains(equation->expr.expression_domain, point);
        if (!inside) {
            return std::unexpected(inside.error());
        }
        if (*inside) {
            return eval(equation->expr, point);
        }
    }
    return std::unexpected(fill("{} is in the domain of '{}', but its equation does not define it",
                                current_, var.name));
}

// Reads are checked for name, arity, box and domain in that order. Only a finished value returns a
// real number.
Outcome<Value> Evaluator::read(const std::string& name, std::span<const std::int64_t> point) {
    auto found = by_name_.find(name);
    if (found == by_name_.end()) {
        return std::unexpected(
            fill("computing {}: reference to undeclared variable '{}'", current_, name));
    }
    const std::size_t v = found->second;
    const VarData& var = vars_[v];
    if (point.size() != var.shape.size()) {
        return std::unexpected(fill("computing {}: '{}' read with {} indices, but it has {}",
                                    current_, name, point.size(), var.shape.size()));
    }
    const std::optional<std::size_t> offset = var.offset(point);
    if (!offset || var.in_domain[*offset] == 0) {
        return std::unexpected(fill("computing {}: reads {}, which is outside the domain of "
                                    "'{}' (an undefined point)",
                                    current_, point_text(name, point), name));
    }
    if (var.state[*offset] == kDone) {
        return Value{var.values[*offset], false};
    }
    // Inputs have no equations, so an input point that is not done can never be computed.
    if (var.role == Role::Input) {
        return std::unexpected(fill("missing input '{}'", name));
    }
    // Returning pending rather than failing lets the pass go on and list every uncomputed read at
    // once.
    missing_.emplace_back(v, *offset);
    return Value{0.0f, true};
}

// Recursive dispatch over the kind. Every branch that recurses returns a pending value as soon as
// it meets one, except Binary, MultiArg and Reduce.
Outcome<Value> Evaluator::eval(const Expr& expr, std::span<const std::int64_t> point) {
    const ExprKind::Value& kind = expr.kind->value;
    if (const auto* x = std::get_if<ExprKind::Variable>(&kind)) {
        return read(x->name, point);
    }
    if (const auto* x = std::get_if<ExprKind::Bool>(&kind)) {
        return Value{truth(x->value), false};
    }
    if (const auto* x = std::get_if<ExprKind::Int>(&kind)) {
        return Value{int_literal(x->text), false};
    }
    if (const auto* x = std::get_if<ExprKind::Real>(&kind)) {
        return Value{real_literal(x->text), false};
    }
    if (const auto* x = std::get_if<ExprKind::Dependence>(&kind)) {
        // A constant operand does not depend on the point it is read at.
        if (x->expr.as<ExprKind::Bool>() || x->expr.as<ExprKind::Int>() ||
            x->expr.as<ExprKind::Real>()) {
            return eval(x->expr, point);
        }
        // Applies the dependence function to the point and evaluates the operand at the image, so
        // variables inside are read at the transformed point.
        isl::Result<Point> image = isl::eval_at_point(x->function, params_, point);
        if (!image) {
            return std::unexpected(fill("computing {}: cannot apply the dependence {}: {}",
                                        current_, x->function.to_string(), image.error().message));
        }
        return eval(x->expr, *image);
    }
    if (const auto* x = std::get_if<ExprKind::IndexFunction>(&kind)) {
        isl::Result<Point> image = isl::eval_at_point(x->function, params_, point);
        if (!image) {
            return std::unexpected(fill("computing {}: cannot evaluate {}: {}", current_,
                                        x->function.to_string(), image.error().message));
        }
        // An index function must give exactly one coordinate, whose integer value becomes the
        // float result.
        if (image->size() != 1) {
            return std::unexpected(
                fill("computing {}: an index function with {} values", current_, image->size()));
        }
        return Value{static_cast<float>((*image)[0]), false};
    }
    if (const auto* x = std::get_if<ExprKind::IndexPolynomial>(&kind)) {
        isl::Result<double> value = isl::eval_at_point(x->polynomial, params_, point);
        if (!value) {
            return std::unexpected(fill("computing {}: cannot evaluate a polynomial: {}", current_,
                                        value.error().message));
        }
        return Value{static_cast<float>(*value), false};
    }
    if (const auto* x = std::get_if<ExprKind::If>(&kind)) {
        Outcome<Value> cond = eval(x->cond, point);
        // A pending condition stops before a branch is chosen, so reads in the branches are
        // collected only on the retry. Any nonzero value counts as true.
        if (!cond || cond->pending) {
            return cond;
        }
        return eval(cond->v != 0.0f ? x->then : x->else_, point);
    }
    if (const auto* x = std::get_if<ExprKind::Restrict>(&kind)) {
        Outcome<bool> inside = contains(expr.expression_domain, point);
        if (!inside) {
            return std::unexpected(inside.error());
        }
        // A point outside a restriction's domain is an error, not a default value.
        if (!*inside) {
            return std::unexpected(undefined("outside a restriction's domain", point));
        }
        return eval(x->expr, point);
    }
    if (const auto* x = std::get_if<ExprKind::AutoRestrict>(&kind)) {
        Outcome<bool> inside = contains(expr.expression_domain, point);
        if (!inside) {
            return std::unexpected(inside.error());
        }
        if (!*inside) {
            return std::unexpected(undefined("outside an `auto` restriction's domain", point));
        }
        return eval(x->expr, point);
    }
    if (const auto* x = std::get_if<ExprKind::Case>(&kind)) {
        // An `auto` branch holds the points that no other branch holds.
        for (bool automatic : {false, true}) {
            for (const Expr& branch : x->branches) {
                if ((branch.as<ExprKind::AutoRestrict>() != nullptr) != automatic) {
                    continue;
                }
                Outcome<bool> inside = contains(branch.expression_domain, point);
                if (!inside) {
                    return std::unexpected(inside.error());
                }
                if (*inside) {
                    return eval(branch, point);
                }
            }
        }
        return std::unexpected(undefined("no case branch holds the point", point));
    }
    if (const auto* x = std::get_if<ExprKind::Reduce>(&kind)) {
        return reduce(expr, *x, point);
    }
    if (std::holds_alternative<ExprKind::Convolution>(kind)) {
        return std::unexpected(
            fill("computing {}: evaluate does not support convolutions", current_));
    }
    if (std::holds_alternative<ExprKind::Select>(kind)) {
        return std::unexpected(fill("computing {}: evaluate does not support select", current_));
    }
    if (const auto* x = std::get_if<ExprKind::MultiArg>(&kind)) {
        return multi_arg(*x, point);
    }
    if (const auto* x = std::get_if<ExprKind::Binary>(&kind)) {
        // Both operands are evaluated before the pending check, so one pass collects the missing
        // reads of both sides.
        Outcome<Value> lhs = eval(x->lhs, point);
        if (!lhs) {
            return lhs;
        }
        Outcome<Value> rhs = eval(x->rhs, point);
        if (!rhs) {
            return rhs;
        }
        if (lhs->pending || rhs->pending) {
            return Value{0.0f, true};
        }
        const auto* info = operator_for(x->operator_, kelvo_transform::OperatorUse::Binary);
        if (info == nullptr) {
            return std::unexpected(
                fill("computing {}: unknown binary operator '{}'", current_, x->operator_));
        }
        // The operator's float meaning comes from the operator table.
        return Value{info->meaning(lhs->v, rhs->v), false};
    }
    if (const auto* x = std::get_if<ExprKind::Unary>(&kind)) {
        Outcome<Value> operand = eval(x->expr, point);
        // A pending operand is returned as is, with its 0 placeholder.
        if (!operand || operand->pending) {
            return operand;
        }
        if (const auto* info = kelvo_transform::find_unary_operator(x->operator_)) {
            return Value{info->meaning(operand->v), false};
        }
        return std::unexpected(
            fill("computing {}: unknown unary operator '{}'", current_, x->operator_));
    }
    throw kelvo::InternalError("evaluate: unhandled expression kind");
}

// "1 argument", "2 arguments".
std::string arguments(unsigned count) {
    return std::to_string(count) + (count == 1 ? " argument" : " arguments");
}

// An external name found among math functions runs with a fixed arity. Any other external name is
// refused, and built-in operators fold left over their arguments.
Outcome<Value> Evaluator::multi_arg(const ExprKind::MultiArg& multi,
                                    std::span<const std::int64_t> point) {
    if (const auto* math = multi.operator_.is_external()
                               ? kelvo_transform::find_math_function(multi.operator_.text())
                               : nullptr) {
        if (multi.args.size() != math->arity) {
            return std::unexpected(fill("computing {}: '{}' takes {} but is given {}", current_,
                                        multi.operator_.text(), arguments(math->arity),
                                        std::to_string(multi.args.size())));
        }
        // Unused slots stay 0.0f, so a one-argument function gets 0 as its second value.
        float values[2] = {0.0f, 0.0f};
        for (std::size_t i = 0; i < multi.args.size(); ++i) {
            Outcome<Value> arg = eval(multi.args[i], point);
            // Here the first pending argument returns at once, so later arguments' reads wait for
            // the retry.
            if (!arg || arg->pending) {
                return arg;
            }
            values[i] = arg->v;
        }
        return Value{math->meaning(values[0], values[1]), false};
    }
    if (multi.operator_.is_external()) {
        return std::unexpected(fill("computing {}: evaluate cannot call the external function '{}'",
                                    current_, multi.operator_.text()));
    }
    const std::string& op = multi.operator_.text();
    if (multi.args.empty()) {
        return std::unexpected(fill("computing {}: '{}' applied to no operands", current_, op));
    }
    const auto* info = operator_for(op, kelvo_transform::OperatorUse::Call);
    if (info == nullptr) {
        return std::unexpected(fill("computing {}: unknown operator '{}'", current_, op));
    }
    // Left fold, starting from the first argument rather than an identity: three arguments give
    // meaning(meaning(a, b), c).
    Value acc;
    bool pending = false;
    for (std::size_t i = 0; i < multi.args.size(); ++i) {
        Outcome<Value> arg = eval(multi.args[i], point);
        if (!arg) {
            return arg;
        }
        // Once any argument is pending, folding stops, but the remaining arguments are still
        // evaluated so their reads are recorded in this pass.
        pending = pending || arg->pending;
        if (!pending) {
            acc.v = i == 0 ? arg->v : info->meaning(acc.v, arg->v);
        }
    }
    return pending ? Value{0.0f, true} : acc;
}

Outcome<Value> Evaluator::reduce(const Expr& expr, const ExprKind::Reduce& reduce,
                                 std::span<const std::int64_t> point) {
    // Only plain reductions with a built-in operator that has an identity value are evaluated.
    if (reduce.is_arg_reduce) {
        return std::unexpected(fill("computing {}: evaluate does not support argreduce", current_));
    }
    if (reduce.operator_.is_external()) {
        return std::unexpected(
            fill("computing {}: evaluate cannot reduce with the external function '{}'", current_,
                 reduce.operator_.text()));
    }
    const std::string& op = reduce.operator_.text();
    const auto* info = operator_for(op, kelvo_transform::OperatorUse::Call);
    const std::optional<float> identity =
        info != nullptr ? kelvo_transform::identity_value(info->identity) : std::nullopt;
    if (!identity) {
        return std::unexpected(fill("computing {}: unknown reduction operator '{}'", current_, op));
    }
    // The body points that project to `point`, enumerated once per result point.
    auto& groups = reductions_[&expr];
    // The cache is keyed by the reduction node's address, then by result point. A point retried
    // after its dependencies reuses the enumeration instead of walking isl again.
    auto group = groups.find(Point(point.begin(), point.end()));
    if (group == groups.end()) {
        std::vector<Point> body_points;
        std::optional<std::string> fault;
        // Walks the body-domain points that `projection` maps to `point`, capped at max_steps
        // points.
        auto walked = isl::foreach_point_in_preimage(
            reduce.body.expression_domain, reduce.projection, params_, point, limits_.max_steps,
            [&](std::span<const std::int64_t> body_point) {
                // The callback cannot stop the walk, so once the step limit trips, the error is
                // kept in `fault` and later points are ignored.
                if (fault) {
                    return;
                }
                if (auto stepped = step(); !stepped) {
                    fault = stepped.error();
                    return;
                }
                body_points.emplace_back(body_point.begin(), body_point.end());
            });
        if (!walked) {
            return std::unexpected(
                fill("computing {}: cannot enumerate the points of a reduction body: {}", current_,
                     walked.error().message));
        }
        if (fault) {
            return std::unexpected(*fault);
        }
        group = groups.emplace(Point(point.begin(), point.end()), std::move(body_points)).first;
    }
    // Folds in enumeration order starting from the identity. With `+` and identity 0 over body
    // values 2 and 3 the result is 5, and an empty body gives the identity itself.
    float acc = *identity;
    bool pending = false;
    {
        for (const Point& body_point : group->second) {
            // Each body point costs a step again on every pass, including retries.
            if (auto stepped = step(); !stepped) {
                return std::unexpected(stepped.error());
            }
            Outcome<Value> value = eval(reduce.body, body_point);
            if (!value) {
                return value;
            }
            // Once pending, body points are still evaluated so all their reads are collected, but
            // nothing is folded.
            pending = pending || value->pending;
            if (!pending) {
                acc = info->meaning(acc, value->v);
            }
        }
    }
    return pending ? Value{0.0f, true} : Value{acc, false};
}

// The names of the system's parameters, in order.
std::vector<std::string> parameter_names(const System& system) {
    std::vector<std::string> names;
    isl::Space space = system.parameter_domain.space();
    const unsigned n = space.dim(isl::DimType::Param);
    for (unsigned i = 0; i < n; ++i) {
        // An unnamed parameter is listed as an empty name.
        names.push_back(space.dim_name(isl::DimType::Param, i).value_or(""));
    }
    return names;
}

} // namespace

// Checks come in a fixed order: every given name is a parameter, every parameter is given, the
// values lie in the parameter domain. Bodies are then tried in order and the first whose domain
// holds the values wins.
std::expected<const kelvo_transform::SystemBody*, std::string>
applicable_body(const System& system, const isl::ParamValues& params) {
    const std::vector<std::string> names = parameter_names(system);
    for (const auto& [name, value] : params) {
        if (std::ranges::find(names, name) == names.end()) {
            return std::unexpected(fill("'{}' is not a parameter of the system", name));
        }
    }
    for (const std::string& name : names) {
        if (std::ranges::find_if(params, [&](const auto& p) { return p.first == name; }) ==
            params.end()) {
            return std::unexpected(fill("missing value for parameter '{}'", name));
        }
    }
    // No set dimensions, so only the parameter values are tested.
    isl::Result<bool> valid = isl::contains_point(system.parameter_domain, params, {});
    if (!valid) {
        return std::unexpected(fill("isl error: {}", valid.error().message));
    }
    if (!*valid) {
        return std::unexpected(fill("the parameters {} are outside the parameter domain {}",
                                    params_text(params), system.parameter_domain.to_string()));
    }
    for (const kelvo_transform::SystemBody& candidate : system.bodies) {
        isl::Result<bool> applies = isl::contains_point(candidate.domain, params, {});
        if (!applies) {
            return std::unexpected(fill("isl error: {}", applies.error().message));
        }
        if (*applies) {
            return &candidate;
        }
    }
    return std::unexpected(
        fill("no system body applies to the parameters {}", params_text(params)));
}

// The evaluator holds pointers into the chosen body's equations and a reference to `params`, both
// alive for the whole call.
std::expected<std::vector<std::pair<std::string, Array>>, std::string>
evaluate(const System& system, const isl::ParamValues& params,
         const std::vector<std::pair<std::string, InputArray>>& inputs, Limits limits) {
    const std::expected<const kelvo_transform::SystemBody*, std::string> applicable =
        applicable_body(system, params);
    if (!applicable) {
        return std::unexpected(applicable.error());
    }
    const kelvo_transform::SystemBody* body = *applicable;

    Evaluator evaluator(params, limits);
    // Registration order fixes the variable indices. Inputs come first so `set_input` can find
    // them, and the results follow the order of `system.outputs`.
    const std::pair<const std::vector<kelvo_transform::Variable>*, Role> groups[] = {
        {&system.inputs, Role::Input},
        {&system.outputs, Role::Output},
        {&system.locals, Role::Local}};
    for (const auto& [variables, role] : groups) {
        for (const kelvo_transform::Variable& variable : *variables) {
            if (auto added = evaluator.add_variable(variable, role); !added) {
                return std::unexpected(added.error());
            }
        }
    }
    for (const auto& [name, input] : inputs) {
        if (auto set = evaluator.set_input(name, input); !set) {
            return std::unexpected(set.error());
        }
    }
    // Runs before equations are added, so a missing input is reported before any equation errors.
    if (auto given = evaluator.check_inputs_given(); !given) {
        return std::unexpected(given.error());
    }
    for (const kelvo_transform::Equation& equation : body->equations) {
        const auto* standard = std::get_if<kelvo_transform::StandardEquation>(&equation.value);
        // A non-standard equation stops evaluation entirely.
        if (standard == nullptr) {
            return std::unexpected(std::string("evaluate does not support `use` equations"));
        }
        if (auto added = evaluator.add_equation(*standard); !added) {
            return std::unexpected(added.error());
        }
    }
    return evaluator.outputs();
}

} // namespace kelvo_eval

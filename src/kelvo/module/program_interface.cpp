/*
 * `copy_of` copies every set of an interface into a fresh context and rebuilds the interface
 * around the copies, keeping its other fields as they were. Both `shapes` and `accepts` first
 * check and reorder the given values with `ordered`, which touches only names. Only then do they
 * take the mutex and an operation budget and work in the context. Budget exhaustion is checked
 * before the call's own error, so a computation cut short is reported as too much work.
 */
#include "kelvo/module/program_interface.hpp"

#include "kelvo/eval/shape.hpp"
#include "kelvo/isl/ctx.hpp"

#include <algorithm>
#include <utility>

namespace kelvo_module {

using kelvo_codegen::InterfaceArray;
using kelvo_codegen::ProgramInterface;
using kelvo_schedule::lift;
using kelvo_schedule::Result;

// `interface_` is declared first, so it is already built when the domain's text is read from it.
// The mutex sits behind a pointer because `std::mutex` cannot be moved, while `copy_of` returns
// this object by value.
StandaloneInterface::StandaloneInterface(ProgramInterface interface, isl::Context context)
    : interface_(std::move(interface)), context_(std::move(context)),
      parameter_domain_text_(interface_.parameter_domain.to_string()),
      lock_(std::make_unique<std::mutex>()) {}

// The first set that fails to copy aborts the whole copy with its error, and the new context is
// dropped with it.
Result<StandaloneInterface> StandaloneInterface::copy_of(const ProgramInterface& interface) {
    isl::Context context = isl::Context::new_();
    auto parameter_domain = lift(interface.parameter_domain.copy_to(context));
    if (!parameter_domain) {
        return std::unexpected(std::move(parameter_domain.error()));
    }
    std::vector<InterfaceArray> arrays;
    for (const InterfaceArray& array : interface.arrays) {
        auto domain = lift(array.domain.copy_to(context));
        if (!domain) {
            return std::unexpected(std::move(domain.error()));
        }
        arrays.push_back(InterfaceArray{array.name, array.c_name, array.argument, array.role,
                                        array.dims, std::move(*domain)});
    }
    ProgramInterface copy{interface.function,           interface.parameters, std::move(arrays),
                          std::move(*parameter_domain), interface.locals,     interface.externals,
                          interface.element_type,       interface.layout,     interface.returns};
    return StandaloneInterface(std::move(copy), std::move(context));
}

// Unknown names are rejected before missing ones. With parameters N, M, the values {M=3, N=5}
// become {N=5, M=3}, and {N=5} fails on M. If a name appears twice, `find_if` keeps its first
// value.
std::expected<isl::ParamValues, std::string>
StandaloneInterface::ordered(const isl::ParamValues& given) const {
    for (const auto& [name, value] : given) {
        if (std::ranges::none_of(interface_.parameters,
                                 [&](const auto& parameter) { return parameter.name == name; })) {
            return std::unexpected("'" + name + "' is not a parameter of " + interface_.function);
        }
    }
    isl::ParamValues values;
    for (const kelvo_codegen::InterfaceParameter& parameter : interface_.parameters) {
        const auto found = std::ranges::find_if(
            given, [&](const auto& entry) { return entry.first == parameter.name; });
        if (found == given.end()) {
            return std::unexpected("missing value for parameter '" + parameter.name + "'");
        }
        values.push_back(*found);
    }
    return values;
}

std::expected<std::vector<std::vector<std::int64_t>>, std::string>
StandaloneInterface::shapes(const isl::ParamValues& given) const {
    auto values = ordered(given);
    if (!values) {
        return std::unexpected(std::move(values.error()));
    }
    // The lock is taken only after `ordered`, since the name checks never touch the context.
    const std::lock_guard guard(*lock_);
    isl::OperationBudget budget(context_, interface_max_operations);
    std::vector<std::vector<std::int64_t>> shapes;
    for (const InterfaceArray& array : interface_.arrays) {
        auto shape = kelvo_eval::interface_shape(array.name, array.domain, *values);
        // An exhausted budget can surface as a failed shape, so the budget is checked first to
        // report the real cause.
        if (budget.exhausted()) {
            return std::unexpected("the shape of '" + array.name +
                                   "' takes too much work to compute at " +
                                   kelvo_eval::params_text(*values));
        }
        if (!shape) {
            return std::unexpected(std::move(shape.error()));
        }
        shapes.push_back(std::move(*shape));
    }
    return shapes;
}

std::expected<bool, std::string> StandaloneInterface::accepts(const isl::ParamValues& given) const {
    auto values = ordered(given);
    if (!values) {
        return std::unexpected(std::move(values.error()));
    }
    const std::lock_guard guard(*lock_);
    isl::OperationBudget budget(context_, interface_max_operations);
    isl::Result<bool> inside = isl::contains_point(interface_.parameter_domain, *values, {});
    // The budget is checked before `inside` for the same reason as in `shapes`.
    if (budget.exhausted()) {
        return std::unexpected("whether " + kelvo_eval::params_text(*values) +
                               " lie in the parameter domain takes too much work to decide");
    }
    if (!inside) {
        return std::unexpected("cannot decide whether " + kelvo_eval::params_text(*values) +
                               " lie in the parameter domain: " + inside.error().message);
    }
    return *inside;
}

} // namespace kelvo_module

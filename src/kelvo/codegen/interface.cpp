/*
 * Builds the `ProgramInterface` that describes a generated function from a system and the names
 * held by `gen`: parameters paired by position with their C names, the inputs and then the outputs
 * as arrays, and the locals by source name. It also gives the printable names of the interface
 * enums and the C types of array arguments. An argument's name depends on the layout: Flat passes
 * the program's variables under their own C names, while Rows gives each argument a prefixed name
 * distinct from the global it is copied into.
 */
#include "kelvo/codegen/interface.hpp"

#include "kelvo/codegen/names.hpp"
#include "kelvo/codegen/program.hpp"
#include "kelvo/internal_error.hpp"

#include <algorithm>

namespace kelvo_codegen {

namespace {

// The function's argument that carries the global `c_name`: program names never start with "_".
std::string argument_of(std::string_view c_name) {
    // The "_local_" prefix keeps the argument apart from the global it fills: "n" becomes
    // "_local_n", which no program name can equal.
    return "_local_" + std::string(c_name);
}

} // namespace

std::string_view role_name(ArrayRole role) {
    return role == ArrayRole::Input ? "input" : "output";
}

std::string_view layout_name(ArrayLayout layout) {
    switch (layout) {
    case ArrayLayout::Rows:
        return "rows";
    case ArrayLayout::Flat:
        return "flat";
    }
    // Reached only for a value outside both enumerators, since the switch returns for each of
    // them.
    throw kelvo::InternalError("an array layout without a name");
}

std::string_view return_name(ReturnConvention convention) {
    return convention == ReturnConvention::Status ? "status" : "void";
}

simplec::CType rows_argument_type(std::uint32_t dims, ElementType type) {
    // The max gives a scalar (0 dimensions) the same single pointer level as one dimension; two
    // dimensions give two levels (`float**`).
    return simplec::CType::pointer(std::max<std::uint32_t>(dims, 1),
                                   type == ElementType::Double ? simplec::CType::double_()
                                                               : simplec::CType::float_());
}

simplec::CType flat_argument_type(ArrayRole role, ElementType type) {
    // The third argument is true only for an input and the fourth is always true; per the header
    // these mean const elements for inputs and restrict for every array.
    return simplec::CType::pointer(
        1, type == ElementType::Double ? simplec::CType::double_() : simplec::CType::float_(),
        role == ArrayRole::Input, true);
}

Result<ProgramInterface> program_interface(const kelvo_transform::System& system, const Gen& gen,
                                           bool status, ArrayLayout layout) {
    // In the Flat layout the function's arguments are the program's own variables; in the Rows
    // layout they are copied into its globals.
    const auto argument = [&](std::string_view c_name) {
        return layout == ArrayLayout::Flat ? std::string(c_name) : argument_of(c_name);
    };
    // The Flat layout always returns a status, whatever the caller asked for.
    status = status || layout == ArrayLayout::Flat;
    // Only the parameter part of the system's parameter domain is kept, and it is copied so the
    // system is left unchanged.
    auto parameter_domain = lift(system.parameter_domain.copy().params());
    if (!parameter_domain) {
        return std::unexpected(std::move(parameter_domain.error()));
    }
    // `externals` stays empty here; parameters, arrays and locals are filled below.
    ProgramInterface interface {
        system.name, {}, {}, std::move(*parameter_domain), {}, {}, gen.element_type(), layout,
            status ? ReturnConvention::Status : ReturnConvention::Void
    };
    // Source parameter names come from the first body's domain and are matched by position with
    // `gen.params()`, so both lists must share one order.
    const std::vector<std::string> source_params = param_names_of(system.bodies.front().domain);
    // A count mismatch is a generator bug, so it throws instead of returning an error `Result`.
    if (source_params.size() != gen.params().size()) {
        throw kelvo::InternalError("the program names " + std::to_string(gen.params().size()) +
                                   " parameters of the " + std::to_string(source_params.size()) +
                                   " the system has");
    }
    for (std::size_t k = 0; k < source_params.size(); ++k) {
        interface.parameters.push_back(
            InterfaceParameter{source_params[k], gen.params()[k], argument(gen.params()[k])});
    }
    // Inputs come before outputs, which is the argument order `ProgramInterface` documents.
    const std::pair<const std::vector<kelvo_transform::Variable>*, ArrayRole> groups[] = {
        {&system.inputs, ArrayRole::Input}, {&system.outputs, ArrayRole::Output}};
    for (const auto& [variables, role] : groups) {
        for (const kelvo_transform::Variable& variable : *variables) {
            const std::string& c_name = gen.names().variable(variable.name);
            interface.arrays.push_back(InterfaceArray{variable.name, c_name, argument(c_name), role,
                                                      variable.domain.dim(isl::DimType::Out),
                                                      variable.domain.copy()});
        }
    }
    for (const kelvo_transform::Variable& local : system.locals) {
        interface.locals.push_back(local.name);
    }
    return interface;
}

} // namespace kelvo_codegen

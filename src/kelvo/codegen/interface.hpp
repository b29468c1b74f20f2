#pragma once

// What a caller needs to know to call a generated program: the C function, its arguments in
// order and what each stands for, and the domains that size its arrays. The program's text is
// written from this description, so that the two cannot disagree.

#include "kelvo/codegen/common.hpp"
#include "kelvo/codegen/expr.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/schedule/program.hpp"
#include "kelvo/transform/ir.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_codegen {

// Whether an array argument is read (an input) or written (an output).
enum class ArrayRole { Input, Output };

// How an array argument is passed; either way it is indexed with the variable's own domain
// indices and covers the indices from 0 up to the domain's largest one in each dimension.
// Rows: as nested C arrays, a pointer to a table of row pointers per dimension above the last
// (`float**` for two dimensions, `float*` for one and for a scalar), through the program's static
// globals. Flat: as one contiguous row-major buffer (`const float* restrict` for an input, `float*
// restrict` for an output) whose extents follow from the parameters; the function keeps all its
// state in itself, so that several threads may call it at once, and returns a `RunStatus`.
enum class ArrayLayout { Rows, Flat };

// What the function returns: nothing, or a `RunStatus` as an `int`.
enum class ReturnConvention { Void, Status };

// "input" or "output"; "rows" or "flat"; "void" or "status".
std::string_view role_name(ArrayRole role);
std::string_view layout_name(ArrayLayout layout);
std::string_view return_name(ReturnConvention convention);

// A size parameter: a `long` argument.
struct InterfaceParameter {
    // As the source names it.
    std::string name;
    // The program's global that holds it, and the function's argument.
    std::string c_name;
    std::string argument;
};

// An input or output: an array argument.
struct InterfaceArray {
    std::string name;
    std::string c_name;
    std::string argument;
    ArrayRole role;
    std::uint32_t dims;
    // The variable's domain, its parameters named as in the source.
    isl::Set domain;
};

// An external function the program calls, defined by the caller.
struct InterfaceExternal {
    std::string name;
    // Its declaration in the program, the one its definition must match:
    // "extern float f(float, float);".
    std::string declaration;
};

struct ProgramInterface {
    // The C function's name.
    std::string function;
    // The arguments: the parameters, then the inputs and the outputs, in this order.
    std::vector<InterfaceParameter> parameters;
    std::vector<InterfaceArray> arrays;
    // The parameter values the function may be called with, named as in the source.
    isl::Set parameter_domain;
    // The locals whose storage the function allocates while it runs (source names).
    std::vector<std::string> locals;
    // The external functions the function calls, sorted by name.
    std::vector<InterfaceExternal> externals;
    ElementType element_type = ElementType::Float;
    ArrayLayout layout = ArrayLayout::Rows;
    ReturnConvention returns = ReturnConvention::Void;
};

// A generated C file and the interface of its function.
struct GeneratedProgram {
    std::string c_source;
    ProgramInterface interface;
    // Where the schedule whose order the program follows came from.
    kelvo_schedule::ScheduleOrigin schedule = kelvo_schedule::ScheduleOrigin::Mapping;
};

// The interface of the function that generation writes for `system` with the names of `gen`, its
// arrays passed in `layout`; with `status` (always in the Flat layout) it returns a `RunStatus`.
Result<ProgramInterface> program_interface(const kelvo_transform::System& system, const Gen& gen,
                                           bool status, ArrayLayout layout = ArrayLayout::Rows);

// The C type of an array argument of `dims` dimensions in the Rows layout.
simplec::CType rows_argument_type(std::uint32_t dims, ElementType type);
// The C type of an array argument in the Flat layout: a restrict pointer to the element type,
// to constant elements for an input.
simplec::CType flat_argument_type(ArrayRole role, ElementType type);

} // namespace kelvo_codegen

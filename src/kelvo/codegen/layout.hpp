#pragma once

// Storage of the generated program's variables. Every variable is `float` data read and written
// through a function-like macro named after it. Inputs and outputs use the interface layout: the
// caller's nested array, one subscript per dimension. Locals use the flat layout: one buffer
// allocated at run time, sized from bounds isl derives from the local's domain, and indexed in
// row-major order from each dimension's lowest index.

#include "kelvo/codegen/common.hpp"
#include "kelvo/codegen/expr.hpp"
#include "kelvo/codegen/interface.hpp"
#include "kelvo/codegen/simplec.hpp"
#include "kelvo/isl/error.hpp"
#include "kelvo/isl/set.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_codegen {

using kelvo_schedule::Contraction;

// The C text of each dimension's minimum and maximum over a local's domain, as functions of the
// parameters.
struct FlatBounds {
    std::vector<std::string> mins;
    std::vector<std::string> maxs;

    static Result<FlatBounds> compute(const isl::Set& domain);
};

// "static long {name}_min{i};" and "static long {name}_size{i};" for each dimension.
std::vector<std::string> flat_size_decls(std::string_view name, std::uint32_t d);
// "#define {name}(i0,...) {name}[<row-major offset>]"; "#define {name}() {name}[0]" for d = 0.
std::string flat_access_macro(std::string_view name, std::uint32_t d,
                              std::optional<Contraction> contraction = std::nullopt);
// The row-major offset of the point `index_names` (one name per dimension); the contracted
// dimension's offset from its lowest index is taken modulo the contraction's modulus.
std::string flat_index_expr(std::string_view name, std::span<const std::string> index_names,
                            std::optional<Contraction> contraction = std::nullopt);
// The assignments of each dimension's lowest index and (never negative) extent; the contracted
// dimension's extent is at most the contraction's modulus.
std::vector<std::string>
flat_size_init_stmts(std::string_view name, const FlatBounds& bounds,
                     std::optional<Contraction> contraction = std::nullopt);
// The number of elements: the extents multiplied, "1" for d = 0.
std::string flat_total_size_expr(std::string_view name, std::uint32_t d);
// "#define {name}(i0,...) {name}[i0]..."; "#define {name}() {name}[0]" for d = 0.
std::string interface_access_macro(std::string_view name, std::uint32_t d);

// An isl failure while bounding a local's storage: unsupported when isl found the domain
// unbounded, otherwise the isl error itself.
CodegenError isl_bound_err(std::string_view context, const isl::IslError& error);

// The statements that size and allocate the local `c_name` (its C name) over `domain` (whose
// parameters carry their C names); `source_name` names the local in messages.
// `element` is the C type of the stored values.
// With a `contraction`, the buffer holds the contracted dimension modulo its modulus.
Result<std::vector<simplec::Stmt>>
flat_allocation(std::string_view source_name, std::string_view c_name, const isl::Set& domain,
                std::string_view element = "float",
                std::optional<Contraction> contraction = std::nullopt);
// "free({name});".
simplec::Stmt flat_release(std::string_view c_name);

// What a function generated to report its failures returns (see `GenerateOptions::status`).
enum class RunStatus : int {
    Ok = 0,
    // The storage of a local could not be allocated.
    AllocationFailed = 1,
    // An extent or the number of bytes of a local's storage does not fit its C type.
    SizeOverflow = 2,
    // The parameter values lie outside the system's parameter domain (checked by the functions
    // of the Flat layout, before they touch an array).
    ParametersOutside = 3,
};

// The `size_t` a function that reports its failures declares for the number of bytes of each
// local. Program names never start with "_", so it clashes with none of them.
inline constexpr std::string_view allocation_bytes_name = "_kelvo_bytes";

// The statements that size and allocate the local `c_name` like `flat_allocation`, in a function
// that returns a `RunStatus` instead of ending the process: every extent and the number of bytes
// (into `allocation_bytes_name`) are computed with overflow checks. A size that overflows or an
// allocation that fails frees the locals `allocated` (the ones allocated before this one) and
// returns SizeOverflow or AllocationFailed. No bytes may give a null pointer without failing.
// With `maybe_empty`, `domain` may be empty for some parameter values: the storage then has no
// element.
Result<std::vector<simplec::Stmt>> checked_flat_allocation(
    std::string_view source_name, std::string_view c_name, const isl::Set& domain,
    std::span<const std::string> allocated, std::string_view element = "float",
    std::optional<Contraction> contraction = std::nullopt, bool maybe_empty = false);

// What a layout needs to know of the program it stores.
struct LayoutInput {
    const kelvo_transform::System& system;
    // The program's C names, parameters and element type.
    const Gen& gen;
    const ProgramInterface& interface;
    // The locals stored modulo a number of planes along one dimension.
    const std::map<std::string, Contraction>& contractions;
    // For the locals and outputs it names: the points (C parameter names) the storage must hold,
    // when that is less than the variable's domain (the part one rank of a distributed program
    // touches). The storage covers their bounding box, and is empty where they hold no point. An
    // input or output named here lives in a buffer of its own (`boxed_array_name`): an input's
    // is filled by the caller of `allocate`, and the caller's array of an output is reached
    // through the macro `boxed_output_array_macro`.
    const std::map<std::string, isl::Set>* footprints = nullptr;
};

// The buffer of an input or output kept apart from the caller's array, and the access macro of
// the caller's array of an output then, for the array of C name `name`.
inline std::string boxed_array_name(std::string_view name) {
    return "_kelvo_box_" + std::string(name);
}
inline std::string boxed_output_array_macro(std::string_view name) {
    return "_kelvo_array_" + std::string(name);
}

// How a generated program stores its variables and hands them to its function. A layout owns the
// file-scope declarations of the storage, the access macros the statements read and write
// through (one function-like macro per variable, named after it), the function's array arguments
// and how they reach the storage, and the allocation and release of the locals. The rest of the
// program is written the same for every layout.
class Layout {
  public:
    virtual ~Layout() = default;

    // The declarations of the program's state at file scope (parameters and storage), one per
    // line; none when the function keeps its state in itself.
    virtual std::vector<std::string> declarations() const = 0;
    // "#define X(i0,...) ..." for every variable.
    virtual std::vector<std::string> access_macros() const = 0;
    // Appends the size parameters and the array arguments to `function`'s parameters, and the
    // statements that take them in to its body.
    virtual Result<void> take_arguments(simplec::Function& function) const = 0;
    // The statements that allocate the locals' storage; `status`: those of a function that
    // returns a `RunStatus` rather than ending the process when an allocation fails.
    virtual Result<std::vector<simplec::Stmt>> allocate(bool status) const = 0;
    // The statements that release what `allocate` took.
    virtual std::vector<simplec::Stmt> release() const = 0;
    // The function's own variables that its loop nest may use (parameters, arrays, extents and
    // lowest indices), typed as a function split off from the nest takes them: every array as a
    // restrict pointer, since each is a buffer of its own. Empty when the state is at file scope.
    virtual std::vector<std::pair<simplec::CType, std::string>> loop_state() const { return {}; }
};

// Inputs and outputs as the caller's nested arrays of row pointers, indexed with the variables'
// own indices; locals in one buffer each, allocated at run time and indexed in row-major order
// from each dimension's lowest index (modulo its planes, for a contracted dimension).
std::unique_ptr<Layout> rows_layout(const LayoutInput& input);

// Inputs and outputs as contiguous row-major buffers indexed with the variables' own indices
// (extents from 0 up to each dimension's largest index, computed from the parameters); locals as
// in `rows_layout`. No state lives outside the function: parameters, pointers and the locals'
// storage are its own variables, and it returns a `RunStatus`, refusing parameter values outside
// the system's parameter domain before it reads or writes any array.
std::unique_ptr<Layout> flat_layout(const LayoutInput& input);

// The layout `input.interface.layout` names.
std::unique_ptr<Layout> make_layout(const LayoutInput& input);

} // namespace kelvo_codegen

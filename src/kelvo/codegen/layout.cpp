/*
 * Turns the isl sets that describe each variable's storage into C text: size variables, access
 * macros, allocation and release statements, and the way the generated function takes its
 * arguments. `FlatBounds::compute` gets one minimum and one maximum per dimension as C text. The
 * allocation helpers turn those bounds into `<name>_min<i>` and `<name>_size<i>` assignments
 * followed by a `malloc`. `flat_index_expr` and the access macros read those same names, so the
 * allocation statements must run before any access. The two layouts differ in where this state
 * lives: `RowsLayout` uses file-scope statics and copies the arguments into them, while
 * `FlatLayout` keeps everything in the function and lists it in `loop_state`. `make_layout`
 * chooses between them from the interface.
 */
#include "kelvo/codegen/layout.hpp"

#include "kelvo/codegen/isl_expr.hpp"
#include "kelvo/internal_error.hpp"
#include "kelvo/isl/ast.hpp"

#include "kelvo/isl/aff.hpp"

#include <algorithm>
#include <functional>

namespace kelvo_codegen {

namespace {

// Builds a macro parameter list: d = 3 gives "i0,i1,i2", and d = 0 gives the empty string.
std::string macro_params(std::uint32_t d) {
    std::string out;
    for (std::uint32_t i = 0; i < d; ++i) {
        out += (i > 0 ? ",i" : "i") + std::to_string(i);
    }
    return out;
}

// Plain concatenation, so indexed("A", "_size", 2) is "A_size2". The declarations, the size
// statements and the macros all build their names this way, which is how they refer to the same
// variables.
std::string indexed(std::string_view name, std::string_view what, std::size_t i) {
    return std::string(name) + std::string(what) + std::to_string(i);
}

// The C text of a bound: the expression isl's AST builder gives for it within its own domain.
Result<std::string> bound_text(const isl::PwAff& bound) {
    // The bound's own domain is used as the build context, so isl may leave out conditions that
    // hold throughout it. Each step runs only if the one before succeeded, and the first error is
    // what gets returned.
    auto domain = lift(bound.copy().domain());
    Result<bool> nowhere =
        domain ? lift(domain->is_empty()) : Result<bool>(std::unexpected(domain.error()));
    if (!nowhere) {
        return std::unexpected(std::move(nowhere.error()));
    }
    // isl has nothing to print over an empty domain, so this case is reported as an error rather
    // than turned into text.
    if (*nowhere) {
        return std::unexpected(CodegenError::isl(isl::IslError{"a bound that holds nowhere"}));
    }
    auto build = lift(isl::AstBuild::from_context(std::move(*domain)));
    auto expr = build ? lift(build->expr_from_pw_aff(bound.copy()))
                      : Result<isl::AstExpr>(std::unexpected(build.error()));
    auto tree = expr ? from_ast_expr(*expr) : Result<simplec::Expr>(std::unexpected(expr.error()));
    if (!tree) {
        return std::unexpected(std::move(tree.error()));
    }
    return tree->to_string();
}

} // namespace

// Fills `mins[i]` and `maxs[i]` with the C text of `dim_min(i)` and `dim_max(i)`. On success the
// two vectors have one entry per output dimension. The first failure returns at once, and no
// partial bounds are kept.
Result<FlatBounds> FlatBounds::compute(const isl::Set& domain) {
    FlatBounds bounds;
    const unsigned d = domain.dim(isl::DimType::Out);
    auto empty = lift(domain.is_empty());
    if (!empty) {
        return std::unexpected(std::move(empty.error()));
    }
    if (*empty) {
        // isl has no bound to print for a set without points; every extent is 0.
        bounds.mins.assign(d, "0");
        // With min "0" and max "-1", the extent max − min + 1 is (−1) − 0 + 1 = 0.
        bounds.maxs.assign(d, "-1");
        return bounds;
    }
    for (unsigned i = 0; i < d; ++i) {
        auto min = lift(domain.dim_min(i));
        if (!min) {
            return std::unexpected(std::move(min.error()));
        }
        auto min_text = bound_text(*min);
        if (!min_text) {
            return std::unexpected(std::move(min_text.error()));
        }
        bounds.mins.push_back(std::move(*min_text));
        auto max = lift(domain.dim_max(i));
        if (!max) {
            return std::unexpected(std::move(max.error()));
        }
        auto max_text = bound_text(*max);
        if (!max_text) {
            return std::unexpected(std::move(max_text.error()));
        }
        bounds.maxs.push_back(std::move(*max_text));
    }
    return bounds;
}

// Two file-scope `long`s per dimension, in the order A_min0, A_size0, A_min1, …;
// `RowsLayout::declarations` uses them for its locals.
std::vector<std::string> flat_size_decls(std::string_view name, std::uint32_t d) {
    std::vector<std::string> decls;
    for (std::uint32_t i = 0; i < d; ++i) {
        decls.push_back("static long " + indexed(name, "_min", i) + ";");
        decls.push_back("static long " + indexed(name, "_size", i) + ";");
    }
    return decls;
}

// Builds a row-major offset measured from each dimension's minimum. The stride of dimension i is
// the product of the sizes of the later dimensions. For name A and indices x, y the result is
// "((x) - (A_min0)) * (A_size1) + ((y) - (A_min1)) * (1)". The contracted dimension's offset is
// wrapped in "% (modulus)"; for an index at or above its minimum that remainder lies in
// 0..modulus−1.
std::string flat_index_expr(std::string_view name, std::span<const std::string> index_names,
                            std::optional<Contraction> contraction) {
    const std::size_t d = index_names.size();
    // A scalar has a single element, at offset 0.
    if (d == 0) {
        return "0";
    }
    std::string out;
    for (std::size_t i = 0; i < d; ++i) {
        std::string stride;
        // The last dimension gets the stride "1". For it the loop below does not run, because j
        // starts at d.
        if (i + 1 == d) {
            stride = "1";
        }
        for (std::size_t j = i + 1; j < d; ++j) {
            stride += (j > i + 1 ? " * " : "") + indexed(name, "_size", j);
        }
        const std::string offset =
            "((" + index_names[i] + ") - (" + indexed(name, "_min", i) + "))";
        out += (i > 0 ? " + " : "") +
               (contraction && contraction->dimension == i
                    ? "(" + offset + " % (" + std::to_string(contraction->modulus) + "))"
                    : offset) +
               " * (" + stride + ")";
    }
    return out;
}

// Produces a function-like macro, so the statements write A(x, y) and the macro expands it to the
// offset into the flat buffer. For example, d = 0 gives "#define A() A[0]".
std::string flat_access_macro(std::string_view name, std::uint32_t d,
                              std::optional<Contraction> contraction) {
    const std::string n(name);
    if (d == 0) {
        return "#define " + n + "() " + n + "[0]";
    }
    std::vector<std::string> params;
    for (std::uint32_t i = 0; i < d; ++i) {
        params.push_back("i" + std::to_string(i));
    }
    return "#define " + n + "(" + macro_params(d) + ") " + n + "[" +
           flat_index_expr(name, params, contraction) + "]";
}

// Indexes the array with real C subscripts, "#define A(i0,i1) A[i0][i1]". The indices are used as
// they are, with no minimum subtracted.
std::string interface_access_macro(std::string_view name, std::uint32_t d) {
    const std::string n(name);
    if (d == 0) {
        return "#define " + n + "() " + n + "[0]";
    }
    std::string subscripts;
    for (std::uint32_t i = 0; i < d; ++i) {
        subscripts += "[i" + std::to_string(i) + "]";
    }
    return "#define " + n + "(" + macro_params(d) + ") " + n + subscripts;
}

// For each dimension `_min` is assigned before `_size`, because the extent reads the `_min`
// variable. Example: min 1, max 10 and a contraction with modulus 2 on that dimension give A_size
// = min(2, max(0, (10) - (A_min0) + 1)) = 2. A max below the min gives 0.
std::vector<std::string> flat_size_init_stmts(std::string_view name, const FlatBounds& bounds,
                                              std::optional<Contraction> contraction) {
    std::vector<std::string> statements;
    // If the two vectors differ in length, only the dimensions present in both are sized.
    const std::size_t d = std::min(bounds.mins.size(), bounds.maxs.size());
    for (std::size_t i = 0; i < d; ++i) {
        const std::string min = indexed(name, "_min", i);
        statements.push_back(min + " = " + bounds.mins[i] + ";");
        std::string extent = "max(0, (" + bounds.maxs[i] + ") - (" + min + ") + 1)";
        if (contraction && contraction->dimension == i) {
            extent = "min(" + std::to_string(contraction->modulus) + ", " + extent + ")";
        }
        statements.push_back(indexed(name, "_size", i) + " = " + extent + ";");
    }
    return statements;
}

// The element count, e.g. "A_size0 * A_size1" for d = 2, or "1" for a scalar.
std::string flat_total_size_expr(std::string_view name, std::uint32_t d) {
    if (d == 0) {
        return "1";
    }
    std::string out;
    for (std::uint32_t i = 0; i < d; ++i) {
        out += (i > 0 ? " * " : "") + indexed(name, "_size", i);
    }
    return out;
}

// Only isl errors whose message contains "unbounded" become a `not_supported` error with the
// context in front. Every other isl error is passed through unchanged.
CodegenError isl_bound_err(std::string_view context, const isl::IslError& error) {
    if (error.message.find("unbounded") != std::string::npos) {
        return CodegenError::not_supported(
            std::string(context) + ": isl couldn't establish a bound (\"" + error.message +
            "\") — likely a `case` branch (often `auto`) whose domain isn't independently bounded "
            "once combined with only the enclosing equation's own ambient context; a documented "
            "limitation, not a crash");
    }
    return CodegenError::isl(error);
}

namespace {

// The bounds of a local's storage; `source_name` names it in messages.
Result<FlatBounds> storage_bounds(std::string_view source_name, const isl::Set& domain) {
    // Only the `Isl` alternative of the error is reworded through `isl_bound_err`; any other error
    // is returned as it is.
    auto bounds = FlatBounds::compute(domain);
    if (!bounds) {
        if (const auto* failure = std::get_if<CodegenError::Isl>(&bounds.error().value)) {
            return std::unexpected(isl_bound_err(
                "sizing storage for '" + std::string(source_name) + "'", failure->error));
        }
        return std::unexpected(std::move(bounds.error()));
    }
    return bounds;
}

// "if (cond) { free(...); return status; }" with a free for each of `allocated`.
simplec::Stmt fail_if(std::string cond, std::span<const std::string> allocated, RunStatus status) {
    // Emits a `free` for each buffer in `allocated`, in order, then returns the status as an int.
    // Callers pass the buffers allocated so far, so a failure releases them before leaving.
    std::vector<simplec::Stmt> failure;
    for (const std::string& name : allocated) {
        failure.push_back(flat_release(name));
    }
    failure.push_back(simplec::Stmt{
        simplec::Stmt::Return{simplec::Expr::raw(std::to_string(static_cast<int>(status)))}});
    return simplec::Stmt{simplec::Stmt::If{std::move(failure), {}, simplec::Expr::raw(cond)}};
}

} // namespace

// The unchecked path: size statements, then `malloc(sizeof(element) * total)`, then `mallocCheck`.
// No overflow is tested here; `allocate` uses this path when `status` is false.
Result<std::vector<simplec::Stmt>> flat_allocation(std::string_view source_name,
                                                   std::string_view c_name, const isl::Set& domain,
                                                   std::string_view element,
                                                   std::optional<Contraction> contraction) {
    auto bounds = storage_bounds(source_name, domain);
    if (!bounds) {
        return std::unexpected(std::move(bounds.error()));
    }
    std::vector<simplec::Stmt> statements;
    for (std::string& line : flat_size_init_stmts(c_name, *bounds, contraction)) {
        statements.push_back(simplec::Stmt::raw(std::move(line)));
    }
    const std::string name(c_name);
    // `d` comes from the same domain the bounds were taken from, so `flat_total_size_expr`
    // multiplies exactly the sizes assigned above.
    const std::uint32_t d = domain.dim(isl::DimType::Out);
    statements.push_back(simplec::Stmt{
        simplec::Stmt::Assign{simplec::Expr::raw(name),
                              simplec::Expr::raw("(" + std::string(element) + "*)(malloc((sizeof(" +
                                                 std::string(element) + ")) * (" +
                                                 flat_total_size_expr(name, d) + ")))")}});
    statements.push_back(simplec::Stmt::raw("mallocCheck(" + name + ",\"" + name + "\");"));
    return statements;
}

simplec::Stmt flat_release(std::string_view c_name) {
    return simplec::Stmt::raw("free(" + std::string(c_name) + ");");
}

// Allocates the same storage as `flat_allocation`, but each size step and the `malloc` are
// checked. A failure frees `allocated` and returns a `RunStatus`. The generated code writes to the
// variable named `allocation_bytes_name`, which must already be declared; `allocate` declares it
// when `status` is set.
Result<std::vector<simplec::Stmt>>
checked_flat_allocation(std::string_view source_name, std::string_view c_name,
                        const isl::Set& domain, std::span<const std::string> allocated,
                        std::string_view element, std::optional<Contraction> contraction,
                        bool maybe_empty) {
    auto bounds = storage_bounds(source_name, domain);
    if (!bounds) {
        return std::unexpected(std::move(bounds.error()));
    }
    // The condition is taken from the domain's projection onto the parameters, built in a universe
    // context so that isl assumes nothing. Where it is false, the ternaries give min 0 and max −1,
    // which makes the extent 0.
    if (maybe_empty) {
        // The bounds hold only where the set has points; elsewhere every extent is 0.
        auto params = lift(domain.copy().params());
        auto universe = params ? lift(isl::Set::universe(params->space()))
                               : Result<isl::Set>(std::unexpected(params.error()));
        auto build = universe ? lift(isl::AstBuild::from_context(std::move(*universe)))
                              : Result<isl::AstBuild>(std::unexpected(universe.error()));
        auto nonempty = build ? lift(build->expr_from_set(std::move(*params)))
                              : Result<isl::AstExpr>(std::unexpected(build.error()));
        auto condition = nonempty ? from_ast_expr(*nonempty)
                                  : Result<simplec::Expr>(std::unexpected(nonempty.error()));
        if (!condition) {
            return std::unexpected(std::move(condition.error()));
        }
        const std::string holds = condition->to_string();
        // Walks only the dimensions present in both vectors, the same count used below.
        for (std::size_t i = 0; i < bounds->maxs.size() && i < bounds->mins.size(); ++i) {
            bounds->mins[i] = "((" + holds + ") ? (" + bounds->mins[i] + ") : 0)";
            bounds->maxs[i] = "((" + holds + ") ? (" + bounds->maxs[i] + ") : -1)";
        }
    }
    const std::string name(c_name);
    const std::string bytes(allocation_bytes_name);
    std::vector<simplec::Stmt> statements;
    const std::size_t d = std::min(bounds->mins.size(), bounds->maxs.size());
    for (std::size_t i = 0; i < d; ++i) {
        const std::string min = indexed(name, "_min", i);
        const std::string size = indexed(name, "_size", i);
        // `_min` is assigned first because the subtraction on the next statement reads it.
        statements.push_back(simplec::Stmt::raw(min + " = " + bounds->mins[i] + ";"));
        // Computes max − min + 1 into `_size` with the GCC/Clang overflow builtins: max 9, min 0
        // give 9, then 10. `||` stops at the first overflow, and `fail_if` then returns
        // `SizeOverflow`.
        statements.push_back(fail_if("__builtin_sub_overflow((" + bounds->maxs[i] + "), " + min +
                                         ", &" + size + ") || __builtin_add_overflow(" + size +
                                         ", 1, &" + size + ")",
                                     allocated, RunStatus::SizeOverflow));
        // The clamp comes after the overflow test: when max < min the difference plus one can be
        // negative, and it becomes 0 here.
        std::string extent = "max(0, " + size + ")";
        if (contraction && contraction->dimension == i) {
            extent = "min(" + std::to_string(contraction->modulus) + ", " + extent + ")";
        }
        statements.push_back(simplec::Stmt::raw(size + " = " + extent + ";"));
    }
    const std::string element_size = "sizeof(" + std::string(element) + ")";
    // A scalar takes one element's bytes, and no multiplication can overflow.
    if (d == 0) {
        statements.push_back(simplec::Stmt::raw(bytes + " = " + element_size + ";"));
    } else {
        // Chains the byte count through every size. For d = 2:
        // "__builtin_mul_overflow(sizeof(float), A_size0, &bytes) || __builtin_mul_overflow(bytes,
        // A_size1, &bytes)", where the first factor is the element size and each later one uses
        // the running product.
        std::string overflows;
        for (std::size_t i = 0; i < d; ++i) {
            overflows += (i > 0 ? " || " : "") + std::string("__builtin_mul_overflow(") +
                         (i > 0 ? bytes : element_size) + ", " + indexed(name, "_size", i) + ", &" +
                         bytes + ")";
        }
        statements.push_back(fail_if(std::move(overflows), allocated, RunStatus::SizeOverflow));
    }
    statements.push_back(simplec::Stmt{simplec::Stmt::Assign{
        simplec::Expr::raw(name),
        simplec::Expr::raw("(" + std::string(element) + "*)(malloc(" + bytes + "))")}});
    // `malloc(0)` may return NULL, so NULL counts as a failure only when a nonzero byte count was
    // requested.
    statements.push_back(
        fail_if(name + " == NULL && " + bytes + " != 0", allocated, RunStatus::AllocationFailed));
    return statements;
}

namespace {

// The number of output (set) dimensions of the variable's domain.
std::uint32_t dims_of(const kelvo_transform::Variable& variable) {
    return variable.domain.dim(isl::DimType::Out);
}

// What both layouts share: the locals, each in a buffer of its own allocated at run time.
class LayoutBase : public Layout {
  public:
    // Keeps a reference, so the `LayoutInput` must outlive the layout.
    explicit LayoutBase(const LayoutInput& input) : input_(input) {}

    // Macros come in the order inputs, outputs, locals. Arrays go through the layout's own
    // `array_access_macro`; locals always use the flat macro, with their contraction if they have
    // one.
    std::vector<std::string> access_macros() const override {
        std::vector<std::string> out;
        for (const auto* group : {&input_.system.inputs, &input_.system.outputs}) {
            for (const kelvo_transform::Variable& variable : *group) {
                out.push_back(array_access_macro(variable));
            }
        }
        for (const kelvo_transform::Variable& local : input_.system.locals) {
            out.push_back(
                flat_access_macro(c_name(local), dims_of(local), contraction_of(local.name)));
        }
        return out;
    }

    // Emits, in order: the layout's local declarations, a NULL pointer plus `_min`/`_size`
    // declarations for each boxed buffer, the byte counter when it is needed, the allocation of
    // every local, and then the allocation of every boxed buffer. `allocated` grows after each
    // success, so a later failure frees exactly what came before it.
    Result<std::vector<simplec::Stmt>> allocate(bool status) const override {
        std::vector<simplec::Stmt> code = local_declarations();
        for (const kelvo_transform::Variable& array : boxed_arrays()) {
            const std::string name = boxed_array_name(c_name(array));
            code.push_back(simplec::Stmt{simplec::Stmt::Decl{
                simplec::CType::pointer(1, input_.gen.element_type() == ElementType::Double
                                               ? simplec::CType::double_()
                                               : simplec::CType::float_()),
                simplec::Expr::raw("NULL"), name}});
            for (std::uint32_t i = 0; i < dims_of(array); ++i) {
                for (const char* what : {"_min", "_size"}) {
                    code.push_back(simplec::Stmt{simplec::Stmt::Decl{
                        simplec::CType::long_(), std::nullopt, indexed(name, what, i)}});
                }
            }
        }
        // The byte counter is declared only on the checked path and only when at least one buffer
        // is allocated.
        if (status && (!input_.system.locals.empty() || !boxed_arrays().empty())) {
            code.push_back(simplec::Stmt{simplec::Stmt::Decl{
                simplec::CType::size_t_(), std::nullopt, std::string(allocation_bytes_name)}});
        }
        std::vector<std::string> allocated;
        for (const kelvo_transform::Variable& local : input_.system.locals) {
            // A local with an entry in `footprints` is sized by that set; any other local is sized
            // by its own domain with the C parameter names.
            const isl::Set* footprint = nullptr;
            if (input_.footprints != nullptr) {
                const auto found = input_.footprints->find(local.name);
                footprint = found != input_.footprints->end() ? &found->second : nullptr;
            }
            auto domain = footprint != nullptr ? Result<isl::Set>(footprint->copy())
                                               : input_.gen.with_c_params(local.domain.copy());
            if (!domain) {
                return std::unexpected(std::move(domain.error()));
            }
            const std::optional<Contraction> contraction = contraction_of(local.name);
            if (contraction) {
                // The generated comment names the contracted dimension, or gives its index when
                // the dimension has no name.
                const std::string dimension =
                    local.domain.space()
                        .dim_name(isl::DimType::Out, contraction->dimension)
                        .value_or(std::to_string(contraction->dimension));
                code.push_back(simplec::Stmt::raw("/* Kelvo: local " + local.name +
                                                  " stores dimension " + dimension + " modulo " +
                                                  std::to_string(contraction->modulus) + " */"));
            }
            const std::string& name = c_name(local);
            // A footprint-sized local is allocated with `maybe_empty` set, because its bounds may
            // hold only for some parameter values.
            auto allocation =
                status ? checked_flat_allocation(local.name, name, *domain, allocated, element(),
                                                 contraction, footprint != nullptr)
                       : flat_allocation(local.name, name, *domain, element(), contraction);
            if (!allocation) {
                return std::unexpected(std::move(allocation.error()));
            }
            std::move(allocation->begin(), allocation->end(), std::back_inserter(code));
            allocated.push_back(name);
        }
        for (const kelvo_transform::Variable& array : boxed_arrays()) {
            const std::string name = boxed_array_name(c_name(array));
            // `boxed_arrays` yields only names that `footprints` contains, so `at` finds each one.
            // These buffers always take the checked path, with no contraction, and their footprint
            // may be empty.
            auto allocation =
                checked_flat_allocation(array.name, name, input_.footprints->at(array.name),
                                        allocated, element(), std::nullopt, true);
            if (!allocation) {
                return std::unexpected(std::move(allocation.error()));
            }
            std::move(allocation->begin(), allocation->end(), std::back_inserter(code));
            allocated.push_back(name);
        }
        return code;
    }

    // Frees in the same order as `allocate`: locals first, then boxed buffers.
    std::vector<simplec::Stmt> release() const override {
        std::vector<simplec::Stmt> code;
        for (const kelvo_transform::Variable& local : input_.system.locals) {
            code.push_back(flat_release(c_name(local)));
        }
        for (const kelvo_transform::Variable& array : boxed_arrays()) {
            code.push_back(flat_release(boxed_array_name(c_name(array))));
        }
        return code;
    }

  protected:
    // The access macro of an input or output.
    virtual std::string array_access_macro(const kelvo_transform::Variable& variable) const = 0;

    // The inputs and outputs the program keeps in a buffer of the footprint `input_.footprints`
    // gives, apart from the caller's array (see `boxed_array_name`).
    std::vector<std::reference_wrapper<const kelvo_transform::Variable>> boxed_arrays() const {
        // An array counts as boxed only when `footprints` is set and has an entry under the
        // array's source name.
        std::vector<std::reference_wrapper<const kelvo_transform::Variable>> out;
        for (const auto* group : {&input_.system.inputs, &input_.system.outputs}) {
            for (const kelvo_transform::Variable& array : *group) {
                if (input_.footprints != nullptr && input_.footprints->contains(array.name)) {
                    out.push_back(std::cref(array));
                }
            }
        }
        return out;
    }
    // The declarations of the locals' storage inside the function, if it holds them.
    virtual std::vector<simplec::Stmt> local_declarations() const { return {}; }

    // The C spelling of the element type, used in casts and in `sizeof`.
    std::string element() const { return std::string(c_type_name(input_.gen.element_type())); }

    // The C name comes from the name table by source name; the returned reference points into that
    // table.
    const std::string& c_name(const kelvo_transform::Variable& variable) const {
        return input_.gen.names().variable(variable.name);
    }

    // Contractions are keyed by the local's source name, and an absent key means no contraction.
    std::optional<Contraction> contraction_of(const std::string& local) const {
        const auto found = input_.contractions.find(local);
        return found != input_.contractions.end() ? std::optional(found->second) : std::nullopt;
    }

    // Borrowed, not owned; see the constructor.
    const LayoutInput& input_;
};

// Keeps the parameters, the arrays and the locals' pointers and sizes in file-scope statics. The
// generated function copies its arguments into those statics, and array access uses real C
// subscripts.
class RowsLayout final : public LayoutBase {
  public:
    using LayoutBase::LayoutBase;

    // One `static long` per parameter, one static per input and output with the rows argument
    // type, and per local a pointer plus its `_min`/`_size` pair.
    std::vector<std::string> declarations() const override {
        std::vector<std::string> out;
        for (const std::string& param : input_.gen.params()) {
            out.push_back("static long " + param + ";");
        }
        for (const auto* group : {&input_.system.inputs, &input_.system.outputs}) {
            for (const kelvo_transform::Variable& variable : *group) {
                out.push_back(
                    "static " +
                    rows_argument_type(dims_of(variable), input_.gen.element_type()).to_string() +
                    " " + c_name(variable) + ";");
            }
        }
        for (const kelvo_transform::Variable& local : input_.system.locals) {
            out.push_back("static " + element() + "* " + c_name(local) + ";");
            for (std::string& decl : flat_size_decls(c_name(local), dims_of(local))) {
                out.push_back(std::move(decl));
            }
        }
        return out;
    }

    // Parameters come first, then arrays. Each becomes a function parameter, and the body assigns
    // it to the static of the same C name that `declarations` emitted.
    Result<void> take_arguments(simplec::Function& function) const override {
        const auto copy_in = [&](const std::string& name, const std::string& argument) {
            function.body.push_back(simplec::Stmt{
                simplec::Stmt::Assign{simplec::Expr::raw(name), simplec::Expr::raw(argument)}});
        };
        for (const InterfaceParameter& param : input_.interface.parameters) {
            function.params.emplace_back(simplec::CType::long_(), param.argument);
            copy_in(param.c_name, param.argument);
        }
        for (const InterfaceArray& array : input_.interface.arrays) {
            function.params.emplace_back(
                rows_argument_type(array.dims, input_.interface.element_type), array.argument);
            copy_in(array.c_name, array.argument);
        }
        return {};
    }

  private:
    // The statics have true C array dimensions, so plain subscripts address them.
    std::string array_access_macro(const kelvo_transform::Variable& variable) const override {
        return interface_access_macro(c_name(variable), dims_of(variable));
    }
};

// Emits nothing at file scope. The arguments are used by name, multi-dimensional arrays are
// addressed through row-major offsets built from `_size` locals, and `loop_state` lists every
// variable the loop code reads.
class FlatLayout final : public LayoutBase {
  public:
    using LayoutBase::LayoutBase;

    std::vector<std::string> declarations() const override { return {}; }

    // Adds the parameters and then the arrays as function parameters; unlike `RowsLayout`, nothing
    // is copied.
    Result<void> take_arguments(simplec::Function& function) const override {
        for (const InterfaceParameter& param : input_.interface.parameters) {
            function.params.emplace_back(simplec::CType::long_(), param.argument);
        }
        for (const InterfaceArray& array : input_.interface.arrays) {
            function.params.emplace_back(
                flat_argument_type(array.role, input_.interface.element_type), array.argument);
            // A boxed input is read from its buffer, so the cast only keeps its argument from
            // being reported as unused.
            if (array.role == ArrayRole::Input && input_.footprints != nullptr &&
                input_.footprints->contains(array.name)) {
                // Its box is read from elsewhere.
                function.body.push_back(simplec::Stmt::raw("(void)" + array.argument + ";"));
            }
        }
        // Values outside the parameter domain would size the arrays wrongly: refuse them first.
        auto parameters = input_.gen.with_c_params(input_.interface.parameter_domain.copy());
        // The parameter domain is turned into a C condition in a universe context, so isl assumes
        // nothing about the parameters.
        auto universe = parameters ? lift(isl::Set::universe(parameters->space()))
                                   : Result<isl::Set>(std::unexpected(parameters.error()));
        auto build = universe ? lift(isl::AstBuild::from_context(std::move(*universe)))
                              : Result<isl::AstBuild>(std::unexpected(universe.error()));
        auto inside = build ? lift(build->expr_from_set(std::move(*parameters)))
                            : Result<isl::AstExpr>(std::unexpected(build.error()));
        auto condition = inside ? from_ast_expr(*inside)
                                : Result<simplec::Expr>(std::unexpected(inside.error()));
        if (!condition) {
            return std::unexpected(std::move(condition.error()));
        }
        // When isl reduces the condition to the integer 1, it always holds and no test is emitted.
        const auto* always = std::get_if<simplec::Expr::Int>(&condition->value);
        if (always == nullptr || always->digits != "1") {
            std::vector<simplec::Stmt> refuse;
            // Outside the domain, the function returns `ParametersOutside` before any size below
            // is computed.
            refuse.push_back(simplec::Stmt{simplec::Stmt::Return{simplec::Expr::int_(
                std::to_string(static_cast<int>(RunStatus::ParametersOutside)))}});
            function.body.push_back(simplec::Stmt{simplec::Stmt::If{
                std::move(refuse), {}, simplec::Expr::raw("!(" + condition->to_string() + ")")}});
        }
        // The extent of every dimension but the first of each array: its largest index + 1.
        for (const InterfaceArray& array : input_.interface.arrays) {
            // The row-major offset never uses the first dimension's extent, and arrays with fewer
            // than 2 dimensions have no later dimensions to size.
            if (array.dims < 2) {
                continue;
            }
            auto domain = input_.gen.with_c_params(array.domain.copy());
            auto bounds = domain ? storage_bounds(array.name, *domain)
                                 : Result<FlatBounds>(std::unexpected(domain.error()));
            if (!bounds) {
                return std::unexpected(std::move(bounds.error()));
            }
            // These sizes assume the caller's arrays start at index 0. A largest index of M gives
            // M + 1, so M = −1 gives 0, and the outer `max` holds smaller values at 0.
            for (std::uint32_t i = 1; i < array.dims; ++i) {
                function.body.push_back(simplec::Stmt{
                    simplec::Stmt::Decl{simplec::CType::long_(),
                                        simplec::Expr::raw("max(0, (" + bounds->maxs[i] + ") + 1)"),
                                        indexed(array.c_name, "_size", i)}});
            }
        }
        return {};
    }

    // Lists, in order, the parameters; each array argument with its `_size1`… variables; and each
    // local pointer with its `_min`/`_size` pairs. This is the same set of names that
    // `take_arguments` and `allocate` introduce in the function.
    std::vector<std::pair<simplec::CType, std::string>> loop_state() const override {
        std::vector<std::pair<simplec::CType, std::string>> state;
        for (const InterfaceParameter& param : input_.interface.parameters) {
            state.emplace_back(simplec::CType::long_(), param.argument);
        }
        for (const InterfaceArray& array : input_.interface.arrays) {
            state.emplace_back(flat_argument_type(array.role, input_.interface.element_type),
                               array.argument);
            for (std::uint32_t i = 1; i < array.dims; ++i) {
                state.emplace_back(simplec::CType::long_(), indexed(array.c_name, "_size", i));
            }
        }
        for (const kelvo_transform::Variable& local : input_.system.locals) {
            const std::string& name = c_name(local);
            state.emplace_back(simplec::CType::pointer(1, element_ctype(), false, true), name);
            for (std::uint32_t i = 0; i < dims_of(local); ++i) {
                for (const char* what : {"_min", "_size"}) {
                    state.emplace_back(simplec::CType::long_(), indexed(name, what, i));
                }
            }
        }
        return state;
    }

  private:
    // Chooses `double` or `float` from the generator's element type.
    simplec::CType element_ctype() const {
        return input_.gen.element_type() == ElementType::Double ? simplec::CType::double_()
                                                                : simplec::CType::float_();
    }

    std::string array_access_macro(const kelvo_transform::Variable& variable) const override {
        const std::string& name = c_name(variable);
        const std::uint32_t d = dims_of(variable);
        const bool boxed =
            input_.footprints != nullptr && input_.footprints->contains(variable.name);
        const bool input = std::any_of(input_.system.inputs.begin(), input_.system.inputs.end(),
                                       [&](const auto& i) { return i.name == variable.name; });
        // A boxed array: the statements reach its buffer; the caller's array of an output has a
        // macro of its own, that of an input is not read.
        const std::string macro = boxed ? boxed_output_array_macro(name) : name;
        std::string out;
        // A boxed input's caller array is never read, so it gets no macro.
        if (boxed && input) {
            out.clear();
        } else if (d == 0) {
            out = "#define " + macro + "() " + name + "[0]";
        } else {
            // Builds the offset in nested form with no minimum subtracted, since caller arrays
            // start at 0. For d = 3: "((i0) * (A_size1) + (i1)) * (A_size2) + (i2)".
            std::string offset = "(i0)";
            for (std::uint32_t i = 1; i < d; ++i) {
                offset = (i > 1 ? "(" + offset + ")" : offset) + " * (" +
                         indexed(name, "_size", i) + ") + (i" + std::to_string(i) + ")";
            }
            out = "#define " + macro + "(" + macro_params(d) + ") " + name + "[" + offset + "]";
        }
        // The plain name then addresses the boxed buffer through its own `_min`/`_size` offset.
        // When both macros exist they are joined by a newline.
        if (boxed) {
            const std::string buffer = boxed_array_name(name);
            std::vector<std::string> params;
            for (std::uint32_t i = 0; i < d; ++i) {
                params.push_back("i" + std::to_string(i));
            }
            out += (out.empty() ? "" : "\n") + std::string("#define ") + name + "(" +
                   macro_params(d) + ") " + buffer + "[" +
                   flat_index_expr(buffer, params, std::nullopt) + "]";
        }
        return out;
    }

    // Declares each local's pointer as NULL, together with its uninitialised `_min`/`_size` longs,
    // inside the function before any allocation.
    std::vector<simplec::Stmt> local_declarations() const override {
        std::vector<simplec::Stmt> code;
        for (const kelvo_transform::Variable& local : input_.system.locals) {
            const std::string& name = c_name(local);
            code.push_back(simplec::Stmt{simplec::Stmt::Decl{
                simplec::CType::pointer(1, element_ctype()), simplec::Expr::raw("NULL"), name}});
            for (std::uint32_t i = 0; i < dims_of(local); ++i) {
                for (const char* what : {"_min", "_size"}) {
                    code.push_back(simplec::Stmt{simplec::Stmt::Decl{
                        simplec::CType::long_(), std::nullopt, indexed(name, what, i)}});
                }
            }
        }
        return code;
    }
};

} // namespace

std::unique_ptr<Layout> rows_layout(const LayoutInput& input) {
    return std::make_unique<RowsLayout>(input);
}

std::unique_ptr<Layout> flat_layout(const LayoutInput& input) {
    return std::make_unique<FlatLayout>(input);
}

// An `interface.layout` value that matches neither case falls through to the throw.
std::unique_ptr<Layout> make_layout(const LayoutInput& input) {
    switch (input.interface.layout) {
    case ArrayLayout::Rows:
        return rows_layout(input);
    case ArrayLayout::Flat:
        return flat_layout(input);
    }
    throw kelvo::InternalError("code generation: an array layout without an implementation");
}

} // namespace kelvo_codegen

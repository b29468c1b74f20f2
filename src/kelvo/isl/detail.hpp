#pragma once

// Helpers shared by the sources of the isl access layer. Only included by them.

#include "kelvo/isl/handle.hpp"

#include <isl/aff.h>
#include <isl/ast.h>
#include <isl/ast_build.h>
#include <isl/ctx.h>
#include <isl/id.h>
#include <isl/map.h>
#include <isl/options.h>
#include <isl/polynomial.h>
#include <isl/printer.h>
#include <isl/set.h>
#include <isl/space.h>
#include <isl/union_map.h>
#include <isl/val.h>

#include <optional>
#include <string>
#include <string_view>

namespace isl::detail {

inline isl_dim_type to_isl(DimType type) {
    switch (type) {
    case DimType::Param:
        return isl_dim_param;
    case DimType::In:
        return isl_dim_in;
    case DimType::Out:
        return isl_dim_out;
    case DimType::Div:
        return isl_dim_div;
    }
    return isl_dim_out;
}

// A handle for the result of an operation: the object, or the context's last error when isl
// returned null.
template <typename H, typename T>
Result<H> wrap(Context ctx, T* ptr) {
    if (ptr == nullptr) {
        return std::unexpected(ctx.last_error());
    }
    return H(std::move(ctx), ptr);
}

// 1 is true, 0 is false, anything else is the context's last error.
inline Result<bool> truth(const Context& ctx, isl_bool value) {
    if (value == isl_bool_true) {
        return true;
    }
    if (value == isl_bool_false) {
        return false;
    }
    return std::unexpected(ctx.last_error());
}

// Drops an error isl recorded for a call whose failure is reported as an absent or empty result,
// so that it cannot surface in a later failure.
inline void drop_pending_error(const Context& ctx) {
    if (isl_ctx_last_error(ctx.raw()) != isl_error_none) {
        (void)ctx.last_error();
    }
}

// A negative size (an error) counts as 0; the error state is left alone.
inline unsigned count(isl_size size) {
    return size < 0 ? 0u : static_cast<unsigned>(size);
}

// The text as a NUL-terminated string for isl; a text holding a NUL byte is refused with
// `refusal` as an internal error.
std::string c_text(std::string_view text, const char* refusal);

// Both handles must belong to the same isl context.
void require_same_context(const Context& a, const Context& b);

// Consumes `self` and returns fn(object, extra...) as an `R`.
template <typename R, typename Self, typename Fn, typename... Extra>
Result<R> take_unary(Self&& self, Fn fn, Extra... extra) {
    auto [ctx, ptr] = std::move(self).release_with_context();
    return wrap<R>(std::move(ctx), fn(ptr, extra...));
}

// Consumes both handles (which must share a context) and returns fn(a, b) as an `R`.
template <typename R, typename A, typename B, typename Fn>
Result<R> take_binary(A&& a, B&& b, Fn fn) {
    require_same_context(a.context(), b.context());
    auto [ctx, pa] = std::move(a).release_with_context();
    auto* pb = std::move(b).release();
    return wrap<R>(std::move(ctx), fn(pa, pb));
}

// Whether the brackets of `text` nest deeper than isl's recursive parser can take without
// exhausting the stack.
bool nests_too_deeply(std::string_view text);

// Why isl must not read `text`, if it must not: brackets nested too deeply (see above), a text in
// PolyLib's matrix format (isl allocates whatever sizes its first numbers give, and aborts the
// process when it cannot), a tuple wider than `max_tuple_entries`, a power with a huge exponent
// (which GMP computes until it aborts), or a division by zero.
std::optional<IslError> refuse_text(std::string_view text);

// isl's error for a text that reads as another kind of object than the one asked for is the
// text of a failed assertion; that error says so in words ("isl text is not a set"). Other
// errors are returned unchanged.
IslError readable_read_error(IslError error);

// Reads `text` with `read` in the given context; a text holding a NUL byte is refused.
template <typename R, typename T>
Result<R> read_text(const Context& ctx, std::string_view text, const char* refusal,
                    T* (*read)(isl_ctx*, const char*)) {
    const std::string c = c_text(text, refusal);
    if (std::optional<IslError> refusal = refuse_text(c)) {
        return std::unexpected(std::move(*refusal));
    }
    Result<R> result = wrap<R>(ctx, read(ctx.raw(), c.c_str()));
    if (!result) {
        return std::unexpected(readable_read_error(std::move(result.error())));
    }
    return result;
}

// Printing through a string printer in isl or C notation.
template <typename T>
std::string print(const Context& ctx, T* object, bool c_notation,
                  isl_printer* (*print_fn)(isl_printer*, T*)) {
    isl_printer* printer = isl_printer_to_str(ctx.raw());
    printer = isl_printer_set_output_format(printer, c_notation ? ISL_FORMAT_C : ISL_FORMAT_ISL);
    printer = print_fn(printer, object);
    char* text = isl_printer_get_str(printer);
    isl_printer_free(printer);
    if (text == nullptr) {
        // The failure is about to become an internal error; its message must not linger.
        (void)ctx.last_error();
    }
    return take_c_string(text);
}

} // namespace isl::detail

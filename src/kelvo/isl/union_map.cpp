/*
 * Wraps isl's union maps: reading them from text while refusing anything after the map, combining
 * them through calls that consume both operands, and visiting their member maps. `for_each_map`
 * hands `visit_map` to isl together with a `VisitState` holding the context and the visitor. Each
 * map becomes an owned `Map`, and an exception thrown by the visitor is kept there and rethrown
 * after isl has returned.
 */
#include "kelvo/isl/union_map.hpp"

#include "kelvo/isl/detail.hpp"

#include <isl/stream.h>

#include <exception>

namespace isl {

namespace detail {
void free_raw(isl_union_map* p) noexcept {
    isl_union_map_free(p);
}
} // namespace detail

namespace {

// Shared between `for_each_map` and `visit_map` through isl's user pointer; `exception` holds the
// first exception the visitor throws.
struct VisitState {
    const Context* ctx;
    const std::function<void(Map)>* visitor;
    std::exception_ptr exception;
};

isl_stat visit_map(isl_map* map, void* user) {
    auto* state = static_cast<VisitState*>(user);
    // Ownership is taken before the check below, so every map is freed, including those skipped
    // after an exception.
    Map owned(*state->ctx, map);
    // An exception must not unwind through isl's C frames: it is kept, the remaining maps are
    // only freed, and it is rethrown once isl has returned.
    if (state->exception == nullptr) {
        try {
            (*state->visitor)(std::move(owned));
        } catch (...) {
            state->exception = std::current_exception();
        }
    }
    // Always reports success, so isl visits every map whatever the visitor did.
    return isl_stat_ok;
}

} // namespace

Result<UnionMap> UnionMap::read_from_str(const Context& ctx, std::string_view text) {
    // Read through a stream rather than isl_union_map_read_from_str, which (up to isl 0.25) stops
    // after the first object and silently ignores whatever text follows it.
    const std::string c = detail::c_text(text, "isl union map text must not contain NUL bytes");
    // A refusal from `refuse_text` is returned as it stands, before any stream is made.
    if (std::optional<IslError> refusal = detail::refuse_text(c)) {
        return std::unexpected(std::move(*refusal));
    }
    isl_stream* stream = isl_stream_new_str(ctx.raw(), c.c_str());
    if (stream == nullptr) {
        return std::unexpected(ctx.last_error());
    }
    isl_union_map* map = isl_stream_read_union_map(stream);
    // Taking the next token also empties the stream's look-ahead, which isl_stream_free would
    // otherwise report as an error.
    isl_token* next = map != nullptr ? isl_stream_next_token(stream) : nullptr;
    const bool trailing = next != nullptr;
    isl_token_free(next);
    isl_stream_free(stream);
    // For example, `{ A[i] -> B[i] } x` reads one map and then finds the token `x`; the map is
    // freed, and the pending error is dropped so that only this message is reported.
    if (trailing) {
        isl_union_map_free(map);
        detail::drop_pending_error(ctx);
        return std::unexpected(IslError{"unexpected text after the union map"});
    }
    // A map read while isl recorded an error still counts as a failure.
    if (map == nullptr || isl_ctx_last_error(ctx.raw()) != isl_error_none) {
        isl_union_map_free(map);
        return std::unexpected(detail::readable_read_error(ctx.last_error()));
    }
    return UnionMap(ctx, map);
}

Result<UnionMap> UnionMap::empty(const Context& ctx) {
    return detail::wrap<UnionMap>(ctx, isl_union_map_empty_ctx(ctx.raw()));
}

Result<UnionMap> UnionMap::from_map(Map&& map) {
    auto [ctx, ptr] = std::move(map).release_with_context();
    isl_union_map* result = isl_union_map_from_map(ptr);
    return detail::wrap<UnionMap>(std::move(ctx), result);
}

UnionMap UnionMap::copy() const {
    return UnionMap(context(), isl_union_map_copy(raw()));
}

Result<UnionMap> UnionMap::union_(UnionMap&& other) && {
    return detail::take_binary<UnionMap>(std::move(*this), std::move(other), isl_union_map_union);
}

Result<UnionMap> UnionMap::add_map(Map&& map) && {
    return detail::take_binary<UnionMap>(std::move(*this), std::move(map), isl_union_map_add_map);
}

Result<UnionMap> UnionMap::intersect(UnionMap&& other) && {
    return detail::take_binary<UnionMap>(std::move(*this), std::move(other),
                                         isl_union_map_intersect);
}

Result<UnionMap> UnionMap::apply_domain(UnionMap&& other) && {
    return detail::take_binary<UnionMap>(std::move(*this), std::move(other),
                                         isl_union_map_apply_domain);
}

Result<UnionMap> UnionMap::apply_range(UnionMap&& other) && {
    return detail::take_binary<UnionMap>(std::move(*this), std::move(other),
                                         isl_union_map_apply_range);
}

Result<bool> UnionMap::is_empty() const {
    return detail::truth(context(), isl_union_map_is_empty(raw()));
}

Result<bool> UnionMap::is_injective() const {
    return detail::truth(context(), isl_union_map_is_injective(raw()));
}

std::expected<void, IslError>
UnionMap::for_each_map(const std::function<void(Map)>& visitor) const {
    VisitState state{&context(), &visitor, nullptr};
    const isl_stat stat = isl_union_map_foreach_map(raw(), visit_map, &state);
    // Rethrown before the status is checked, so the visitor's exception wins over any isl error.
    if (state.exception != nullptr) {
        std::rethrow_exception(state.exception);
    }
    return context().check_stat(stat);
}

std::string UnionMap::to_string_fmt(bool c_notation) const {
    return detail::print(context(), raw(), c_notation, isl_printer_print_union_map);
}

} // namespace isl

/*
 * Reads dimension counts and names from an isl space, returning names as optional strings made
 * valid UTF-8.
 */
#include "kelvo/isl/space.hpp"

#include "kelvo/isl/detail.hpp"

namespace isl {

namespace detail {
void free_raw(isl_space* p) noexcept {
    isl_space_free(p);
}
} // namespace detail

namespace {
// isl reports a bad position as an error left in the context; it is dropped here so that a later
// call does not see it.
std::optional<std::string> name_of(const Context& ctx, const char* name) {
    if (name == nullptr) {
        // No name, or a position out of range: absent either way.
        detail::drop_pending_error(ctx);
        return std::nullopt;
    }
    return to_valid_utf8(name);
}
} // namespace

unsigned Space::dim(DimType type) const {
    return detail::count(isl_space_dim(raw(), detail::to_isl(type)));
}

std::optional<std::string> Space::tuple_name(DimType type) const {
    return name_of(context(), isl_space_get_tuple_name(raw(), detail::to_isl(type)));
}

std::optional<std::string> Space::dim_name(DimType type, unsigned pos) const {
    return name_of(context(), isl_space_get_dim_name(raw(), detail::to_isl(type), pos));
}

} // namespace isl

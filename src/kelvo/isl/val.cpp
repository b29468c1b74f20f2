/*
 * Gives the numerator and denominator of an isl rational as 64-bit integers.
 */
#include "kelvo/isl/val.hpp"

#include "kelvo/isl/detail.hpp"

namespace isl {

namespace detail {
void free_raw(isl_val* p) noexcept {
    isl_val_free(p);
}
} // namespace detail

std::int64_t Val::num_si() const {
    return isl_val_get_num_si(raw());
}

std::int64_t Val::den_si() const {
    return isl_val_get_den_si(raw());
}

} // namespace isl

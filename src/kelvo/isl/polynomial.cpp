/*
 * Wraps isl's piecewise quasi-polynomial: reading passes the text to detail::read_text with the
 * message used for texts containing NUL bytes, while copying, printing and taking the domain space
 * each hand the held raw pointer to the matching isl call.
 */
#include "kelvo/isl/polynomial.hpp"

#include "kelvo/isl/detail.hpp"

namespace isl {

namespace detail {
void free_raw(isl_pw_qpolynomial* p) noexcept {
    isl_pw_qpolynomial_free(p);
}
} // namespace detail

Result<PwQPolynomial> PwQPolynomial::read_from_str(const Context& ctx, std::string_view text) {
    return detail::read_text<PwQPolynomial>(ctx, text,
                                            "isl polynomial text must not contain NUL bytes",
                                            isl_pw_qpolynomial_read_from_str);
}

PwQPolynomial PwQPolynomial::copy() const {
    // isl_pw_qpolynomial_copy returns a new reference, so the new wrapper owns its own and frees
    // it separately.
    return PwQPolynomial(context(), isl_pw_qpolynomial_copy(raw()));
}

std::string PwQPolynomial::to_string() const {
    return detail::print(context(), raw(), false, isl_printer_print_pw_qpolynomial);
}

Space PwQPolynomial::domain_space() const {
    return Space(context(), isl_pw_qpolynomial_get_domain_space(raw()));
}

} // namespace isl

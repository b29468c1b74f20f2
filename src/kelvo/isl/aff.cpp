/*
 * Wraps isl affine expressions (single, multi and piecewise) in owning types whose operations
 * return results or isl errors. Methods qualified with `&&` consume their object and hand its isl
 * pointer on. `Aff::form` exports an affine expression as decimal integers over one common
 * denominator. Each integer division it uses gets its own form, found by recursion.
 */
#include "kelvo/isl/aff.hpp"

#include "kelvo/isl/detail.hpp"

#include <isl/aff.h>
#include <isl/val.h>

#include <utility>

namespace isl {

namespace detail {
// One overload per isl type, each releasing its object through that type's own free function.
void free_raw(isl_aff* p) noexcept {
    isl_aff_free(p);
}
void free_raw(isl_multi_aff* p) noexcept {
    isl_multi_aff_free(p);
}
void free_raw(isl_pw_aff* p) noexcept {
    isl_pw_aff_free(p);
}
} // namespace detail

unsigned Aff::dim(DimType type) const {
    return detail::count(isl_aff_dim(raw(), detail::to_isl(type)));
}

// isl takes positions as `int`, hence the cast of the unsigned position.
Result<Val> Aff::coefficient(DimType type, unsigned pos) const {
    return detail::wrap<Val>(
        context(), isl_aff_get_coefficient_val(raw(), detail::to_isl(type), static_cast<int>(pos)));
}

Result<Val> Aff::constant() const {
    return detail::wrap<Val>(context(), isl_aff_get_constant_val(raw()));
}

Result<Val> Aff::denominator() const {
    return detail::wrap<Val>(context(), isl_aff_get_denominator_val(raw()));
}

Result<Aff> Aff::get_div(unsigned pos) const {
    return detail::wrap<Aff>(context(), isl_aff_get_div(raw(), static_cast<int>(pos)));
}

namespace {

// `value` (consumed) times `factor` (kept), in decimal.
Result<std::string> scaled_text(const Context& ctx, isl_val* value, isl_val* factor) {
    // isl_val_mul consumes both arguments, so `factor` is copied to keep the caller's denominator
    // alive while `value` is used up.
    isl_val* product = isl_val_mul(value, isl_val_copy(factor));
    if (product == nullptr) {
        return std::unexpected(ctx.last_error());
    }
    // isl keeps an affine expression's rational coefficients over one denominator, so scaling by
    // it gives integers. For (x + 1)/2 the denominator is 2, x's coefficient 1/2 becomes 1 and the
    // constant 1/2 becomes 1. Any other result is refused.
    if (isl_val_is_int(product) != isl_bool_true) {
        isl_val_free(product);
        return std::unexpected(
            IslError{"an affine coefficient is not a multiple of 1/denominator"});
    }
    char* text = isl_val_to_str(product);
    isl_val_free(product);
    if (text == nullptr) {
        return std::unexpected(ctx.last_error());
    }
    return take_c_string(text);
}

} // namespace

// The result reads as (constant + sum of coefficient times variable) / denominator, with
// parameters, input dimensions and divisions in isl position order.
Result<AffineForm> Aff::form() const {
    const Context& ctx = context();
    isl_val* denominator = isl_aff_get_denominator_val(raw());
    if (denominator == nullptr) {
        return std::unexpected(ctx.last_error());
    }
    AffineForm form;
    // Until the loops finish, every early return must free `denominator`; this lambda does that
    // and passes the error on.
    auto fail = [&](IslError error) -> Result<AffineForm> {
        isl_val_free(denominator);
        return std::unexpected(std::move(error));
    };
    char* denominator_text = isl_val_to_str(denominator);
    if (denominator_text == nullptr) {
        return fail(ctx.last_error());
    }
    form.denominator = take_c_string(denominator_text);
    Result<std::string> constant = scaled_text(ctx, isl_aff_get_constant_val(raw()), denominator);
    if (!constant) {
        return fail(std::move(constant.error()));
    }
    form.constant = std::move(*constant);
    // Vectors are filled group by group in the order parameters, inputs, divisions, each in
    // position order.
    const std::pair<isl_dim_type, std::vector<std::string>*> groups[] = {
        {isl_dim_param, &form.params}, {isl_dim_in, &form.dims}, {isl_dim_div, &form.divs}};
    for (const auto& [type, into] : groups) {
        const unsigned n = detail::count(isl_aff_dim(raw(), type));
        for (unsigned i = 0; i < n; ++i) {
            Result<std::string> coefficient = scaled_text(
                ctx, isl_aff_get_coefficient_val(raw(), type, static_cast<int>(i)), denominator);
            if (!coefficient) {
                return fail(std::move(coefficient.error()));
            }
            into->push_back(std::move(*coefficient));
        }
    }
    isl_val_free(denominator);
    // `denominator` is already freed here, so faults in this loop return directly rather than
    // through `fail`.
    for (unsigned i = 0; i < form.divs.size(); ++i) {
        // A division refers only to the ones before it: its own form stops the recursion.
        if (form.divs[i] == "0") {
            // An empty form keeps `div_forms` aligned index for index with `divs`, even for
            // divisions that have coefficient 0.
            form.div_forms.emplace_back();
            continue;
        }
        Result<Aff> division = get_div(i);
        Result<AffineForm> inner =
            division ? division->form() : Result<AffineForm>(std::unexpected(division.error()));
        if (!inner) {
            return std::unexpected(std::move(inner.error()));
        }
        form.div_forms.push_back(std::move(*inner));
    }
    return form;
}

std::string Aff::to_string_fmt(bool c_notation) const {
    return detail::print(context(), raw(), c_notation, isl_printer_print_aff);
}

Result<MultiAff> MultiAff::read_from_str(const Context& ctx, std::string_view text) {
    return detail::read_text<MultiAff>(ctx, text, "isl multi-aff text must not contain NUL bytes",
                                       isl_multi_aff_read_from_str);
}

Result<MultiAff> MultiAff::identity_on_domain_space(Space&& space) {
    return detail::take_unary<MultiAff>(std::move(space), isl_multi_aff_identity_on_domain_space);
}

MultiAff MultiAff::copy() const {
    return MultiAff(context(), isl_multi_aff_copy(raw()));
}

std::string MultiAff::to_string() const {
    return detail::print(context(), raw(), false, isl_printer_print_multi_aff);
}

// Composes the two: the result maps a point x to this(other(x)), consuming both operands.
Result<MultiAff> MultiAff::pullback(MultiAff&& other) && {
    return detail::take_binary<MultiAff>(std::move(*this), std::move(other),
                                         isl_multi_aff_pullback_multi_aff);
}

Result<MultiAff> MultiAff::move_dims(DimType dst_type, unsigned dst_pos, DimType src_type,
                                     unsigned src_pos, unsigned n) && {
    return detail::take_unary<MultiAff>(std::move(*this), isl_multi_aff_move_dims,
                                        detail::to_isl(dst_type), dst_pos, detail::to_isl(src_type),
                                        src_pos, n);
}

Result<MultiAff> MultiAff::set_dim_name(DimType type, unsigned pos, std::string_view name) && {
    // The name is copied into a NUL-terminated string that stays alive for the whole isl call; a
    // name containing NUL is refused.
    const std::string c = detail::c_text(name, "dimension name must not contain NUL bytes");
    return detail::take_unary<MultiAff>(std::move(*this), isl_multi_aff_set_dim_name,
                                        detail::to_isl(type), pos, c.c_str());
}

Result<Map> MultiAff::into_map() && {
    return detail::take_unary<Map>(std::move(*this), isl_map_from_multi_aff);
}

Result<Aff> MultiAff::get_aff(unsigned pos) const {
    return detail::wrap<Aff>(context(), isl_multi_aff_get_aff(raw(), static_cast<int>(pos)));
}

unsigned MultiAff::dim(DimType type) const {
    return detail::count(isl_multi_aff_dim(raw(), detail::to_isl(type)));
}

unsigned MultiAff::n_out() const {
    return dim(DimType::Out);
}

Space MultiAff::space() const {
    return Space(context(), isl_multi_aff_get_space(raw()));
}

Space MultiAff::domain_space() const {
    return Space(context(), isl_multi_aff_get_domain_space(raw()));
}

Result<bool> MultiAff::is_identity() const {
    // isl_map_from_multi_aff consumes its argument, so a copy is converted and the map freed after
    // the test, leaving this object intact.
    isl_map* map = isl_map_from_multi_aff(isl_multi_aff_copy(raw()));
    if (map == nullptr) {
        return std::unexpected(context().last_error());
    }
    const isl_bool identity = isl_map_is_identity(map);
    isl_map_free(map);
    return detail::truth(context(), identity);
}

bool MultiAff::is_none_to_none() const {
    // True when the expression has neither input nor output dimensions.
    return isl_multi_aff_dim(raw(), isl_dim_in) <= 0 && isl_multi_aff_dim(raw(), isl_dim_out) <= 0;
}

std::string PwAff::to_string_fmt(bool c_notation) const {
    return detail::print(context(), raw(), c_notation, isl_printer_print_pw_aff);
}

PwAff PwAff::copy() const {
    return PwAff(context(), isl_pw_aff_copy(raw()));
}

// Consumes the piecewise expression and yields the set on which it is defined.
Result<Set> PwAff::domain() && {
    return detail::take_unary<Set>(std::move(*this), isl_pw_aff_domain);
}

Result<std::string> PwAff::to_c_string() const {
    isl_printer* printer = isl_printer_to_str(context().raw());
    // Each isl_printer call takes the printer and returns it, so a failure anywhere in the chain
    // leaves a null text, reported through the context's last error.
    printer = isl_printer_set_output_format(printer, ISL_FORMAT_C);
    printer = isl_printer_print_pw_aff(printer, raw());
    char* text = isl_printer_get_str(printer);
    isl_printer_free(printer);
    if (text == nullptr) {
        return std::unexpected(context().last_error());
    }
    return take_c_string(text);
}

} // namespace isl

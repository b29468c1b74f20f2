#include "kelvo/isl/aff.hpp"

#include "kelvo/isl/detail.hpp"

namespace isl {

namespace detail {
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
    isl_map* map = isl_map_from_multi_aff(isl_multi_aff_copy(raw()));
    if (map == nullptr) {
        return std::unexpected(context().last_error());
    }
    const isl_bool identity = isl_map_is_identity(map);
    isl_map_free(map);
    return detail::truth(context(), identity);
}

bool MultiAff::is_none_to_none() const {
    return isl_multi_aff_dim(raw(), isl_dim_in) <= 0 && isl_multi_aff_dim(raw(), isl_dim_out) <= 0;
}

std::string PwAff::to_string_fmt(bool c_notation) const {
    return detail::print(context(), raw(), c_notation, isl_printer_print_pw_aff);
}

Result<std::string> PwAff::to_c_string() const {
    isl_printer* printer = isl_printer_to_str(context().raw());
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

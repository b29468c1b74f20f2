/*
 * Exposes isl's map operations as methods of `Map`. Consuming methods move this handle, and any
 * second operand, into `take_unary` or `take_binary`; these hand the raw pointers to isl, which
 * takes them, and turn a null result into the context's last error. Reading methods pass `raw()`
 * and keep ownership. Text goes through `read_text`, which refuses NUL bytes and texts isl must
 * not read. The last two methods walk isl objects directly and free each one they obtain on every
 * path.
 */
#include "kelvo/isl/map.hpp"

#include "kelvo/isl/detail.hpp"

#include <cstdint>

namespace isl {

namespace detail {
// `Handle<isl_map>::reset` calls this for the object it owns, so a handle frees its map exactly
// once.
void free_raw(isl_map* p) noexcept {
    isl_map_free(p);
}
} // namespace detail

// Besides the NUL check, `read_text` runs `refuse_text` before isl sees the text, and turns a
// wrong-kind assertion into a readable error.
Result<Map> Map::read_from_str(const Context& ctx, std::string_view text) {
    return detail::read_text<Map>(ctx, text, "isl map text must not contain NUL bytes",
                                  isl_map_read_from_str);
}

Result<Map> Map::lex_ge_on_space(Space&& space) {
    return detail::take_unary<Map>(std::move(space), isl_map_lex_ge);
}

// `isl_map_copy` adds a reference. A null result makes the `Map` constructor throw instead of
// returning an error.
Map Map::copy() const {
    return Map(context(), isl_map_copy(raw()));
}

// `false` selects isl notation rather than C notation.
std::string Map::to_string() const {
    return detail::print(context(), raw(), false, isl_printer_print_map);
}

// `take_binary` checks the shared context first; the result carries this map's context reference.
Result<Map> Map::apply_range(Map&& other) && {
    return detail::take_binary<Map>(std::move(*this), std::move(other), isl_map_apply_range);
}

Result<Map> Map::intersect(Map&& other) && {
    return detail::take_binary<Map>(std::move(*this), std::move(other), isl_map_intersect);
}

Result<Map> Map::intersect_domain(Set&& set) && {
    return detail::take_binary<Map>(std::move(*this), std::move(set), isl_map_intersect_domain);
}

Result<Map> Map::intersect_params(Set&& params) && {
    return detail::take_binary<Map>(std::move(*this), std::move(params), isl_map_intersect_params);
}

Result<Map> Map::intersect_range(Set&& set) && {
    return detail::take_binary<Map>(std::move(*this), std::move(set), isl_map_intersect_range);
}

Result<Map> Map::subtract(Map&& other) && {
    return detail::take_binary<Map>(std::move(*this), std::move(other), isl_map_subtract);
}

Result<Map> Map::subtract_range(Set&& set) && {
    return detail::take_binary<Map>(std::move(*this), std::move(set), isl_map_subtract_range);
}

Result<Map> Map::gist_domain(Set&& context) && {
    return detail::take_binary<Map>(std::move(*this), std::move(context), isl_map_gist_domain);
}

Result<Map> Map::union_(Map&& other) && {
    return detail::take_binary<Map>(std::move(*this), std::move(other), isl_map_union);
}

Result<Map> Map::flat_range_product(Map&& other) && {
    return detail::take_binary<Map>(std::move(*this), std::move(other), isl_map_flat_range_product);
}

Result<Map> Map::reverse() && {
    return detail::take_unary<Map>(std::move(*this), isl_map_reverse);
}

Result<Set> Map::deltas() && {
    return detail::take_unary<Set>(std::move(*this), isl_map_deltas);
}

Result<Set> Map::wrap() && {
    return detail::take_unary<Set>(std::move(*this), isl_map_wrap);
}

Result<Map> Map::lex_ge_map(Map&& other) && {
    return detail::take_binary<Map>(std::move(*this), std::move(other), isl_map_lex_ge_map);
}

Result<Set> Map::domain() && {
    return detail::take_unary<Set>(std::move(*this), isl_map_domain);
}

Result<Set> Map::range() && {
    return detail::take_unary<Set>(std::move(*this), isl_map_range);
}

Result<Map> Map::set_tuple_name(DimType type, std::string_view name) && {
    // The name is converted before `*this` is moved, so a refused name leaves this map untouched;
    // `c` outlives the isl call that reads it.
    const std::string c = detail::c_text(name, "tuple name must not contain NUL bytes");
    return detail::take_unary<Map>(std::move(*this), isl_map_set_tuple_name, detail::to_isl(type),
                                   c.c_str());
}

Result<Map> Map::set_tuple_tag(DimType type, std::string_view name, const void* tag) && {
    const std::string c = detail::c_text(name, "tuple name must not contain NUL bytes");
    // The tag becomes the id's user pointer, and the id is allocated while this handle still holds
    // its context. `isl_map_set_tuple_id` takes the id.
    isl_id* id = isl_id_alloc(context().raw(), c.c_str(), const_cast<void*>(tag));
    return detail::take_unary<Map>(std::move(*this), isl_map_set_tuple_id, detail::to_isl(type),
                                   id);
}

Result<Map> Map::reset_tuple_name(DimType type) && {
    // The cast types the extra argument as `const char*`; a null name clears the tuple's name.
    return detail::take_unary<Map>(std::move(*this), isl_map_set_tuple_name, detail::to_isl(type),
                                   static_cast<const char*>(nullptr));
}

Result<Map> Map::set_dim_name(DimType type, unsigned pos, std::string_view name) && {
    const std::string c = detail::c_text(name, "dimension name must not contain NUL bytes");
    return detail::take_unary<Map>(std::move(*this), isl_map_set_dim_name, detail::to_isl(type),
                                   pos, c.c_str());
}

Result<Map> Map::project_out(DimType type, unsigned first, unsigned n) && {
    return detail::take_unary<Map>(std::move(*this), isl_map_project_out, detail::to_isl(type),
                                   first, n);
}

Result<Map> Map::insert_dims(DimType type, unsigned pos, unsigned n) && {
    return detail::take_unary<Map>(std::move(*this), isl_map_insert_dims, detail::to_isl(type), pos,
                                   n);
}

Result<Map> Map::fix_si(DimType type, unsigned pos, int value) && {
    return detail::take_unary<Map>(std::move(*this), isl_map_fix_si, detail::to_isl(type), pos,
                                   value);
}

Result<Map> Map::lexmax() && {
    return detail::take_unary<Map>(std::move(*this), isl_map_lexmax);
}

unsigned Map::dim(DimType type) const {
    // An isl error yields 0 here, and its message stays pending.
    return detail::count(isl_map_dim(raw(), detail::to_isl(type)));
}

Space Map::space() const {
    return Space(context(), isl_map_get_space(raw()));
}

Result<bool> Map::is_empty() const {
    return detail::truth(context(), isl_map_is_empty(raw()));
}

Result<bool> Map::is_identity() const {
    return detail::truth(context(), isl_map_is_identity(raw()));
}

Result<bool> Map::is_injective() const {
    return detail::truth(context(), isl_map_is_injective(raw()));
}

Result<bool> Map::is_single_valued() const {
    return detail::truth(context(), isl_map_is_single_valued(raw()));
}

Result<bool> Map::output_has_division(unsigned pos) const {
    // The copy is turned into a piecewise function, which isl refuses for a map that is not
    // single-valued; that refusal, or a `pos` past the outputs at the next step, comes back as an
    // error.
    isl_pw_multi_aff* function = isl_pw_multi_aff_from_map(isl_map_copy(raw()));
    if (function == nullptr) {
        return std::unexpected(context().last_error());
    }
    isl_pw_aff* output = isl_pw_multi_aff_get_pw_aff(function, static_cast<int>(pos));
    // The extracted output is a separate object, so the whole function can go at once.
    isl_pw_multi_aff_free(function);
    if (output == nullptr) {
        return std::unexpected(context().last_error());
    }
    bool divided = false;
    // The callback owns each piece's set and affine expression and must free both. Only an
    // explicit false from `isl_val_is_zero` marks a division as used. For example, output
    // `floor(i/2)` has a nonzero division coefficient and gives true, while `i + 1` has none and
    // gives false.
    const isl_stat status = isl_pw_aff_foreach_piece(
        output,
        [](isl_set* piece, isl_aff* aff, void* user) -> isl_stat {
            // A division the piece's local space holds but the function does not use counts not.
            const isl_size divisions = isl_aff_dim(aff, isl_dim_div);
            // A failed count stops the walk with an error before the loop runs.
            isl_stat status = divisions < 0 ? isl_stat_error : isl_stat_ok;
            for (isl_size k = 0; k < divisions && status == isl_stat_ok; ++k) {
                isl_val* weight = isl_aff_get_coefficient_val(aff, isl_dim_div, k);
                if (weight == nullptr) {
                    status = isl_stat_error;
                } else if (isl_val_is_zero(weight) == isl_bool_false) {
                    *static_cast<bool*>(user) = true;
                }
                isl_val_free(weight);
            }
            isl_set_free(piece);
            isl_aff_free(aff);
            return status;
        },
        &divided);
    isl_pw_aff_free(output);
    // A failure in any piece returns an error, even if an earlier piece already set `divided`.
    if (status != isl_stat_ok) {
        return std::unexpected(context().last_error());
    }
    return divided;
}

std::optional<std::int64_t> Map::plain_fixed_value(DimType type, unsigned pos) const {
    // A null value means either "not fixed" or an isl error; both give an absent value.
    isl_val* value = isl_map_plain_get_val_if_fixed(raw(), detail::to_isl(type), pos);
    if (value == nullptr) {
        // The error is dropped so that it cannot surface as the message of a later, unrelated
        // failure.
        detail::drop_pending_error(context());
        return std::nullopt;
    }
    std::optional<std::int64_t> result;
    // Only integers strictly between the int64 limits are returned. A fixed value of 7 gives 7; a
    // rational such as 1/2, or a value equal to `INT64_MAX`, gives absent.
    if (isl_val_is_int(value) == isl_bool_true && isl_val_cmp_si(value, INT64_MIN) > 0 &&
        isl_val_cmp_si(value, INT64_MAX) < 0) {
        result = isl_val_get_num_si(value);
    }
    isl_val_free(value);
    return result;
}

} // namespace isl

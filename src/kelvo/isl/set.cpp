/*
 * Wraps isl's set and basic-set operations as owning handles whose results come back as `Result`
 * values, with the context's last error on failure. Consuming methods give the receiver and every
 * handle argument to isl through `take_unary` and `take_binary`. Reading methods pass the raw
 * pointer and keep ownership, copying first wherever the isl call consumes its argument. Names
 * reach isl as C strings built by `c_text`, which is handed a refusal message for text holding NUL
 * bytes. `copy_to` moves a set between contexts as printed text, and `basic_sets` splits a set
 * into one `Set` per disjunct.
 */
#include "kelvo/isl/set.hpp"

#include "kelvo/isl/detail.hpp"

#include <memory>
#include <optional>
#include <string>

namespace isl {

namespace detail {
// One `free_raw` overload per isl type, each handing the object to isl's own free function.
void free_raw(isl_set* p) noexcept {
    isl_set_free(p);
}
void free_raw(isl_basic_set* p) noexcept {
    isl_basic_set_free(p);
}
} // namespace detail

namespace {
// A NUL byte would silently cut a C string short, so names holding one are refused with these
// messages.
constexpr const char* tuple_name_refusal = "tuple name must not contain NUL bytes";
constexpr const char* dim_name_refusal = "dimension name must not contain NUL bytes";
} // namespace

// Parses isl notation within `ctx`; the message given is used when `text` holds a NUL byte.
Result<Set> Set::read_from_str(const Context& ctx, std::string_view text) {
    return detail::read_text<Set>(ctx, text, "isl set text must not contain NUL bytes",
                                  isl_set_read_from_str);
}

Result<Set> Set::universe(Space&& space) {
    return detail::take_unary<Set>(std::move(space), isl_set_universe);
}

// `isl_set_copy` shares the object by isl's reference count; the copy stays in the receiver's
// context.
Set Set::copy() const {
    return Set(context(), isl_set_copy(raw()));
}

std::string Set::to_string() const {
    return detail::print(context(), raw(), false, isl_printer_print_set);
}

Result<Set> Set::copy_to(const Context& other) const {
    // isl moves nothing between contexts: the set travels as its text. Not every name isl prints
    // reads back (a name may be a word of isl's notation), so the text carries plain names and the
    // set's own are put back on arrival.
    struct Names {
        std::optional<std::string> tuple;
        std::vector<std::optional<std::string>> params;
        std::vector<std::optional<std::string>> dims;
    };
    // Turns isl's null (no name) into an absent name, so that unnamed positions are skipped when
    // names are put back.
    auto name_of = [](const char* name) {
        return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    };
    Names names;
    // Works on a copy so the receiver stays untouched; each isl call below consumes `plain` and
    // returns the new set, or null on failure.
    isl_set* plain = isl_set_copy(raw());
    const isl_size n_param = isl_set_dim(plain, isl_dim_param);
    const isl_size n_dim = isl_set_dim(plain, isl_dim_set);
    // A negative `isl_size` means isl failed to count; the copy is freed before the error is
    // returned.
    if (n_param < 0 || n_dim < 0) {
        isl_set_free(plain);
        return std::unexpected(context().last_error());
    }
    // A parameter set has no tuple to name (asking isl for its name is an error that would stay
    // behind in the context); resetting its tuple would make it a set of no dimensions.
    if (isl_set_is_params(plain) == isl_bool_false &&
        isl_set_has_tuple_name(plain) == isl_bool_true) {
        // The name is read before the reset, which discards it.
        names.tuple = name_of(isl_set_get_tuple_name(plain));
        plain = isl_set_reset_tuple_id(plain);
    }
    // For example, `[N] -> { S[x] : 0 <= x < N }` is printed as `[p0] -> { [i0] : 0 <= i0 < p0 }`,
    // and N, x and S are restored after reading. The loop stops once an isl call has returned
    // null.
    for (isl_size i = 0; i < n_param && plain != nullptr; ++i) {
        names.params.push_back(name_of(isl_set_get_dim_name(plain, isl_dim_param, i)));
        plain = isl_set_set_dim_name(plain, isl_dim_param, i, ("p" + std::to_string(i)).c_str());
    }
    for (isl_size i = 0; i < n_dim && plain != nullptr; ++i) {
        names.dims.push_back(name_of(isl_set_get_dim_name(plain, isl_dim_set, i)));
        plain = isl_set_set_dim_name(plain, isl_dim_set, i, ("i" + std::to_string(i)).c_str());
    }
    // A null `plain` has already been freed by the isl call that failed, so only the error is left
    // to report.
    if (plain == nullptr) {
        return std::unexpected(context().last_error());
    }
    const std::string text = detail::print(context(), plain, false, isl_printer_print_set);
    isl_set_free(plain);
    // The text is read into `other`, so the new set belongs to that context.
    Result<Set> copied = read_from_str(other, text);
    // Each step replaces `copied` with the renamed set or with its error; once it fails, the
    // remaining renames are skipped and the error is returned. Positions that had no name keep
    // their plain names (`p0`, `i0`).
    for (std::size_t i = 0; i < names.params.size() && copied; ++i) {
        if (names.params[i]) {
            copied = std::move(*copied).set_dim_name(DimType::Param, static_cast<unsigned>(i),
                                                     *names.params[i]);
        }
    }
    for (std::size_t i = 0; i < names.dims.size() && copied; ++i) {
        if (names.dims[i]) {
            copied = std::move(*copied).set_dim_name(DimType::Out, static_cast<unsigned>(i),
                                                     *names.dims[i]);
        }
    }
    // The tuple is renamed last, after every dimension has its name back.
    if (copied && names.tuple) {
        copied = std::move(*copied).set_tuple_name(*names.tuple);
    }
    return copied;
}

Result<Set> Set::apply(Map&& map) && {
    return detail::take_binary<Set>(std::move(*this), std::move(map), isl_set_apply);
}

Result<Set> Set::preimage_multi_aff(MultiAff&& ma) && {
    return detail::take_binary<Set>(std::move(*this), std::move(ma), isl_set_preimage_multi_aff);
}

Result<Set> Set::intersect(Set&& other) && {
    return detail::take_binary<Set>(std::move(*this), std::move(other), isl_set_intersect);
}

Result<Set> Set::intersect_params(Set&& params) && {
    return detail::take_binary<Set>(std::move(*this), std::move(params), isl_set_intersect_params);
}

Result<Set> Set::union_(Set&& other) && {
    return detail::take_binary<Set>(std::move(*this), std::move(other), isl_set_union);
}

Result<Set> Set::subtract(Set&& other) && {
    return detail::take_binary<Set>(std::move(*this), std::move(other), isl_set_subtract);
}

Result<Map> Set::identity() && {
    return detail::take_unary<Map>(std::move(*this), isl_set_identity);
}

Result<Set> Set::complement() && {
    return detail::take_unary<Set>(std::move(*this), isl_set_complement);
}

Result<Set> Set::gist(Set&& context_set) && {
    return detail::take_binary<Set>(std::move(*this), std::move(context_set), isl_set_gist);
}

Result<Set> Set::params() && {
    return detail::take_unary<Set>(std::move(*this), isl_set_params);
}

// Eliminates `n` dimensions of `type`, starting at `first`.
Result<Set> Set::eliminate(DimType type, unsigned first, unsigned n) && {
    return detail::take_unary<Set>(std::move(*this), isl_set_eliminate, detail::to_isl(type), first,
                                   n);
}

Result<BasicSet> Set::affine_hull() && {
    return detail::take_unary<BasicSet>(std::move(*this), isl_set_affine_hull);
}

Result<BasicSet> Set::convex_hull() && {
    return detail::take_unary<BasicSet>(std::move(*this), isl_set_convex_hull);
}

Result<BasicSet> Set::polyhedral_hull() && {
    return detail::take_unary<BasicSet>(std::move(*this), isl_set_polyhedral_hull);
}

Result<Set> Set::remove_divs() && {
    return detail::take_unary<Set>(std::move(*this), isl_set_remove_divs);
}

Result<BasicSet> Set::coefficients() && {
    return detail::take_unary<BasicSet>(std::move(*this), isl_set_coefficients);
}

Result<Set> Set::fix_si(DimType type, unsigned pos, int value) && {
    return detail::take_unary<Set>(std::move(*this), isl_set_fix_si, detail::to_isl(type), pos,
                                   value);
}

Result<Set> Set::upper_bound_si(DimType type, unsigned pos, int value) && {
    return detail::take_unary<Set>(std::move(*this), isl_set_upper_bound_si, detail::to_isl(type),
                                   pos, value);
}

Result<Set> Set::lower_bound_si(DimType type, unsigned pos, int value) && {
    return detail::take_unary<Set>(std::move(*this), isl_set_lower_bound_si, detail::to_isl(type),
                                   pos, value);
}

// `c` is local, so the pointer from `c_str` stays valid for the whole isl call.
Result<Set> Set::set_tuple_name(std::string_view name) && {
    const std::string c = detail::c_text(name, tuple_name_refusal);
    return detail::take_unary<Set>(std::move(*this), isl_set_set_tuple_name, c.c_str());
}

// The cast gives the null name the `const char*` type that `isl_set_set_tuple_name` takes, rather
// than `std::nullptr_t`.
Result<Set> Set::reset_tuple_name() && {
    return detail::take_unary<Set>(std::move(*this), isl_set_set_tuple_name,
                                   static_cast<const char*>(nullptr));
}

Result<Set> Set::set_dim_name(DimType type, unsigned pos, std::string_view name) && {
    const std::string c = detail::c_text(name, dim_name_refusal);
    return detail::take_unary<Set>(std::move(*this), isl_set_set_dim_name, detail::to_isl(type),
                                   pos, c.c_str());
}

// `isl_set_dim` reports a size or a negative error, which `detail::count` turns into the unsigned
// result.
unsigned Set::dim(DimType type) const {
    return detail::count(isl_set_dim(raw(), detail::to_isl(type)));
}

Space Set::space() const {
    return Space(context(), isl_set_get_space(raw()));
}

// `isl_set_dim_max` consumes its set, so a copy is passed and this const method keeps the
// receiver; isl takes the position as an int.
Result<PwAff> Set::dim_max(unsigned pos) const {
    return detail::wrap<PwAff>(context(),
                               isl_set_dim_max(isl_set_copy(raw()), static_cast<int>(pos)));
}

Result<PwAff> Set::dim_min(unsigned pos) const {
    return detail::wrap<PwAff>(context(),
                               isl_set_dim_min(isl_set_copy(raw()), static_cast<int>(pos)));
}

Result<bool> Set::is_empty() const {
    return detail::truth(context(), isl_set_is_empty(raw()));
}

Result<bool> Set::is_equal(const Set& other) const {
    // Checks that both sets share a context before isl compares their raw pointers.
    detail::require_same_context(context(), other.context());
    return detail::truth(context(), isl_set_is_equal(raw(), other.raw()));
}

Result<bool> Set::is_subset(const Set& other) const {
    detail::require_same_context(context(), other.context());
    return detail::truth(context(), isl_set_is_subset(raw(), other.raw()));
}

Result<bool> Set::is_disjoint(const Set& other) const {
    detail::require_same_context(context(), other.context());
    return detail::truth(context(), isl_set_is_disjoint(raw(), other.raw()));
}

Result<bool> Set::has_lower_bound(DimType type, unsigned pos) const {
    return detail::truth(context(), isl_set_dim_has_lower_bound(raw(), detail::to_isl(type), pos));
}

Result<bool> Set::has_upper_bound(DimType type, unsigned pos) const {
    return detail::truth(context(), isl_set_dim_has_upper_bound(raw(), detail::to_isl(type), pos));
}

namespace {
struct BasicSetListFree {
    void operator()(isl_basic_set_list* list) const noexcept { isl_basic_set_list_free(list); }
};
} // namespace

// The `unique_ptr` frees the list on every return, the early error returns included.
Result<std::vector<Set>> Set::basic_sets() const {
    std::unique_ptr<isl_basic_set_list, BasicSetListFree> list(isl_set_get_basic_set_list(raw()));
    if (list == nullptr) {
        return std::unexpected(context().last_error());
    }
    const isl_size size = isl_basic_set_list_size(list.get());
    if (size < 0) {
        return std::unexpected(context().last_error());
    }
    std::vector<Set> pieces;
    // `size` is known to be non-negative here, so the cast to `std::size_t` keeps its value.
    pieces.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        // `get_at` returns a new reference, which `isl_set_from_basic_set` then takes over; on an
        // early return, the pieces already built are freed with the vector.
        isl_basic_set* piece = isl_basic_set_list_get_at(list.get(), i);
        if (piece == nullptr) {
            return std::unexpected(context().last_error());
        }
        pieces.emplace_back(context(), isl_set_from_basic_set(piece));
    }
    return pieces;
}

// The handle gives up its pointer together with its context; `isl_set_from_basic_set` consumes
// that pointer, and `wrap` builds the result from what it returns.
Result<Set> BasicSet::into_set() && {
    auto [ctx, ptr] = std::move(*this).release_with_context();
    isl_set* set = isl_set_from_basic_set(ptr);
    return detail::wrap<Set>(std::move(ctx), set);
}

} // namespace isl

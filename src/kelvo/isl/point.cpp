/*
 * Evaluates isl sets and functions at concrete integer points, taking parameter values by name. It
 * tests membership, evaluates affine and quasi-polynomial functions, computes bounding boxes,
 * enumerates points under a limit and samples a point. Raw isl objects sit in `unique_ptr`s with
 * isl's free functions, so every early return frees them. `release()` is used where isl takes an
 * object and `get()` where it keeps one. `fix_params` fixes each parameter to its value and
 * projects it out before bounds or enumeration. Errors are either the context's last error or
 * messages built here.
 */
#include "kelvo/isl/point.hpp"

#include "kelvo/isl/detail.hpp"
#include "kelvo/isl/polynomial.hpp"
#include "kelvo/isl/set.hpp"

#include <isl/ilp.h>
#include <isl/local_space.h>
#include <isl/point.h>
#include <isl/set.h>
#include <isl/val.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

namespace isl {

namespace {

// Coordinates beyond this magnitude are refused rather than risk overflow in callers.
constexpr long kCoordinateLimit = 1L << 62;

// These deleters call isl's free function for each kind. `PointPtr`, `SpacePtr` and `SetPtr` below
// hold the objects that this file's functions create.
struct PointFree {
    void operator()(isl_point* p) const noexcept { isl_point_free(p); }
};
struct SpaceFree {
    void operator()(isl_space* p) const noexcept { isl_space_free(p); }
};
struct SetFree {
    void operator()(isl_set* p) const noexcept { isl_set_free(p); }
};
using PointPtr = std::unique_ptr<isl_point, PointFree>;
using SpacePtr = std::unique_ptr<isl_space, SpaceFree>;
using SetPtr = std::unique_ptr<isl_set, SetFree>;

// The error of a call that returned null or an error status.
IslError failure(const Context& ctx) {
    // Reading the last error also clears it, so each failure is reported once.
    return ctx.last_error();
}

// The value of the parameter named `name`.
Result<std::int64_t> param_value(const ParamValues& params, const char* name) {
    // Linear search: with duplicate names, the first entry wins. An unnamed parameter (null name)
    // never matches and is reported with an empty name.
    if (name != nullptr) {
        for (const auto& [param, value] : params) {
            if (param == name) {
                return value;
            }
        }
    }
    return std::unexpected(
        IslError{std::string("no value for parameter '") + (name == nullptr ? "" : name) + "'"});
}

// `v` (consumed) as a 64-bit integer.
Result<std::int64_t> to_int(const Context& ctx, isl_val* v) {
    // `v` is freed on every path past the null check. The checks run in order: NaN, then
    // infinities, then non-integers, then magnitude. For example, 2^62 is "out of range", while
    // 2^62 − 1 is returned.
    if (v == nullptr) {
        return std::unexpected(failure(ctx));
    }
    std::optional<std::int64_t> result;
    std::string problem;
    if (isl_val_is_nan(v) == isl_bool_true) {
        problem = "undefined value";
    } else if (isl_val_is_infty(v) == isl_bool_true || isl_val_is_neginfty(v) == isl_bool_true) {
        problem = "unbounded value";
    } else if (isl_val_is_int(v) != isl_bool_true) {
        problem = "non-integer value";
    } else if (isl_val_cmp_si(v, kCoordinateLimit) >= 0 ||
               isl_val_cmp_si(v, -kCoordinateLimit) <= 0) {
        problem = "value out of range";
    } else {
        result = isl_val_get_num_si(v);
    }
    isl_val_free(v);
    // `problem` is set exactly when `result` is not.
    if (!result) {
        return std::unexpected(IslError{problem});
    }
    return *result;
}

// `v` (consumed) as a 64-bit integer, clamped to that range.
Result<std::int64_t> to_int_clamped(const Context& ctx, isl_val* v) {
    // This is like `to_int`, but integers beyond the `long` range are clamped instead of refused.
    // For example, 2^70 gives `INT64_MAX`. The `static_assert` guarantees that a clamped `long` is
    // an int64.
    if (v == nullptr) {
        return std::unexpected(failure(ctx));
    }
    constexpr long most = std::numeric_limits<long>::max();
    constexpr long least = std::numeric_limits<long>::min();
    static_assert(most == std::numeric_limits<std::int64_t>::max());
    std::optional<std::int64_t> result;
    std::string problem;
    if (isl_val_is_nan(v) == isl_bool_true) {
        problem = "undefined value";
    } else if (isl_val_is_infty(v) == isl_bool_true || isl_val_is_neginfty(v) == isl_bool_true) {
        problem = "unbounded value";
    } else if (isl_val_is_int(v) != isl_bool_true) {
        problem = "non-integer value";
    } else if (isl_val_cmp_si(v, most) >= 0) {
        result = most;
    } else if (isl_val_cmp_si(v, least) <= 0) {
        result = least;
    } else {
        result = isl_val_get_num_si(v);
    }
    isl_val_free(v);
    if (!result) {
        return std::unexpected(IslError{problem});
    }
    return *result;
}

// The point of `space` with the given parameter values and set coordinates.
Result<PointPtr> make_point(const Context& ctx, SpacePtr space, const ParamValues& params,
                            std::span<const std::int64_t> coords) {
    // A null space means the call that built it failed, so its error is the one pending.
    if (space == nullptr) {
        return std::unexpected(failure(ctx));
    }
    const isl_size n_param = isl_space_dim(space.get(), isl_dim_param);
    const isl_size n_set = isl_space_dim(space.get(), isl_dim_set);
    if (n_param < 0 || n_set < 0) {
        return std::unexpected(failure(ctx));
    }
    // Only the set coordinates must match in count. Parameters are looked up by name, so extra
    // entries in `params` are ignored.
    if (static_cast<std::size_t>(n_set) != coords.size()) {
        return std::unexpected(IslError{"a point of " + std::to_string(coords.size()) +
                                        " coordinates in a space of " + std::to_string(n_set) +
                                        " dimensions"});
    }
    // All parameter values are found before the point exists, so a missing name fails while
    // `space` still owns, and frees, the space.
    std::vector<std::int64_t> param_values;
    for (isl_size i = 0; i < n_param; ++i) {
        Result<std::int64_t> value =
            param_value(params, isl_space_get_dim_name(space.get(), isl_dim_param, i));
        if (!value) {
            return std::unexpected(value.error());
        }
        param_values.push_back(*value);
    }
    // `isl_point_zero` takes the space. Each `set_coordinate_val` takes the point and returns a
    // new one or null, and the loops stop at the first null.
    PointPtr point(isl_point_zero(space.release()));
    for (isl_size i = 0; i < n_param && point != nullptr; ++i) {
        point.reset(isl_point_set_coordinate_val(
            point.release(), isl_dim_param, i,
            isl_val_int_from_si(ctx.raw(), static_cast<long>(param_values[i]))));
    }
    for (isl_size i = 0; i < n_set && point != nullptr; ++i) {
        point.reset(isl_point_set_coordinate_val(
            point.release(), isl_dim_set, i,
            isl_val_int_from_si(ctx.raw(), static_cast<long>(coords[i]))));
    }
    if (point == nullptr) {
        return std::unexpected(failure(ctx));
    }
    return point;
}

// A copy of `set` with every parameter fixed to its value and then projected out.
Result<SetPtr> fix_params(const Set& set, const ParamValues& params) {
    // This works on a copy, so `set` is untouched. For example, `[n] -> { [i] : 0 <= i < n }` with
    // n = 3 becomes `{ [i] : 0 <= i < 3 }`, a set without parameters.
    const Context& ctx = set.context();
    SetPtr fixed(isl_set_copy(set.raw()));
    const isl_size n_param = isl_set_dim(fixed.get(), isl_dim_param);
    if (n_param < 0) {
        return std::unexpected(failure(ctx));
    }
    for (isl_size i = 0; i < n_param; ++i) {
        Result<std::int64_t> value =
            param_value(params, isl_set_get_dim_name(fixed.get(), isl_dim_param, i));
        if (!value) {
            return std::unexpected(value.error());
        }
        fixed.reset(isl_set_fix_val(fixed.release(), isl_dim_param, i,
                                    isl_val_int_from_si(ctx.raw(), static_cast<long>(*value))));
        // isl has already freed the set it took, so the null `SetPtr` holds nothing to free.
        if (fixed == nullptr) {
            return std::unexpected(failure(ctx));
        }
    }
    // After the loop, every parameter is fixed, so projecting out all `n_param` of them loses no
    // points.
    fixed.reset(isl_set_project_out(fixed.release(), isl_dim_param, 0, n_param));
    if (fixed == nullptr) {
        return std::unexpected(failure(ctx));
    }
    return fixed;
}

// This never returns false: an unbounded set is an error with its own message, and an isl failure
// is the context's error.
Result<bool> check_bounded(const Context& ctx, isl_set* set) {
    const isl_bool bounded = isl_set_is_bounded(set);
    if (bounded < 0) {
        return std::unexpected(failure(ctx));
    }
    if (bounded == isl_bool_false) {
        return std::unexpected(IslError{"the set is unbounded"});
    }
    return true;
}

} // namespace

Result<bool> contains_point(const Set& set, const ParamValues& params,
                            std::span<const std::int64_t> coords) {
    const Context& ctx = set.context();
    // The point carries the parameter values too, so membership is tested at those values.
    Result<PointPtr> point =
        make_point(ctx, SpacePtr(isl_set_get_space(set.raw())), params, coords);
    if (!point) {
        return std::unexpected(point.error());
    }
    SetPtr single(isl_set_from_point(point->release()));
    if (single == nullptr) {
        return std::unexpected(failure(ctx));
    }
    // `single` stays owned here and is freed on return; `isl_set_is_subset` keeps both sets.
    return detail::truth(ctx, isl_set_is_subset(single.get(), set.raw()));
}

Result<std::vector<std::int64_t>> eval_at_point(const MultiAff& function, const ParamValues& params,
                                                std::span<const std::int64_t> coords) {
    const Context& ctx = function.context();
    Result<PointPtr> point =
        make_point(ctx, SpacePtr(isl_multi_aff_get_domain_space(function.raw())), params, coords);
    if (!point) {
        return std::unexpected(point.error());
    }
    const isl_size n_out = isl_multi_aff_dim(function.raw(), isl_dim_out);
    if (n_out < 0) {
        return std::unexpected(failure(ctx));
    }
    std::vector<std::int64_t> image;
    image.reserve(static_cast<std::size_t>(n_out));
    for (isl_size i = 0; i < n_out; ++i) {
        // `get_at` returns a copy that `isl_aff_eval` takes along with a fresh copy of the point,
        // so `point` serves every output. `to_int` refuses a rational or out-of-range image.
        isl_aff* aff = isl_multi_aff_get_at(function.raw(), i);
        if (aff == nullptr) {
            return std::unexpected(failure(ctx));
        }
        Result<std::int64_t> value = to_int(ctx, isl_aff_eval(aff, isl_point_copy(point->get())));
        if (!value) {
            return std::unexpected(value.error());
        }
        image.push_back(*value);
    }
    return image;
}

Result<double> eval_at_point(const PwQPolynomial& polynomial, const ParamValues& params,
                             std::span<const std::int64_t> coords) {
    const Context& ctx = polynomial.context();
    Result<PointPtr> point = make_point(
        ctx, SpacePtr(isl_pw_qpolynomial_get_domain_space(polynomial.raw())), params, coords);
    if (!point) {
        return std::unexpected(point.error());
    }
    // Both objects are given to isl here: a copy of the polynomial, and the point itself.
    isl_val* v =
        isl_pw_qpolynomial_eval(isl_pw_qpolynomial_copy(polynomial.raw()), point->release());
    if (v == nullptr) {
        return std::unexpected(failure(ctx));
    }
    // Unlike the affine case, no integer or range check is made; a rational value comes back as
    // its double approximation.
    const double result = isl_val_get_d(v);
    isl_val_free(v);
    return result;
}

namespace {

// The bounding box of `set` at `params`, each bound converted with `convert`.
Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>>
box_of(const Set& set, const ParamValues& params,
       Result<std::int64_t> (*convert)(const Context&, isl_val*)) {
    // An empty set at these parameter values gives an absent box rather than an error; an
    // unbounded set is an error. For example, `{ [i, j] : 0 <= i <= 3 and i <= j <= 5 }` gives (0,
    // 3) and (0, 5).
    const Context& ctx = set.context();
    Result<SetPtr> fixed = fix_params(set, params);
    if (!fixed) {
        return std::unexpected(fixed.error());
    }
    Result<bool> empty = detail::truth(ctx, isl_set_is_empty(fixed->get()));
    if (!empty) {
        return std::unexpected(empty.error());
    }
    if (*empty) {
        return std::nullopt;
    }
    if (Result<bool> bounded = check_bounded(ctx, fixed->get()); !bounded) {
        return std::unexpected(bounded.error());
    }
    const isl_size n = isl_set_dim(fixed->get(), isl_dim_set);
    if (n < 0) {
        return std::unexpected(failure(ctx));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> box;
    for (isl_size i = 0; i < n; ++i) {
        // This builds an affine expression equal to dimension `i`, whose minimum and maximum over
        // the set are that dimension's bounds.
        isl_aff* var = isl_aff_var_on_domain(
            isl_local_space_from_space(isl_set_get_space(fixed->get())), isl_dim_set, i);
        if (var == nullptr) {
            return std::unexpected(failure(ctx));
        }
        // `min_val` and `max_val` keep both the set and `var`, so `var` is freed only after both
        // calls. A failing lower bound is reported first.
        Result<std::int64_t> low = convert(ctx, isl_set_min_val(fixed->get(), var));
        Result<std::int64_t> high = convert(ctx, isl_set_max_val(fixed->get(), var));
        isl_aff_free(var);
        if (!low) {
            return std::unexpected(low.error());
        }
        if (!high) {
            return std::unexpected(high.error());
        }
        box.emplace_back(*low, *high);
    }
    return box;
}

} // namespace

Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>>
bounding_box(const Set& set, const ParamValues& params) {
    // Any bound at or beyond ±2^62 makes the whole box fail.
    return box_of(set, params, to_int);
}

Result<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>>
clamped_bounding_box(const Set& set, const ParamValues& params) {
    // Huge integer bounds clamp to the int64 range instead of failing; non-integer bounds still
    // fail.
    return box_of(set, params, to_int_clamped);
}

// The set must be bounded once its parameters are fixed; then isl calls `visit` for each point,
// and `Walk` carries state between that C callback and this function. The callback's error or
// exception is recorded there, because an exception must not unwind through isl's C code.
std::expected<void, IslError>
foreach_point(const Set& set, const ParamValues& params, std::size_t limit,
              const std::function<void(std::span<const std::int64_t>)>& fn) {
    const Context& ctx = set.context();
    Result<SetPtr> fixed = fix_params(set, params);
    if (!fixed) {
        return std::unexpected(fixed.error());
    }
    if (Result<bool> bounded = check_bounded(ctx, fixed->get()); !bounded) {
        return std::unexpected(bounded.error());
    }
    struct Walk {
        const std::function<void(std::span<const std::int64_t>)>* fn = nullptr;
        std::size_t limit = 0;
        isl_size n = 0;
        std::size_t seen = 0;
        std::optional<IslError> error;
        std::exception_ptr exception;
        std::vector<std::int64_t> coords;
    };
    Walk walk;
    walk.fn = &fn;
    walk.limit = limit;
    auto visit = [](isl_point* raw, void* user) -> isl_stat {
        auto* w = static_cast<Walk*>(user);
        // isl hands the callback ownership of each point, and `PointPtr` frees it on every return.
        PointPtr point(raw);
        // The count is checked before a point is used. With `limit` 2, the third point stops the
        // walk, after `fn` has seen two; with `limit` 0, any nonempty set fails.
        if (++w->seen > w->limit) {
            w->error = IslError{"the set has more than " + std::to_string(w->limit) + " points"};
            return isl_stat_error;
        }
        const isl_size n = w->n;
        // The buffer is reused for each point, so the span passed to `fn` is valid only during
        // that call.
        w->coords.clear();
        for (isl_size i = 0; i < n; ++i) {
            isl_val* v = isl_point_get_coordinate_val(point.get(), isl_dim_set, i);
            if (v == nullptr || isl_val_is_int(v) != isl_bool_true) {
                isl_val_free(v);
                w->error = IslError{"a point without integer coordinates"};
                return isl_stat_error;
            }
            w->coords.push_back(isl_val_get_num_si(v));
            isl_val_free(v);
        }
        try {
            (*w->fn)(w->coords);
        } catch (...) {
            w->exception = std::current_exception();
            return isl_stat_error;
        }
        return isl_stat_ok;
    };
    // The set has no parameters after `fix_params`, so only set dimensions are read for each
    // point.
    walk.n = isl_set_dim(fixed->get(), isl_dim_set);
    const isl_stat status = isl_set_foreach_point(fixed->get(), visit, &walk);
    // Checks run in order: exception, then this file's own error, then isl's status. The error isl
    // recorded for the aborted walk is dropped so that it does not surface in a later failure.
    if (walk.exception) {
        detail::drop_pending_error(ctx);
        std::rethrow_exception(walk.exception);
    }
    if (walk.error) {
        detail::drop_pending_error(ctx);
        return std::unexpected(*walk.error);
    }
    if (status != isl_stat_ok) {
        return std::unexpected(failure(ctx));
    }
    return {};
}

std::expected<void, IslError>
foreach_point_in_preimage(const Set& set, const MultiAff& function, const ParamValues& params,
                          std::span<const std::int64_t> target, std::size_t limit,
                          const std::function<void(std::span<const std::int64_t>)>& fn) {
    const Context& ctx = set.context();
    detail::require_same_context(ctx, function.context());
    // The target is a point of the function's range. Its preimage is every domain point that the
    // function maps onto it; intersected with `set`, these are the points enumerated.
    Result<PointPtr> point = make_point(
        ctx, SpacePtr(isl_space_range(isl_multi_aff_get_space(function.raw()))), params, target);
    if (!point) {
        return std::unexpected(point.error());
    }
    SetPtr preimage(isl_set_preimage_multi_aff(isl_set_from_point(point->release()),
                                               isl_multi_aff_copy(function.raw())));
    SetPtr domain(isl_set_copy(set.raw()));
    // Tuple ids are cleared on both sets so that differing tuple names do not stop the
    // intersection. A null from either step is checked next.
    preimage.reset(isl_set_reset_tuple_id(preimage.release()));
    domain.reset(isl_set_reset_tuple_id(domain.release()));
    if (preimage == nullptr || domain == nullptr) {
        return std::unexpected(failure(ctx));
    }
    // Dimension counts are compared explicitly, since clearing the ids leaves only the counts to
    // disagree.
    if (isl_set_dim(preimage.get(), isl_dim_set) != isl_set_dim(domain.get(), isl_dim_set)) {
        return std::unexpected(
            IslError{"the function's domain and the set have different dimensions"});
    }
    isl_set* both = isl_set_intersect(preimage.release(), domain.release());
    if (both == nullptr) {
        return std::unexpected(failure(ctx));
    }
    // `Set` takes ownership of `both`; `foreach_point` fixes the parameters of this intersection.
    return foreach_point(Set(ctx, both), params, limit, fn);
}

Result<std::optional<std::string>> sample_point_text(const Set& set) {
    const Context& ctx = set.context();
    // isl takes the copy that `release()` hands over. A null point is an error, while a void point
    // means the set is empty.
    PointPtr point(isl_set_sample_point(set.copy().release()));
    if (!point) {
        return std::unexpected(failure(ctx));
    }
    if (isl_point_is_void(point.get()) == isl_bool_true) {
        return std::optional<std::string>();
    }
    char* text = isl_point_to_str(point.get());
    if (text == nullptr) {
        return std::unexpected(failure(ctx));
    }
    std::string result(text);
    // isl's string is released with `free()` after it has been copied.
    std::free(text);
    return std::optional<std::string>(std::move(result));
}

// This is like `sample_point_text`, but it returns the values: parameters by name (empty for an
// unnamed one) and coordinates through `to_int`, so coordinates beyond ±2^62 fail.
Result<std::optional<SamplePoint>> sample_point(const Set& set) {
    const Context& ctx = set.context();
    PointPtr point(isl_set_sample_point(set.copy().release()));
    if (!point) {
        return std::unexpected(failure(ctx));
    }
    if (isl_point_is_void(point.get()) == isl_bool_true) {
        return std::optional<SamplePoint>();
    }
    SpacePtr space(isl_point_get_space(point.get()));
    if (!space) {
        return std::unexpected(failure(ctx));
    }
    const isl_size n_param = isl_space_dim(space.get(), isl_dim_param);
    const isl_size n_set = isl_space_dim(space.get(), isl_dim_set);
    if (n_param < 0 || n_set < 0) {
        return std::unexpected(failure(ctx));
    }
    SamplePoint sample;
    for (isl_size i = 0; i < n_param; ++i) {
        const char* name = isl_space_get_dim_name(space.get(), isl_dim_param, i);
        Result<std::int64_t> value =
            to_int(ctx, isl_point_get_coordinate_val(point.get(), isl_dim_param, i));
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        sample.params.emplace_back(name == nullptr ? std::string() : std::string(name), *value);
    }
    for (isl_size i = 0; i < n_set; ++i) {
        Result<std::int64_t> value =
            to_int(ctx, isl_point_get_coordinate_val(point.get(), isl_dim_set, i));
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        sample.coords.push_back(*value);
    }
    return std::optional<SamplePoint>(std::move(sample));
}

} // namespace isl

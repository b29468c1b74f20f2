/*
 * Turns a domain's bounding box at given parameter values into the shape of the array that holds
 * the variable, and formats parameter values for fault messages. The overload taking a set
 * computes the clamped bounding box and then applies the per-dimension rule of the box overload,
 * so both callers get the same shape and the same faults.
 */
#include "kelvo/eval/shape.hpp"

#include "kelvo/isl/space.hpp"
#include "kelvo/support/text.hpp"

#include <limits>

namespace kelvo_eval {

std::string params_text(const isl::ParamValues& params) {
    std::string text;
    for (const auto& [name, value] : params) {
        // A separator goes before every pair except the first, so {N=3, T=5} gives "N=3, T=5" and
        // no parameters give an empty text.
        text += kelvo::text::cat(text.empty() ? "" : ", ", name, "=", value);
    }
    return text;
}

std::expected<std::vector<std::int64_t>, std::string>
interface_shape(std::string_view name, std::size_t dims, const std::optional<Box>& box,
                const isl::ParamValues& params) {
    // No box means no points: extent 0 in each of `dims` dimensions, and an empty shape when
    // `dims` is 0.
    if (!box) {
        return std::vector<std::int64_t>(dims, 0);
    }
    std::vector<std::int64_t> shape;
    for (std::size_t i = 0; i < box->size(); ++i) {
        const auto [low, high] = (*box)[i];
        if (low < 0) {
            return std::unexpected(kelvo::text::cat(
                "'", name, "' has negative indices in dimension ", i, " (from ", low,
                ") at these parameters; only domains with indices from 0 up can be laid out as "
                "arrays"));
        }
        // At the greatest 64-bit index, `high + 1` would overflow, so this case is refused before
        // the addition.
        if (high == std::numeric_limits<std::int64_t>::max()) {
            return std::unexpected(kelvo::text::cat(
                "the extent of '", name, "' overflows a C long at ", params_text(params)));
        }
        // Extents count from index 0 whatever the least index is: a box (2, 4) gives extent 5,
        // with indices 0 and 1 left as zeros in the array.
        shape.push_back(high + 1);
    }
    return shape;
}

std::expected<std::vector<std::int64_t>, std::string>
interface_shape(std::string_view name, const isl::Set& domain, const isl::ParamValues& params) {
    auto box = isl::clamped_bounding_box(domain, params);
    if (!box) {
        return std::unexpected(kelvo::text::cat("the domain of '", name,
                                                "' cannot be enumerated: ", box.error().message));
    }
    return interface_shape(name, domain.dim(isl::DimType::Out), *box, params);
}

} // namespace kelvo_eval

/*
 * Implements each step of the domain algebra as one isl operation on rvalue handles: intersection,
 * union, preimage, image under a map, reversal and subtraction. Each function moves its arguments
 * into the isl call and returns isl's Result as it comes, so the caller handles both success and
 * failure.
 */
#include "kelvo/model/domain_algebra.hpp"

#include <utility>

namespace kelvo_model::domain_algebra {

isl::Result<isl::Set> intersect_operand(isl::Set&& so_far, isl::Set&& operand) {
    return std::move(so_far).intersect(std::move(operand));
}

isl::Result<isl::Set> unite_branch(isl::Set&& so_far, isl::Set&& branch) {
    return std::move(so_far).union_(std::move(branch));
}

isl::Result<isl::Set> restricted(isl::Set&& operand, isl::Set&& restriction) {
    return std::move(operand).intersect(std::move(restriction));
}

isl::Result<isl::Set> dependence_domain(isl::Set&& operand, isl::MultiAff&& function) {
    return std::move(operand).preimage_multi_aff(std::move(function));
}

isl::Result<isl::Set> index_domain(isl::Space&& domain_space) {
    return isl::Set::universe(std::move(domain_space));
}

isl::Result<isl::Map> projection_map(isl::MultiAff&& projection) {
    return std::move(projection).into_map();
}

isl::Result<isl::Set> reduce_domain(isl::Set&& body, isl::Map&& projection) {
    return std::move(body).apply(std::move(projection));
}

isl::Result<isl::Map> reversed_relation(isl::Map&& relation) {
    return std::move(relation).reverse();
}

isl::Result<isl::Set> select_domain(isl::Set&& operand, isl::Map&& reversed) {
    return std::move(operand).apply(std::move(reversed));
}

isl::Result<isl::Set> node_context(isl::Set&& parent_context, isl::Set&& expression_domain) {
    return std::move(parent_context).intersect(std::move(expression_domain));
}

// This step needs two isl calls: the function is first turned into a map, and a failure there is
// returned at once, before context is used.
isl::Result<isl::Set> dependence_operand_context(isl::Set&& context, isl::MultiAff&& function) {
    isl::Result<isl::Map> map = std::move(function).into_map();
    if (!map) {
        return std::unexpected(std::move(map.error()));
    }
    return std::move(context).apply(std::move(*map));
}

// Dependence and reduction mirror each other: bottom-up a dependence takes a preimage and a
// reduction an image, and top-down it is the other way round, so a reduction's body context is a
// preimage.
isl::Result<isl::Set> reduce_body_context(isl::Set&& context, isl::MultiAff&& projection) {
    return std::move(context).preimage_multi_aff(std::move(projection));
}

isl::Result<isl::Set> select_operand_context(isl::Set&& context, isl::Map&& relation) {
    return std::move(context).apply(std::move(relation));
}

isl::Result<isl::Set> uncovered(isl::Set&& context, isl::Set&& siblings) {
    return std::move(context).subtract(std::move(siblings));
}

} // namespace kelvo_model::domain_algebra

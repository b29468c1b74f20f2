#include "kelvo/isl/schedule.hpp"

#include "kelvo/isl/detail.hpp"

#include <isl/aff.h>
#include <isl/schedule.h>
#include <isl/schedule_node.h>
#include <isl/union_set.h>

#include <algorithm>
#include <vector>

namespace isl {

namespace {

// The last member of the band `band` whose loop carries no dependence (a coincident one), or -1.
int last_coincident_member(isl_schedule_node* band) {
    const isl_size members = isl_schedule_node_get_type(band) == isl_schedule_node_band
                                 ? isl_schedule_node_band_n_member(band)
                                 : 0;
    int last = -1;
    for (isl_size m = 0; m < members; ++m) {
        if (isl_schedule_node_band_member_get_coincident(band, m) == isl_bool_true) {
            last = m;
        }
    }
    return last;
}

struct TileState {
    const std::vector<long>* sizes;
    bool wavefront = false;
    bool failed = false;
};

// The tile band `tile` with its first member replaced by the sum of its first two, when none of
// its members is coincident (every loop over tiles carries a dependence, as in a stencil skewed
// over time): tiles of one value of the sum depend on none of each other, since every
// dependence of a permutable band goes forward (or nowhere) in each member, so the loop over the
// second member may run in parallel inside a sequential loop over the sum (a wavefront).
isl_schedule_node* wavefront(isl_schedule_node* tile) {
    if (tile == nullptr || isl_schedule_node_get_type(tile) != isl_schedule_node_band ||
        isl_schedule_node_band_get_permutable(tile) != isl_bool_true) {
        return tile;
    }
    const isl_size members = isl_schedule_node_band_n_member(tile);
    if (members < 2 || last_coincident_member(tile) >= 0) {
        return tile;
    }
    isl_multi_union_pw_aff* partial = isl_schedule_node_band_get_partial_schedule(tile);
    isl_union_pw_aff* sum =
        isl_union_pw_aff_add(isl_multi_union_pw_aff_get_union_pw_aff(partial, 0),
                             isl_multi_union_pw_aff_get_union_pw_aff(partial, 1));
    partial = isl_multi_union_pw_aff_set_union_pw_aff(partial, 0, sum);
    tile = isl_schedule_node_delete(tile);
    tile = isl_schedule_node_insert_partial_schedule(tile, partial);
    tile = isl_schedule_node_band_set_permutable(tile, 1);
    for (isl_size m = 1; m < members && tile != nullptr; ++m) {
        tile = isl_schedule_node_band_member_set_coincident(tile, static_cast<int>(m), m == 1);
    }
    return tile;
}

// The tile band `tile` with the last coincident member of its point band (its child) moved to
// the innermost position, so that the innermost loop carries no dependence and its accesses
// can be vectorized. The point band of a permutable band is permutable: any order of its
// members is legal. Without a coincident member, or with the last one innermost already, the
// band stays as it is.
isl_schedule_node* innermost_parallel_point(isl_schedule_node* tile) {
    if (tile == nullptr || isl_schedule_node_has_children(tile) != isl_bool_true) {
        return tile;
    }
    isl_schedule_node* point = isl_schedule_node_child(tile, 0);
    if (point == nullptr) {
        return nullptr;
    }
    const isl_size members = isl_schedule_node_get_type(point) == isl_schedule_node_band
                                 ? isl_schedule_node_band_n_member(point)
                                 : 0;
    const int last = last_coincident_member(point);
    if (members <= 1 || last < 0 || last == members - 1 ||
        isl_schedule_node_band_get_permutable(point) != isl_bool_true ||
        isl_schedule_node_is_subtree_anchored(point) != isl_bool_false) {
        return isl_schedule_node_parent(point);
    }
    std::vector<int> order;
    std::vector<bool> coincident;
    for (isl_size m = 0; m < members; ++m) {
        if (m != last) {
            order.push_back(m);
        }
    }
    order.push_back(last);
    for (int m : order) {
        coincident.push_back(isl_schedule_node_band_member_get_coincident(point, m) ==
                             isl_bool_true);
    }
    isl_multi_union_pw_aff* partial = isl_schedule_node_band_get_partial_schedule(point);
    isl_multi_union_pw_aff* permuted = isl_multi_union_pw_aff_copy(partial);
    for (std::size_t position = 0; position < order.size() && permuted != nullptr; ++position) {
        permuted = isl_multi_union_pw_aff_set_union_pw_aff(
            permuted, static_cast<int>(position),
            isl_multi_union_pw_aff_get_union_pw_aff(partial, order[position]));
    }
    isl_multi_union_pw_aff_free(partial);
    point = isl_schedule_node_delete(point);
    point = isl_schedule_node_insert_partial_schedule(point, permuted);
    point = isl_schedule_node_band_set_permutable(point, 1);
    for (std::size_t position = 0; position < coincident.size() && point != nullptr; ++position) {
        point = isl_schedule_node_band_member_set_coincident(point, static_cast<int>(position),
                                                             coincident[position] ? 1 : 0);
    }
    return isl_schedule_node_parent(point);
}

// The size Kelvo chooses for member `member` of the permutable band `band`. The member whose point
// loop ends innermost (the last one free of dependences, see `innermost_parallel_point`, or the
// last one) runs 256 iterations, long enough for vector loops and hardware prefetch; the others
// 32, or 16 in bands of four members and more, so that a tile's data stays within the second-level
// cache (32 x 256 floats of each array a matrix product reads, or a 16 x 16 x 256 block of a 3-D
// grid). A band in which every member carries a dependence (a stencil skewed over time) runs 8 of
// its first member (time steps) per tile: its tiles then stay short enough for a wavefront.
long chosen_size(isl_schedule_node* band, isl_size member) {
    const isl_size members = isl_schedule_node_band_n_member(band);
    const int last = last_coincident_member(band);
    if (member == (last >= 0 ? last : members - 1)) {
        return 256;
    }
    if (last < 0 && member == 0) {
        return 8;
    }
    return members >= 4 ? 16 : 32;
}

// Tiles `node` when it is a permutable band; any other node is returned as it is.
isl_schedule_node* tile_band(isl_schedule_node* node, void* user) {
    auto* state = static_cast<TileState*>(user);
    if (node == nullptr || state->failed ||
        isl_schedule_node_get_type(node) != isl_schedule_node_band ||
        isl_schedule_node_band_get_permutable(node) != isl_bool_true) {
        return node;
    }
    const isl_size members = isl_schedule_node_band_n_member(node);
    if (members <= 0) {
        return node;
    }
    isl_space* space = isl_schedule_node_band_get_space(node);
    isl_multi_val* sizes = isl_multi_val_zero(space);
    const std::vector<long>& wanted = *state->sizes;
    for (isl_size i = 0; i < members && sizes != nullptr; ++i) {
        long size = wanted[std::min<std::size_t>(static_cast<std::size_t>(i), wanted.size() - 1)];
        if (size == chosen_tile_size) {
            size = chosen_size(node, i);
        }
        sizes = isl_multi_val_set_val(sizes, i,
                                      isl_val_int_from_si(isl_schedule_node_get_ctx(node), size));
    }
    if (sizes == nullptr) {
        state->failed = true;
        return node;
    }
    isl_schedule_node* tiled = isl_schedule_node_band_tile(node, sizes);
    if (state->wavefront) {
        tiled = wavefront(tiled);
    }
    return innermost_parallel_point(tiled);
}

// Raises `*user` (an unsigned) to the member count of `node` when it is a permutable band.
isl_bool widest_permutable_band(isl_schedule_node* node, void* user) {
    auto* widest = static_cast<unsigned*>(user);
    if (isl_schedule_node_get_type(node) == isl_schedule_node_band &&
        isl_schedule_node_band_get_permutable(node) == isl_bool_true) {
        const isl_size members = isl_schedule_node_band_n_member(node);
        if (members > 0) {
            *widest = std::max(*widest, static_cast<unsigned>(members));
        }
    }
    return isl_bool_true;
}

} // namespace

Result<ComputedSchedule> compute_schedule(ScheduleRequest&& request) {
    const Context ctx = request.validity.context();
    const bool parallel = request.coincidence.has_value();
    isl_union_set* domain = isl_union_set_empty_ctx(ctx.raw());
    for (Set& set : request.domains) {
        detail::require_same_context(ctx, set.context());
        domain = isl_union_set_add_set(domain, std::move(set).release());
    }
    isl_union_set* domain_copy = isl_union_set_copy(domain);
    isl_schedule_constraints* constraints = isl_schedule_constraints_on_domain(domain);
    constraints =
        isl_schedule_constraints_set_validity(constraints, std::move(request.validity).release());
    constraints =
        isl_schedule_constraints_set_proximity(constraints, std::move(request.proximity).release());
    if (request.coincidence) {
        constraints = isl_schedule_constraints_set_coincidence(
            constraints, std::move(*request.coincidence).release());
    }
    isl_schedule* schedule = isl_schedule_constraints_compute_schedule(constraints);
    if (schedule == nullptr) {
        isl_union_set_free(domain_copy);
        return std::unexpected(ctx.last_error());
    }
    unsigned widest_band = 0;
    if (isl_schedule_foreach_schedule_node_top_down(schedule, widest_permutable_band,
                                                    &widest_band) < 0) {
        isl_schedule_free(schedule);
        isl_union_set_free(domain_copy);
        return std::unexpected(ctx.last_error());
    }
    if (!request.tile_sizes.empty()) {
        // Tile loops count tiles (not scaled by the size) and point loops keep the original
        // coordinates (not shifted to the tile's origin), which keeps the mapping readable.
        isl_ctx* raw = ctx.raw();
        const int scale = isl_options_get_tile_scale_tile_loops(raw);
        const int shift = isl_options_get_tile_shift_point_loops(raw);
        isl_options_set_tile_scale_tile_loops(raw, 0);
        isl_options_set_tile_shift_point_loops(raw, 0);
        TileState state{&request.tile_sizes, parallel};
        schedule = isl_schedule_map_schedule_node_bottom_up(schedule, tile_band, &state);
        isl_options_set_tile_scale_tile_loops(raw, scale);
        isl_options_set_tile_shift_point_loops(raw, shift);
        if (schedule == nullptr || state.failed) {
            isl_schedule_free(schedule);
            isl_union_set_free(domain_copy);
            return std::unexpected(ctx.last_error());
        }
    }
    isl_union_map* map = isl_schedule_get_map(schedule);
    isl_schedule_free(schedule);
    map = isl_union_map_intersect_domain_union_set(map, domain_copy);
    Result<UnionMap> wrapped = detail::wrap<UnionMap>(ctx, map);
    if (!wrapped) {
        return std::unexpected(std::move(wrapped.error()));
    }
    return ComputedSchedule{std::move(*wrapped), widest_band};
}

} // namespace isl

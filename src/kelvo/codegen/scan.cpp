/*
 * Splits a schedule into separately scanned pieces when every map fixes its first output dimension
 * to a plain constant. The maps are bucketed by that constant in an ordered map, and each bucket
 * is rebuilt into a union map and passed to the build. The roots come back in increasing order of
 * the constant. A single nest is generated when the constants are missing or all equal. Any isl
 * failure, lifted into a `Result`, is returned at once.
 */
#include "kelvo/codegen/scan.hpp"

#include "kelvo/isl/map.hpp"
#include "kelvo/isl/set.hpp"

#include <map>
#include <optional>
#include <utility>

namespace kelvo_codegen {

using kelvo_schedule::lift;

Result<std::vector<isl::AstNode>> scan_schedule(const isl::AstBuild& build,
                                                isl::UnionMap&& schedule,
                                                const isl::AstBuild::Annotate* annotate) {
    auto generate = [&](isl::UnionMap&& part) {
        return lift(annotate != nullptr ? build.generate_annotated(std::move(part), *annotate)
                                        : build.generate(std::move(part)));
    };
    // The statements' maps by the value of the first schedule dimension, in schedule order.
    std::map<std::int64_t, std::vector<isl::Map>> groups;
    // Cleared by the first map that has no output dimension or whose first dimension is not a
    // plain fixed value. Every later map is then skipped, since the whole schedule will be scanned
    // as one nest.
    bool constant_first = true;
    Result<void> visited = lift(schedule.for_each_map([&](isl::Map map) {
        std::optional<std::int64_t> first;
        if (constant_first && map.dim(isl::DimType::Out) > 0) {
            first = map.plain_fixed_value(isl::DimType::Out, 0);
        }
        if (!first) {
            constant_first = false;
            return;
        }
        groups[*first].push_back(std::move(map));
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    // An empty schedule or one distinct constant gives nothing to split. For example, firsts 0, 0,
    // 0 form one group, so the schedule is scanned whole.
    if (!constant_first || groups.size() < 2) {
        Result<isl::AstNode> root = generate(std::move(schedule));
        if (!root) {
            return std::unexpected(std::move(root.error()));
        }
        std::vector<isl::AstNode> roots;
        roots.push_back(std::move(*root));
        return roots;
    }

    std::vector<isl::AstNode> roots;
    roots.reserve(groups.size());
    // `std::map` visits its keys in ascending order, so groups with firsts 2, 0, 1 are scanned and
    // returned as 0, 1, 2.
    for (auto& [first, maps] : groups) {
        // Each group starts as an empty union map in the build's context and gains its maps one by
        // one.
        Result<isl::UnionMap> none = lift(isl::UnionMap::empty(build.context()));
        if (!none) {
            return std::unexpected(std::move(none.error()));
        }
        isl::UnionMap group = std::move(*none);
        for (isl::Map& map : maps) {
            Result<isl::UnionMap> joined = lift(std::move(group).add_map(std::move(map)));
            if (!joined) {
                return std::unexpected(std::move(joined.error()));
            }
            group = std::move(*joined);
        }
        Result<isl::AstNode> root = generate(std::move(group));
        if (!root) {
            return std::unexpected(std::move(root.error()));
        }
        roots.push_back(std::move(*root));
    }
    return roots;
}

} // namespace kelvo_codegen

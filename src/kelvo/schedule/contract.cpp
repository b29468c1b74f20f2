#include "kelvo/schedule/contract.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/schedule/legality.hpp"

#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace kelvo_schedule {

namespace {

std::string names(const std::string& prefix, unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        out += (i > 0 ? ", " : "") + prefix + std::to_string(i);
    }
    return out;
}

// The isl condition that the instance running at the time named `a` may run before the one at
// the time named `b` (both `width` wide): b does not surely run first. Loops run in order except
// over the dimensions `order` marks parallel, whose iterations may run at once; at one time, the
// order of two instances is unknown unless the schedule is injective.
std::string may_run_before(const std::string& a, const std::string& b, unsigned width,
                           const ExecutionOrder& order) {
    std::string text;
    std::string prefix;
    for (unsigned e = 0; e < width; ++e) {
        const std::string ae = a + std::to_string(e);
        const std::string be = b + std::to_string(e);
        const bool parallel = e < order.parallel.size() && order.parallel[e];
        text +=
            (text.empty() ? "(" : " or (") + prefix +
            (parallel ? "(" + ae + " < " + be + " or " + ae + " > " + be + ")" : ae + " < " + be) +
            ")";
        prefix += ae + " = " + be + " and ";
    }
    if (!order.injective) {
        text += (text.empty() ? "(" : " or (") + prefix + "true)";
    }
    return text.empty() ? "false" : "(" + text + ")";
}

} // namespace

namespace {

// The pairs x -> y of instances of one statement where y may run after x and before some reader
// of the value x writes: the instances that must not take x's slot.
Result<isl::Map> conflicts(const isl::Map& writes, const isl::Map& reads,
                           const ExecutionOrder& order) {
    const unsigned w = writes.dim(isl::DimType::Out);
    Result<isl::Map> before = lift(isl::Map::read_from_str(
        writes.context(), "{ [" + names("a", w) + "] -> [" + names("b", w) +
                              "] : " + may_run_before("a", "b", w, order) + " }"));
    if (!before) {
        return std::unexpected(std::move(before.error()));
    }
    // x -> y with time(x) before time(y), and y -> x with time(y) before a read of x.
    Result<isl::Map> written_at = lift(writes.copy().reverse());
    Result<isl::Map> read_at = lift(reads.copy().reverse());
    if (!written_at || !read_at) {
        return std::unexpected(std::move(!written_at ? written_at.error() : read_at.error()));
    }
    Result<isl::Map> later = lift(writes.copy().apply_range(before->copy()));
    if (later) {
        later = lift(std::move(*later).apply_range(std::move(*written_at)));
    }
    Result<isl::Map> early = lift(writes.copy().apply_range(std::move(*before)));
    if (early) {
        early = lift(std::move(*early).apply_range(std::move(*read_at)));
    }
    if (early) {
        early = lift(std::move(*early).reverse());
    }
    if (!later || !early) {
        return std::unexpected(std::move(!later ? later.error() : early.error()));
    }
    return lift(std::move(*later).intersect(std::move(*early)));
}

// The pairs x -> y of the statement's instances that differ on dimension `dimension` only, by
// a multiple of `modulus` (any difference when `modulus` is 0): those that share a slot when
// that dimension is folded.
Result<isl::Map> same_slot(const isl::Context& context, const std::string& tuple, unsigned n,
                           std::uint32_t dimension, long modulus) {
    std::string condition;
    for (unsigned i = 0; i < n; ++i) {
        const std::string xi = "x" + std::to_string(i);
        const std::string yi = "y" + std::to_string(i);
        condition += i == dimension ? "(" + yi + " < " + xi + " or " + yi + " > " + xi + ")" +
                                          (modulus > 1 ? " and exists (m : " + yi + " = " + xi +
                                                             " + " + std::to_string(modulus) + "m)"
                                                       : "")
                                    : yi + " = " + xi;
        condition += i + 1 < n ? " and " : "";
    }
    return lift(isl::Map::read_from_str(context, "{ " + tuple + "[" + names("x", n) + "] -> " +
                                                     tuple + "[" + names("y", n) +
                                                     "] : " + condition + " }"));
}

void check_fold(const isl::Map& writes, const isl::Map& reads, std::uint32_t dimension,
                long modulus) {
    const unsigned n = writes.dim(isl::DimType::In);
    if (dimension >= n || modulus < 1 || reads.dim(isl::DimType::In) != n ||
        reads.dim(isl::DimType::Out) != writes.dim(isl::DimType::Out)) {
        throw kelvo::InternalError("storage contraction: a fold of dimension " +
                                   std::to_string(dimension) + " modulo " +
                                   std::to_string(modulus) + " does not fit the statement's " +
                                   std::to_string(n) + " dimensions and its schedule");
    }
}

// Whether no pair of `clashes` (conflicting instances that differ on the folded dimension only)
// differs by a multiple of `modulus` there.
Result<bool> no_clash(const isl::Map& clashes, const std::string& tuple, unsigned n,
                      std::uint32_t dimension, long modulus) {
    Result<isl::Map> shared = same_slot(clashes.context(), tuple, n, dimension, modulus);
    if (shared) {
        shared = lift(std::move(*shared).intersect(clashes.copy()));
    }
    if (!shared) {
        return std::unexpected(std::move(shared.error()));
    }
    return lift(shared->is_empty());
}

// The conflicting pairs that differ on dimension `dimension` only.
Result<isl::Map> clashes_along(const isl::Map& conflicting, const std::string& tuple, unsigned n,
                               std::uint32_t dimension) {
    Result<isl::Map> along = same_slot(conflicting.context(), tuple, n, dimension, 0);
    if (!along) {
        return along;
    }
    return lift(std::move(*along).intersect(conflicting.copy()));
}

} // namespace

Result<bool> fold_is_safe(const isl::Map& writes, const isl::Map& reads, std::uint32_t dimension,
                          long modulus, const ExecutionOrder& order) {
    check_fold(writes, reads, dimension, modulus);
    const unsigned n = writes.dim(isl::DimType::In);
    const std::string tuple = writes.space().tuple_name(isl::DimType::In).value_or("");
    Result<isl::Map> conflicting = conflicts(writes, reads, order);
    if (conflicting) {
        conflicting = clashes_along(*conflicting, tuple, n, dimension);
    }
    if (!conflicting) {
        return std::unexpected(std::move(conflicting.error()));
    }
    return no_clash(*conflicting, tuple, n, dimension, modulus);
}

Result<std::optional<Contraction>> best_contraction(const isl::Map& writes, const isl::Map& reads,
                                                    const ExecutionOrder& order) {
    std::optional<Contraction> best;
    const unsigned n = writes.dim(isl::DimType::In);
    if (n == 0) {
        return best;
    }
    check_fold(writes, reads, 0, 1);
    const std::string tuple = writes.space().tuple_name(isl::DimType::In).value_or("");
    // The conflicts do not depend on the fold: they are found once, and each fold is then an
    // intersection with the pairs it makes share a slot.
    Result<isl::Map> conflicting = conflicts(writes, reads, order);
    if (!conflicting) {
        return std::unexpected(std::move(conflicting.error()));
    }
    for (std::uint32_t d = 0; d < n; ++d) {
        const long limit = best ? best->modulus - 1 : max_contraction_modulus;
        if (limit < 1) {
            break;
        }
        Result<isl::Map> clashes = clashes_along(*conflicting, tuple, n, d);
        if (!clashes) {
            return std::unexpected(std::move(clashes.error()));
        }
        // The instances that share a slot modulo a multiple of k share it modulo k too, so when
        // a fold modulo the least common multiple of 1..limit is unsafe, every smaller one is:
        // one proof settles a dimension that cannot be folded.
        long multiple = 1;
        for (long k = 2; k <= limit; ++k) {
            multiple = std::lcm(multiple, k);
        }
        if (limit > 1) {
            Result<bool> any = no_clash(*clashes, tuple, n, d, multiple);
            if (!any) {
                return std::unexpected(std::move(any.error()));
            }
            if (!*any) {
                continue;
            }
        }
        for (long k = 1; k <= limit; ++k) {
            Result<bool> safe = no_clash(*clashes, tuple, n, d, k);
            if (!safe) {
                return std::unexpected(std::move(safe.error()));
            }
            if (*safe) {
                best = Contraction{d, k};
                break;
            }
        }
    }
    return best;
}

namespace {

// The maps of `map` by the tuple name of their domains.
Result<std::map<std::string, isl::Map>> maps_by_name(const isl::UnionMap& map) {
    std::map<std::string, isl::Map> out;
    Result<void> visited = lift(map.for_each_map([&](isl::Map part) {
        if (std::optional<std::string> name = part.space().tuple_name(isl::DimType::In)) {
            out.insert_or_assign(std::move(*name), std::move(part));
        }
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    return out;
}

// Projects out of every map of `writes` and `reads` (the times of instances and of their
// readers, in one schedule) the time dimensions that every map of `writes` fixes to one and the
// same constant, and drops their entries from `parallel`.
Result<void> drop_constant_dimensions(std::map<std::string, isl::Map>& writes,
                                      std::map<std::string, isl::Map>& reads,
                                      std::vector<bool>& parallel) {
    if (writes.empty()) {
        return {};
    }
    const unsigned width = writes.begin()->second.dim(isl::DimType::Out);
    for (unsigned e = width; e-- > 0;) {
        std::optional<std::int64_t> common;
        bool constant = true;
        for (const auto& [name, map] : writes) {
            const std::optional<std::int64_t> value = map.plain_fixed_value(isl::DimType::Out, e);
            constant = constant && value && (!common || *common == *value);
            common = value;
        }
        if (!constant) {
            continue;
        }
        for (auto* maps : {&writes, &reads}) {
            for (auto& [name, map] : *maps) {
                Result<isl::Map> narrower =
                    lift(std::move(map).project_out(isl::DimType::Out, e, 1));
                if (!narrower) {
                    return std::unexpected(std::move(narrower.error()));
                }
                map = std::move(*narrower);
            }
        }
        if (e < parallel.size()) {
            parallel.erase(parallel.begin() + e);
        }
    }
    return {};
}

} // namespace

Result<std::map<std::string, Contraction>>
storage_contractions(const kelvo_transform::System& system,
                     const std::vector<Statement>& statements, const isl::UnionMap& schedule,
                     const std::vector<bool>& parallel, unsigned long max_operations) {
    std::map<std::string, Contraction> result;
    if (statements.empty()) {
        return result;
    }
    const isl::Context& context = schedule.context();
    Result<bool> injective = lift(schedule.is_injective());
    if (!injective) {
        return std::unexpected(std::move(injective.error()));
    }
    // The time of every reader of each instance, by the instance's statement.
    Result<isl::UnionMap> read_times = dependences(context, statements);
    if (read_times) {
        read_times = lift(std::move(*read_times).apply_range(schedule.copy()));
    }
    if (!read_times) {
        return std::unexpected(std::move(read_times.error()));
    }
    auto reads = maps_by_name(*read_times);
    auto writes = reads ? maps_by_name(schedule) : std::move(reads);
    if (!writes) {
        return std::unexpected(std::move(writes.error()));
    }
    // A time dimension that holds the same constant for every instance orders nothing, and each
    // one the proofs carry multiplies their disjuncts: padded and 2d+1 schedules have many.
    std::vector<bool> kept = parallel;
    if (Result<void> dropped = drop_constant_dimensions(*writes, *reads, kept); !dropped) {
        return std::unexpected(std::move(dropped.error()));
    }

    // A proof over many dimensions can take long: its order relations have a disjunct per
    // dimension of the schedule.
    isl::OperationBudget budget(context, max_operations);

    for (const kelvo_transform::Variable& local : system.locals) {
        const Statement* producer = nullptr;
        bool reduced = false;
        for (const Statement& statement : statements) {
            if (const auto* init = statement.kind.as<StatementKind::ReductionInit>()) {
                reduced = reduced || init->variable == local.name;
            } else if (const auto* update = statement.kind.as<StatementKind::ReductionUpdate>()) {
                reduced = reduced || update->variable == local.name;
            } else if (statement.name == local.name) {
                producer = &statement;
            }
        }
        const auto write = producer != nullptr ? writes->find(producer->name) : writes->end();
        if (reduced || write == writes->end() || write->second.dim(isl::DimType::In) == 0) {
            continue;
        }
        // A proof relates a value's coordinates and the times of its write and read in one
        // tuple; one wider than isl texts may have leaves the local as it is.
        if (write->second.dim(isl::DimType::In) + 2 * write->second.dim(isl::DimType::Out) >
            isl::max_tuple_entries) {
            continue;
        }
        const auto read = reads->find(producer->name);
        std::optional<isl::Map> none;
        if (read == reads->end()) {
            // Nothing reads the local: no read can be overtaken.
            Result<isl::Map> empty = lift(write->second.copy().subtract(write->second.copy()));
            if (!empty) {
                return std::unexpected(std::move(empty.error()));
            }
            none = std::move(*empty);
        }
        auto found = best_contraction(write->second, none ? *none : read->second,
                                      ExecutionOrder{*injective, kept});
        if (!found && budget.exhausted()) {
            // The proofs ran out of their budget: this local and the ones after it
            // keep their full storage.
            break;
        }
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (*found) {
            result.emplace(local.name, **found);
        }
    }
    return result;
}

} // namespace kelvo_schedule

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

Result<bool> fold_is_safe(const isl::Map& writes, const isl::Map& reads, std::uint32_t dimension,
                          long modulus, const ExecutionOrder& order) {
    const unsigned n = writes.dim(isl::DimType::In);
    const unsigned w = writes.dim(isl::DimType::Out);
    if (dimension >= n || modulus < 1 || reads.dim(isl::DimType::In) != n ||
        reads.dim(isl::DimType::Out) != w) {
        throw kelvo::InternalError("storage contraction: a fold of dimension " +
                                   std::to_string(dimension) + " modulo " +
                                   std::to_string(modulus) + " does not fit the statement's " +
                                   std::to_string(n) + " dimensions and its schedule");
    }
    const isl::Context& context = writes.context();
    const std::string tuple = writes.space().tuple_name(isl::DimType::In).value_or("");
    // Each instance beside its coordinates: x -> [x, time(x)], then x -> [x, time(x), r] for
    // the time r of every reader of x.
    Result<isl::Map> written = lift(isl::Map::read_from_str(
        context, "{ " + tuple + "[" + names("x", n) + "] -> [" + names("x", n) + "] }"));
    if (written) {
        written = lift(std::move(*written).flat_range_product(writes.copy()));
    }
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    Result<isl::Map> read = lift(written->copy().flat_range_product(reads.copy()));
    Result<isl::Set> values =
        read ? lift(std::move(*read).range()) : Result<isl::Set>(std::unexpected(read.error()));
    Result<isl::Set> instances = lift(std::move(*written).range());
    if (!values || !instances) {
        return std::unexpected(std::move(!values ? values.error() : instances.error()));
    }

    // From a value x (written at a, read at r) to every other instance y (running at b) that
    // writes x's slot and may run after x and before that read of x. A reader running at b is
    // y itself (under an injective schedule), which reads its operands before it writes.
    std::string same_slot;
    for (unsigned i = 0; i < n; ++i) {
        const std::string xi = "x" + std::to_string(i);
        const std::string yi = "y" + std::to_string(i);
        // Another instance: it differs from x on the folded dimension only.
        same_slot += i == dimension
                         ? "exists (m : " + yi + " = " + xi + " + " + std::to_string(modulus) +
                               "m) and (" + yi + " < " + xi + " or " + yi + " > " + xi + ")"
                         : yi + " = " + xi;
        same_slot += i + 1 < n ? " and " : "";
    }
    const std::string overwrite = "{ [" + names("x", n) + (w > 0 ? ", " : "") + names("a", w) +
                                  (w > 0 ? ", " : "") + names("r", w) + "] -> [" + names("y", n) +
                                  (w > 0 ? ", " : "") + names("b", w) +
                                  "] : " + may_run_before("a", "b", w, order) + " and " +
                                  may_run_before("b", "r", w, order) + " and " + same_slot + " }";
    Result<isl::Map> relation = lift(isl::Map::read_from_str(context, overwrite));
    Result<isl::Set> clobbered = relation ? lift(std::move(*values).apply(std::move(*relation)))
                                          : Result<isl::Set>(std::unexpected(relation.error()));
    if (clobbered) {
        clobbered = lift(std::move(*clobbered).intersect(std::move(*instances)));
    }
    if (!clobbered) {
        return std::unexpected(std::move(clobbered.error()));
    }
    return lift(clobbered->is_empty());
}

Result<std::optional<Contraction>> best_contraction(const isl::Map& writes, const isl::Map& reads,
                                                    const ExecutionOrder& order) {
    std::optional<Contraction> best;
    const unsigned n = writes.dim(isl::DimType::In);
    for (std::uint32_t d = 0; d < n; ++d) {
        const long limit = best ? best->modulus - 1 : max_contraction_modulus;
        // The instances that share a slot modulo a multiple of k share it modulo k too, so when
        // a fold modulo the least common multiple of 1..limit is unsafe, every smaller one is:
        // one proof settles a dimension that cannot be folded.
        long multiple = 1;
        for (long k = 2; k <= limit; ++k) {
            multiple = std::lcm(multiple, k);
        }
        if (limit > 1) {
            Result<bool> any = fold_is_safe(writes, reads, d, multiple, order);
            if (!any) {
                return std::unexpected(std::move(any.error()));
            }
            if (!*any) {
                continue;
            }
        }
        for (long k = 1; k <= limit; ++k) {
            Result<bool> safe = fold_is_safe(writes, reads, d, k, order);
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
                     const std::vector<bool>& parallel) {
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

    // Contraction only saves memory, so its proofs count against a budget of their own, as
    // large as the call's, and running out of it leaves the storage as it is rather than failing
    // the call. (A proof over many dimensions can take seconds: its order relations have a
    // disjunct per dimension of the schedule.)
    isl::OperationBudget budget(context, context.max_operations());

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

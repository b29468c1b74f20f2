/*
 * Splits a schedule over processes. It picks the first schedule dimension that varies and is
 * parallel, and refuses the schedule when none fits or when updates of one reduction result would
 * fall in different blocks of it. It then describes what blocks exchange, touch and own. Blocks
 * are isl sets of schedule times bounded by named parameters (the lo/hi parameter pairs), with
 * outer dimensions optionally fixed at the step parameters, so every result stays symbolic in the
 * block bounds. Data flows from each statement's schedule map (`times`) and written points
 * (`writes`) through the dependence maps: blocks are pulled back to instances, dependences are cut
 * to them, and producers are pushed forward to variable points.
 */
#include "kelvo/schedule/distribute.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/support/text.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <type_traits>
#include <variant>

namespace kelvo_schedule {

// Name of the parameter that pins schedule dimension k at an outer step; for example, k = 2 gives
// "_kelvo_p2".
std::string outer_step_param(unsigned k) {
    return "_kelvo_p" + std::to_string(k);
}

namespace {

// "[c0, c1, ...]" over `width` dimensions.
std::string time_tuple(unsigned width) {
    // Example: width 3 gives "[c0, c1, c2]".
    std::vector<std::string> names;
    for (unsigned k = 0; k < width; ++k) {
        names.push_back("c" + std::to_string(k));
    }
    return "[" + kelvo::text::join(names, ", ") + "]";
}

// The times whose dimension `d` lies in [lo, hi], and, with `outer`, whose dimensions before `d`
// are the outer step parameters.
Result<isl::Set> times_in_block(const isl::Context& context, unsigned width, unsigned d,
                                std::string_view lo, std::string_view hi, bool outer) {
    // Example: width 3, d = 1 and `outer` build "[lo, hi, _kelvo_p0] -> { [c0, c1, c2] : lo <= c1
    // <= hi and c0 = _kelvo_p0 }", with lo and hi being the given parameter names. Without
    // `outer`, c0 is left free.
    std::vector<std::string> params{std::string(lo), std::string(hi)};
    std::string constraints =
        std::string(lo) + " <= c" + std::to_string(d) + " <= " + std::string(hi);
    for (unsigned k = 0; outer && k < d; ++k) {
        params.push_back(outer_step_param(k));
        constraints += " and c" + std::to_string(k) + " = " + outer_step_param(k);
    }
    return lift(isl::Set::read_from_str(context, "[" + kelvo::text::join(params, ", ") + "] -> { " +
                                                     time_tuple(width) + " : " + constraints +
                                                     " }"));
}

// The point of its variable that each instance of `statement` writes, as a map from the
// statement's instances (tuple named after it) to the variable's points (named after the
// variable); the variable's name in `variable`.
Result<isl::Map> written_points(const Statement& statement, std::string& variable) {
    // Reduction updates write through their projection. Reduction inits write their own instance's
    // coordinates into the reduction variable. Other statements write their own coordinates under
    // their own name.
    Result<isl::Map> map = [&]() -> Result<isl::Map> {
        if (const auto* update = statement.kind.as<StatementKind::ReductionUpdate>()) {
            variable = update->variable;
            return lift(update->projection->copy().into_map());
        }
        variable = statement.name;
        if (const auto* init = statement.kind.as<StatementKind::ReductionInit>()) {
            variable = init->variable;
        }
        return lift(statement.domain.copy().identity());
    }();
    if (map) {
        map = lift(std::move(*map).set_tuple_name(isl::DimType::In, statement.name));
    }
    if (map) {
        map = lift(std::move(*map).set_tuple_name(isl::DimType::Out, variable));
    }
    // The domain is named first so its space matches the map's input, and restricting to it keeps
    // only instances that exist.
    Result<isl::Set> domain = lift(statement.domain.copy().set_tuple_name(statement.name));
    if (!domain) {
        return failed(domain);
    }
    if (map) {
        map = lift(std::move(*map).intersect_domain(std::move(*domain)));
    }
    return map;
}

// Adds `points` to the entry of `variable` in `into`.
Result<void> add_points(std::vector<VariablePoints>& into, const std::string& variable,
                        isl::Set points) {
    // Empty sets add no entry, so a variable appears only once it has points. It appears at most
    // once, because later points are united into its entry.
    Result<bool> empty = lift(points.is_empty());
    if (!empty) {
        return failed(empty);
    }
    if (*empty) {
        return {};
    }
    for (VariablePoints& entry : into) {
        if (entry.variable == variable) {
            Result<isl::Set> joined = lift(std::move(entry.points).union_(std::move(points)));
            if (!joined) {
                return failed(joined);
            }
            entry.points = std::move(*joined);
            return {};
        }
    }
    into.push_back(VariablePoints{variable, std::move(points)});
    return {};
}

// Whether some pair of `pairs` (schedule times to schedule times) agrees on the dimensions before
// `d` and differs on `d`, or, with `any_outer`, differs on `d` at all.
Result<bool> crosses(isl::Map pairs, unsigned d, bool any_outer) {
    // Without `any_outer`, the test is exactly that of carries_dependence on dimension d.
    if (!any_outer) {
        Result<isl::UnionMap> all = lift(isl::UnionMap::from_map(std::move(pairs)));
        if (!all) {
            return failed(all);
        }
        return carries_dependence(std::move(*all), d);
    }
    // With `any_outer`, the differences (target minus source) are scanned for a value of at least
    // 1 or at most -1 on dimension d, whatever the earlier dimensions do. Example: times (0, 2) to
    // (1, 5) give the delta (1, 3), which counts as crossing d = 1 even though dimension 0 also
    // differs.
    Result<isl::Set> deltas = lift(std::move(pairs).deltas());
    if (!deltas) {
        return failed(deltas);
    }
    for (const bool above : {true, false}) {
        Result<isl::Set> apart =
            above ? lift(deltas->copy().lower_bound_si(isl::DimType::Out, d, 1))
                  : lift(deltas->copy().upper_bound_si(isl::DimType::Out, d, -1));
        Result<bool> empty = apart ? lift(apart->is_empty()) : Result<bool>(failed(apart));
        if (!empty) {
            return failed(empty);
        }
        if (!*empty) {
            return true;
        }
    }
    return false;
}

// The pairs of times of the instance pairs `pairs` (statement instances to statement instances).
Result<isl::Map> time_pairs(const isl::Map& pairs, const std::map<std::string, isl::Map>& times) {
    // Statements are found by the tuple names of the pair map; a name missing from the schedule is
    // an internal error.
    const auto from = times.find(pairs.space().tuple_name(isl::DimType::In).value_or(""));
    const auto to = times.find(pairs.space().tuple_name(isl::DimType::Out).value_or(""));
    if (from == times.end() || to == times.end()) {
        throw kelvo::InternalError("a dependence between statements the schedule does not hold");
    }
    // Reversing the source's schedule gives time to instance; applying the pairs and then the
    // target's schedule gives source time to target time.
    Result<isl::Map> result = lift(from->second.copy().reverse());
    if (result) {
        result = lift(std::move(*result).apply_range(pairs.copy()));
    }
    if (result) {
        result = lift(std::move(*result).apply_range(to->second.copy()));
    }
    return result;
}

namespace kt = kelvo_transform;

// Each read of a variable in `expression` (as `for_each_read` finds them), with the points of
// the equation's index space where its value is needed.
// `searched` turns false when the expression holds a node whose reads are not searched (a
// reduction, convolution or selection inside it).
void reads_with_context(const kt::Expr& expression,
                        std::vector<std::pair<Read, const kt::Expr*>>& reads,
                        bool* searched = nullptr) {
    // The stored node pointers point into `expression`, so they stay valid only while it does.
    const bool all = for_each_read(expression, [&](Read read, const kt::Expr& node) {
        reads.emplace_back(std::move(read), &node);
    });
    // `searched` only ever turns false here, so callers start it true and it ends up recording
    // whether any expression had unsearched nodes.
    if (!all && searched != nullptr) {
        *searched = false;
    }
}

// Adds to `footprint` the points of the inputs (the variables no statement writes) that the
// instances `instances` of `statement` read; `searched` turns false when some reads could not be
// found.
Result<void> input_reads(const Statement& statement, const isl::Set& instances,
                         const std::map<std::string, std::pair<std::string, isl::Map>>& writes,
                         std::vector<VariablePoints>& footprint, bool& searched) {
    // Only plain definitions and reduction update bodies are searched; a reduction init
    // contributes no reads.
    std::vector<std::pair<Read, const kt::Expr*>> reads;
    if (const auto* plain = statement.kind.as<StatementKind::Plain>()) {
        for (const StatementKind::Definition& definition : plain->definitions) {
            reads_with_context(definition.equation->expr, reads, &searched);
        }
    } else if (const auto* update = statement.kind.as<StatementKind::ReductionUpdate>()) {
        reads_with_context(*update->body, reads, &searched);
    }
    for (auto& [read, node] : reads) {
        // A read of any variable that some statement writes is skipped here; those points reach
        // the footprint through the dependences instead.
        const bool written = std::any_of(writes.begin(), writes.end(), [&](const auto& entry) {
            return entry.second.first == read.second;
        });
        if (written) {
            continue;
        }
        // The value is needed on the node's context when it has one, else on the whole statement
        // domain. Tuple names are reset so this set can intersect the block's instances, whose
        // tuple carries the statement name.
        Result<isl::Set> where =
            lift((node->context_domain ? *node->context_domain : statement.domain)
                     .copy()
                     .reset_tuple_name());
        Result<isl::Set> mine =
            where ? lift(instances.copy().reset_tuple_name()) : Result<isl::Set>(failed(where));
        if (mine) {
            where = lift(std::move(*where).intersect(std::move(*mine)));
        }
        // Mapping those instances through the access and taking the range gives the input points
        // read, which are then named after the input.
        Result<isl::Map> map =
            where ? lift(read.first.copy().into_map()) : Result<isl::Map>(failed(where));
        if (map) {
            map = lift(std::move(*map).reset_tuple_name(isl::DimType::In));
        }
        if (map) {
            map = lift(std::move(*map).intersect_domain(std::move(*where)));
        }
        Result<isl::Set> points =
            map ? lift(std::move(*map).range()) : Result<isl::Set>(failed(map));
        if (points) {
            points = lift(std::move(*points).set_tuple_name(read.second));
        }
        Result<void> added = points ? add_points(footprint, read.second, std::move(*points))
                                    : Result<void>(failed(points));
        if (!added) {
            return added;
        }
    }
    return {};
}

// The dependences of the plain statement `consumer` on the statements that write what it reads
// (`writes`: statement name to its variable and written points), each read restricted to the
// points where its value is needed: the values that cross between processes are exactly those
// read, where `dependences` counts every read of an equation at every point of it.
Result<std::vector<isl::Map>>
exact_dependences(const Statement& consumer,
                  const std::map<std::string, std::pair<std::string, isl::Map>>& writes) {
    // The caller passes only plain statements, so `plain` is set.
    std::vector<isl::Map> found;
    const auto* plain = consumer.kind.as<StatementKind::Plain>();
    for (const StatementKind::Definition& definition : plain->definitions) {
        std::vector<std::pair<Read, const kt::Expr*>> reads;
        reads_with_context(definition.equation->expr, reads);
        for (auto& [read, node] : reads) {
            // Each read is limited to its node's context within the consumer domain, and to the
            // definition's body domain as parameter constraints.
            Result<isl::Set> where =
                lift((node->context_domain ? *node->context_domain : consumer.domain)
                         .copy()
                         .reset_tuple_name());
            Result<isl::Set> domain = lift(consumer.domain.copy().reset_tuple_name());
            if (!domain) {
                return failed(domain);
            }
            if (where) {
                where = lift(std::move(*where).intersect(std::move(*domain)));
            }
            if (where) {
                where = lift(std::move(*where).intersect_params(definition.body_domain->copy()));
            }
            if (where) {
                where = lift(std::move(*where).set_tuple_name(consumer.name));
            }
            Result<isl::Map> map =
                where ? lift(read.first.copy().into_map()) : Result<isl::Map>(failed(where));
            if (map) {
                map = lift(std::move(*map).set_tuple_name(isl::DimType::In, consumer.name));
            }
            if (map) {
                map = lift(std::move(*map).set_tuple_name(isl::DimType::Out, read.second));
            }
            if (map) {
                map = lift(std::move(*map).intersect_domain(std::move(*where)));
            }
            if (!map) {
                return failed(map);
            }
            for (const auto& [producer, written] : writes) {
                if (written.first != read.second) {
                    continue;
                }
                // Composing the read access with the reversed write map pairs each consumer
                // instance with the producer instances that wrote the point it reads. Reversing
                // that gives producer to consumer, the direction the dependence maps use. Each
                // producer of the variable yields its own map.
                Result<isl::Map> back = lift(written.second.copy().reverse());
                Result<isl::Map> dependence = back ? lift(map->copy().apply_range(std::move(*back)))
                                                   : Result<isl::Map>(failed(back));
                if (dependence) {
                    dependence = lift(std::move(*dependence).reverse());
                }
                Result<bool> empty =
                    dependence ? lift(dependence->is_empty()) : Result<bool>(failed(dependence));
                if (!empty) {
                    return failed(empty);
                }
                // Empty pairings are dropped, so no empty maps reach the exchange and footprint
                // computations.
                if (!*empty) {
                    found.push_back(std::move(*dependence));
                }
            }
        }
    }
    return found;
}

// Every map of `union_map`.
Result<std::vector<isl::Map>> maps_of(const isl::UnionMap& union_map) {
    std::vector<isl::Map> maps;
    Result<void> visited =
        lift(union_map.for_each_map([&](isl::Map map) { maps.push_back(std::move(map)); }));
    if (!visited) {
        return failed(visited);
    }
    return maps;
}

// The refusal of a schedule none of whose dimensions can be distributed: `carrying` is the first
// dimension that takes several values (and carries a dependence).
Result<Distribution> no_dimension(unsigned carrying, const std::vector<isl::Map>& dependences,
                                  const std::vector<isl::Map>& conflicts,
                                  const std::map<std::string, isl::Map>& times) {
    // Dependences are tried before conflicts. The first map whose time pairs are carried by
    // `carrying` names the culprit; if none is, the message names no pair.
    std::string what;
    for (const std::vector<isl::Map>* group : {&dependences, &conflicts}) {
        for (const isl::Map& pairs : *group) {
            if (!what.empty()) {
                break;
            }
            Result<isl::Map> timed = time_pairs(pairs, times);
            Result<bool> carried =
                timed ? crosses(std::move(*timed), carrying, false) : Result<bool>(failed(timed));
            if (!carried) {
                return failed(carried);
            }
            if (*carried) {
                const std::string from = pairs.space().tuple_name(isl::DimType::In).value_or("?");
                const std::string to = pairs.space().tuple_name(isl::DimType::Out).value_or("?");
                // For a dependence the in tuple is the producer, so the text reads "consumer reads
                // producer". For a conflict, the in tuple's name is reported as the reduction.
                what = group == &dependences ? " ('" + to + "' reads '" + from + "')"
                                             : " (two updates of the reduction '" + from + "')";
            }
        }
    }
    return std::unexpected(CodegenError::illegal_schedule(
        "the schedule cannot be distributed over processes: no dimension of it runs its "
        "iterations independently. Schedule dimension " +
        std::to_string(carrying) + " carries a dependence" + what +
        " and every dimension before it takes a single value; give a schedule whose outer "
        "dimension, or one under loops that run in order, carries no dependence (schedule_auto() "
        "looks for one)"));
}

} // namespace

Result<Distribution> distribute(const isl::Context& context,
                                const std::vector<Statement>& statements,
                                const isl::UnionMap& schedule) {
    // `parallel` below holds one flag per dimension up to this width.
    Result<std::uint32_t> width = schedule_width(schedule);
    if (!width) {
        return failed(width);
    }
    Result<isl::UnionMap> pairs = conflict_times(context, statements, schedule);
    if (!pairs) {
        return failed(pairs);
    }
    Result<std::vector<bool>> parallel = parallel_dimensions_of(context, *pairs, *width);
    if (!parallel) {
        return failed(parallel);
    }
    // The schedule's map of each statement, and the dimensions on which each map is a constant.
    std::map<std::string, isl::Map> times;
    // A dimension stays constant only if every statement's map has it and plainly fixes it to one
    // value; a map narrower than the width makes it non-constant.
    std::vector<bool> constant(*width, true);
    Result<std::vector<isl::Map>> schedule_maps = maps_of(schedule);
    if (!schedule_maps) {
        return failed(schedule_maps);
    }
    std::optional<isl::Set> all_times;
    for (isl::Map& map : *schedule_maps) {
        for (unsigned k = 0; k < *width; ++k) {
            if (k >= map.dim(isl::DimType::Out) ||
                !map.plain_fixed_value(isl::DimType::Out, k).has_value()) {
                constant[k] = false;
            }
        }
        // `all_times` gathers the union of every map's range: the times the schedule uses.
        Result<isl::Set> range = lift(map.copy().range());
        if (range && all_times) {
            range = lift(std::move(*all_times).union_(std::move(*range)));
        }
        if (!range) {
            return failed(range);
        }
        all_times = std::move(*range);
        const std::optional<std::string> name = map.space().tuple_name(isl::DimType::In);
        if (!name) {
            throw kelvo::InternalError("a schedule map of no statement: " + map.to_string());
        }
        // Keyed by the in tuple's name; a later map with the same name replaces an earlier one.
        times.insert_or_assign(*name, std::move(map));
    }
    if (!all_times) {
        return std::unexpected(
            CodegenError::not_supported("a program without statements has nothing to distribute"));
    }
    // A failure of the dependences is carried into `conflict_union`, so one check covers both.
    Result<isl::UnionMap> dependence_union = dependences(context, statements);
    Result<isl::UnionMap> conflict_union = dependence_union
                                               ? reduction_conflicts(context, statements)
                                               : Result<isl::UnionMap>(failed(dependence_union));
    if (!conflict_union) {
        return failed(conflict_union);
    }
    Result<std::vector<isl::Map>> dependence_maps = maps_of(*dependence_union);
    Result<std::vector<isl::Map>> conflict_maps =
        dependence_maps ? maps_of(*conflict_union)
                        : Result<std::vector<isl::Map>>(failed(dependence_maps));
    if (!conflict_maps) {
        return failed(conflict_maps);
    }

    std::optional<unsigned> chosen;
    std::optional<unsigned> first_varying;
    // Constant dimensions are skipped because they have no iterations to split. Example: with
    // width 3, dimension 0 fixed, dimension 1 varying but not parallel, and dimension 2 parallel,
    // the loop chooses 2 and records 1 as the first varying.
    for (unsigned k = 0; k < *width && !chosen; ++k) {
        if (constant[k]) {
            continue;
        }
        if (!first_varying) {
            first_varying = k;
        }
        if ((*parallel)[k]) {
            chosen = k;
        }
    }
    if (!chosen) {
        // If no dimension varies, there are no iterations to split. Otherwise the refusal names
        // the first varying dimension, which is then known not to be parallel.
        if (!first_varying) {
            return std::unexpected(CodegenError::illegal_schedule(
                "the schedule cannot be distributed over processes: every dimension of it takes "
                "a single value, so there are no iterations to split"));
        }
        return no_dimension(*first_varying, *dependence_maps, *conflict_maps, times);
    }
    const unsigned d = *chosen;

    // The updates of one reduction result add into one place in turn: they must stay in one
    // block.
    for (const isl::Map& conflict : *conflict_maps) {
        // Unlike the test in no_dimension, any difference on d counts here, even between times
        // that differ on earlier dimensions.
        Result<isl::Map> timed = time_pairs(conflict, times);
        Result<bool> apart =
            timed ? crosses(std::move(*timed), d, true) : Result<bool>(failed(timed));
        if (!apart) {
            return failed(apart);
        }
        if (*apart) {
            return std::unexpected(CodegenError::illegal_schedule(
                "the schedule cannot be distributed over processes: the updates of the reduction "
                "'" +
                conflict.space().tuple_name(isl::DimType::In).value_or("?") +
                "' into one result run at different values of schedule dimension " +
                std::to_string(d) +
                ", the dimension distributed over processes; give a schedule that runs all the "
                "updates of a result at one value of it"));
        }
    }

    // What each statement writes.
    std::map<std::string, std::pair<std::string, isl::Map>> writes;
    for (const Statement& statement : statements) {
        std::string variable;
        // Every statement gets an entry keyed by its name, whether or not it has instances.
        Result<isl::Map> written = written_points(statement, variable);
        if (!written) {
            return failed(written);
        }
        writes.insert_or_assign(statement.name, std::pair{variable, std::move(*written)});
    }

    // The exchanges and footprints follow the reads exactly: the plain statements' reads where
    // their values are needed, the other statements' dependences as they are.
    std::vector<isl::Map> reads;
    // Dependences into non-plain consumers are kept as dependences() gives them. Those into plain
    // consumers are dropped and replaced below by exact_dependences.
    for (isl::Map& dependence : *dependence_maps) {
        const std::string consumer = dependence.space().tuple_name(isl::DimType::Out).value_or("");
        const bool plain =
            std::any_of(statements.begin(), statements.end(), [&](const Statement& s) {
                return s.name == consumer && s.kind.as<StatementKind::Plain>() != nullptr;
            });
        if (!plain) {
            reads.push_back(std::move(dependence));
        }
    }
    for (const Statement& statement : statements) {
        if (statement.kind.as<StatementKind::Plain>() == nullptr) {
            continue;
        }
        Result<std::vector<isl::Map>> exact = exact_dependences(statement, writes);
        if (!exact) {
            return failed(exact);
        }
        std::move(exact->begin(), exact->end(), std::back_inserter(reads));
    }
    *dependence_maps = std::move(reads);

    // Only the chosen dimension and the times used are set here; the point lists are filled below.
    Distribution result{d, std::move(*all_times), {}, {}, {}};
    // Exchanges are computed only when d > 0: the sender's block fixes every earlier dimension at
    // the step parameters, while the receiver's block leaves them free. With d = 0, `exchanged`
    // stays empty.
    if (d > 0) {
        Result<isl::Set> sent =
            times_in_block(context, *width, d, sender_lo_param, sender_hi_param, true);
        Result<isl::Set> read =
            sent ? times_in_block(context, *width, d, receiver_lo_param, receiver_hi_param, false)
                 : Result<isl::Set>(failed(sent));
        if (!read) {
            return failed(read);
        }
        for (const isl::Map& dependence : *dependence_maps) {
            const std::string producer =
                dependence.space().tuple_name(isl::DimType::In).value_or("");
            const std::string consumer =
                dependence.space().tuple_name(isl::DimType::Out).value_or("");
            const auto produced_at = times.find(producer);
            const auto read_at = times.find(consumer);
            const auto written = writes.find(producer);
            if (produced_at == times.end() || read_at == times.end() || written == writes.end()) {
                throw kelvo::InternalError("a dependence between statements the schedule does "
                                           "not hold");
            }
            // The producer instances in the sender's block at the step, and the consumer
            // instances in the receiver's block.
            Result<isl::Map> back = lift(produced_at->second.copy().reverse());
            Result<isl::Set> sources =
                back ? lift(sent->copy().apply(std::move(*back))) : Result<isl::Set>(failed(back));
            Result<isl::Map> read_back = sources ? lift(read_at->second.copy().reverse())
                                                 : Result<isl::Map>(failed(sources));
            Result<isl::Set> targets = read_back ? lift(read->copy().apply(std::move(*read_back)))
                                                 : Result<isl::Set>(failed(read_back));
            // The producers left after cutting both ends are mapped through their write map, so
            // `exchanged` lists variable points rather than instances.
            Result<isl::Map> crossing =
                targets ? lift(dependence.copy().intersect_domain(std::move(*sources)))
                        : Result<isl::Map>(failed(targets));
            if (crossing) {
                crossing = lift(std::move(*crossing).intersect_range(std::move(*targets)));
            }
            Result<isl::Set> producers =
                crossing ? lift(std::move(*crossing).domain()) : Result<isl::Set>(failed(crossing));
            Result<isl::Set> points =
                producers ? lift(std::move(*producers).apply(written->second.second.copy()))
                          : Result<isl::Set>(failed(producers));
            Result<void> added =
                points ? add_points(result.exchanged, written->second.first, std::move(*points))
                       : Result<void>(failed(points));
            if (!added) {
                return failed(added);
            }
        }
    }

    // What a process touches: the points its instances write, and the points they read.
    Result<isl::Set> mine =
        times_in_block(context, *width, d, block_lo_param, block_hi_param, false);
    if (!mine) {
        return failed(mine);
    }
    // Pulls the block's times back to a statement's instances; `times.at` requires that the
    // statement has a schedule map.
    auto instances_in_block = [&](const std::string& statement) -> Result<isl::Set> {
        Result<isl::Map> back = lift(times.at(statement).copy().reverse());
        return back ? lift(mine->copy().apply(std::move(*back))) : Result<isl::Set>(failed(back));
    };
    // The inputs' points they read, unless some reads cannot be found: then every input is read
    // whole.
    std::vector<VariablePoints> inputs;
    bool searched = true;
    for (const Statement& statement : statements) {
        if (!times.contains(statement.name)) {
            continue; // no instances: isl keeps no map of an empty domain
        }
        // Each statement in the block adds the points it writes to the footprint, while its reads
        // of inputs go to `inputs` first.
        const auto& [variable, written] = writes.at(statement.name);
        Result<isl::Set> instances = instances_in_block(statement.name);
        Result<void> read = instances ? input_reads(statement, *instances, writes, inputs, searched)
                                      : Result<void>(failed(instances));
        if (!read) {
            return failed(read);
        }
        Result<isl::Set> points = instances ? lift(std::move(*instances).apply(written.copy()))
                                            : Result<isl::Set>(failed(instances));
        Result<void> added = points ? add_points(result.footprint, variable, std::move(*points))
                                    : Result<void>(failed(points));
        if (!added) {
            return failed(added);
        }
    }
    // For every dependence, the producer instances that block consumers read are mapped to the
    // points they wrote and added under the producer's variable.
    for (const isl::Map& dependence : *dependence_maps) {
        const std::string producer = dependence.space().tuple_name(isl::DimType::In).value_or("");
        const std::string consumer = dependence.space().tuple_name(isl::DimType::Out).value_or("");
        const auto& [variable, written] = writes.at(producer);
        Result<isl::Set> readers = instances_in_block(consumer);
        Result<isl::Map> read = readers
                                    ? lift(dependence.copy().intersect_range(std::move(*readers)))
                                    : Result<isl::Map>(failed(readers));
        Result<isl::Set> sources =
            read ? lift(std::move(*read).domain()) : Result<isl::Set>(failed(read));
        Result<isl::Set> points = sources ? lift(std::move(*sources).apply(written.copy()))
                                          : Result<isl::Set>(failed(sources));
        Result<void> added = points ? add_points(result.footprint, variable, std::move(*points))
                                    : Result<void>(failed(points));
        if (!added) {
            return failed(added);
        }
    }

    // Inputs are never written, so their entries cannot collide with the footprint's. When
    // `searched` is false, they are all left out.
    if (searched) {
        std::move(inputs.begin(), inputs.end(), std::back_inserter(result.footprint));
    }

    // The final value of an output point is the one its last writer computes.
    Result<isl::Set> owner =
        times_in_block(context, *width, d, sender_lo_param, sender_hi_param, false);
    if (!owner) {
        return failed(owner);
    }
    std::map<std::string, isl::Map> writers;
    for (const Statement& statement : statements) {
        if (!times.contains(statement.name)) {
            continue;
        }
        const auto& [variable, written] = writes.at(statement.name);
        // Reversing the write map and applying the schedule gives each written point the times at
        // which it is written. Reduction inits and updates count as writers of the reduction
        // variable.
        Result<isl::Map> when = lift(written.copy().reverse());
        if (when) {
            when = lift(std::move(*when).apply_range(times.at(statement.name).copy()));
        }
        if (!when) {
            return failed(when);
        }
        auto found = writers.find(variable);
        if (found == writers.end()) {
            writers.emplace(variable, std::move(*when));
            continue;
        }
        Result<isl::Map> joined = lift(std::move(found->second).union_(std::move(*when)));
        if (!joined) {
            return failed(joined);
        }
        found->second = std::move(*joined);
    }
    for (auto& [variable, when] : writers) {
        // lexmax keeps, for each point, only its lexicographically latest write time, and the
        // point is owned by the block holding that time. Example: a point written at (0, 3) and
        // (1, 0) keeps (1, 0), so with d = 1 it belongs to the block whose range on c1 contains 0.
        Result<isl::Map> last = lift(std::move(when).lexmax());
        if (last) {
            last = lift(std::move(*last).intersect_range(owner->copy()));
        }
        Result<isl::Set> points =
            last ? lift(std::move(*last).domain()) : Result<isl::Set>(failed(last));
        if (!points) {
            return failed(points);
        }
        // Every written variable gets an entry here, possibly an empty set, because add_points is
        // not used.
        result.owned.push_back(VariablePoints{variable, std::move(*points)});
    }
    return result;
}

} // namespace kelvo_schedule

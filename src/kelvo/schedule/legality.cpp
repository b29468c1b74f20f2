/*
 * Checks that a schedule runs every producer instance strictly before each consumer instance that
 * reads it, and derives the relations used to find which schedule dimensions carry a dependence.
 * `for_each_read` finds the reads in a statement's expressions. `edges_of` turns them into edges
 * per consumer, the producer tables resolve them by variable or statement name, and
 * `dependence_of` makes consumer-to-producer instance maps. `check_legality` tests each edge
 * through time differences. `dependences` and `reduction_conflicts` collect instance pairs, which
 * `conflict_times` moves into time for `parallel_dimensions_of` and `carries_dependence`.
 * `validate_scheduled_system` runs the whole check under one isl operation budget.
 */
#include "kelvo/schedule/legality.hpp"
#include "kelvo/support/text.hpp"

#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/point.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/schedule/mapping.hpp"

#include <map>
#include <optional>
#include <type_traits>
#include <variant>

namespace kelvo_schedule {

namespace kt = kelvo_transform;

// Calls `found` for each `Dependence` node whose inner expression is a plain variable, passing the
// read's function, the variable name and the node. A `Dependence` over any other expression
// reports nothing, and that expression is not entered. Returns false once a `Reduce`,
// `Convolution` or `Select` is met, because their subtrees are never entered and reads inside them
// go unreported.
bool for_each_read(const kt::Expr& expression,
                   const std::function<void(Read, const kt::Expr&)>& found) {
    bool searched = true;
    // Pre-order with an explicit stack, children pushed in reverse, so that a deep expression
    // cannot exhaust the call stack.
    std::vector<const kt::Expr*> pending{&expression};
    while (!pending.empty()) {
        const kt::Expr* node = pending.back();
        pending.pop_back();
        // Stays empty for leaves and for `Dependence` nodes, so nothing below them is visited.
        std::vector<const kt::Expr*> children;
        std::visit(
            [&](const auto& kind) {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, kt::ExprKind::Dependence>) {
                    if (const auto* variable = kind.expr.template as<kt::ExprKind::Variable>()) {
                        found(Read{kind.function.copy(), variable->name}, *node);
                    }
                } else if constexpr (std::is_same_v<T, kt::ExprKind::If>) {
                    children = {&kind.cond, &kind.then, &kind.else_};
                } else if constexpr (std::is_same_v<T, kt::ExprKind::Restrict> ||
                                     std::is_same_v<T, kt::ExprKind::AutoRestrict> ||
                                     std::is_same_v<T, kt::ExprKind::Unary>) {
                    children = {&kind.expr};
                } else if constexpr (std::is_same_v<T, kt::ExprKind::Case>) {
                    for (const kt::Expr& branch : kind.branches) {
                        children.push_back(&branch);
                    }
                } else if constexpr (std::is_same_v<T, kt::ExprKind::MultiArg>) {
                    for (const kt::Expr& arg : kind.args) {
                        children.push_back(&arg);
                    }
                } else if constexpr (std::is_same_v<T, kt::ExprKind::Binary>) {
                    children = {&kind.lhs, &kind.rhs};
                } else if constexpr (std::is_same_v<T, kt::ExprKind::Reduce> ||
                                     std::is_same_v<T, kt::ExprKind::Convolution> ||
                                     std::is_same_v<T, kt::ExprKind::Select>) {
                    // The subtree is skipped. The false result tells the caller that the reads it
                    // got may be incomplete.
                    searched = false;
                }
            },
            node->kind->value);
        // Pushing in reverse makes the first child pop first, so reads are reported in
        // left-to-right pre-order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return searched;
}

// Appends the reads in visit order and ignores whether the search was complete.
void find_dependences(const kt::Expr& expression, std::vector<Read>& reads) {
    for_each_read(expression,
                  [&](Read read, const kt::Expr&) { reads.push_back(std::move(read)); });
}

namespace {

// One read performed by a consumer statement: `target` names a variable, or (for the read of a
// reduction's init) a statement.
struct Edge {
    // A variable name, or a statement name when `reads_statement` is set.
    std::string target;
    // Maps each consumer instance to the point it reads.
    isl::MultiAff function;
    // Chooses the table that resolves `target`: statements by name when set, the producer of each
    // variable otherwise.
    bool reads_statement = false;
};

using StatementsByName = std::map<std::string, const Statement*, std::less<>>;
using MapsByName = std::map<std::string, isl::Map, std::less<>>;

// A plain statement yields the reads of all its definitions. A reduction update yields first an
// edge to its init statement through its projection, then its body's reads. Any other kind of
// statement yields no edges.
std::vector<Edge> edges_of(const Statement& consumer) {
    std::vector<Edge> edges;
    std::vector<Read> reads;
    if (const auto* plain = consumer.kind.as<StatementKind::Plain>()) {
        for (const StatementKind::Definition& definition : plain->definitions) {
            find_dependences(definition.equation->expr, reads);
        }
    } else if (const auto* update = consumer.kind.as<StatementKind::ReductionUpdate>()) {
        edges.push_back(Edge{update->init, update->projection->copy(), true});
        find_dependences(*update->body, reads);
    }
    for (Read& read : reads) {
        // `Read` holds the function first and the variable name second.
        edges.push_back(Edge{std::move(read.second), std::move(read.first), false});
    }
    return edges;
}

// The schedule's maps by the statement their domain tuple names, and the number of maps.
Result<std::pair<MapsByName, std::size_t>>
schedule_fragments_by_name(const isl::UnionMap& schedule) {
    MapsByName maps;
    std::size_t count = 0;
    Result<void> visited = lift(schedule.for_each_map([&](isl::Map map) {
        // Maps with unnamed domains are counted but not stored. A later map with the same name
        // replaces the earlier one.
        ++count;
        if (std::optional<std::string> name = map.space().tuple_name(isl::DimType::In)) {
            maps.insert_or_assign(std::move(*name), std::move(map));
        }
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    return std::pair{std::move(maps), count};
}

// Whether some vector of `differences` is lexicographically non-positive: zero, or negative in
// its first non-zero dimension. Dimension by dimension: a vector negative in dimension k (with
// zeros before it) answers yes; only the vectors zero in k go on to the next dimension.
Result<bool> has_non_positive(isl::Set differences) {
    // Example: for {(0,-1), (0,2)}, dimension 0 has no negative vector, so both stay with
    // dimension 0 fixed to 0. In dimension 1, (0,-1) is negative, so the answer is true. Had every
    // vector started with 1, fixing dimension 0 to 0 would empty the set and give false.
    const unsigned width = differences.dim(isl::DimType::Out);
    for (unsigned k = 0;; ++k) {
        Result<bool> empty = lift(differences.is_empty());
        if (!empty) {
            return std::unexpected(std::move(empty.error()));
        }
        if (*empty) {
            return false;
        }
        // Reached only when all `width` dimensions have been fixed to zero and the set is still
        // non-empty.
        if (k == width) {
            // Zero vectors remain: two instances at the same time.
            return true;
        }
        Result<isl::Set> negative =
            lift(differences.copy().upper_bound_si(isl::DimType::Out, k, -1));
        if (!negative) {
            return std::unexpected(std::move(negative.error()));
        }
        Result<bool> none_negative = lift(negative->is_empty());
        if (!none_negative) {
            return std::unexpected(std::move(none_negative.error()));
        }
        if (!*none_negative) {
            return true;
        }
        // Vectors positive in k are lexicographically positive, so they are dropped. Only zeros in
        // k can still turn out non-positive.
        Result<isl::Set> zero = lift(std::move(differences).fix_si(isl::DimType::Out, k, 0));
        if (!zero) {
            return std::unexpected(std::move(zero.error()));
        }
        differences = std::move(*zero);
    }
}

// Whether every consumer instance runs strictly after each producer instance it reads through
// `dependence`: no difference θC(x) - θP(y) between the time of a consumer instance x and the
// time of a producer instance y in dependence(x) may be lexicographically non-positive
// (lexicographic order is invariant under translation). Composing the times with the order
// relation instead builds a map of twice the schedule width per schedule dimension, which takes
// seconds for schedules of a few dozen dimensions; the differences stay within the width and are
// mostly decided in the first dimensions.
Result<bool> edge_respected(isl::Map dependence, const isl::Map& consumer_schedule,
                            const isl::Map& producer_schedule) {
    // Consumer times to the times of the producer instances they read, then the other way round.
    Result<isl::Map> times = lift(consumer_schedule.copy().reverse());
    // Reversed consumer schedule (time to consumer), then dependence (time to producer instance),
    // then producer schedule (consumer time to producer time). The final reverse makes the deltas
    // consumer time minus producer time. Each step runs only if the one before succeeded, so the
    // first failure carries through.
    if (times) {
        times = lift(std::move(*times).apply_range(std::move(dependence)));
    }
    if (times) {
        times = lift(std::move(*times).apply_range(producer_schedule.copy()));
    }
    if (times) {
        times = lift(std::move(*times).reverse());
    }
    Result<isl::Set> differences =
        times ? lift(std::move(*times).deltas()) : std::unexpected(std::move(times.error()));
    if (!differences) {
        return std::unexpected(std::move(differences.error()));
    }
    Result<bool> violated = has_non_positive(std::move(*differences));
    if (!violated) {
        return std::unexpected(std::move(violated.error()));
    }
    // Respected exactly when no difference is zero or lexicographically negative.
    return !*violated;
}

// "name[a, b, c]" for the coordinates `coords[first, first + count)`.
std::string instance_text(const std::string& name, const std::vector<std::int64_t>& coords,
                          std::size_t first, std::size_t count) {
    std::vector<std::string> parts;
    // The `coords.size()` bound keeps a short sample from reading past its end.
    for (std::size_t k = first; k < first + count && k < coords.size(); ++k) {
        parts.push_back(std::to_string(coords[k]));
    }
    return name + "[" + kelvo::text::join(parts, ", ") + "]";
}

// One consumer instance with a producer instance it reads through `dependence` that the schedule
// does not run strictly before it, as a sentence to follow the refusal; empty when isl finds no
// such pair (or fails to).
std::string violation_example(isl::Map dependence, const isl::Map& consumer_schedule,
                              const isl::Map& producer_schedule) {
    const std::string consumer = dependence.space().tuple_name(isl::DimType::In).value_or("");
    const std::string producer = dependence.space().tuple_name(isl::DimType::Out).value_or("");
    const std::size_t consumer_dims = dependence.dim(isl::DimType::In);
    const std::size_t producer_dims = dependence.dim(isl::DimType::Out);
    // Producer instances to the consumer instances they run no earlier than, turned around.
    isl::Result<isl::Map> late = producer_schedule.copy().lex_ge_map(consumer_schedule.copy());
    if (late) {
        late = std::move(*late).reverse();
    }
    if (late) {
        late = std::move(*late).intersect(std::move(dependence));
    }
    isl::Result<isl::Set> pairs =
        late ? std::move(*late).wrap() : isl::Result<isl::Set>(std::unexpected(late.error()));
    if (!pairs) {
        // Any isl failure, or no sample at all, gives an empty string, so the refusal message is
        // left without an example.
        return {};
    }
    isl::Result<std::optional<isl::SamplePoint>> sample = isl::sample_point(*pairs);
    if (!sample || !*sample) {
        return {};
    }
    const isl::SamplePoint& point = **sample;
    std::string text = ". For instance, " +
                       instance_text(consumer, point.coords, 0, consumer_dims) + " reads " +
                       instance_text(producer, point.coords, consumer_dims, producer_dims) +
                       ", which the schedule runs at the same time or later";
    // Parameter values are appended only when the sample fixes some.
    if (!point.params.empty()) {
        std::vector<std::string> values;
        for (const auto& [name, value] : point.params) {
            values.push_back(name + " = " + std::to_string(value));
        }
        text += " (at " + kelvo::text::join(values, ", ") + ")";
    }
    return text;
}

// The dependence map of one edge, from consumer instances to producer instances.
Result<isl::Map> dependence_of(const Edge& edge, const Statement& consumer,
                               const Statement& producer) {
    // Consumer instance to the point it reads.
    Result<isl::Map> dependence = lift(edge.function.copy().into_map());
    // When the producer is a reduction update, the point read is a result point. The reversed
    // projection maps it to every body instance that reduces into it.
    if (const auto* update = producer.kind.as<StatementKind::ReductionUpdate>()) {
        // A read of a reduction result depends on every body point reduced into it.
        Result<isl::Map> contributors = lift(update->projection->copy().into_map());
        if (contributors) {
            contributors = lift(std::move(*contributors).reverse());
        }
        if (!contributors) {
            return std::unexpected(std::move(contributors.error()));
        }
        if (dependence) {
            dependence = lift(std::move(*dependence).apply_range(std::move(*contributors)));
        }
    }
    if (dependence) {
        // Naming both tuples after the statements puts the map in the same spaces as the
        // statements' schedule maps. The domains are not applied here; `dependences` intersects
        // them itself.
        dependence = lift(std::move(*dependence).set_tuple_name(isl::DimType::In, consumer.name));
    }
    if (dependence) {
        dependence = lift(std::move(*dependence).set_tuple_name(isl::DimType::Out, producer.name));
    }
    return dependence;
}

// Where an edge finds its producer: the statement that produces each variable (its plain statement,
// or its reduction's update), and every statement by name.
std::pair<StatementsByName, StatementsByName> producers(const std::vector<Statement>& statements) {
    StatementsByName producer_of_variable;
    StatementsByName by_name;
    for (const Statement& statement : statements) {
        if (statement.kind.as<StatementKind::Plain>() != nullptr) {
            // A plain statement produces the variable named like the statement, and an update
            // produces its reduction's variable. With `insert_or_assign`, the last statement
            // listed for a name wins.
            producer_of_variable.insert_or_assign(statement.name, &statement);
        } else if (const auto* update = statement.kind.as<StatementKind::ReductionUpdate>()) {
            producer_of_variable.insert_or_assign(update->variable, &statement);
        }
        by_name.insert_or_assign(statement.name, &statement);
    }
    return {std::move(producer_of_variable), std::move(by_name)};
}

} // namespace

Result<void> check_legality(const std::vector<Statement>& statements, const isl::UnionMap& schedule,
                            const isl::Set& parameters) {
    const auto [producer_of_variable, by_name] = producers(statements);
    // Only the parameter constraints are kept, so dependences are checked just for valid parameter
    // values.
    Result<isl::Set> valid = lift(parameters.copy().params());
    if (!valid) {
        return std::unexpected(std::move(valid.error()));
    }
    auto fragments = schedule_fragments_by_name(schedule);
    if (!fragments) {
        return std::unexpected(std::move(fragments.error()));
    }
    const auto& [maps, count] = *fragments;
    // No maps at all is an internal error, whereas maps with only unnamed domains pass.
    if (count == 0) {
        return std::unexpected(CodegenError::invalid_target_mapping(
            "internal error: no statements to check legality for"));
    }
    // When all maps have unnamed domains there is nothing to check.
    if (maps.empty()) {
        return {};
    }
    for (const Statement& consumer : statements) {
        const auto consumer_schedule = maps.find(consumer.name);
        // Consumers without a schedule map are skipped, as are edges whose producer is unknown or
        // has no schedule map.
        if (consumer_schedule == maps.end()) {
            continue;
        }
        for (const Edge& edge : edges_of(consumer)) {
            const StatementsByName& table = edge.reads_statement ? by_name : producer_of_variable;
            const auto producer = table.find(edge.target);
            if (producer == table.end()) {
                continue;
            }
            const auto producer_schedule = maps.find(producer->second->name);
            if (producer_schedule == maps.end()) {
                continue;
            }
            Result<isl::Map> dependence = dependence_of(edge, consumer, *producer->second);
            if (dependence) {
                dependence = lift(std::move(*dependence).intersect_params(valid->copy()));
            }
            if (!dependence) {
                return std::unexpected(std::move(dependence.error()));
            }
            // `edge_respected` consumes the dependence, so this copy is kept to build the example
            // in the refusal.
            isl::Map pairs = dependence->copy();
            Result<bool> respected = edge_respected(
                std::move(*dependence), consumer_schedule->second, producer_schedule->second);
            if (!respected) {
                return std::unexpected(std::move(respected.error()));
            }
            if (!*respected) {
                return std::unexpected(CodegenError::illegal_schedule(
                    "'" + consumer.name + "' reads '" + producer->second->name +
                    "' but the schedule doesn't guarantee the producer instance runs strictly "
                    "before the consumer instance that reads it" +
                    violation_example(std::move(pairs), consumer_schedule->second,
                                      producer_schedule->second)));
            }
        }
    }
    return {};
}

// Collects every edge as producer-to-consumer instance pairs, restricted to both statements'
// domains. Unlike `check_legality`, it needs no schedule, so no edge with a known producer is
// skipped.
Result<isl::UnionMap> dependences(const isl::Context& context,
                                  const std::vector<Statement>& statements) {
    const auto [producer_of_variable, by_name] = producers(statements);
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(context));
    if (!none) {
        return failed(none);
    }
    isl::UnionMap all = std::move(*none);
    for (const Statement& consumer : statements) {
        for (const Edge& edge : edges_of(consumer)) {
            const StatementsByName& table = edge.reads_statement ? by_name : producer_of_variable;
            const auto producer = table.find(edge.target);
            if (producer == table.end()) {
                continue;
            }
            Result<isl::Map> dependence = dependence_of(edge, consumer, *producer->second);
            // The domains get their statements' names so they match the tuples of the dependence
            // map.
            Result<isl::Set> consumer_domain =
                lift(consumer.domain.copy().set_tuple_name(consumer.name));
            Result<isl::Set> producer_domain =
                lift(producer->second->domain.copy().set_tuple_name(producer->second->name));
            if (!consumer_domain || !producer_domain) {
                // A domain failure is reported before any failure of `dependence_of` for the same
                // edge.
                return std::unexpected(std::move(!consumer_domain ? consumer_domain.error()
                                                                  : producer_domain.error()));
            }
            if (dependence) {
                dependence =
                    lift(std::move(*dependence).intersect_domain(std::move(*consumer_domain)));
            }
            if (dependence) {
                dependence =
                    lift(std::move(*dependence).intersect_range(std::move(*producer_domain)));
            }
            if (dependence) {
                // Reversed so that pairs run from producer to consumer.
                dependence = lift(std::move(*dependence).reverse());
            }
            if (!dependence) {
                return std::unexpected(std::move(dependence.error()));
            }
            Result<isl::UnionMap> joined = lift(std::move(all).add_map(std::move(*dependence)));
            if (!joined) {
                return std::unexpected(std::move(joined.error()));
            }
            all = std::move(*joined);
        }
    }
    return all;
}

// For each reduction update, relates every body instance to every instance that updates the same
// result point, itself included. Example: with projection (i, j) -> (i), (i, j) is paired with (i,
// j') for every j' in the domain. Statements of other kinds add nothing.
Result<isl::UnionMap> reduction_conflicts(const isl::Context& context,
                                          const std::vector<Statement>& statements) {
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(context));
    if (!none) {
        return failed(none);
    }
    isl::UnionMap all = std::move(*none);
    for (const Statement& statement : statements) {
        const auto* update = statement.kind.as<StatementKind::ReductionUpdate>();
        if (update == nullptr) {
            continue;
        }
        Result<isl::Map> projection = lift(update->projection->copy().into_map());
        if (!projection) {
            return std::unexpected(std::move(projection.error()));
        }
        Result<isl::Map> back = lift(projection->copy().reverse());
        if (!back) {
            return std::unexpected(std::move(back.error()));
        }
        // The projection followed by its reverse joins the instances that share a result point.
        Result<isl::Map> same = lift(std::move(*projection).apply_range(std::move(*back)));
        if (same) {
            same = lift(std::move(*same).set_tuple_name(isl::DimType::In, statement.name));
        }
        if (same) {
            same = lift(std::move(*same).set_tuple_name(isl::DimType::Out, statement.name));
        }
        Result<isl::Set> domain = lift(statement.domain.copy().set_tuple_name(statement.name));
        if (same && domain) {
            same = lift(std::move(*same).intersect_domain(domain->copy()));
        }
        if (same && domain) {
            same = lift(std::move(*same).intersect_range(std::move(*domain)));
        }
        if (!same || !domain) {
            // A failure of `same` is reported before one of `domain`.
            return std::unexpected(std::move(!same ? same.error() : domain.error()));
        }
        Result<isl::UnionMap> joined = lift(std::move(all).add_map(std::move(*same)));
        if (!joined) {
            return std::unexpected(std::move(joined.error()));
        }
        all = std::move(*joined);
    }
    return all;
}

// Passes 1 + equations / 16 as the scale: 40 equations give 3, and fewer than 16 give 1.
unsigned long operation_budget_for(const kt::System& system, unsigned long max_operations) {
    std::size_t equations = 0;
    for (const kt::SystemBody& body : system.bodies) {
        equations += body.equations.size();
    }
    return isl::scaled_budget(max_operations, 1 + equations / 16);
}

// Refuses a system without bodies and any body holding a `UseEquation`, before isl is used.
Result<void> check_schedulable(const kt::System& system) {
    if (system.bodies.empty()) {
        return std::unexpected(
            CodegenError::not_supported("system has no bodies to generate code for"));
    }
    for (const kt::SystemBody& body : system.bodies) {
        for (const kt::Equation& equation : body.equations) {
            if (std::holds_alternative<kt::UseEquation>(equation.value)) {
                return std::unexpected(
                    CodegenError::not_supported("UseEquation has no codegen backend"));
            }
        }
    }
    return {};
}

Result<void> validate_scheduled_system(const kt::System& system, std::string_view text,
                                       unsigned long max_operations) {
    if (Result<void> ok = check_schedulable(system); !ok) {
        return ok;
    }
    // `check_schedulable` guarantees at least one body, so `front()` is valid.
    const isl::Context& context = system.bodies.front().domain.context();
    // The budget covers every isl call made inside the lambda below.
    isl::OperationBudget budget(context, operation_budget_for(system, max_operations));
    Result<void> valid = [&]() -> Result<void> {
        Result<std::vector<Statement>> list = statements(system);
        if (!list) {
            return std::unexpected(std::move(list.error()));
        }
        Result<isl::UnionMap> schedule = build_schedule(context, *list, text);
        if (!schedule) {
            return std::unexpected(std::move(schedule.error()));
        }
        Result<void> legal = check_legality(*list, *schedule, system.parameter_domain);
        if (!legal) {
            // Only legality refusals are passed through `explain_refusal`; errors from building
            // statements or the schedule are returned as they are.
            return std::unexpected(explain_refusal(std::move(legal.error()), text));
        }
        return legal;
    }();
    // Once the budget has run out, whatever the lambda returned, success or failure, is replaced
    // by the budget failure.
    if (budget.exhausted()) {
        return std::unexpected(operation_budget_exceeded());
    }
    return valid;
}

// Only an `IllegalSchedule` raised under the identity mapping gets the hint appended. Every other
// error comes back unchanged.
CodegenError explain_refusal(CodegenError error, std::string_view text) {
    if (auto* illegal = std::get_if<CodegenError::IllegalSchedule>(&error.value);
        illegal != nullptr && is_identity_mapping(text)) {
        illegal->message += "; the identity schedule cannot run this system: ";
        illegal->message += identity_refused_hint;
    }
    return error;
}

Result<isl::UnionMap> conflict_times(const isl::Context& context,
                                     const std::vector<Statement>& statements,
                                     const isl::UnionMap& schedule) {
    // Joins dependences and reduction conflicts, then applies the schedule to both sides, giving
    // pairs of times that must not run in parallel.
    Result<isl::UnionMap> pairs = dependences(context, statements);
    Result<isl::UnionMap> conflicts = reduction_conflicts(context, statements);
    if (pairs && conflicts) {
        pairs = lift(std::move(*pairs).union_(std::move(*conflicts)));
    }
    if (pairs) {
        pairs = lift(std::move(*pairs).apply_domain(schedule.copy()));
    }
    if (pairs) {
        pairs = lift(std::move(*pairs).apply_range(schedule.copy()));
    }
    if (!pairs || !conflicts) {
        // A failure of `conflicts` is reported first. Otherwise the first failure along `pairs` is
        // returned.
        return std::unexpected(std::move(!conflicts ? conflicts.error() : pairs.error()));
    }
    return pairs;
}

Result<std::vector<bool>> parallel_dimensions(const isl::Context& context,
                                              const std::vector<Statement>& statements,
                                              const isl::UnionMap& schedule, unsigned width) {
    Result<isl::UnionMap> pairs = conflict_times(context, statements, schedule);
    if (!pairs) {
        return std::unexpected(std::move(pairs.error()));
    }
    return parallel_dimensions_of(context, *pairs, width);
}

// For each schedule dimension d below `width`: whether no pair joins two points that agree on
// dimensions 0 to d - 1 and differ on d, so that the iterations of a loop over d may run at the
// same time.
Result<std::vector<bool>> parallel_dimensions_of(const isl::Context& context,
                                                 const isl::UnionMap& pairs, unsigned width) {
    // Example relation for width 3 and d = 1: "{ [x0, x1, x2] -> [y0, y1, y2] : x0 = y0 and (x1 <
    // y1 or x1 > y1) }". It is intersected with the pairs and tested for emptiness.
    std::vector<std::string> xs;
    std::vector<std::string> ys;
    for (unsigned d = 0; d < width; ++d) {
        xs.push_back("x" + std::to_string(d));
        ys.push_back("y" + std::to_string(d));
    }
    std::vector<bool> parallel;
    for (unsigned d = 0; d < width; ++d) {
        std::string constraints;
        for (unsigned e = 0; e < d; ++e) {
            constraints += xs[e] + " = " + ys[e] + " and ";
        }
        constraints += "(" + xs[d] + " < " + ys[d] + " or " + xs[d] + " > " + ys[d] + ")";
        const std::string text = "{ [" + kelvo::text::join(xs, ", ") + "] -> [" +
                                 kelvo::text::join(ys, ", ") + "] : " + constraints + " }";
        Result<isl::UnionMap> carried = lift(isl::UnionMap::read_from_str(context, text));
        if (carried) {
            carried = lift(pairs.copy().intersect(std::move(*carried)));
        }
        // When building `carried` failed, `false` only fills the slot; the error returned comes
        // from `carried`.
        Result<bool> none = carried ? lift(carried->is_empty()) : Result<bool>(false);
        if (!carried || !none) {
            return std::unexpected(std::move(!carried ? carried.error() : none.error()));
        }
        parallel.push_back(*none);
    }
    return parallel;
}

// The largest output dimension count over all maps, or 0 for an empty union.
Result<std::uint32_t> schedule_width(const isl::UnionMap& schedule) {
    std::uint32_t width = 0;
    auto visited = lift(schedule.for_each_map(
        [&](isl::Map map) { width = std::max<std::uint32_t>(width, map.dim(isl::DimType::Out)); }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    return width;
}

// For each map of time pairs, keeps the distances that are zero in every dimension before
// `dimension`. It answers true when some of them is at least 1, or at most -1, in `dimension`. The
// callback cannot stop the iteration, so once a result or an error is known it returns at once for
// the remaining maps.
Result<bool> carries_dependence(const isl::UnionMap& pairs, unsigned dimension) {
    bool carried = false;
    std::optional<CodegenError> error;
    auto visited = lift(pairs.for_each_map([&](isl::Map map) {
        if (carried || error) {
            return;
        }
        Result<isl::Set> distances = lift(std::move(map).deltas());
        for (unsigned d = 0; distances && d < dimension; ++d) {
            distances = lift(std::move(*distances).fix_si(isl::DimType::Out, d, 0));
        }
        for (bool forward : {true, false}) {
            // The forward test runs first; the backward one runs only if forward found nothing.
            if (!distances || carried) {
                break;
            }
            Result<isl::Set> across =
                forward ? lift(distances->copy().lower_bound_si(isl::DimType::Out, dimension, 1))
                        : lift(distances->copy().upper_bound_si(isl::DimType::Out, dimension, -1));
            Result<bool> none =
                across ? lift(across->is_empty()) : Result<bool>(std::unexpected(across.error()));
            if (!none) {
                error = std::move(none.error());
                return;
            }
            carried = !*none;
        }
        // A failure while fixing the earlier dimensions skips both tests and is recorded here.
        if (!distances) {
            error = std::move(distances.error());
        }
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    if (error) {
        return std::unexpected(std::move(*error));
    }
    return carried;
}

} // namespace kelvo_schedule

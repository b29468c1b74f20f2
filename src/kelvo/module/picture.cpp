/*
 * Builds a `Picture`: the concrete, enumerated view of a system at fixed parameter values. It
 * covers each variable's points and case branches, the reads between variables, reduction bodies,
 * and optionally a schedule with its instances, tiled and parallel dimensions and broken
 * dependences. `draw` goes through the normalized system's inputs, outputs and locals in that
 * order. One shared `Tally` charges enumerated points and dependence pairs against the limits, so
 * an oversized picture stops with a message naming the set that overflowed. `picture_of` runs
 * `draw` under an isl operation budget on the normalized system's context and reports an exhausted
 * budget in place of any result.
 */
#include "kelvo/module/picture.hpp"

#include "kelvo/eval/evaluate.hpp"
#include "kelvo/eval/shape.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/schedule/mapping.hpp"
#include "kelvo/schedule/statement.hpp"
#include "kelvo/support/text.hpp"
#include "kelvo/transform/print.hpp"

#include <map>
#include <span>

namespace kelvo_module {

namespace {

namespace kt = kelvo_transform;
namespace ks = kelvo_schedule;

// Every step here returns its value or the `PictureFault` that stops the picture.
template <typename T>
using Outcome = std::expected<T, PictureFault>;

// Wraps an isl failure as a code-generation error of the isl kind, which is how every isl error in
// this file is reported.
PictureFault isl_fault(const isl::IslError& error) {
    return ks::CodegenError::isl(error);
}

// Counts what a picture enumerates against its limits.
class Tally {
  public:
    // Keeps a reference to `params`, which must outlive the tally; both counters start at zero.
    Tally(const isl::ParamValues& params, PictureLimits limits)
        : params_(params), limits_(limits) {}

    const isl::ParamValues& params() const { return params_; }

    // The points of `set`, counted against the limit on points; `what` names the set for the
    // message when the limit is reached.
    Outcome<std::vector<PicturePoint>> points(const isl::Set& set, std::string_view what) {
        std::vector<PicturePoint> found;
        // The points still allowed. For example, with `max_points` 100 and 60 already counted, the
        // room is 40. Counting only what fits keeps `points_` at or below the limit.
        const std::size_t room = limits_.max_points - points_;
        // The walk is capped at `room` points; a set with more points makes the walk fail.
        auto walked = isl::foreach_point(set, params_, room, [&](std::span<const std::int64_t> p) {
            found.emplace_back(p.begin(), p.end());
        });
        if (!walked) {
            // A failed walk that had already gathered `room` points is reported as the limit being
            // reached, not as an isl error.
            if (found.size() >= room) {
                return std::unexpected(too_many("points", limits_.max_points, what));
            }
            return std::unexpected(isl_fault(walked.error()));
        }
        // Only a walk that finished is charged against the limit.
        points_ += found.size();
        return found;
    }

    // The pairs x -> y of `map` as (x, y), counted against the limit on pairs, or against none
    // when `counted` is false (instances of a schedule, whose number follows from the points).
    Outcome<std::vector<std::pair<PicturePoint, PicturePoint>>>
    pairs(isl::Map map, std::string_view what, bool counted = true) {
        // Read before `wrap` consumes the map; it is the split point between x and y in each
        // wrapped point.
        const unsigned inputs = map.dim(isl::DimType::In);
        // `wrap` turns each pair x -> y into one point that lists the coordinates of x followed by
        // those of y.
        isl::Result<isl::Set> wrapped = std::move(map).wrap();
        if (!wrapped) {
            return std::unexpected(isl_fault(wrapped.error()));
        }
        std::vector<std::pair<PicturePoint, PicturePoint>> found;
        // Uncounted walks get their own fixed cap of four times `max_points`, which does not
        // accumulate across calls. With `max_points` 1000, each schedule map may yield up to 4000
        // instances.
        const std::size_t room = counted ? limits_.max_pairs - pairs_ : 4 * limits_.max_points;
        auto walked =
            isl::foreach_point(*wrapped, params_, room, [&](std::span<const std::int64_t> p) {
                // Splits each wrapped point at `inputs`. With 2 inputs, the point (1, 2, 5) gives
                // x = (1, 2) and y = (5).
                found.emplace_back(PicturePoint(p.begin(), p.begin() + inputs),
                                   PicturePoint(p.begin() + inputs, p.end()));
            });
        if (!walked) {
            if (found.size() >= room) {
                return std::unexpected(
                    too_many(counted ? "dependences" : "instances",
                             counted ? limits_.max_pairs : 4 * limits_.max_points, what));
            }
            return std::unexpected(isl_fault(walked.error()));
        }
        // Only counted walks add to the running pair count.
        if (counted) {
            pairs_ += found.size();
        }
        return found;
    }

  private:
    // The message names the limit, the parameter values and the offending set, and asks for
    // smaller parameter values.
    std::string too_many(std::string_view things, std::size_t limit, std::string_view what) const {
        return kelvo::text::cat("a picture shows at most ", std::to_string(limit), " ", things,
                                ", and at ", kelvo_eval::params_text(params_), " ", what,
                                " brings more: give smaller parameter values");
    }

    // A reference, not a copy, of the values passed to the constructor.
    const isl::ParamValues& params_;
    PictureLimits limits_;
    std::size_t points_ = 0;
    std::size_t pairs_ = 0;
};

// The names of the dimensions of `domain`: its own, else those of `fallback`, else "i0", "i1"...
std::vector<std::string> dimension_names(const isl::Set& domain,
                                         std::span<const std::string> fallback) {
    // Per dimension: its own non-empty name, else the fallback name at that position, else "i"
    // plus the position. Three unnamed dimensions with fallback {"i", "j"} give i, j, i2.
    std::vector<std::string> names;
    const isl::Space space = domain.space();
    for (unsigned k = 0; k < domain.dim(isl::DimType::Out); ++k) {
        std::optional<std::string> own = space.dim_name(isl::DimType::Out, k);
        if (own && !own->empty()) {
            names.push_back(std::move(*own));
        } else if (k < fallback.size()) {
            names.push_back(fallback[k]);
        } else {
            names.push_back("i" + std::to_string(k));
        }
    }
    return names;
}

// The points at which an expression node's value is needed (where it is defined, when that was
// not computed).
const isl::Set& needed_points(const kt::Expr& node) {
    // `context_domain` is used when it is present, else `expression_domain`.
    return node.context_domain ? *node.context_domain : node.expression_domain;
}

Outcome<isl::Set> intersect(const isl::Set& a, const isl::Set& b) {
    // Both sides are copied because `intersect` consumes its operands, and the callers keep
    // theirs.
    isl::Result<isl::Set> both = a.copy().intersect(b.copy());
    if (!both) {
        return std::unexpected(isl_fault(both.error()));
    }
    return std::move(*both);
}

// The standard equations of a body by the variable they define.
std::map<std::string, const kt::StandardEquation*, std::less<>>
equations_by_variable(const kt::SystemBody& body) {
    // `emplace` keeps the first standard equation seen for a variable name; other kinds of
    // equations are ignored.
    std::map<std::string, const kt::StandardEquation*, std::less<>> found;
    for (const kt::Equation& equation : body.equations) {
        if (const auto* standard = std::get_if<kt::StandardEquation>(&equation.value)) {
            found.emplace(standard->variable, standard);
        }
    }
    return found;
}

// A condition as the source printer writes the set, without the constraint it adds to a set that
// has none.
std::string condition_text(const isl::Set& set, std::span<const std::string> names) {
    // Strips every occurrence of the 8-character " : 1 = 1", so "{ [i] : 1 = 1 }" becomes "{ [i]
    // }".
    std::string text = kt::ShowPrinter(true).domain_str(set, names);
    for (std::size_t at; (at = text.find(" : 1 = 1")) != std::string::npos;) {
        text.erase(at, 8);
    }
    return text;
}

Outcome<std::vector<PictureBranch>> branches_of(const kt::Variable& variable,
                                                const kt::StandardEquation& equation,
                                                const std::vector<PicturePoint>& all,
                                                Tally& tally) {
    // An equation that is not a case expression is drawn as one branch with an empty condition
    // holding all of the variable's points.
    const auto* cases = equation.expr.as<kt::ExprKind::Case>();
    if (cases == nullptr) {
        return std::vector<PictureBranch>{PictureBranch{"", all}};
    }
    std::vector<PictureBranch> branches;
    for (const kt::Expr& branch : cases->branches) {
        PictureBranch drawn;
        if (const auto* restriction = branch.as<kt::ExprKind::Restrict>()) {
            // A restrict branch is labelled with its own domain, printed with the equation's index
            // names.
            drawn.condition = condition_text(restriction->domain, equation.index_names);
        } else if (branch.as<kt::ExprKind::AutoRestrict>() != nullptr) {
            // An auto-restrict branch has no written condition and is labelled "auto".
            drawn.condition = "auto";
        } else {
            // Any other branch is labelled with its needed points simplified against the
            // variable's domain, so constraints the domain already implies are left out.
            isl::Result<isl::Set> gisted =
                needed_points(branch).copy().gist(variable.domain.copy());
            if (!gisted) {
                return std::unexpected(isl_fault(gisted.error()));
            }
            drawn.condition = condition_text(*gisted, equation.index_names);
        }
        // A branch's drawn points are those where it is needed that also lie in the variable's
        // domain.
        Outcome<isl::Set> inside = intersect(needed_points(branch), variable.domain);
        if (!inside) {
            return std::unexpected(inside.error());
        }
        // The branches share out the variable's points, which are counted already.
        auto walked = isl::foreach_point(*inside, tally.params(), all.size(),
                                         [&](std::span<const std::int64_t> p) {
                                             // The branch walk is capped at the variable's point
                                             // count and not charged to the tally.
                                             drawn.points.emplace_back(p.begin(), p.end());
                                         });
        if (!walked) {
            return std::unexpected(isl_fault(walked.error()));
        }
        branches.push_back(std::move(drawn));
    }
    return branches;
}

// The reads of variables in an expression, outside reduction bodies.
std::vector<const kt::Expr*> reads_in(const kt::Expr& root) {
    // Uses an explicit stack, and children are pushed reversed so that reads come out in pre-order
    // source order.
    std::vector<const kt::Expr*> reads;
    std::vector<const kt::Expr*> pending{&root};
    while (!pending.empty()) {
        const kt::Expr* node = pending.back();
        pending.pop_back();
        if (const auto* dependence = node->as<kt::ExprKind::Dependence>()) {
            // A dependence applied to a variable is a read and is not descended into; a dependence
            // on any other expression is walked like an ordinary node.
            if (dependence->expr.as<kt::ExprKind::Variable>() != nullptr) {
                reads.push_back(node);
                continue;
            }
        }
        // Reduction bodies are skipped; `add_reduction` draws their reads with their own consumer
        // points.
        if (node->as<kt::ExprKind::Reduce>() != nullptr) {
            continue;
        }
        const std::vector<const kt::Expr*> children = kt::child_exprs(std::as_const(*node->kind));
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return reads;
}

using VariablesByName = std::map<std::string, const kt::Variable*, std::less<>>;

// The pairs of every read in `root`, whose consumer points lie in `consumer_points`.
Outcome<void> add_reads(const kt::Expr& root, const std::string& consumer,
                        const isl::Set& consumer_points, bool in_reduction_body,
                        const VariablesByName& variables, Tally& tally,
                        std::vector<PictureRead>& reads) {
    // Each read becomes one `PictureRead` in the order `reads_in` finds them.
    for (const kt::Expr* node : reads_in(root)) {
        const auto& dependence = *node->as<kt::ExprKind::Dependence>();
        const std::string& producer = dependence.expr.as<kt::ExprKind::Variable>()->name;
        const auto found = variables.find(producer);
        // Reads of a name that is not among the system's inputs, outputs and locals are skipped.
        if (found == variables.end()) {
            continue;
        }
        // Readers are the points where the read is needed and the consumer has points.
        Outcome<isl::Set> readers = intersect(needed_points(*node), consumer_points);
        // The dependence function as a relation from a reader point to the point it reads. It is
        // then cut to the readers on its domain side and to the producer's domain on its range
        // side.
        isl::Result<isl::Map> joined = dependence.function.copy().into_map();
        // Later steps run only while earlier ones succeed, and the errors are reported after both
        // results are known, the readers' error first.
        if (readers && joined) {
            joined = std::move(*joined).intersect_domain(std::move(*readers));
        }
        if (joined) {
            joined = std::move(*joined).intersect_range(found->second->domain.copy());
        }
        if (!readers) {
            return std::unexpected(readers.error());
        }
        if (!joined) {
            return std::unexpected(isl_fault(joined.error()));
        }
        // Counted against the limit on pairs, under a label that names the producer and the
        // consumer.
        auto pairs = tally.pairs(std::move(*joined),
                                 "the reads of '" + producer + "' by '" + consumer + "'");
        if (!pairs) {
            return std::unexpected(pairs.error());
        }
        PictureRead read{producer, consumer, in_reduction_body, {}};
        for (auto& [reader, read_point] : *pairs) {
            // Each pair is stored producer point first and consumer point second, the reverse of
            // the relation's order.
            read.pairs.emplace_back(std::move(read_point), std::move(reader));
        }
        reads.push_back(std::move(read));
    }
    return {};
}

// The preimage of the variable's domain under the projection gives the body points whose result
// lands in the domain.
Outcome<void> add_reduction(const kt::Variable& variable, const kt::ExprKind::Reduce& reduce,
                            const VariablesByName& variables, Tally& tally, Picture& picture) {
    isl::Result<isl::Set> results =
        variable.domain.copy().preimage_multi_aff(reduce.projection.copy());
    if (!results) {
        return std::unexpected(isl_fault(results.error()));
    }
    // The drawn body is where the reduction body is needed, limited to those points.
    Outcome<isl::Set> body = intersect(needed_points(reduce.body), *results);
    if (!body) {
        return std::unexpected(body.error());
    }
    // The body's dimensions take the body context's names as fallback; body and results are filled
    // in below.
    PictureReduction drawn{variable.name,
                           reduce.operator_.text(),
                           dimension_names(*body, reduce.body_context),
                           {},
                           {}};
    // Body points are counted against the point limit like a variable's domain.
    auto points = tally.points(*body, "the body of the reduction into '" + variable.name + "'");
    if (!points) {
        return std::unexpected(points.error());
    }
    for (const PicturePoint& point : *points) {
        // Projects each body point to the result it contributes to, so `results[k]` belongs to
        // `body[k]`.
        auto result = isl::eval_at_point(reduce.projection, tally.params(), point);
        if (!result) {
            return std::unexpected(isl_fault(result.error()));
        }
        drawn.results.push_back(std::move(*result));
    }
    drawn.body = std::move(*points);
    // The body's reads are flagged as in a reduction body, with the body points as consumer
    // points.
    if (auto added =
            add_reads(reduce.body, variable.name, *body, true, variables, tally, picture.reads);
        !added) {
        return added;
    }
    picture.reductions.push_back(std::move(drawn));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Schedules

using InstanceKey = std::pair<std::string, PicturePoint>;

// Collects the schedule's relation for each statement name, enumerates each known statement's
// instances with their times, and marks which time dimensions are tiled. A legal schedule then
// gets its parallel dimensions; an illegal one gets its message and the producer-consumer instance
// pairs it runs out of order.
Outcome<void> add_schedule(const kt::System& system, const std::vector<ks::Statement>& statements,
                           const isl::UnionMap& schedule, std::string illegal, Tally& tally,
                           PictureSchedule& drawn) {
    const isl::Context& context = system.parameter_domain.context();
    // Looks up statements by name so that each schedule map can find its statement.
    std::map<std::string, const ks::Statement*, std::less<>> by_name;
    for (const ks::Statement& statement : statements) {
        by_name.emplace(statement.name, &statement);
    }
    std::map<std::string, isl::Map, std::less<>> times;
    if (auto visited = schedule.for_each_map([&](isl::Map map) {
            // Maps whose input tuple has no name are left out; `insert_or_assign` keeps the last
            // map seen for a name.
            if (std::optional<std::string> name = map.space().tuple_name(isl::DimType::In)) {
                times.insert_or_assign(std::move(*name), std::move(map));
            }
        });
        !visited) {
        return std::unexpected(isl_fault(visited.error()));
    }
    std::map<InstanceKey, std::size_t> index;
    unsigned width = 0;
    // Maps whose name matches no statement are skipped. `width` becomes the largest number of time
    // dimensions among the rest.
    for (const auto& [name, map] : times) {
        const auto statement = by_name.find(name);
        if (statement == by_name.end()) {
            continue;
        }
        width = std::max(width, map.dim(isl::DimType::Out));
        std::string variable = name;
        InstanceKind kind = InstanceKind::Value;
        // Reduction init and update instances are drawn under the variable they reduce into,
        // tagged with their kind; other statements use their own name.
        if (const auto* init = statement->second->kind.as<ks::StatementKind::ReductionInit>()) {
            variable = init->variable;
            kind = InstanceKind::Init;
        } else if (const auto* update =
                       statement->second->kind.as<ks::StatementKind::ReductionUpdate>()) {
            variable = update->variable;
            kind = InstanceKind::Update;
        }
        // Pairs are point -> time and are not counted against the pair limit.
        auto instances = tally.pairs(map.copy(), "the instances of '" + name + "'", false);
        if (!instances) {
            return std::unexpected(instances.error());
        }
        for (auto& [point, time] : *instances) {
            // Records where each (statement, point) instance sits in `drawn.instances`, so that
            // broken dependences can refer to instances by index.
            index.emplace(InstanceKey{name, point}, drawn.instances.size());
            drawn.instances.push_back(
                PictureInstance{variable, kind, std::move(point), std::move(time)});
        }
    }
    // Time dimension d is marked tiled when any map having that dimension has a division on it;
    // maps with fewer dimensions are ignored for d.
    for (unsigned d = 0; d < width; ++d) {
        bool tiled = false;
        for (const auto& [name, map] : times) {
            if (d >= map.dim(isl::DimType::Out)) {
                continue;
            }
            isl::Result<bool> divided = map.output_has_division(d);
            if (!divided) {
                return std::unexpected(isl_fault(divided.error()));
            }
            tiled = tiled || *divided;
        }
        drawn.tiled.push_back(tiled);
    }
    // An empty `illegal` means the schedule passed the legality check; only then are parallel
    // dimensions computed, and no violations are drawn.
    if (illegal.empty()) {
        ks::Result<std::vector<bool>> parallel =
            ks::parallel_dimensions(context, statements, schedule, width);
        if (!parallel) {
            return std::unexpected(std::move(parallel.error()));
        }
        drawn.parallel = std::move(*parallel);
        return {};
    }
    // An illegal schedule marks no dimension parallel and keeps its message.
    drawn.parallel.assign(width, false);
    drawn.illegal = std::move(illegal);
    // The dependences whose producer instance does not run strictly before its consumer.
    ks::Result<isl::UnionMap> dependences = ks::dependences(context, statements);
    if (!dependences) {
        return std::unexpected(std::move(dependences.error()));
    }
    std::vector<isl::Map> broken;
    std::optional<isl::IslError> failure;
    // The callback cannot return an error, so the first failure is stored and every later map is
    // ignored.
    auto visited = dependences->for_each_map([&](isl::Map dependence) {
        const std::optional<std::string> producer = dependence.space().tuple_name(isl::DimType::In);
        const std::optional<std::string> consumer =
            dependence.space().tuple_name(isl::DimType::Out);
        // Dependences between tuples without names, or between statements that have no schedule
        // map, are skipped.
        if (failure || !producer || !consumer || !times.contains(*producer) ||
            !times.contains(*consumer)) {
            return;
        }
        // Keeps the dependence pairs whose producer time is lexicographically at or after the
        // consumer time. A producer at time (2) feeding a consumer at time (1) is kept, as is one
        // at equal times.
        isl::Result<isl::Map> late =
            times.find(*producer)->second.copy().lex_ge_map(times.find(*consumer)->second.copy());
        if (late) {
            late = std::move(*late).intersect(std::move(dependence));
        }
        if (!late) {
            failure = late.error();
            return;
        }
        broken.push_back(std::move(*late));
    });
    if (!visited || failure) {
        // A stored callback failure takes precedence over the visit's own error.
        return std::unexpected(isl_fault(failure ? *failure : visited.error()));
    }
    for (isl::Map& map : broken) {
        // Both tuple names exist here, because the callback kept only maps with both names.
        const std::string producer = *map.space().tuple_name(isl::DimType::In);
        const std::string consumer = *map.space().tuple_name(isl::DimType::Out);
        // Broken dependences are counted against the pair limit.
        auto pairs = tally.pairs(std::move(map), "the dependences the mapping breaks");
        if (!pairs) {
            return std::unexpected(pairs.error());
        }
        for (auto& [from, to] : *pairs) {
            const auto p = index.find(InstanceKey{producer, from});
            const auto c = index.find(InstanceKey{consumer, to});
            // Pairs whose instances were not enumerated above are dropped, so every violation
            // refers to two existing instances by their indices.
            if (p != index.end() && c != index.end()) {
                drawn.violations.emplace_back(p->second, c->second);
            }
        }
    }
    return {};
}

// The schedule under a mapping text read for `system`'s statements, checked for legality but
// drawn whatever the check finds.
Outcome<void> add_mapping(const kt::System& system, std::string_view text, Tally& tally,
                          PictureSchedule& drawn) {
    // The system must be schedulable, its statements must build and the mapping text must give a
    // schedule; any failure among these stops the picture.
    if (ks::Result<void> schedulable = ks::check_schedulable(system); !schedulable) {
        return std::unexpected(std::move(schedulable.error()));
    }
    ks::Result<std::vector<ks::Statement>> statements = ks::statements(system);
    if (!statements) {
        return std::unexpected(std::move(statements.error()));
    }
    ks::Result<isl::UnionMap> schedule =
        ks::build_schedule(system.parameter_domain.context(), *statements, text);
    if (!schedule) {
        return std::unexpected(std::move(schedule.error()));
    }
    std::string illegal;
    if (ks::Result<void> legal =
            ks::check_legality(*statements, *schedule, system.parameter_domain);
        !legal) {
        // Only an illegal-schedule error is tolerated: its payload becomes the message and the
        // schedule is still drawn. Every other legality error fails.
        if (!std::holds_alternative<ks::CodegenError::IllegalSchedule>(legal.error().value)) {
            return std::unexpected(std::move(legal.error()));
        }
        illegal = legal.error().payload();
    }
    // Stored as its own string, since the text view need not outlive this call.
    drawn.mapping = std::string(text);
    return add_schedule(system, *statements, *schedule, std::move(illegal), tally, drawn);
}

// Draws a system at `params` and optionally one schedule of it.
Outcome<Picture> draw(const kt::System& given, const kt::System& normalized,
                      const isl::ParamValues& params, const PictureScheduleChoice& choice,
                      PictureLimits limits) {
    // Both systems must have an applicable body at these parameter values; the given body is used
    // only to name case branches.
    auto given_body = kelvo_eval::applicable_body(given, params);
    if (!given_body) {
        return std::unexpected(given_body.error());
    }
    auto body = kelvo_eval::applicable_body(normalized, params);
    if (!body) {
        return std::unexpected(body.error());
    }
    const auto given_equations = equations_by_variable(**given_body);
    const auto equations = equations_by_variable(**body);
    Tally tally(params, limits);
    Picture picture;
    picture.name = given.name;
    VariablesByName variables;
    // Inputs, then outputs, then locals: the order in which variables are drawn.
    const std::pair<const std::vector<kt::Variable>*, PictureRole> groups[] = {
        {&normalized.inputs, PictureRole::Input},
        {&normalized.outputs, PictureRole::Output},
        {&normalized.locals, PictureRole::Local}};
    // Every variable is registered before any read is drawn, so reads of variables declared later
    // still find their producer.
    for (const auto& [list, role] : groups) {
        for (const kt::Variable& variable : *list) {
            variables.emplace(variable.name, &variable);
        }
    }
    for (const auto& [list, role] : groups) {
        for (const kt::Variable& variable : *list) {
            const auto own = equations.find(variable.name);
            // Inputs never get an equation drawn, and neither does a variable without one; such
            // variables show only their points.
            const kt::StandardEquation* equation =
                role == PictureRole::Input || own == equations.end() ? nullptr : own->second;
            // Index names of the equation serve as fallback dimension names.
            const std::span<const std::string> fallback =
                equation != nullptr ? std::span<const std::string>(equation->index_names)
                                    : std::span<const std::string>();
            PictureVariable drawn{
                variable.name, role, dimension_names(variable.domain, fallback), {}, {}};
            auto points = tally.points(variable.domain, "the domain of '" + variable.name + "'");
            if (!points) {
                return std::unexpected(points.error());
            }
            drawn.points = std::move(*points);
            if (equation != nullptr) {
                // Branches are named as the user wrote them, where the user's system defines the
                // variable.
                const auto written = given_equations.find(variable.name);
                // Falls back to the normalized equation when the given system has none for this
                // variable.
                auto branches = branches_of(
                    variable, written != given_equations.end() ? *written->second : *equation,
                    drawn.points, tally);
                if (!branches) {
                    return std::unexpected(branches.error());
                }
                drawn.branches = std::move(*branches);
                // A top-level reduction draws its body and reads through `add_reduction`; any
                // other equation draws its reads directly against the variable's domain.
                if (const auto* reduce = equation->expr.as<kt::ExprKind::Reduce>()) {
                    if (auto added = add_reduction(variable, *reduce, variables, tally, picture);
                        !added) {
                        return std::unexpected(added.error());
                    }
                } else if (auto added = add_reads(equation->expr, variable.name, variable.domain,
                                                  false, variables, tally, picture.reads);
                           !added) {
                    return std::unexpected(added.error());
                }
            }
            picture.variables.push_back(std::move(drawn));
        }
    }
    // A scheduled program is drawn as is, with an empty `illegal`. A mapping text is read and
    // checked through `add_mapping`. Any other choice leaves the picture's schedule at its initial
    // value.
    if (const auto* program = std::get_if<const ks::ScheduledProgram*>(&choice)) {
        PictureSchedule drawn;
        drawn.mapping = (*program)->mapping();
        if (auto added = add_schedule(normalized, (*program)->statements(), (*program)->schedule(),
                                      "", tally, drawn);
            !added) {
            return std::unexpected(added.error());
        }
        picture.schedule = std::move(drawn);
    } else if (const auto* text = std::get_if<std::string_view>(&choice)) {
        PictureSchedule drawn;
        if (auto added = add_mapping(normalized, *text, tally, drawn); !added) {
            return std::unexpected(added.error());
        }
        picture.schedule = std::move(drawn);
    }
    return picture;
}

} // namespace

std::expected<Picture, PictureFault>
picture_of(const kt::System& given, const kt::System& normalized, const isl::ParamValues& params,
           const PictureScheduleChoice& schedule, PictureLimits limits) {
    // The budget is set on the normalized system's context and is sized for that system by
    // `operation_budget_for`.
    isl::OperationBudget budget(normalized.parameter_domain.context(),
                                ks::operation_budget_for(normalized, ks::codegen_max_operations));
    Outcome<Picture> picture = draw(given, normalized, params, schedule, limits);
    // An exhausted budget replaces whatever `draw` returned, success or failure, with the
    // budget-exceeded error.
    if (budget.exhausted()) {
        return std::unexpected(ks::operation_budget_exceeded());
    }
    return picture;
}

} // namespace kelvo_module

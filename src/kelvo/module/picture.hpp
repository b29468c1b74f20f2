#pragma once

// Pictures of a system at given parameter values, as data: the points of every variable and of
// every case branch, the pairs of points each read joins, the points each reduction combines and,
// under a schedule, when every instance runs. Everything is read from isl by enumerating points
// (the enumeration `kelvo.evaluate` uses); drawing is the caller's business.

#include "kelvo/isl/point.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/program.hpp"
#include "kelvo/transform/ir.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_module {

using PicturePoint = std::vector<std::int64_t>;

// The points of one branch of a variable's definition.
struct PictureBranch {
    // The branch's condition as the source printer writes it, "auto" for an automatic branch;
    // empty for a definition that is not a case.
    std::string condition;
    std::vector<PicturePoint> points;
};

enum class PictureRole { Input, Output, Local };

struct PictureVariable {
    std::string name;
    PictureRole role;
    // The names of the domain's dimensions.
    std::vector<std::string> indices;
    std::vector<PicturePoint> points;
    // The branches of its definition in source order, which share out its points; none for an
    // input or a variable without definition.
    std::vector<PictureBranch> branches;
};

// A reduction that defines a variable: the points of its body and the result point each adds into.
struct PictureReduction {
    std::string variable;
    std::string operator_;
    // The names of the body's dimensions, the result's first.
    std::vector<std::string> indices;
    std::vector<PicturePoint> body;
    // One per body point, in its order.
    std::vector<PicturePoint> results;
};

// One read of a variable in a definition: every pair (producer point, consumer point) of points
// the read joins, each inside its variable's domain.
struct PictureRead {
    std::string producer;
    std::string consumer;
    // Whether the consumer points are points of the body of the reduction that defines `consumer`.
    bool in_reduction_body = false;
    std::vector<std::pair<PicturePoint, PicturePoint>> pairs;
};

// What an instance of a statement computes: the value of a variable point, the starting value of
// a reduction result, or the addition of one reduction body point into its result.
enum class InstanceKind { Value, Init, Update };

struct PictureInstance {
    std::string variable;
    InstanceKind kind;
    // A point of the variable, or of its reduction's body for an update.
    PicturePoint point;
    // The instance's time: its image under the schedule (lexicographic order is execution order).
    PicturePoint time;
};

struct PictureSchedule {
    std::string mapping;
    std::vector<PictureInstance> instances;
    // Per schedule dimension: whether its loop may run in parallel (none for an illegal schedule).
    std::vector<bool> parallel;
    // Per schedule dimension: whether it needs an integer division of the indices, as the loops
    // over tiles of a tiled mapping do.
    std::vector<bool> tiled;
    // Why the schedule is not legal; empty when it is.
    std::string illegal;
    // Every dependence the schedule breaks at these parameter values, as indices into `instances`:
    // the producer does not run strictly before the consumer.
    std::vector<std::pair<std::size_t, std::size_t>> violations;
};

struct Picture {
    // The system's name; empty when its declaration has none.
    std::string name;
    std::vector<PictureVariable> variables;
    std::vector<PictureReduction> reductions;
    std::vector<PictureRead> reads;
    std::optional<PictureSchedule> schedule;
};

// Bounds that keep a picture small enough to draw.
struct PictureLimits {
    // Points of all variables and reduction bodies together.
    std::size_t max_points = 5000;
    // Pairs of all reads together.
    std::size_t max_pairs = 50'000;
};

// A picture fault: a message for the caller's arguments or the system (a ValueError in Python), or
// a scheduling failure (a target mapping that cannot be read, or isl's).
using PictureFault = std::variant<std::string, kelvo_schedule::CodegenError>;

// What a picture is drawn under: nothing, a scheduled program, or a target mapping read without
// the legality check, so that an illegal mapping can show what it breaks.
struct PictureSchedulePlain {};
using PictureScheduleChoice =
    std::variant<PictureSchedulePlain, const kelvo_schedule::ScheduledProgram*, std::string_view>;

// The picture of a system at `params`: `given` is the system as the user holds it (its case
// branches are named as written) and `normalized` its normalized form (variables, reads and
// reductions; a scheduled program's system when there is one). A mapping is read for
// `normalized`'s statements.
std::expected<Picture, PictureFault> picture_of(const kelvo_transform::System& given,
                                                const kelvo_transform::System& normalized,
                                                const isl::ParamValues& params,
                                                const PictureScheduleChoice& schedule,
                                                PictureLimits limits = {});

} // namespace kelvo_module

#pragma once

// Statements: the named sets of instances that code generation schedules. Each instance of a
// statement computes one value of one variable, initialises one reduction result, or adds one
// body value into a reduction result.

#include "kelvo/isl/set.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/transform/ir.hpp"

#include <string>
#include <variant>
#include <vector>

namespace kelvo_schedule {

// What each instance of a statement computes. The pointers refer into the IR system the
// statements were made from; statements never outlive that system.
struct StatementKind {
    // One definition of a variable: an equation and the parameter domain of its body.
    struct Definition {
        const isl::Set* body_domain;
        const kelvo_transform::StandardEquation* equation;
    };
    // The variable's value, from its definitions in body order and, within a body, in equation
    // order.
    struct Plain {
        std::vector<Definition> definitions;
    };
    // Sets a reduction result to the reduction's starting value.
    struct ReductionInit {
        std::string variable;
        kelvo_transform::Operator operator_;
        // The first n names of the reduction's body context, n being the number of dimensions of
        // the variable's domain; empty when the body context holds fewer names.
        std::vector<std::string> result_names;
    };
    // Adds the body's value at one body point into the result point the projection maps it to.
    struct ReductionUpdate {
        std::string variable;
        // The name of the statement that initialises the result.
        std::string init;
        kelvo_transform::Operator operator_;
        const kelvo_transform::Expr* body;
        std::vector<std::string> body_context;
        const isl::MultiAff* projection;
    };

    using Value = std::variant<Plain, ReductionInit, ReductionUpdate>;

    Value value;

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
};

struct Statement {
    StatementKind kind;
    // Also the tuple name of the statement's domain in the schedule.
    std::string name;
    // The statement's instances (an owned copy).
    isl::Set domain;
};

// The statements of a normalized system: for each output, then each local, in declaration order,
// either one statement holding all its definitions, or, for a variable defined by exactly one
// reduction, "{}__init" followed by "{}__reduce" (with underscores appended while a variable has
// that name). Inputs and variables without definitions get no
// statement. Fails on a use equation, on a reduction body without context domain, and on two
// statements with one name.
Result<std::vector<Statement>> statements(const kelvo_transform::System& system);

} // namespace kelvo_schedule

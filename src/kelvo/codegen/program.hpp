#pragma once

// Program rendering: the code generator's entry. It repeats the checks of scheduling, lets isl
// generate the loop nest that scans the schedule, translates that loop nest into C statements and
// renders one self-contained C file whose single function evaluates the whole system.

#include "kelvo/codegen/common.hpp"
#include "kelvo/codegen/expr.hpp"
#include "kelvo/codegen/interface.hpp"
#include "kelvo/codegen/layout.hpp"
#include "kelvo/codegen/simplec.hpp"
#include "kelvo/isl/ast.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/schedule/program.hpp"
#include "kelvo/transform/ir.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_codegen {

// How the C program is written; the defaults give the plain program.
struct GenerateOptions {
    // The C type of every value: arrays, locals, external functions and constants.
    ElementType element_type = ElementType::Float;
    // Whether the outermost loop of each nest that carries no dependence gets an OpenMP
    // "parallel for" pragma.
    bool openmp = false;
    // Whether locals whose values die in time along a dimension store that dimension modulo a
    // small number, where the schedule proves it safe.
    bool contract = false;
    // Whether the function reports its failures instead of ending the process: it returns an
    // `int`, a `RunStatus` (0 when the system was evaluated), computes the sizes of its locals
    // with overflow checks, frees what it allocated before a failure, and prints nothing.
    // Otherwise it returns nothing, and a local it cannot allocate ends the process with a
    // message on standard output.
    bool status = false;
    // How the function takes its arrays and where it keeps its state (see `ArrayLayout`); a
    // Flat function always reports its failures as with `status`.
    ArrayLayout layout = ArrayLayout::Rows;
    // Whether the program is a standalone MPI program: the iterations of one schedule dimension
    // are distributed over the ranks (see `kelvo_schedule::distribute` and `MpiGeneration`); the
    // function is written as in the Flat layout, and a `main` reads and writes the arrays as
    // files. Not with `openmp`.
    bool mpi = false;
    // The bound on the isl work of one call (see `codegen_max_operations`).
    unsigned long max_operations = codegen_max_operations;
};

// The C program that evaluates the scheduled program in the order of its schedule, with the
// interface of its function.
Result<GeneratedProgram> generate_program(const kelvo_schedule::ScheduledProgram& program,
                                          const GenerateOptions& options = {});

// The text of `generate_program`.
Result<std::string> generate_scheduled_program(const kelvo_schedule::ScheduledProgram& program,
                                               const GenerateOptions& options = {});

// The C program that evaluates `system` (normalized) in the order of the target mapping `text`
// (the empty text is the identity schedule): the program `ScheduledProgram::from_mapping` makes of
// a clone of `system`, generated with its interface.
Result<GeneratedProgram> generate_system_program(const kelvo_transform::System& system,
                                                 std::string_view text,
                                                 const GenerateOptions& options = {});

// The text of `generate_system_program`.
Result<std::string> generate_scheduled_system(const kelvo_transform::System& system,
                                              std::string_view text,
                                              const GenerateOptions& options = {});

// The parameter names of `set`, in order; an unnamed parameter is "P{position}".
std::vector<std::string> param_names_of(const isl::Set& set);

// The union of the statements' parameter domains; the universe parameter set without statements.
Result<isl::Set> params_only_domain(const isl::Context& context,
                                    const std::vector<Statement>& statements);

// What runs at an instance of a scanned map that is no statement of the system (the exchange of a
// distributed program, the move of one point into a message): C statements made from the
// instance's coordinates.
using ScannedAction =
    std::function<Result<std::vector<simplec::Stmt>>(std::vector<simplec::Expr> coordinates)>;

// What a statement of the scanned schedule computes: a statement, or the part of a statement's
// value that applies on some of its points (one body's definition, one branch of a case).
struct ScannedStatement {
    const Statement* statement;
    const kelvo_transform::Expr* branch = nullptr;
    // Set instead of `statement` for a map that is no statement.
    const ScannedAction* action = nullptr;
};

// The C statements of the loop nest below `node`, whose statement instances carry their
// `ScannedStatement` as the tag of their tuple. Every loop iterator met is added to `iterators`.
Result<std::vector<simplec::Stmt>> walk_node(Gen& gen, const isl::AstNode& node,
                                             std::set<std::string>& iterators);

// The external functions `system` calls, each with the number of arguments of its calls (two for
// a reduction operator). Refuses a function called with different numbers of arguments and one
// whose name C code cannot call as written.
Result<std::map<std::string, std::size_t>>
external_functions(const kelvo_transform::System& system);

// The C file: header comment (which says where the schedule came from, `origin`), includes,
// macros, external declarations, globals, access macros, the function, and the undefinitions;
// and the function's interface, which its signature follows. `externs` gives each external
// function's argument count; `contractions` the locals (by source name) that store a dimension
// modulo a number. With `status` the function returns a `RunStatus` (see
// `GenerateOptions::status`).
Result<GeneratedProgram>
render_program(const kelvo_transform::System& system, const Gen& gen,
               const std::map<std::string, std::size_t>& externs, std::vector<simplec::Stmt> body,
               const std::map<std::string, Contraction>& contractions = {}, bool status = false,
               kelvo_schedule::ScheduleOrigin origin = kelvo_schedule::ScheduleOrigin::Mapping);

} // namespace kelvo_codegen

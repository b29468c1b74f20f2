#pragma once

// The classes that hold one IR system: System, NormalizedSystem and ScheduledSystem share one
// layout and differ in their type object and qualified name; a ScheduledSystem holds its
// scheduled program, which owns the system.
//
// Thread confinement. Every instance remembers the thread that created it: the isl objects inside
// count their references without atomics, so they must never be touched from another thread.

#include "kelvo/module/python/module.hpp"
#include "kelvo/schedule/program.hpp"
#include "kelvo/transform/ir.hpp"

#include <cstdint>

namespace kelvo_module::python {

inline constexpr char system_qualified_name[] = "kelvo.System";
inline constexpr char normalized_system_qualified_name[] = "kelvo.NormalizedSystem";
inline constexpr char scheduled_system_qualified_name[] = "kelvo.ScheduledSystem";

struct SystemObject {
    PyObject ob_base;
    std::uint64_t owner_thread;
    // The system: owned, except in a ScheduledSystem, where it is the program's.
    const kelvo_transform::System* ir;
    kelvo_schedule::ScheduledProgram* program; // owned; a ScheduledSystem's program, else null
};

// Instances of the three types that take ownership of `ir` (or of `program` and the system it
// holds), already allocated by the caller inside a stage; null with a Python exception when the
// instance cannot be made (the IR is then released).
PyObject* wrap_system(ModuleState* state, kelvo_transform::System* ir);
PyObject* wrap_normalized_system(ModuleState* state, kelvo_transform::System* ir);
PyObject* wrap_scheduled_system(ModuleState* state, kelvo_schedule::ScheduledProgram* program);

// The IR held by `argument` when it is an instance of `type`: null without an exception when it
// is of another type, null with the internal-error exception when it belongs to another thread.
const kelvo_transform::System* held_ir(ModuleState* state, PyObject* argument, PyTypeObject* type,
                                       const char* qualified_name, bool& wrong_thread);

// A `System` argument (and nothing else, a `NormalizedSystem` included).
const kelvo_transform::System* system_argument(ModuleState* state, PyObject* argument,
                                               const char* name);

// The IR of any of the Python classes, for the printers.
const kelvo_transform::System* any_system_argument(ModuleState* state, PyObject* argument);

// Creates the three types and adds them to the module.
int add_system_types(PyObject* module);

} // namespace kelvo_module::python

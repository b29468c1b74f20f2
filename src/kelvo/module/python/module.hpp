#pragma once

// The state of the `_kelvo` extension module, which every part of the module reaches through the
// module or through the type of an instance. Each part lives in a file of its own:
//   module.cpp      the module object: its state, its functions and what it registers, in order
//   systems.cpp     System, NormalizedSystem and ScheduledSystem, confined to their thread
//   compile.cpp     read, parse, normalize and the printers
//   generation.cpp  generate and generate_program, and the GeneratedProgram type
//   evaluation.cpp  the reference evaluator over Python buffers
//   picture.cpp     the data `kelvo.plot` draws
//   arguments.cpp   conversion of Python arguments and results
//   faults.cpp      the module's exceptions and the translation of every failure into one
//   interrupts.cpp  Ctrl-C during a compile, a scheduling or a generation

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kelvo_module::python {

struct ModuleState {
    PyTypeObject* system_type;
    PyTypeObject* normalized_system_type;
    PyTypeObject* scheduled_system_type;
    // A generated C program with its interface, and the records of its parameters and arrays.
    PyTypeObject* generated_program_type;
    PyTypeObject* program_parameter_type;
    PyTypeObject* program_array_type;
    // Derives from Exception: raised for a target mapping that is invalid or not legal.
    PyObject* schedule_error;
    // Derives from BaseException: raised for a broken invariant and for an object used on a
    // thread that does not own it.
    PyObject* internal_error;
    // `kelvo.CompileError` (a ValueError) and the struct sequence `kelvo.Fault` of its `.errors`.
    PyObject* compile_error;
    PyTypeObject* fault_type;
};

inline ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// The state of the module that defined the type of `self`.
inline ModuleState* state_of(PyObject* self) {
    return static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
}

} // namespace kelvo_module::python

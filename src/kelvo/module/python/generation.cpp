// generate: the C program of a system.

#include "kelvo/module/python/arguments.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/functions.hpp"
#include "kelvo/module/python/interrupts.hpp"
#include "kelvo/module/python/systems.hpp"

#include "kelvo/codegen/program.hpp"
#include "kelvo/module/scheduling.hpp"

#include <optional>
#include <string_view>

namespace kelvo_module::python {

// The C program of a NormalizedSystem (under the identity schedule) or a ScheduledSystem (under
// its mapping).
PyObject* py_generate(PyObject* module, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("system"), const_cast<char*>("element_type"),
                        const_cast<char*>("openmp"), const_cast<char*>("contract"),
                        const_cast<char*>("status"), nullptr};
    PyObject* argument = nullptr;
    const char* element_type = "float";
    int openmp = 0;
    int contract = 0;
    int status = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sppp:generate", keywords, &argument,
                                     &element_type, &openmp, &contract, &status)) {
        return nullptr;
    }
    kelvo_codegen::GenerateOptions options;
    options.openmp = openmp != 0;
    options.contract = contract != 0;
    options.status = status != 0;
    if (std::string_view(element_type) == "double") {
        options.element_type = kelvo_codegen::ElementType::Double;
    } else if (std::string_view(element_type) != "float") {
        PyErr_Format(PyExc_ValueError, "element_type must be 'float' or 'double', not '%s'",
                     element_type);
        return nullptr;
    }
    ModuleState* state = module_state(module);
    bool wrong_thread = false;
    const kelvo_schedule::ScheduledProgram* program = nullptr;
    const kelvo_transform::System* ir = held_ir(state, argument, state->scheduled_system_type,
                                                scheduled_system_qualified_name, wrong_thread);
    if (ir != nullptr) {
        program = reinterpret_cast<SystemObject*>(argument)->program;
    } else if (!wrong_thread) {
        ir = held_ir(state, argument, state->normalized_system_type,
                     normalized_system_qualified_name, wrong_thread);
    }
    if (ir == nullptr) {
        if (!wrong_thread) {
            PyErr_SetString(PyExc_TypeError,
                            "generate() requires a NormalizedSystem or ScheduledSystem, not a "
                            "bare System — run kelvo.normalize() first");
        }
        return nullptr;
    }
    std::optional<kelvo_schedule::Result<kelvo_codegen::GeneratedProgram>> generated;
    if (!run_interruptible(state, ir->parameter_domain.context(), [&] {
            generated = program != nullptr ? kelvo_codegen::generate_program(*program, options)
                                           : kelvo_module::generate_identity(*ir, options);
        })) {
        return nullptr;
    }
    if (!*generated) {
        codegen_err_to_py(state, generated->error());
        return nullptr;
    }
    return new_text((*generated)->c_source);
}

// ---------------------------------------------------------------------------------------------
// Docstrings

const char generate_doc[] =
    "generate(system, *, element_type='float', openmp=False, contract=False, status=False)\n"
    "--\n\n"
    "Generates C source: one self-contained C file whose function, named after the system,\n"
    "evaluates it in schedule order. Accepts either a `NormalizedSystem` (the same as\n"
    "scheduling it with the empty text first, which gives every statement its identity\n"
    "schedule) or a `ScheduledSystem`. `element_type` is the C type of every value of the\n"
    "program: 'float' or 'double'. With `openmp`, the outermost loop of each nest whose\n"
    "iterations carry no dependence gets an OpenMP `parallel for` pragma (compile with\n"
    "-fopenmp). With `contract`, a local whose values are all read before the schedule\n"
    "overwrites them keeps one of its dimensions modulo a small number (a stencil over time\n"
    "keeps a few planes); each such local is named in a comment of the program, and every\n"
    "other local keeps its full storage. Without `status` the function returns `void`, and a\n"
    "local it cannot allocate makes it print a message and end the process. With `status`\n"
    "it returns an `int` instead: 0 when it has evaluated the system, 1 when the storage of a\n"
    "local cannot be allocated, 2 when the size of a local overflows; it then frees what it\n"
    "allocated, prints nothing and never ends the process (its size checks use\n"
    "`__builtin_mul_overflow`, which gcc and clang provide).";

} // namespace kelvo_module::python

// The `_kelvo` extension module: its state, its table of functions, and the order in which it
// registers its names (the types, ScheduleError, the functions, the faults, then the records of
// a generated program). No compiler work happens in the module's files: they convert arguments,
// own the compiler's results in Python objects and translate every failure into a Python
// exception.

#include "kelvo/module/python/module.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/functions.hpp"
#include "kelvo/module/python/generation.hpp"
#include "kelvo/module/python/systems.hpp"

namespace kelvo_module::python {

namespace {

template <PyObject* (*Function)(PyObject*, PyObject*, PyObject*)>
PyMethodDef function(const char* name, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function)),
                       METH_VARARGS | METH_KEYWORDS, doc};
}

PyMethodDef functions[] = {
    function<py_read>("read", read_doc),
    function<py_parse>("parse", parse_doc),
    function<py_normalize>("normalize", normalize_doc),
    function<py_generate>("generate", generate_doc),
    function<py_generate_program>("generate_program", generate_program_doc),
    function<py_print>("print", print_doc),
    function<py_show>("show", show_doc),
    function<py_ashow>("ashow", ashow_doc),
    function<py_evaluate>("_evaluate", evaluate_doc),
    function<py_picture>("_picture", picture_doc),
    function<py_system_names>("_system_names", system_names_doc),
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
    if (add_system_types(module) < 0 || add_generation_types(module) < 0 ||
        add_schedule_error(module) < 0 || PyModule_AddFunctions(module, functions) < 0 ||
        add_compile_faults(module) < 0 || add_generation_records(module) < 0) {
        return -1;
    }
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state(module);
    Py_VISIT(state->system_type);
    Py_VISIT(state->normalized_system_type);
    Py_VISIT(state->scheduled_system_type);
    Py_VISIT(state->generated_program_type);
    Py_VISIT(state->program_parameter_type);
    Py_VISIT(state->program_array_type);
    Py_VISIT(state->schedule_error);
    Py_VISIT(state->internal_error);
    Py_VISIT(state->compile_error);
    Py_VISIT(state->fault_type);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* state = module_state(module);
    Py_CLEAR(state->system_type);
    Py_CLEAR(state->normalized_system_type);
    Py_CLEAR(state->scheduled_system_type);
    Py_CLEAR(state->generated_program_type);
    Py_CLEAR(state->program_parameter_type);
    Py_CLEAR(state->program_array_type);
    Py_CLEAR(state->schedule_error);
    Py_CLEAR(state->internal_error);
    Py_CLEAR(state->compile_error);
    Py_CLEAR(state->fault_type);
    return 0;
}

void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kelvo",        "",           sizeof(ModuleState), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

} // namespace
} // namespace kelvo_module::python

PyMODINIT_FUNC PyInit__kelvo() {
    return PyModuleDef_Init(&kelvo_module::python::module_def);
}

// generate and generate_program: the C program of a system, as text or with its interface in a
// GeneratedProgram.

#include "kelvo/module/python/generation.hpp"

#include "kelvo/module/python/arguments.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/functions.hpp"
#include "kelvo/module/python/interrupts.hpp"
#include "kelvo/module/python/systems.hpp"

#include "kelvo/codegen/program.hpp"
#include "kelvo/module/program_interface.hpp"
#include "kelvo/module/scheduling.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_module::python {

namespace {

using kelvo_codegen::ArrayRole;
using kelvo_codegen::GeneratedProgram;

// Generates the program of the system argument of `name` (generate or generate_program) with the
// options of its keywords. Nothing, with a Python exception set, on failure.
std::optional<GeneratedProgram> generate_argument(PyObject* module, PyObject* args,
                                                  PyObject* kwargs, const char* name) {
    // The names must stay in the order of the format units and of the pointers passed to
    // PyArg_ParseTupleAndKeywords below; the null entry ends the list.
    char* keywords[] = {const_cast<char*>("system"), const_cast<char*>("element_type"),
                        const_cast<char*>("openmp"), const_cast<char*>("contract"),
                        const_cast<char*>("status"), const_cast<char*>("layout"),
                        const_cast<char*>("mpi"),    nullptr};
    PyObject* argument = nullptr;
    // Defaults that stay when the keyword is absent; an "s" unit makes the pointer refer to the
    // Python string's own UTF-8 buffer rather than a copy.
    const char* element_type = "float";
    int openmp = 0;
    int contract = 0;
    int status = 0;
    const char* layout = "rows";
    int mpi = 0;
    // "O" takes the system, "|$" makes the rest optional and keyword-only, "s" takes a str, "p"
    // takes any object's truth value as 0 or 1, and the text after ":" names the function in parse
    // errors: with name "generate" the format is "O|$spppsp:generate".
    const std::string format = std::string("O|$spppsp:") + name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), keywords, &argument,
                                     &element_type, &openmp, &contract, &status, &layout, &mpi)) {
        return std::nullopt;
    }
    kelvo_codegen::GenerateOptions options;
    options.openmp = openmp != 0;
    options.contract = contract != 0;
    options.status = status != 0;
    options.mpi = mpi != 0;
    // mpi selects Flat whatever the layout text says, as the docstring's "written as with
    // layout='flat'" requires; the text is checked against 'rows' only when it is not 'flat' and
    // mpi is off.
    if (std::string_view(layout) == "flat" || options.mpi) {
        options.layout = kelvo_codegen::ArrayLayout::Flat;
    } else if (std::string_view(layout) != "rows") {
        PyErr_Format(PyExc_ValueError, "layout must be 'rows' or 'flat', not '%s'", layout);
        return std::nullopt;
    }
    // Only 'double' changes the option; 'float' keeps the element type GenerateOptions was
    // constructed with, and any other text raises ValueError.
    if (std::string_view(element_type) == "double") {
        options.element_type = kelvo_codegen::ElementType::Double;
    } else if (std::string_view(element_type) != "float") {
        PyErr_Format(PyExc_ValueError, "element_type must be 'float' or 'double', not '%s'",
                     element_type);
        return std::nullopt;
    }
    // A ScheduledSystem is tried first so that its scheduled program is used; a NormalizedSystem
    // is tried next unless the first lookup reported the wrong thread, in which case no TypeError
    // is raised over it either.
    ModuleState* state = module_state(module);
    bool wrong_thread = false;
    const kelvo_schedule::ScheduledProgram* program = nullptr;
    const kelvo_transform::System* ir = held_ir(state, argument, state->scheduled_system_type,
                                                scheduled_system_qualified_name, wrong_thread);
    if (ir != nullptr) {
        // The cast is valid because held_ir has just matched the argument against the scheduled
        // system type.
        program = reinterpret_cast<SystemObject*>(argument)->program;
    } else if (!wrong_thread) {
        ir = held_ir(state, argument, state->normalized_system_type,
                     normalized_system_qualified_name, wrong_thread);
    }
    if (ir == nullptr) {
        if (!wrong_thread) {
            raise_text(PyExc_TypeError,
                       std::string(name) +
                           "() requires a NormalizedSystem or ScheduledSystem, not a bare System "
                           "\u2014 run kelvo.normalize() first");
        }
        return std::nullopt;
    }
    // Filled inside the stage. When run_interruptible returns false (exception or Ctrl-C) it is
    // dropped unread; the parameter domain's context is the one a Ctrl-C aborts.
    std::optional<kelvo_schedule::Result<GeneratedProgram>> generated;
    if (!run_interruptible(state, ir->parameter_domain.context(), [&] {
            generated = program != nullptr ? kelvo_codegen::generate_program(*program, options)
                                           : kelvo_module::generate_identity(*ir, options);
        })) {
        return std::nullopt;
    }
    // The Result holds either the program or a codegen error, which codegen_err_to_py turns into
    // the Python exception the caller expects to be set.
    if (!*generated) {
        codegen_err_to_py(state, generated->error());
        return std::nullopt;
    }
    // Moves the program out of both the optional and the Result.
    return std::move(**generated);
}

// ---------------------------------------------------------------------------------------------
// GeneratedProgram. Immutable: every attribute is made when the object is, and the interface
// lives in an isl context of its own, so the object may be used from any thread (unlike the
// systems).

struct GeneratedProgramObject {
    PyObject ob_base;
    // Deleted in dealloc; it backs parameter_domain, repr, shapes and accepts, so it must be set
    // before fill_attributes runs.
    StandaloneInterface* interface; // owned
    // Each PyObject field is a strong reference made once by fill_attributes and only read
    // afterwards; a field is null only when construction stopped before it.
    PyObject* c_source;
    PyObject* function;
    PyObject* parameters;
    PyObject* parameter_domain;
    PyObject* inputs;
    PyObject* outputs;
    PyObject* locals;
    PyObject* externals;
    PyObject* element_type;
    PyObject* layout;
    PyObject* returns_status;
    PyObject* schedule;
};

// Every PyObject field of the struct, all twelve, so that dealloc releases each one; a new field
// added to the struct must be added here too.
constexpr PyObject* GeneratedProgramObject::*attributes[] = {
    &GeneratedProgramObject::c_source,       &GeneratedProgramObject::function,
    &GeneratedProgramObject::parameters,     &GeneratedProgramObject::parameter_domain,
    &GeneratedProgramObject::inputs,         &GeneratedProgramObject::outputs,
    &GeneratedProgramObject::locals,         &GeneratedProgramObject::externals,
    &GeneratedProgramObject::element_type,   &GeneratedProgramObject::layout,
    &GeneratedProgramObject::returns_status, &GeneratedProgramObject::schedule,
};

GeneratedProgramObject* as_program(PyObject* self) {
    return reinterpret_cast<GeneratedProgramObject*>(self);
}

// Py_CLEAR skips null fields and deleting a null interface does nothing, so an object that
// generate_program abandoned half-filled is released correctly; the type is released after tp_free
// because each instance of a heap type holds a reference to it.
void generated_program_dealloc(PyObject* self) {
    GeneratedProgramObject* object = as_program(self);
    PyTypeObject* type = Py_TYPE(self);
    for (PyObject* GeneratedProgramObject::*attribute : attributes) {
        Py_CLEAR(object->*attribute);
    }
    delete object->interface;
    type->tp_free(self);
    Py_DECREF(type);
}

// One getter per attribute, chosen by the template argument; it returns a new reference because
// the object keeps its own.
template <PyObject* GeneratedProgramObject::*Attribute>
PyObject* get_attribute(PyObject* self, void*) {
    return Py_NewRef(as_program(self)->*Attribute);
}

// A tuple of the items `make` returns for `values`; null if any is null.
template <typename T, typename Make>
PyObject* tuple_of(const std::vector<T>& values, Make make) {
    // An empty vector gives an empty tuple.
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (tuple == nullptr) {
        return nullptr;
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        PyObject* item = make(values[k]);
        if (item == nullptr) {
            // Items already stored belong to the tuple and are released with it; the exception set
            // by make stays set.
            Py_DECREF(tuple);
            return nullptr;
        }
        // PyTuple_SET_ITEM steals the reference, so the item needs no release here.
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), item);
    }
    return tuple;
}

// A struct sequence of `type` holding `values` (new references, any of them null); null if any is.
PyObject* record(PyTypeObject* type, std::initializer_list<PyObject*> values) {
    PyObject* item = PyStructSequence_New(type);
    bool complete = item != nullptr;
    Py_ssize_t k = 0;
    for (PyObject* value : values) {
        complete = complete && value != nullptr;
        if (item != nullptr) {
            PyStructSequence_SetItem(item, k++, value != nullptr ? value : Py_NewRef(Py_None));
        } else {
            Py_XDECREF(value);
        }
    }
    if (!complete) {
        Py_XDECREF(item);
        return nullptr;
    }
    return item;
}

std::string_view element_type_name(kelvo_codegen::ElementType type) {
    return kelvo_codegen::c_type_name(type);
}

// Fills the attributes of `object` from its interface and the C text; false, with a Python
// exception set, at the first that cannot be made.
bool fill_attributes(ModuleState* state, GeneratedProgramObject* object, std::string_view c_source,
                     kelvo_schedule::ScheduleOrigin schedule) {
    // Read from the object's own StandaloneInterface, so the attributes describe the copied
    // interface, not the one inside the GeneratedProgram.
    const kelvo_codegen::ProgramInterface& interface = object->interface->interface();
    // Keeps the arrays of one role in interface order, so inputs and outputs follow argument
    // order. Each becomes a ProgramArray whose six values follow the field order of
    // program_array_fields.
    auto arrays = [&](ArrayRole role) {
        std::vector<const kelvo_codegen::InterfaceArray*> chosen;
        for (const kelvo_codegen::InterfaceArray& array : interface.arrays) {
            if (array.role == role) {
                chosen.push_back(&array);
            }
        }
        return tuple_of(chosen, [&](const kelvo_codegen::InterfaceArray* array) {
            return record(state->program_array_type,
                          {new_text(array->name), new_text(array->argument),
                           new_text(kelvo_codegen::role_name(array->role)),
                           PyLong_FromUnsignedLong(array->dims),
                           new_text(element_type_name(interface.element_type)),
                           new_text(kelvo_codegen::layout_name(interface.layout))});
        });
    };
    // Stores the value even when null and reports success. The && chain below then stops at the
    // first failure and leaves the later fields null, which dealloc tolerates.
    auto set = [&](PyObject* GeneratedProgramObject::*attribute, PyObject* value) {
        object->*attribute = value;
        return value != nullptr;
    };
    return set(&GeneratedProgramObject::c_source, new_text(c_source)) &&
           set(&GeneratedProgramObject::function, new_text(interface.function)) &&
           set(&GeneratedProgramObject::parameters,
               tuple_of(interface.parameters,
                        [&](const auto& parameter) {
                            return record(state->program_parameter_type,
                                          {new_text(parameter.name), new_text(parameter.argument)});
                        })) &&
           set(&GeneratedProgramObject::parameter_domain,
               new_text(object->interface->parameter_domain_text())) &&
           set(&GeneratedProgramObject::inputs, arrays(ArrayRole::Input)) &&
           set(&GeneratedProgramObject::outputs, arrays(ArrayRole::Output)) &&
           set(&GeneratedProgramObject::locals,
               tuple_of(interface.locals,
                        [](const std::string& name) { return new_text(name); })) &&
           set(&GeneratedProgramObject::externals,
               tuple_of(interface.externals,
                        [](const kelvo_codegen::InterfaceExternal& external) {
                            // "N" hands both new references to the tuple, giving a (name,
                            // declaration) pair.
                            return Py_BuildValue("(NN)", new_text(external.name),
                                                 new_text(external.declaration));
                        })) &&
           set(&GeneratedProgramObject::element_type,
               new_text(element_type_name(interface.element_type))) &&
           set(&GeneratedProgramObject::layout,
               new_text(kelvo_codegen::layout_name(interface.layout))) &&
           set(&GeneratedProgramObject::returns_status,
               PyBool_FromLong(interface.returns == kelvo_codegen::ReturnConvention::Status ? 1
                                                                                            : 0)) &&
           set(&GeneratedProgramObject::schedule,
               new_text(kelvo_schedule::schedule_origin_name(schedule)));
}

// Parameters and inputs form the argument list, and every array whose role is not Input is listed
// as a result. Example: function f with parameters N, M, input A and output B gives
// "<kelvo.GeneratedProgram f(N, M, A) -> B>".
PyObject* generated_program_repr(PyObject* self) {
    const kelvo_codegen::ProgramInterface& interface = as_program(self)->interface->interface();
    std::string arguments;
    std::string results;
    for (const auto& parameter : interface.parameters) {
        arguments += (arguments.empty() ? "" : ", ") + parameter.name;
    }
    for (const kelvo_codegen::InterfaceArray& array : interface.arrays) {
        std::string& list = array.role == ArrayRole::Input ? arguments : results;
        list += (list.empty() ? "" : ", ") + array.name;
    }
    return new_text("<kelvo.GeneratedProgram " + interface.function + "(" + arguments + ") -> " +
                    results + ">");
}

// Uses run_stage rather than run_interruptible and works on the object's own interface, not a
// system's context. The k-th shape belongs to the k-th interface array, and the dict is built in
// that order, so its keys come in argument order.
PyObject* generated_program_shapes(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:shapes", "params");
    if (argument == nullptr) {
        return nullptr;
    }
    std::optional<isl::ParamValues> params = long_param_values(argument);
    if (!params) {
        return nullptr;
    }
    const StandaloneInterface& interface = *as_program(self)->interface;
    // The outer optional is empty when the stage raised; the inner expected carries a message that
    // becomes ValueError.
    std::optional<std::expected<std::vector<std::vector<std::int64_t>>, std::string>> shapes;
    if (!run_stage(state_of(self), [&] { shapes = interface.shapes(*params); })) {
        return nullptr;
    }
    if (!*shapes) {
        raise_text(PyExc_ValueError, shapes->error());
        return nullptr;
    }
    PyObject* result = PyDict_New();
    if (result == nullptr) {
        return nullptr;
    }
    const std::vector<kelvo_codegen::InterfaceArray>& arrays = interface.interface().arrays;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        PyObject* shape = tuple_of((**shapes)[k],
                                   [](std::int64_t extent) { return PyLong_FromLongLong(extent); });
        PyObject* name = new_text(arrays[k].name);
        // PyDict_SetItem does not steal, so both references are released below whether or not the
        // insert happened.
        const bool added =
            shape != nullptr && name != nullptr && PyDict_SetItem(result, name, shape) == 0;
        Py_XDECREF(shape);
        Py_XDECREF(name);
        if (!added) {
            Py_DECREF(result);
            return nullptr;
        }
    }
    return result;
}

// The same parsing and stage handling as shapes, returning a bool instead of a dict.
PyObject* generated_program_accepts(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:accepts", "params");
    if (argument == nullptr) {
        return nullptr;
    }
    std::optional<isl::ParamValues> params = long_param_values(argument);
    if (!params) {
        return nullptr;
    }
    std::optional<std::expected<bool, std::string>> inside;
    if (!run_stage(state_of(self),
                   [&] { inside = as_program(self)->interface->accepts(*params); })) {
        return nullptr;
    }
    if (!*inside) {
        raise_text(PyExc_ValueError, inside->error());
        return nullptr;
    }
    return PyBool_FromLong(**inside ? 1 : 0);
}

// The function takes keywords, so it is cast through a generic function pointer to PyCFunction,
// and METH_KEYWORDS makes Python call it with three arguments. The "name($self, params)\n--\n\n"
// head of each docstring becomes its text signature.
PyMethodDef generated_program_methods[] = {
    {"shapes",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generated_program_shapes)),
     METH_VARARGS | METH_KEYWORDS,
     "shapes($self, params)\n--\n\n"
     "The shape of every input and output, by name in argument order, at the parameter values\n"
     "`params` (a dict of each parameter's name to an int that fits a C long): the array covers\n"
     "the indices from 0 up to the domain's largest index in each dimension, as `kelvo.evaluate`\n"
     "lays out its arrays, and an array whose domain has no points at these values has extent 0\n"
     "in every dimension. The values need not lie in the parameter domain (see `accepts`).\n"
     "Raises ValueError for a missing or unknown parameter, a domain with negative indices at\n"
     "these values, and an extent that does not fit a C long; TypeError for a value that is not\n"
     "an int."},
    {"accepts",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generated_program_accepts)),
     METH_VARARGS | METH_KEYWORDS,
     "accepts($self, params)\n--\n\n"
     "Whether the parameter values `params` (a dict of each parameter's name to an int that\n"
     "fits a C long) lie in the system's parameter domain: the only values the function may be\n"
     "called with. Raises ValueError for a missing or unknown parameter."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so every attribute is read-only, in keeping with the object's immutability.
PyGetSetDef generated_program_getset[] = {
    {"c_source", get_attribute<&GeneratedProgramObject::c_source>, nullptr,
     "The generated C file, exactly as `generate` writes it with the same options.", nullptr},
    {"function", get_attribute<&GeneratedProgramObject::function>, nullptr,
     "The name of the C function the file defines (the system's name).", nullptr},
    {"parameters", get_attribute<&GeneratedProgramObject::parameters>, nullptr,
     "The size parameters, one `ProgramParameter` (name, argument) each, in the order of the\n"
     "function's first arguments, each a C `long`: `name` as the source names it, `argument` as\n"
     "the C signature does.",
     nullptr},
    {"parameter_domain", get_attribute<&GeneratedProgramObject::parameter_domain>, nullptr,
     "The parameter values the function may be called with, as an isl set text.", nullptr},
    {"inputs", get_attribute<&GeneratedProgramObject::inputs>, nullptr,
     "The inputs, one `ProgramArray` each, in the order of their arguments after the parameters.",
     nullptr},
    {"outputs", get_attribute<&GeneratedProgramObject::outputs>, nullptr,
     "The outputs, one `ProgramArray` each, in the order of their arguments after the inputs.",
     nullptr},
    {"locals", get_attribute<&GeneratedProgramObject::locals>, nullptr,
     "The names of the locals whose storage the function allocates while it runs.", nullptr},
    {"externals", get_attribute<&GeneratedProgramObject::externals>, nullptr,
     "The external functions the function calls, sorted by name: one (name, declaration) pair\n"
     "each, the declaration as the C file writes it (`extern float f(float, float);`), which\n"
     "their definitions must match.",
     nullptr},
    {"element_type", get_attribute<&GeneratedProgramObject::element_type>, nullptr,
     "The C type of every value: 'float' or 'double'.", nullptr},
    {"layout", get_attribute<&GeneratedProgramObject::layout>, nullptr,
     "How arrays are passed, each indexed with the variable's own domain indices from 0 up to\n"
     "its largest index in each dimension: 'rows', nested C arrays (a table of row pointers per\n"
     "dimension above the last: `float**` for two dimensions, `float*` for one and for a\n"
     "scalar); 'flat', one contiguous row-major buffer each (`const float* restrict` for an\n"
     "input, `float* restrict` for an output), with no state outside the function.",
     nullptr},
    {"returns_status", get_attribute<&GeneratedProgramObject::returns_status>, nullptr,
     "True when the function returns an `int` status (generated with `status=True`), False\n"
     "when it returns nothing.",
     nullptr},
    {"schedule", get_attribute<&GeneratedProgramObject::schedule>, nullptr,
     "Whose order the loops follow: 'mapping' (the target mapping of a ScheduledSystem made by\n"
     "`schedule(text)`), 'identity' (a NormalizedSystem, or the empty mapping) or 'automatic'\n"
     "(a ScheduledSystem made by `schedule_auto`). The C file's header says the same.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char generated_program_doc[] =
    "A generated C program and the interface of its function, what `generate_program` returns:\n"
    "the C text, the function's name, its arguments in order (the size parameters, then the\n"
    "inputs and the outputs as arrays), the parameter domain, and the shapes of the arrays at\n"
    "given parameter values. It holds no system and may be used from any thread.";

// There is no tp_new, and the spec disallows instantiation, so py_generate_program is the only
// place that creates instances.
PyType_Slot generated_program_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(generated_program_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(generated_program_repr)},
    {Py_tp_methods, generated_program_methods},
    {Py_tp_getset, generated_program_getset},
    {Py_tp_doc, const_cast<char*>(generated_program_doc)},
    {0, nullptr},
};

// itemsize 0: fixed-size objects, allocated zero-filled by tp_alloc.
PyType_Spec generated_program_spec = {"kelvo.GeneratedProgram", sizeof(GeneratedProgramObject), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                          Py_TPFLAGS_IMMUTABLETYPE,
                                      generated_program_slots};

PyStructSequence_Field program_parameter_fields[] = {
    {"name", "the parameter's name in the source"},
    {"argument", "the name of its `long` argument in the C signature"},
    {nullptr, nullptr},
};

// All 2 fields are visible in the sequence, so a record unpacks as (name, argument).
PyStructSequence_Desc program_parameter_desc = {
    "kelvo.ProgramParameter",
    "A size parameter of a generated function: its source name and its C argument.",
    program_parameter_fields,
    2,
};

PyStructSequence_Field program_array_fields[] = {
    {"name", "the variable's name in the source"},
    {"argument", "the name of its argument in the C signature"},
    {"role", "'input' or 'output'"},
    {"dims", "the number of dimensions of its domain (0 for a scalar)"},
    {"element_type", "the C type of its values: 'float' or 'double'"},
    {"layout", "how it is passed: 'rows' (see GeneratedProgram.layout)"},
    {nullptr, nullptr},
};

// 6 matches the six fields, and the record built in fill_attributes passes its values in this same
// order.
PyStructSequence_Desc program_array_desc = {
    "kelvo.ProgramArray",
    "An input or output of a generated function: an array argument.",
    program_array_fields,
    6,
};

} // namespace

// Only the C text is returned; the interface is dropped with the GeneratedProgram.
PyObject* py_generate(PyObject* module, PyObject* args, PyObject* kwargs) {
    std::optional<GeneratedProgram> generated = generate_argument(module, args, kwargs, "generate");
    if (!generated) {
        return nullptr;
    }
    return new_text(generated->c_source);
}

// Generates exactly as generate does, then copies the interface into a StandaloneInterface so the
// result no longer depends on the system it came from.
PyObject* py_generate_program(PyObject* module, PyObject* args, PyObject* kwargs) {
    std::optional<GeneratedProgram> generated =
        generate_argument(module, args, kwargs, "generate_program");
    if (!generated) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    std::optional<kelvo_schedule::Result<StandaloneInterface>> standalone;
    if (!run_stage(state,
                   [&] { standalone = StandaloneInterface::copy_of(generated->interface); })) {
        return nullptr;
    }
    if (!*standalone) {
        codegen_err_to_py(state, standalone->error());
        return nullptr;
    }
    PyTypeObject* type = state->generated_program_type;
    // tp_alloc zero-fills, so the interface and every attribute start null, and the early
    // Py_DECREF(self) calls below go safely through dealloc.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    GeneratedProgramObject* object = as_program(self);
    // The nothrow form turns a failed allocation into a MemoryError instead of a C++ exception
    // crossing the C API.
    object->interface = new (std::nothrow) StandaloneInterface(std::move(**standalone));
    if (object->interface == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    // Needs object->interface already set, since fill_attributes reads the interface from it.
    if (!fill_attributes(state, object, generated->c_source, generated->schedule)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// The module state keeps the reference the creation returns, and PyModule_AddType takes one of its
// own. -1 with an exception set on failure.
int add_generation_types(PyObject* module) {
    ModuleState* state = module_state(module);
    state->generated_program_type = reinterpret_cast<PyTypeObject*>(
        PyType_FromModuleAndSpec(module, &generated_program_spec, nullptr));
    if (state->generated_program_type == nullptr ||
        PyModule_AddType(module, state->generated_program_type) < 0) {
        return -1;
    }
    return 0;
}

// fill_attributes builds its records from these two state types, so they must exist before
// generate_program is first called. PyModule_AddObjectRef does not steal, so the state keeps its
// reference.
int add_generation_records(PyObject* module) {
    ModuleState* state = module_state(module);
    state->program_parameter_type = PyStructSequence_NewType(&program_parameter_desc);
    if (state->program_parameter_type == nullptr ||
        PyModule_AddObjectRef(module, "ProgramParameter",
                              reinterpret_cast<PyObject*>(state->program_parameter_type)) < 0) {
        return -1;
    }
    state->program_array_type = PyStructSequence_NewType(&program_array_desc);
    if (state->program_array_type == nullptr ||
        PyModule_AddObjectRef(module, "ProgramArray",
                              reinterpret_cast<PyObject*>(state->program_array_type)) < 0) {
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Docstrings

const char generate_doc[] =
    "generate(system, *, element_type='float', openmp=False, contract=False, status=False, "
    "layout='rows', mpi=False)\n"
    "--\n\n"
    "Generates C source: one self-contained C file whose function, named after the system,\n"
    "evaluates it in schedule order; its header comment says which schedule that is. Accepts\n"
    "either a `ScheduledSystem` or a `NormalizedSystem`, which runs in its identity schedule\n"
    "(as scheduling it with the empty text first). The identity schedule is illegal for many\n"
    "systems (every reduction, most with locals): a ScheduleError then says so and asks for a\n"
    "target mapping or `schedule_auto()`. `element_type` is the C type of every value of the\n"
    "program: 'float' or 'double'. With `openmp`, the outermost loop of each nest whose\n"
    "iterations carry no dependence gets an OpenMP `parallel for` pragma (compile with\n"
    "-fopenmp). With `contract`, a local whose values are all read before the schedule\n"
    "overwrites them keeps one of its dimensions modulo a small number (a stencil over time\n"
    "keeps a few planes); each such local is named in a comment of the program, and every\n"
    "other local keeps its full storage. Without `status` the function returns `void`, and a\n"
    "local it cannot allocate makes it print a message and end the process. With `status` it\n"
    "returns an `int` instead: 0 when it has evaluated the system, 1 when the storage of a\n"
    "local cannot be allocated, 2 when the size of a local overflows; it then frees what it\n"
    "allocated, prints nothing and never ends the process (its size checks use\n"
    "`__builtin_mul_overflow`, which gcc and clang provide). `layout` says how the function\n"
    "takes its arrays: 'rows' as nested C arrays through the program's static globals;\n"
    "'flat' as one contiguous row-major buffer each (`const float* restrict` for an input,\n"
    "`float* restrict` for an output), keeping all its state in itself so that several\n"
    "threads may call it at once. A 'flat' function always returns a status as with\n"
    "`status`, and 3 without touching an array when the parameter values lie outside the\n"
    "system's parameter domain. With `mpi`, the file is a standalone MPI program (compile it\n"
    "with mpicc, run it with mpirun): the iterations of the outermost schedule dimension that\n"
    "carries no dependence, possibly under loops that run in order, are split in blocks over\n"
    "the ranks, the values one rank computes and another reads are sent after each iteration\n"
    "of those outer loops, and rank 0 gathers the outputs. Its arguments are the parameters,\n"
    "then one file per input and per output: raw row-major arrays of the element type in the\n"
    "machine's byte order, without a header. With --distributed before them, each rank r\n"
    "writes the output points whose final value it holds to files of its own instead: OUT.r\n"
    "(the values of its box of the output), OUT.r.held (one byte per point of the box, 1\n"
    "where r holds it) and OUT.r.box (the box's first index and extents, as text). Its\n"
    "function is written as with layout='flat'.\n"
    "A schedule whose dimensions all carry a dependence raises ScheduleError naming one.";

// Its signature line repeats generate's keywords, because both functions parse their arguments
// through generate_argument.
const char generate_program_doc[] =
    "generate_program(system, *, element_type='float', openmp=False, contract=False, "
    "status=False, layout='rows', mpi=False)\n"
    "--\n\n"
    "Generates the C program exactly as `generate` does with the same arguments, and returns\n"
    "it as a `GeneratedProgram`: the text (`c_source`) together with the interface of its\n"
    "function, as data: its name, its size parameters and its input and output arrays in\n"
    "argument order, the parameter domain, the element type, the layout of the arrays,\n"
    "whether it returns a status and which schedule it follows; `shapes(params)` gives the\n"
    "shape of every array and `accepts(params)` whether parameter values are allowed.";

} // namespace kelvo_module::python

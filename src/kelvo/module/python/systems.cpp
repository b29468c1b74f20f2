/*
 * Wraps compiler systems as three immutable Python types, System, NormalizedSystem and
 * ScheduledSystem, which share one SystemObject layout: the IR, an optional scheduled program that
 * owns that IR, and a token for the thread that made the instance. The reprs, schedule,
 * schedule_auto and the argument converters other files call all check the calling thread against
 * that token first and raise the module's internal error on a mismatch. Destruction on another
 * thread leaks the IR instead of freeing it. Scheduling reads the held system and wraps the new
 * program in a fresh ScheduledSystem, so the receiver is never changed. add_system_types must fill
 * the module state before any wrap_ function runs, because those functions read the type pointers
 * from it.
 */
#include "kelvo/module/python/systems.hpp"

#include "kelvo/module/python/arguments.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/interrupts.hpp"
#include "kelvo/module/scheduling.hpp"
#include "kelvo/schedule/describe.hpp"

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_module::python {

namespace {

// ---------------------------------------------------------------------------------------------
// Thread confinement

// Identifies the calling thread. Unlike a thread's system identifier, which a later thread may
// reuse, a token is never handed out twice.
std::uint64_t current_thread_token() {
    // Tokens start at 1, and fetch_add gives each thread a distinct value, so 0 is never a live
    // owner. Relaxed ordering is enough because only uniqueness matters here, not ordering against
    // other memory.
    static std::atomic<std::uint64_t> next_token{1};
    // A thread_local is initialized once per thread, on its first call, so every later call on
    // that thread returns the same token.
    thread_local const std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
    return token;
}

bool check_owner(ModuleState* state, std::uint64_t owner, const char* qualified_name) {
    if (owner == current_thread_token()) {
        return true;
    }
    raise_text(state->internal_error,
               std::string(qualified_name) +
                   " belongs to the thread that made it and cannot be used on another thread");
    return false;
}

// Called from a destructor running on a thread that does not own the instance: its IR is leaked
// rather than released on the wrong thread, and the fault is reported as unraisable.
void report_foreign_drop(const char* qualified_name) {
    // A dealloc can run while another exception is already pending. That exception is saved here,
    // so that raising and reporting the RuntimeError does not overwrite it, and it is restored
    // afterwards.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    raise_text(
        PyExc_RuntimeError,
        std::string(qualified_name) +
            " belongs to the thread that made it; released on another thread, its storage is kept");
    // With a null object, the RuntimeError goes to the unraisable hook and is cleared, since a
    // destructor has no caller to raise to.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------------------------
// The types

template <const char* QualifiedName>
void system_dealloc(PyObject* self) {
    // When program is set, ir points into it (see wrap_ir), so only program is deleted. Deleting
    // ir as well would free the same system twice.
    auto* object = reinterpret_cast<SystemObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (object->owner_thread == current_thread_token()) {
        if (object->program != nullptr) {
            delete object->program;
        } else {
            delete object->ir;
        }
    } else {
        // On a foreign thread neither pointer is deleted: the storage is deliberately leaked
        // rather than released on the wrong thread.
        report_foreign_drop(QualifiedName);
    }
    // Instances of heap types hold a reference to their type. It is dropped only after tp_free, so
    // the type outlives the memory release.
    type->tp_free(self);
    Py_DECREF(type);
}

// An instance of `type` that takes ownership of `ir`, or of `program` and the system it holds
// (already allocated by the caller inside a stage).
PyObject* wrap_ir(PyTypeObject* type, kelvo_transform::System* ir,
                  kelvo_schedule::ScheduledProgram* program = nullptr) {
    // Ownership of ir and program has already been passed in, so they are deleted here when
    // allocation fails. The null return carries the error tp_alloc set.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete ir;
        delete program;
        return nullptr;
    }
    auto* object = reinterpret_cast<SystemObject*>(self);
    object->owner_thread = current_thread_token();
    // For a ScheduledSystem, ir is the system inside the program, so the scheduled and unscheduled
    // accessors reach the same IR.
    object->ir = program != nullptr ? &program->system() : ir;
    object->program = program;
    return self;
}

} // namespace

PyObject* wrap_system(ModuleState* state, kelvo_transform::System* ir) {
    return wrap_ir(state->system_type, ir);
}

PyObject* wrap_normalized_system(ModuleState* state, kelvo_transform::System* ir) {
    return wrap_ir(state->normalized_system_type, ir);
}

PyObject* wrap_scheduled_system(ModuleState* state, kelvo_schedule::ScheduledProgram* program) {
    return wrap_ir(state->scheduled_system_type, nullptr, program);
}

// Returns null in two cases, told apart by wrong_thread. A type mismatch leaves wrong_thread false
// and sets no exception, so the caller may try another type or raise its own error. A foreign
// thread sets wrong_thread and the internal error is already raised.
const kelvo_transform::System* held_ir(ModuleState* state, PyObject* argument, PyTypeObject* type,
                                       const char* qualified_name, bool& wrong_thread) {
    wrong_thread = false;
    // This is an exact type match, not an isinstance check.
    if (!Py_IS_TYPE(argument, type)) {
        return nullptr;
    }
    auto* object = reinterpret_cast<SystemObject*>(argument);
    if (!check_owner(state, object->owner_thread, qualified_name)) {
        wrong_thread = true;
        return nullptr;
    }
    return object->ir;
}

namespace {

// The methods of the classes, defined with the functions below.
PyObject* system_repr(PyObject* self);
PyObject* normalized_system_repr(PyObject* self);
PyObject* scheduled_system_repr(PyObject* self);
PyObject* normalized_system_schedule(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* normalized_system_schedule_auto(PyObject* self, PyObject* args, PyObject* kwargs);

// The three system types share their layout and flags: immutable, and made only by the module.
PyType_Spec system_type_layout(const char* name, PyType_Slot* slots) {
    // DISALLOW_INSTANTIATION stops Python code from calling the types, so instances come only from
    // wrap_ir. IMMUTABLETYPE forbids setting attributes on the type objects. Instances are
    // sizeof(SystemObject) with no variable part.
    constexpr unsigned int flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
    return PyType_Spec{name, sizeof(SystemObject), 0, flags, slots};
}

const char system_doc[] =
    "A parsed and lowered Kelvo system, before normalization: what `parse`, `read` and the\n"
    "`%%kelvopy` cell magic return. Its repr shows one entry per output or local variable at its\n"
    "identity schedule, without any reduction split. An object is confined to the thread that\n"
    "created it, because the polyhedral library's objects inside it are not thread-safe.";

// A bare System has no methods; it can only be shown, passed to the module's functions, or
// dropped.
PyType_Slot system_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(system_dealloc<system_qualified_name>)},
    {Py_tp_repr, reinterpret_cast<void*>(system_repr)},
    {Py_tp_doc, const_cast<char*>(system_doc)},
    {0, nullptr},
};

PyType_Spec system_spec = system_type_layout("kelvo.System", system_slots);

const char normalized_system_doc[] =
    "A Kelvo system after both normalizing passes, reduction normalization first. Only a\n"
    "normalized system can be scheduled or generated: passing a bare `System` to either is a\n"
    "TypeError rather than a pipeline diagnostic.";

// Both methods return a new ScheduledSystem through schedule_clone and leave self as it is.
PyMethodDef normalized_system_methods[] = {
    {"schedule",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(normalized_system_schedule)),
     METH_VARARGS | METH_KEYWORDS,
     "schedule($self, text)\n--\n\n"
     "Parses, validates, and legality-checks `text` against `self` — a clone of\n"
     "`self`'s own underlying system, never `self` itself, so a rejected schedule leaves nothing\n"
     "to roll back (there's no mutation to undo in the first place). Validation only — no codegen\n"
     "runs here; `generate()` is a separate, possibly-never-called step."},
    {"schedule_auto",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(normalized_system_schedule_auto)),
     METH_VARARGS | METH_KEYWORDS,
     "schedule_auto($self, /, *, tile=None, parallel=True)\n--\n\n"
     "Computes a schedule with isl's scheduler from the system's producer-consumer dependences\n"
     "(keeping dependent instances close; with `parallel`, also seeking outer loops that carry\n"
     "no dependence), tiles every permutable band when `tile` gives tile sizes (one positive\n"
     "int, or a sequence of them, outermost first; a band with more loops than sizes reuses\n"
     "the last one, and more sizes than the widest band has loops is a ValueError; `True`\n"
     "lets Kelvo choose sizes for the caches: 256 iterations of the loop that ends innermost,\n"
     "32 of the others, 16 in bands of four loops or more, and 8 time steps in a band where\n"
     "every loop carries a dependence, a stencil over time), and\n"
     "schedules `self` with the resulting mapping text exactly as `schedule(text)` does: the\n"
     "returned system's `repr` shows the text, which the legality check has accepted. Raises\n"
     "ScheduleError when no schedule is found or the schedule cannot be written as a mapping\n"
     "text, and ValueError for a statement of more than 8 dimensions, whose schedule isl would\n"
     "take minutes to find: give such a system a mapping with `schedule(text)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot normalized_system_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(system_dealloc<normalized_system_qualified_name>)},
    {Py_tp_repr, reinterpret_cast<void*>(normalized_system_repr)},
    {Py_tp_methods, normalized_system_methods},
    {Py_tp_doc, const_cast<char*>(normalized_system_doc)},
    {0, nullptr},
};

PyType_Spec normalized_system_spec =
    system_type_layout("kelvo.NormalizedSystem", normalized_system_slots);

const char scheduled_system_doc[] =
    "The output of `NormalizedSystem.schedule(text)` — a validated, legality-checked\n"
    "target mapping has been applied. `ScheduledSystem.__repr__` reflects the schedule that was\n"
    "actually loaded, not the identity default.";

// The target mapping text a ScheduledSystem was made with; the string is immutable, so reading it
// from any thread is safe.
PyObject* scheduled_system_mapping(PyObject* self, void*) {
    // This getter does not call check_owner, because it reads only the program's mapping string.
    // Invalid UTF-8 bytes decode to replacement characters instead of raising.
    const auto* object = reinterpret_cast<const SystemObject*>(self);
    const std::string& text = object->program->mapping();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyGetSetDef scheduled_system_getset[] = {
    {"mapping", scheduled_system_mapping, nullptr,
     "The target mapping text this system was scheduled with (the text given to `schedule`, or\n"
     "the one `schedule_auto` computed).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot scheduled_system_slots[] = {
    {Py_tp_getset, scheduled_system_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(system_dealloc<scheduled_system_qualified_name>)},
    {Py_tp_repr, reinterpret_cast<void*>(scheduled_system_repr)},
    {Py_tp_doc, const_cast<char*>(scheduled_system_doc)},
    {0, nullptr},
};

PyType_Spec scheduled_system_spec =
    system_type_layout("kelvo.ScheduledSystem", scheduled_system_slots);

// ---------------------------------------------------------------------------------------------
// Scheduling and descriptions

// The object behind `self`, when it is used on the thread that created it.
SystemObject* own_self(ModuleState* state, PyObject* self, const char* qualified_name) {
    // The cast is unchecked because own_self is called only from slots and methods of the three
    // system types, where self already has the SystemObject layout.
    auto* object = reinterpret_cast<SystemObject*>(self);
    return check_owner(state, object->owner_thread, qualified_name) ? object : nullptr;
}

// The text of a description, or the exception for its failure.
PyObject* description(ModuleState* state, kelvo_schedule::Result<std::string> text) {
    // A failed Result becomes a Python exception through codegen_err_to_py. A successful one
    // becomes a str.
    if (!text) {
        codegen_err_to_py(state, text.error());
        return nullptr;
    }
    return new_text(*text);
}

template <const char* QualifiedName, typename Describe>
PyObject* describe(PyObject* self, Describe fn) {
    // Slots receive no module argument, so the state is found through the type, which
    // PyType_FromModuleAndSpec tied to the module.
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const SystemObject* object = own_self(state, self, QualifiedName);
    if (object == nullptr) {
        return nullptr;
    }
    std::optional<kelvo_schedule::Result<std::string>> text;
    // text is filled only when run_stage actually ran fn. A false return means an exception is
    // already set, and text must not be read.
    if (!run_stage(state, [&] { text = fn(*object); })) {
        return nullptr;
    }
    return description(state, std::move(*text));
}

PyObject* system_repr(PyObject* self) {
    return describe<system_qualified_name>(self, [](const SystemObject& object) {
        return kelvo_schedule::describe_system(*object.ir);
    });
}

PyObject* normalized_system_repr(PyObject* self) {
    return describe<normalized_system_qualified_name>(self, [](const SystemObject& object) {
        // The normalized description is given an empty string as its second argument; the
        // scheduled repr instead uses the schedule stored in the program.
        return kelvo_schedule::describe_normalized_system(*object.ir, "");
    });
}

PyObject* scheduled_system_repr(PyObject* self) {
    return describe<scheduled_system_qualified_name>(self, [](const SystemObject& object) {
        // This path cannot fail: the program's schedule text is wrapped in a successful Result so
        // it can share describe's handling.
        return kelvo_schedule::Result<std::string>(object.program->schedule().to_string());
    });
}

// The ScheduledSystem of the program `make` makes (from a clone of `object`'s system); sets a
// Python exception and returns null on failure. The object itself is never changed.
template <typename Make>
PyObject* schedule_clone(ModuleState* state, const SystemObject& object, Make make) {
    // made stays empty unless the lambda ran. run_interruptible is handed the system's polyhedral
    // context, so a Ctrl-C during scheduling can stop the work and return null with an exception
    // set.
    std::optional<kelvo_schedule::Result<kelvo_schedule::ScheduledProgram>> made;
    if (!run_interruptible(state, object.ir->parameter_domain.context(), [&] { made = make(); })) {
        return nullptr;
    }
    if (!*made) {
        codegen_err_to_py(state, made->error());
        return nullptr;
    }
    // The program is moved to the heap because the ScheduledSystem owns it by pointer. nothrow
    // turns an allocation failure into a MemoryError instead of a C++ exception escaping into
    // Python.
    auto* program = new (std::nothrow) kelvo_schedule::ScheduledProgram(std::move(**made));
    if (program == nullptr) {
        return PyErr_NoMemory();
    }
    return wrap_scheduled_system(state, program);
}

PyObject* normalized_system_schedule(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Accepts exactly one argument, positional or as text=.
    PyObject* argument = single_argument(args, kwargs, "O:schedule", "text");
    if (argument == nullptr) {
        return nullptr;
    }
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const SystemObject* object = own_self(state, self, normalized_system_qualified_name);
    if (object == nullptr) {
        return nullptr;
    }
    // The view refers to the Python str held in args, which stays alive for the whole call, so it
    // remains valid through scheduling.
    const std::optional<std::string_view> text = str_argument(argument, "text");
    if (!text) {
        return nullptr;
    }
    return schedule_clone(state, *object,
                          [&] { return kelvo_module::schedule_with_mapping(*object->ir, *text); });
}

PyObject* normalized_system_schedule_auto(PyObject* self, PyObject* args, PyObject* kwargs) {
    // "|$" makes both arguments optional and keyword-only. "p" takes the truth value of any
    // object, and parallel defaults to true.
    char* keywords[] = {const_cast<char*>("tile"), const_cast<char*>("parallel"), nullptr};
    PyObject* tile = Py_None;
    int parallel = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$Op:schedule_auto", keywords, &tile,
                                     &parallel)) {
        return nullptr;
    }
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const SystemObject* object = own_self(state, self, normalized_system_qualified_name);
    if (object == nullptr) {
        return nullptr;
    }
    // An empty result ends the call with null, before any scheduling is attempted.
    std::optional<std::vector<long>> sizes = tile_sizes(tile);
    if (!sizes) {
        return nullptr;
    }
    return schedule_clone(state, *object, [&] {
        return kelvo_module::schedule_automatically(*object->ir, *sizes, parallel != 0);
    });
}

} // namespace

const kelvo_transform::System* system_argument(ModuleState* state, PyObject* argument,
                                               const char* name) {
    // Only an exact System is accepted here; NormalizedSystem and ScheduledSystem fail the type
    // check.
    bool wrong_thread = false;
    const kelvo_transform::System* ir =
        held_ir(state, argument, state->system_type, system_qualified_name, wrong_thread);
    // A wrong type raises a conversion error naming the argument. On a foreign thread,
    // check_owner's error is already set and is left in place.
    if (ir == nullptr && !wrong_thread) {
        raise_conversion_error(argument, name, "System");
    }
    return ir;
}

const kelvo_transform::System* any_system_argument(ModuleState* state, PyObject* argument) {
    struct Class {
        PyTypeObject* type;
        const char* qualified_name;
    };
    // The three types are tried in turn. A mismatch returns null without an exception, so the loop
    // moves on; a match on the wrong thread stops at once and keeps its error.
    for (Class c : {Class{state->system_type, system_qualified_name},
                    Class{state->normalized_system_type, normalized_system_qualified_name},
                    Class{state->scheduled_system_type, scheduled_system_qualified_name}}) {
        bool wrong_thread = false;
        if (const kelvo_transform::System* ir =
                held_ir(state, argument, c.type, c.qualified_name, wrong_thread)) {
            return ir;
        }
        if (wrong_thread) {
            return nullptr;
        }
    }
    // Reached only when the argument is none of the three exact types.
    PyErr_SetString(PyExc_TypeError, "expected a System, NormalizedSystem, or ScheduledSystem");
    return nullptr;
}

// Each type is created with the module attached, which lets PyType_GetModuleState find the state
// from an instance, and is then added under its name. The state keeps the reference from
// PyType_FromModuleAndSpec, while PyModule_AddType takes its own. A failure returns -1, and any
// types already stored are released by module_clear.
int add_system_types(PyObject* module) {
    ModuleState* state = module_state(module);
    state->system_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &system_spec, nullptr));
    if (state->system_type == nullptr || PyModule_AddType(module, state->system_type) < 0) {
        return -1;
    }
    state->normalized_system_type = reinterpret_cast<PyTypeObject*>(
        PyType_FromModuleAndSpec(module, &normalized_system_spec, nullptr));
    if (state->normalized_system_type == nullptr ||
        PyModule_AddType(module, state->normalized_system_type) < 0) {
        return -1;
    }
    state->scheduled_system_type = reinterpret_cast<PyTypeObject*>(
        PyType_FromModuleAndSpec(module, &scheduled_system_spec, nullptr));
    if (state->scheduled_system_type == nullptr ||
        PyModule_AddType(module, state->scheduled_system_type) < 0) {
        return -1;
    }
    return 0;
}

} // namespace kelvo_module::python

// The `_kelvo` extension module: argument conversion, the Python classes that own IR systems,
// and the translation of every failure into a Python exception. No compiler work happens here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "kelvo/codegen/program.hpp"
#include "kelvo/eval/evaluate.hpp"
#include "kelvo/module/location.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/module/read_file.hpp"
#include "kelvo/module/scheduling.hpp"
#include "kelvo/schedule/describe.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/transform/ir.hpp"
#include "kelvo/transform/normalize.hpp"
#include "kelvo/transform/print.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_module {

namespace {

// ---------------------------------------------------------------------------------------------
// Module state

struct ModuleState {
    // The three class objects, made by module_exec from heap-type specs; held_ir compares an
    // argument's exact type against them, so an instance counts only as the one class it was
    // created as.
    PyTypeObject* system_type;
    PyTypeObject* normalized_system_type;
    PyTypeObject* scheduled_system_type;
    // Derives from Exception: raised for a target mapping that is invalid or not legal.
    PyObject* schedule_error;
    // Derives from BaseException: raised for a broken invariant and for an object used on a
    // thread that does not own it.
    PyObject* internal_error;
    // `kelvo.CompileError` (a ValueError) and the struct sequence `kelvo.Fault` of its `.errors`.
    PyObject* compile_error;
    // Heap struct-sequence type made from fault_desc; new_fault fills one instance per
    // SourceFault.
    PyTypeObject* fault_type;
};

// PyModule_GetState gives the block of sizeof(ModuleState) bytes that module_def asks for; Python
// zero-fills it, so every pointer is null until module_exec sets it.
ModuleState* module_state(PyObject* module) {
    return static_cast<ModuleState*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------------------------
// Failures

void raise_text(PyObject* type, std::string_view message) {
    // Decoding with "replace" turns invalid UTF-8 in a C++ message into replacement characters, so
    // a compiler message always becomes text; only if the decode itself fails is its own exception
    // left in place of `type`.
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

// Runs one stage of the compiler. A C++ exception escaping it (kelvo::InternalError for a broken
// invariant, or anything else) becomes the internal-error exception; nothing crosses into Python.
template <typename Stage>
bool run_stage(ModuleState* state, Stage&& stage) noexcept {
    // The stage's own result travels back through the lambda's captures; this returns only success
    // or failure, and on failure a Python exception is always set.
    try {
        std::forward<Stage>(stage)();
        return true;
    } catch (const std::exception& e) {
        raise_text(state->internal_error, e.what());
    } catch (...) {
        raise_text(state->internal_error, "unknown C++ exception");
    }
    return false;
}

// Unlike raise_text this decodes strictly: text that is not valid UTF-8 yields null with a
// UnicodeDecodeError.
PyObject* new_text(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A failure of scheduling or code generation: a mapping that is invalid or not legal is a
// ScheduleError with the bare message, anything else a ValueError with the display text.
void codegen_err_to_py(ModuleState* state, const kelvo_schedule::CodegenError& error) {
    // is_mapping_error picks the ScheduleError cases; payload() is the bare message, to_string()
    // the display form used for the ValueError.
    if (error.is_mapping_error()) {
        raise_text(state->schedule_error, error.payload());
    } else {
        raise_text(PyExc_ValueError, error.to_string());
    }
}

// ---------------------------------------------------------------------------------------------
// Thread confinement. Every instance remembers the thread that created it: the isl objects inside
// count their references without atomics, so they must never be touched from another thread.

// Identifies the calling thread. Unlike a thread's system identifier, which a later thread may
// reuse, a token is never handed out twice.
std::uint64_t current_thread_token() {
    // Starts at 1, so no thread ever gets token 0. Relaxed ordering suffices because only the
    // uniqueness of each value matters, not its ordering with other memory.
    static std::atomic<std::uint64_t> next_token{1};
    // Initialized on the first call in each thread and fixed for that thread's life: the first
    // thread to ask gets 1, the next 2, and repeated calls on one thread return the same value.
    thread_local const std::uint64_t token = next_token.fetch_add(1, std::memory_order_relaxed);
    return token;
}

// Every caller turns a false result into a null return, with the internal error naming the class
// already set here.
bool check_owner(ModuleState* state, std::uint64_t owner, const char* qualified_name) {
    if (owner == current_thread_token()) {
        return true;
    }
    raise_text(state->internal_error,
               std::string(qualified_name) + " is unsendable, but sent to another thread");
    return false;
}

// Called from a destructor running on a thread that does not own the instance: its IR is leaked
// rather than released on the wrong thread, and the fault is reported as unraisable.
void report_foreign_drop(const char* qualified_name) {
    // A deallocator may run while an exception is pending; fetching it first keeps raise_text from
    // replacing it, and PyErr_Restore puts it back after the report.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    raise_text(PyExc_RuntimeError, std::string(qualified_name) +
                                       " is unsendable, but is being dropped on another thread");
    // Prints the RuntimeError through sys.unraisablehook and clears it, since a deallocator cannot
    // raise.
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------------------------
// The classes that hold one IR system: System, NormalizedSystem and ScheduledSystem share one
// layout and differ in their type object and qualified name; a ScheduledSystem holds its
// scheduled program, which owns the system.

constexpr char system_qualified_name[] = "_kelvo::System";
// These arrays have static storage so they can be template arguments of system_dealloc and
// describe; their text appears only at the start of the messages built by check_owner and
// report_foreign_drop.
constexpr char normalized_system_qualified_name[] = "_kelvo::NormalizedSystem";
constexpr char scheduled_system_qualified_name[] = "_kelvo::ScheduledSystem";

// One layout for all three classes. A ScheduledSystem points `ir` into its program, so held_ir and
// the printers read every class the same way; whether `program` is null decides which pointer the
// deallocator deletes.
struct SystemObject {
    PyObject ob_base;
    std::uint64_t owner_thread;
    // The system: owned, except in a ScheduledSystem, where it is the program's.
    const kelvo_transform::System* ir;
    kelvo_schedule::ScheduledProgram* program; // owned; a ScheduledSystem's program, else null
};

// One instantiation per class, so the report names the class without reading the type object.
template <const char* QualifiedName>
void system_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<SystemObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Only the owning thread releases the IR; on another thread the IR and program are leaked and
    // reported, but the Python object's memory is still freed below.
    if (object->owner_thread == current_thread_token()) {
        // A program owns its system and `ir` then points inside it, so deleting both would release
        // the system twice; exactly one of the two deletes runs.
        if (object->program != nullptr) {
            delete object->program;
        } else {
            delete object->ir;
        }
    } else {
        report_foreign_drop(QualifiedName);
    }
    // Instances of heap types hold a reference to their type; tp_free runs before that reference
    // is dropped, since dropping it may destroy the type, and `type` was read before freeing for
    // the same reason.
    type->tp_free(self);
    Py_DECREF(type);
}

// An instance of `type` that takes ownership of `ir`, or of `program` and the system it holds
// (already allocated by the caller inside a stage).
PyObject* wrap_ir(PyTypeObject* type, kelvo_transform::System* ir,
                  kelvo_schedule::ScheduledProgram* program = nullptr) {
    // Ownership passes even on failure: when tp_alloc returns null (with MemoryError set) both
    // pointers are deleted here, deleting the null one being a no-op, so callers never release
    // what they handed over.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        delete ir;
        delete program;
        return nullptr;
    }
    auto* object = reinterpret_cast<SystemObject*>(self);
    object->owner_thread = current_thread_token();
    // For a ScheduledSystem `ir` arrives null and is replaced by the address of the program's
    // system.
    object->ir = program != nullptr ? &program->system() : ir;
    object->program = program;
    return self;
}

PyObject* wrap_system(ModuleState* state, kelvo_transform::System* ir) {
    return wrap_ir(state->system_type, ir);
}

PyObject* wrap_normalized_system(ModuleState* state, kelvo_transform::System* ir) {
    return wrap_ir(state->normalized_system_type, ir);
}

PyObject* wrap_scheduled_system(ModuleState* state, kelvo_schedule::ScheduledProgram* program) {
    return wrap_ir(state->scheduled_system_type, nullptr, program);
}

// The IR held by `argument` when it is an instance of `type`: null without an exception when it
// is of another type, null with the internal-error exception when it belongs to another thread.
const kelvo_transform::System* held_ir(ModuleState* state, PyObject* argument, PyTypeObject* type,
                                       const char* qualified_name, bool& wrong_thread) {
    // Reset first, so a caller reusing one flag across two lookups, as py_generate does, sees only
    // this call's outcome.
    wrong_thread = false;
    // An exact type match: the classes lack Py_TPFLAGS_BASETYPE and cannot be subclassed, so a
    // NormalizedSystem never matches system_type.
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

// The methods of the classes, defined with the functions below.
PyObject* system_repr(PyObject* self);
// Declared ahead because the slot and method tables below take their addresses before the
// definitions.
PyObject* normalized_system_repr(PyObject* self);
PyObject* scheduled_system_repr(PyObject* self);
PyObject* normalized_system_schedule(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* normalized_system_schedule_auto(PyObject* self, PyObject* args, PyObject* kwargs);

// The three system types share their layout and flags: immutable, and made only by the module.
PyType_Spec system_type_layout(const char* name, PyType_Slot* slots) {
    // DISALLOW_INSTANTIATION forbids calling the class from Python, so wrap_ir is the only path
    // that makes an instance and fills owner_thread, ir and program; IMMUTABLETYPE forbids setting
    // attributes on the class.
    constexpr unsigned int flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
    // basicsize sizeof(SystemObject) and itemsize 0: a fixed-size object with no variable part.
    return PyType_Spec{name, sizeof(SystemObject), 0, flags, slots};
}

const char system_doc[] =
    "A parsed and lowered Kelvo system, before normalization: what `parse`, `read` and the\n"
    "`%%kelvopy` cell magic return. Its repr shows one entry per output or local variable at its\n"
    "identity schedule, without any reduction split. An object is confined to the thread that\n"
    "created it, because the polyhedral library's objects inside it are not thread-safe.";

// No methods: a System is used only by passing it to module functions such as normalize or print.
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

// The double cast through void(*)() stores a three-argument function in the two-argument
// PyCFunction field; METH_KEYWORDS makes Python call it as (self, args, kwargs). The "name($self,
// ...)\n--\n\n" docstring header is what Python turns into __text_signature__.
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
     "(keeping dependent instances close; with `parallel`, also seeking outer loops that carry no\n"
     "dependence), tiles every permutable band when `tile` gives tile sizes (one positive int, or\n"
     "a sequence of them, outermost first; a band with more loops than sizes reuses the last\n"
     "one), and schedules `self` with the resulting mapping text exactly as `schedule(text)`\n"
     "does: the returned system's `repr` shows the text, which the legality check has accepted.\n"
     "Raises ScheduleError when no schedule is found or the schedule cannot be written as a\n"
     "mapping text, and ValueError for a statement of more than 8 dimensions, whose schedule\n"
     "isl would take minutes to find: give such a system a mapping with `schedule(text)`."},
    {nullptr, nullptr, 0, nullptr},
};

// The only class with methods: scheduling takes a NormalizedSystem and yields a ScheduledSystem.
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
    // Only a ScheduledSystem has this getter, and its single creator, schedule_clone, passes a
    // program it has just checked for null, so `program` is set here. No owner check is made.
    const auto* object = reinterpret_cast<const SystemObject*>(self);
    const std::string& text = object->program->mapping();
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// No setter is given, so the attribute is read-only and assigning it raises AttributeError.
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
// Argument conversion

// Parses exactly one required argument, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    // The format, such as "O:read", takes one object and names the function in error messages;
    // `name` is the only keyword, so read(path=...) works and any other keyword is a TypeError.
    char* keywords[] = {const_cast<char*>(name), nullptr};
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &argument)) {
        return nullptr;
    }
    // A borrowed reference, alive as long as the call's arguments; callers never release it.
    return argument;
}

// A TypeError from argument conversion: "argument '{name}': '{type}' object cannot be converted
// to '{expected}'".
void raise_conversion_error(PyObject* argument, const char* name, const char* expected) {
    // PyType_GetName returns a new reference; if it fails, its own exception stays set and no
    // TypeError is raised.
    PyObject* type_name = PyType_GetName(Py_TYPE(argument));
    if (type_name != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'",
                     name, type_name, expected);
        Py_DECREF(type_name);
    }
}

// A `str` argument as UTF-8; anything else (bytes, path-like objects) is a TypeError naming the
// parameter.
std::optional<std::string_view> str_argument(PyObject* argument, const char* name) {
    // bytes fail here: read(b"x.kelvo") raises "argument 'path': 'bytes' object cannot be
    // converted to 'str'".
    if (!PyUnicode_Check(argument)) {
        raise_conversion_error(argument, name, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer is cached inside the str object, so the view stays valid while the argument
    // lives; nothing is copied.
    const char* data = PyUnicode_AsUTF8AndSize(argument, &size);
    if (data == nullptr) {
        return std::nullopt; // a lone surrogate: the codec's UnicodeEncodeError stands
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A `System` argument (and nothing else, a `NormalizedSystem` included).
const kelvo_transform::System* system_argument(ModuleState* state, PyObject* argument,
                                               const char* name) {
    bool wrong_thread = false;
    const kelvo_transform::System* ir =
        held_ir(state, argument, state->system_type, system_qualified_name, wrong_thread);
    // A wrong-thread result already carries the internal error, which the TypeError must not
    // overwrite.
    if (ir == nullptr && !wrong_thread) {
        raise_conversion_error(argument, name, "System");
    }
    return ir;
}

// The IR of any of the Python classes, for the printers.
const kelvo_transform::System* any_system_argument(ModuleState* state, PyObject* argument) {
    struct Class {
        PyTypeObject* type;
        const char* qualified_name;
    };
    // Matching is by exact type, so at most one class can hold the argument. A wrong-thread match
    // stops the search at once, keeping its internal error as the pending exception.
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
    // Reached only when the argument is an instance of none of the three classes.
    PyErr_SetString(PyExc_TypeError, "expected a System, NormalizedSystem, or ScheduledSystem");
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Functions

// ---------------------------------------------------------------------------------------------
// Located errors

PyStructSequence_Field fault_fields[] = {
    {"message", "the fault's message, as its line in the exception's text"},
    {"start", "byte offset of the start of the fault's range in the source"},
    {"end", "byte offset just past the end of the range"},
    {"line", "1-based line of the start"},
    {"column", "1-based column of the start, counted in characters (not bytes)"},
    {"end_line", "1-based line of the end"},
    {"end_column", "1-based column of the end, counted in characters"},
    {"hint", "what to write instead, for the faults newcomers make first; None when there is none"},
    {nullptr, nullptr},
};

// The trailing 8 is n_in_sequence: all eight fields are tuple items, matching the eight values
// new_fault stores.
PyStructSequence_Desc fault_desc = {
    "kelvo.Fault",
    "One fault of a source that `parse` or `read` refused: its message, its range in the source\n"
    "as byte offsets (start, end) and as 1-based line and column (columns count characters, as\n"
    "Python's str does, not bytes), and a hint or None.",
    fault_fields,
    8,
};

PyObject* new_fault(ModuleState* state, std::string_view source, const SourceFault& fault) {
    PyObject* item = PyStructSequence_New(state->fault_type);
    if (item == nullptr) {
        return nullptr;
    }
    // Both ends are converted from byte offsets against the whole source, so `source` must be the
    // text the faults were found in.
    const LineColumn start = line_column(source, fault.range.start);
    const LineColumn end = line_column(source, fault.range.end);
    // An empty hint means none and becomes None; a failed decode yields null here and is handled
    // with the other values below.
    PyObject* hint =
        fault.hint.empty()
            ? Py_NewRef(Py_None)
            : PyUnicode_DecodeUTF8(fault.hint.data(), static_cast<Py_ssize_t>(fault.hint.size()),
                                   "replace");
    PyObject* values[] = {
        PyUnicode_DecodeUTF8(fault.message.data(), static_cast<Py_ssize_t>(fault.message.size()),
                             "replace"),
        PyLong_FromUnsignedLong(fault.range.start),
        PyLong_FromUnsignedLong(fault.range.end),
        PyLong_FromUnsignedLong(start.line),
        PyLong_FromUnsignedLong(start.column),
        PyLong_FromUnsignedLong(end.line),
        PyLong_FromUnsignedLong(end.column),
        hint,
    };
    // All eight slots are filled even after a failure, with None for a missing value, so the item
    // never holds a null when released; the failing conversion's exception stays set.
    bool complete = true;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (values[i] == nullptr) {
            complete = false;
        }
        // PyStructSequence_SetItem steals the reference, so no value is released here.
        PyStructSequence_SetItem(item, i, values[i] != nullptr ? values[i] : Py_NewRef(Py_None));
    }
    if (!complete) {
        Py_DECREF(item);
        return nullptr;
    }
    return item;
}

// Raises `kelvo.CompileError` with the failure's message and its faults as `.errors`.
void raise_compile_error(ModuleState* state, std::string_view source,
                         const CompileFailure& failure) {
    // The list follows failure.faults, so `.errors[i]` is the i-th fault; a failure without faults
    // gives an empty list, as py_read's file errors do.
    PyObject* errors = PyList_New(0);
    if (errors == nullptr) {
        return;
    }
    for (const SourceFault& fault : failure.faults) {
        PyObject* item = new_fault(state, source, fault);
        // On either failure the item (if made) and the list are dropped, and the failing call's
        // exception is left set.
        if (item == nullptr || PyList_Append(errors, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(errors);
            return;
        }
        Py_DECREF(item);
    }
    PyObject* message = PyUnicode_DecodeUTF8(
        failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()), "replace");
    // The class is called with the message, so str(exc) is that message; `.errors` is set on the
    // instance before it is raised.
    PyObject* exception =
        message != nullptr ? PyObject_CallOneArg(state->compile_error, message) : nullptr;
    Py_XDECREF(message);
    // PyErr_SetObject with an instance of the class raises that very instance; if setting the
    // attribute failed, its exception stands instead.
    if (exception != nullptr && PyObject_SetAttrString(exception, "errors", errors) == 0) {
        PyErr_SetObject(state->compile_error, exception);
    }
    Py_XDECREF(exception);
    // The instance holds its own reference to the list, so `.errors` survives this release.
    Py_DECREF(errors);
}

// ---------------------------------------------------------------------------------------------
// Ctrl-C during a compile, a scheduling or a generation. Python's own SIGINT handler only sets a
// flag that is looked at between bytecodes, which never run while a long isl computation holds
// the interpreter; so around such a call on the main thread the module installs a handler that
// also aborts the isl context the call works in, and hands the interrupt back to Python
// afterwards.

std::atomic<isl_ctx*> interruptible_context{nullptr};
// Written by the handler and read only after the previous handler is back; sig_atomic_t is the
// type a handler may write.
volatile std::sig_atomic_t interrupt_seen = 0;

// The handler loads this atomic; the language permits only lock-free atomic operations inside a
// signal handler.
static_assert(std::atomic<isl_ctx*>::is_always_lock_free);

extern "C" void abort_compile_on_sigint(int) {
    interrupt_seen = 1;
    // Null when no context is watched, for instance a Ctrl-C before the pipeline reported its
    // context; then only the flag records the interrupt.
    if (isl_ctx* ctx = interruptible_context.load()) {
        isl::Context::abort_raw(ctx);
    }
}

// Given to the pipeline as CompileOptions::on_context, and called by run_interruptible, to name
// the isl context the handler aborts.
void watch_context(isl_ctx* ctx) {
    interruptible_context.store(ctx);
}

bool on_main_thread() {
    // Compares the identities of threading.main_thread() and current_thread(); any failure on the
    // way counts as not the main thread, so the guard stays inactive.
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
    Py_DECREF(threading);
    const bool result = main != nullptr && main == current;
    Py_XDECREF(main);
    Py_XDECREF(current);
    // Also clears exceptions raised by either CallMethod.
    PyErr_Clear();
    return result;
}

// Installs the aborting handler for its lifetime when the main thread compiles and Python handles
// SIGINT; the previous handler comes back on destruction.
class SigintGuard {
  public:
    SigintGuard() {
        if (!on_main_thread()) {
            return;
        }
        // The handler is replaced only when the current one is a plain function (not SA_SIGINFO,
        // SIG_DFL or SIG_IGN); an ignored or default SIGINT is left as it is and the guard stays
        // inactive.
        struct sigaction current {};
        if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
            return;
        }
        struct sigaction ours {};
        // No flags and an empty mask: no SA_RESTART, and no extra signals blocked while the
        // handler runs.
        ours.sa_handler = abort_compile_on_sigint;
        sigemptyset(&ours.sa_mask);
        // Cleared before installing, so a flag left by an earlier call cannot read as a new
        // Ctrl-C.
        interrupt_seen = 0;
        // installed_ is true only if the replacement succeeded; previous_ keeps the handler to put
        // back.
        installed_ = sigaction(SIGINT, &ours, &previous_) == 0;
    }
    // A copy would restore the handler a second time.
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;
    // restore is idempotent through installed_, so an explicit call followed by the destructor's
    // call restores once.
    ~SigintGuard() { restore(); }

    // Puts the previous handler back; true when a Ctrl-C arrived meanwhile.
    bool restore() {
        if (!installed_) {
            return false;
        }
        // From here a Ctrl-C reaches the previous handler, so ours can no longer change the
        // pointer and flag read and cleared below.
        sigaction(SIGINT, &previous_, nullptr);
        installed_ = false;
        interruptible_context.store(nullptr);
        // Read and reset, so each interrupt is reported once: a Ctrl-C during the stage gives true
        // from the explicit call and false from the destructor's.
        const bool seen = interrupt_seen != 0;
        interrupt_seen = 0;
        return seen;
    }

    bool installed() const { return installed_; }

  private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// Runs `stage`, a scheduling or generation call on systems of `context`, so that a Ctrl-C stops
// it: the aborting handler watches `context` meanwhile. False, with a Python exception set, when
// the stage raised one or was interrupted (whatever it made is then to be dropped); the context
// takes work again afterwards.
template <typename Stage>
bool run_interruptible(ModuleState* state, const isl::Context& context, Stage&& stage) {
    // An inactive guard (another thread, or SIGINT not handled by a function) leaves the stage
    // uninterruptible, and restore() then returns false.
    SigintGuard guard;
    if (guard.installed()) {
        watch_context(context.raw());
    }
    const bool ran = run_stage(state, std::forward<Stage>(stage));
    // No Ctrl-C: the stage's own outcome, with its exception when it failed, is returned
    // unchanged.
    if (!guard.restore()) {
        return ran;
    }
    // The handler may have aborted the context; resume lets it take new computations, and reading
    // last_error consumes the error the abort left.
    context.resume();
    static_cast<void>(context.last_error());
    // The aborted stage's exception, or its result, is discarded in favour of the interrupt.
    PyErr_Clear();
    // Python's handler decides what a Ctrl-C means (KeyboardInterrupt by default).
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() == 0) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    return false;
}

PyObject* compile_source(ModuleState* state, std::string_view source) {
    kelvo_transform::System* ir = nullptr;
    std::optional<CompileFailure> failure;
    bool interrupted = false;
    SigintGuard guard;
    CompileOptions options;
    // The compile's operation budget is derived from the source by max_operations_for.
    options.max_operations = max_operations_for(source);
    // The pipeline reports its isl context through on_context only when the guard can abort it;
    // otherwise nothing is watched.
    options.on_context = guard.installed() ? watch_context : nullptr;
    // The lambda either allocates the system or keeps the failure, never both; the pipeline sets
    // `interrupted`.
    const bool ran = run_stage(state, [&] {
        auto lowered = parse_and_lower_located(source, options, &interrupted);
        if (lowered) {
            ir = new kelvo_transform::System(std::move(*lowered));
        } else {
            failure = std::move(lowered.error());
        }
    });
    // Only after a Ctrl-C: Python's handler runs, and if it raised or the pipeline stopped because
    // of the abort, the result is dropped. If the handler returned normally and the compile
    // finished, the result is used as usual.
    if (guard.restore()) {
        // Python's handler decides what a Ctrl-C means (KeyboardInterrupt by default).
        PyErr_SetInterruptEx(SIGINT);
        if (PyErr_CheckSignals() < 0 || interrupted) {
            delete ir;
            // The handler may have raised something other than KeyboardInterrupt; that exception
            // is kept.
            if (!PyErr_Occurred()) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
            return nullptr;
        }
    }
    // A C++ exception left the stage; run_stage set the internal error, and `ir` is null because
    // the allocation is the lambda's last step.
    if (!ran) {
        return nullptr;
    }
    // The stage ran without a system, so `failure` holds the diagnostics.
    if (ir == nullptr) {
        raise_compile_error(state, source, *failure);
        return nullptr;
    }
    // wrap_system takes ownership of `ir`, on failure too.
    return wrap_system(state, ir);
}

PyObject* py_read(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:read", "path");
    if (argument == nullptr) {
        return nullptr;
    }
    const std::optional<std::string_view> path = str_argument(argument, "path");
    if (!path) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    // Starts as an error so `source` has a defined value even if the stage throws before
    // assigning.
    std::expected<std::string, std::string> source = std::unexpected(std::string());
    if (!run_stage(state, [&] { source = read_source_file(*path); })) {
        return nullptr;
    }
    if (!source) {
        // A read failure concerns no part of any source: it becomes a CompileError with an empty
        // source and an empty `.errors`.
        raise_compile_error(state, {}, CompileFailure{source.error(), {}});
        return nullptr;
    }
    return compile_source(state, *source);
}

PyObject* py_parse(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:parse", "source");
    if (argument == nullptr) {
        return nullptr;
    }
    const std::optional<std::string_view> source = str_argument(argument, "source");
    if (!source) {
        return nullptr;
    }
    return compile_source(module_state(module), *source);
}

PyObject* py_normalize(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:normalize", "sys");
    if (argument == nullptr) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    // Only an exact System is accepted; normalizing a NormalizedSystem is a TypeError.
    const kelvo_transform::System* ir = system_argument(state, argument, "sys");
    if (ir == nullptr) {
        return nullptr;
    }
    kelvo_transform::System* normalized = nullptr;
    // ir->clone gives a fresh copy for normalize_system to consume, so the argument's IR stays
    // unchanged and usable.
    if (!run_stage(state, [&] {
            normalized =
                new kelvo_transform::System(kelvo_transform::normalize_system(ir->clone()));
        })) {
        return nullptr;
    }
    return wrap_normalized_system(state, normalized);
}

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
    // In "O|$sppp" `system` may be positional and the rest are keyword-only; `s` yields a UTF-8
    // pointer valid for this call, and `p` maps any object's truth to 0 or 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$sppp:generate", keywords, &argument,
                                     &element_type, &openmp, &contract, &status)) {
        return nullptr;
    }
    kelvo_codegen::GenerateOptions options;
    options.openmp = openmp != 0;
    options.contract = contract != 0;
    options.status = status != 0;
    // Only "double" changes the option; "float" keeps the option's default, and any other string,
    // e.g. "half", is a ValueError.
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
    // A ScheduledSystem is tried first and its program then drives generation; otherwise a
    // NormalizedSystem is tried, unless the first lookup already failed on ownership with the
    // internal error set.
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
    // The context of the system's parameter domain is the one watched for Ctrl-C while code is
    // generated.
    if (!run_interruptible(state, ir->parameter_domain.context(), [&] {
            generated = program != nullptr ? kelvo_codegen::generate_program(*program, options)
                                           : kelvo_module::generate_identity(*ir, options);
        })) {
        return nullptr;
    }
    // `generated` is set whenever the stage completed, so the optional can be dereferenced; a
    // Result error is a scheduling or generation failure.
    if (!*generated) {
        codegen_err_to_py(state, generated->error());
        return nullptr;
    }
    return new_text((*generated)->c_source);
}

// ---------------------------------------------------------------------------------------------
// Scheduling and descriptions

// The object behind `self`, when it is used on the thread that created it.
SystemObject* own_self(ModuleState* state, PyObject* self, const char* qualified_name) {
    // Method dispatch already guarantees the type of `self`, so only the owner is checked.
    auto* object = reinterpret_cast<SystemObject*>(self);
    return check_owner(state, object->owner_thread, qualified_name) ? object : nullptr;
}

// The text of a description, or the exception for its failure.
PyObject* description(ModuleState* state, kelvo_schedule::Result<std::string> text) {
    if (!text) {
        codegen_err_to_py(state, text.error());
        return nullptr;
    }
    return new_text(*text);
}

template <const char* QualifiedName, typename Describe>
PyObject* describe(PyObject* self, Describe fn) {
    // The types come from PyType_FromModuleAndSpec, so their module state is reachable from the
    // type alone; repr receives no module argument.
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const SystemObject* object = own_self(state, self, QualifiedName);
    if (object == nullptr) {
        return nullptr;
    }
    std::optional<kelvo_schedule::Result<std::string>> text;
    // The description runs as a stage, so a C++ exception becomes the internal error; `text` is
    // set only when it returns.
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
        return kelvo_schedule::describe_normalized_system(*object.ir, "");
    });
}

PyObject* scheduled_system_repr(PyObject* self) {
    return describe<scheduled_system_qualified_name>(self, [](const SystemObject& object) {
        // The schedule's text is always a success, wrapped to share the path through description.
        return kelvo_schedule::Result<std::string>(object.program->schedule().to_string());
    });
}

// The ScheduledSystem of the program `make` makes (from a clone of `object`'s system); sets a
// Python exception and returns null on failure. The object itself is never changed.
template <typename Make>
PyObject* schedule_clone(ModuleState* state, const SystemObject& object, Make make) {
    std::optional<kelvo_schedule::Result<kelvo_schedule::ScheduledProgram>> made;
    if (!run_interruptible(state, object.ir->parameter_domain.context(), [&] { made = make(); })) {
        return nullptr;
    }
    if (!*made) {
        codegen_err_to_py(state, made->error());
        return nullptr;
    }
    // new(std::nothrow) returns null instead of throwing outside a stage, which becomes a
    // MemoryError; the program is moved out of the Result, and if wrapping then fails, wrap_ir
    // deletes it.
    auto* program = new (std::nothrow) kelvo_schedule::ScheduledProgram(std::move(**made));
    if (program == nullptr) {
        return PyErr_NoMemory();
    }
    return wrap_scheduled_system(state, program);
}

PyObject* normalized_system_schedule(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Arguments are parsed before the owner check and the owner checked before the text's type, so
    // from another thread even a non-str argument gives the internal error.
    PyObject* argument = single_argument(args, kwargs, "O:schedule", "text");
    if (argument == nullptr) {
        return nullptr;
    }
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const SystemObject* object = own_self(state, self, normalized_system_qualified_name);
    if (object == nullptr) {
        return nullptr;
    }
    const std::optional<std::string_view> text = str_argument(argument, "text");
    if (!text) {
        return nullptr;
    }
    // `text` views the argument's UTF-8 cache, which the call's arguments keep alive while the
    // lambda runs.
    return schedule_clone(state, *object,
                          [&] { return kelvo_module::schedule_with_mapping(*object->ir, *text); });
}

namespace {

// The tile sizes of `tile`: None gives none, an int one, a sequence of ints those. Sets a Python
// exception and returns nothing on anything else.
std::optional<std::vector<long>> tile_sizes(PyObject* tile) {
    std::vector<long> sizes;
    // None gives an empty list, meaning no tiling; an empty sequence is refused below, so this is
    // the only empty result.
    if (tile == Py_None) {
        return sizes;
    }
    // A single int is packed into a one-element tuple so both forms share the loop: tile=32
    // becomes (32,) and then [32]. Anything else must be convertible by PySequence_Fast.
    PyObject* items = PyLong_Check(tile) ? PyTuple_Pack(1, tile)
                                         : PySequence_Fast(tile, "tile must be None, an int or a "
                                                                 "sequence of ints");
    if (items == nullptr) {
        // Only a TypeError is replaced with this module's message; other exceptions raised while
        // iterating the object pass through.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_SetString(PyExc_TypeError, "tile must be None, an int or a sequence of ints");
        }
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        // bool subclasses int and would pass PyLong_Check, so it is refused explicitly: tile=True
        // or tile=[4, False] is a TypeError.
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            Py_DECREF(items);
            PyErr_SetString(PyExc_TypeError, "tile sizes must be ints");
            return std::nullopt;
        }
        int overflow = 0;
        const long size = PyLong_AsLongAndOverflow(item, &overflow);
        // On overflow PyLong_AsLongAndOverflow returns -1 without an exception, so one test covers
        // overflow, zero, negatives and sizes above 2**30: 0, -3 and 2**40 give the ValueError,
        // while 1 and 2**30 pass.
        if (overflow != 0 || size < 1 || size > (1L << 30)) {
            Py_DECREF(items);
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, "tile sizes must be between 1 and 2**30");
            }
            return std::nullopt;
        }
        sizes.push_back(size);
    }
    Py_DECREF(items);
    // Reached by tile=[] or tile=().
    if (sizes.empty()) {
        PyErr_SetString(PyExc_ValueError, "tile must hold at least one size");
        return std::nullopt;
    }
    return sizes;
}

} // namespace

PyObject* normalized_system_schedule_auto(PyObject* self, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("tile"), const_cast<char*>("parallel"), nullptr};
    PyObject* tile = Py_None;
    int parallel = 1;
    // "|$Op" makes both parameters optional and keyword-only, so schedule_auto(32) is a TypeError;
    // `tile` stays None when absent, and `parallel` defaults to 1.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$Op:schedule_auto", keywords, &tile,
                                     &parallel)) {
        return nullptr;
    }
    auto* state = static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
    const SystemObject* object = own_self(state, self, normalized_system_qualified_name);
    if (object == nullptr) {
        return nullptr;
    }
    // Sizes are checked before any scheduling work starts.
    std::optional<std::vector<long>> sizes = tile_sizes(tile);
    if (!sizes) {
        return nullptr;
    }
    return schedule_clone(state, *object, [&] {
        return kelvo_module::schedule_automatically(*object->ir, *sizes, parallel != 0);
    });
}

// ---------------------------------------------------------------------------------------------
// print, show and ashow

// print, show and ashow: render a clone of the argument's IR.
template <typename Render>
PyObject* render_system(PyObject* module, PyObject* args, PyObject* kwargs, const char* format,
                        Render render) {
    PyObject* argument = single_argument(args, kwargs, format, "system");
    if (argument == nullptr) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    // Any of the three classes can be rendered; a ScheduledSystem renders its program's system.
    const kelvo_transform::System* ir = any_system_argument(state, argument);
    if (ir == nullptr) {
        return nullptr;
    }
    std::string text;
    // The renderer receives a clone that lives only for this call, never the argument's own IR.
    if (!run_stage(state, [&] { text = render(ir->clone()); })) {
        return nullptr;
    }
    return new_text(text);
}

PyObject* py_print(PyObject* module, PyObject* args, PyObject* kwargs) {
    return render_system(module, args, kwargs, "O:print", [](const kelvo_transform::System& ir) {
        return kelvo_transform::print_ast(ir);
    });
}

PyObject* py_show(PyObject* module, PyObject* args, PyObject* kwargs) {
    return render_system(module, args, kwargs, "O:show", [](const kelvo_transform::System& ir) {
        return kelvo_transform::show(ir);
    });
}

PyObject* py_ashow(PyObject* module, PyObject* args, PyObject* kwargs) {
    return render_system(module, args, kwargs, "O:ashow", [](const kelvo_transform::System& ir) {
        return kelvo_transform::ashow(ir);
    });
}

// ---------------------------------------------------------------------------------------------
// evaluate: the reference evaluator behind `kelvo.evaluate` (python/kelvo/evaluate.py, which
// checks the arguments and makes the numpy arrays). `params` maps names to ints; `inputs` maps
// names to C-contiguous float32 buffers. Returns {name: (shape, bytes)} for every output.

// Releases the buffers it holds.
struct BufferViews {
    // One entry per buffer obtained; the destructor releases each, so every return from
    // py_evaluate, early or not, hands the buffers back.
    std::vector<Py_buffer> views;
    BufferViews() = default;
    // A copy would release the same buffers twice.
    BufferViews(const BufferViews&) = delete;
    BufferViews& operator=(const BufferViews&) = delete;
    ~BufferViews() {
        for (Py_buffer& view : views) {
            PyBuffer_Release(&view);
        }
    }
};

bool is_float32_format(const char* format) {
    // By the buffer protocol a null format means unsigned bytes ("B"). Accepted are the struct
    // codes for a 4-byte float with no prefix or with '@', '=' or '<'; ">f", "!f" and "d" are
    // refused.
    const std::string_view f = format == nullptr ? "B" : format;
    return f == "f" || f == "<f" || f == "=f" || f == "@f";
}

PyObject* py_evaluate(PyObject* module, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("system"), const_cast<char*>("params"),
                        const_cast<char*>("inputs"), nullptr};
    PyObject* system_arg = nullptr;
    PyObject* params_arg = nullptr;
    PyObject* inputs_arg = nullptr;
    // "OO!O!" makes PyArg check that `params` and `inputs` are dicts (subclasses included) before
    // any conversion.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!O!:_evaluate", keywords, &system_arg,
                                     &PyDict_Type, &params_arg, &PyDict_Type, &inputs_arg)) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    const kelvo_transform::System* ir = any_system_argument(state, system_arg);
    if (ir == nullptr) {
        return nullptr;
    }
    isl::ParamValues params;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(params_arg, &pos, &key, &value)) {
        // A non-str key is a TypeError naming the argument "params".
        const std::optional<std::string_view> name = str_argument(key, "params");
        if (!name) {
            return nullptr;
        }
        if (!PyLong_Check(value)) {
            PyErr_Format(PyExc_TypeError, "parameter '%U' must be an int", key);
            return nullptr;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        // Values are limited to ±2**40, and a long long overflow is treated alike: 2**41 and
        // -2**64 both give "out of range".
        if (overflow != 0 || v > (1LL << 40) || v < -(1LL << 40)) {
            PyErr_Format(PyExc_ValueError, "parameter '%U' is out of range", key);
            return nullptr;
        }
        // -1 is a valid value, so only PyErr_Occurred tells an error apart from it.
        if (v == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        // Dict keys are distinct, so each name is added once, in dict order.
        params.emplace_back(std::string(*name), static_cast<std::int64_t>(v));
    }
    BufferViews buffers;
    std::vector<std::pair<std::string, kelvo_eval::InputArray>> inputs;
    pos = 0;
    while (PyDict_Next(inputs_arg, &pos, &key, &value)) {
        const std::optional<std::string_view> name = str_argument(key, "inputs");
        if (!name) {
            return nullptr;
        }
        Py_buffer view;
        // PyBUF_C_CONTIGUOUS asks for C-contiguous data with shape and strides filled;
        // PyBUF_FORMAT asks for the format string tested below. An object that cannot export this
        // raises from PyObject_GetBuffer.
        if (PyObject_GetBuffer(value, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            return nullptr;
        }
        // Recorded before any test, so a buffer refused as not float32 is still released.
        buffers.views.push_back(view);
        if (view.itemsize != 4 || !is_float32_format(view.format)) {
            PyErr_Format(PyExc_TypeError, "input '%U' must hold float32 values", key);
            return nullptr;
        }
        kelvo_eval::InputArray input;
        // A 0-dimensional buffer leaves the shape empty.
        for (int d = 0; d < view.ndim; ++d) {
            input.shape.push_back(view.shape[d]);
        }
        // The element count is the byte length over 4: a (3, 4) float32 array has len 48 and gives
        // 12 floats. The span points into the exporter's memory, held by `buffers` until after
        // evaluation.
        input.data = std::span<const float>(static_cast<const float*>(view.buf),
                                            static_cast<std::size_t>(view.len / 4));
        inputs.emplace_back(std::string(*name), std::move(input));
    }
    std::expected<std::vector<std::pair<std::string, kelvo_eval::Array>>, std::string> result =
        std::unexpected(std::string());
    if (!run_stage(state, [&] { result = kelvo_eval::evaluate(*ir, params, inputs); })) {
        return nullptr;
    }
    if (!result) {
        raise_text(PyExc_ValueError, result.error());
        return nullptr;
    }
    PyObject* outputs = PyDict_New();
    if (outputs == nullptr) {
        return nullptr;
    }
    for (const auto& [name, array] : *result) {
        PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(array.shape.size()));
        if (shape == nullptr) {
            Py_DECREF(outputs);
            return nullptr;
        }
        for (std::size_t d = 0; d < array.shape.size(); ++d) {
            PyObject* extent = PyLong_FromLongLong(array.shape[d]);
            if (extent == nullptr) {
                Py_DECREF(shape);
                Py_DECREF(outputs);
                return nullptr;
            }
            // PyTuple_SET_ITEM steals each extent's reference, so only the tuple is released on
            // failure.
            PyTuple_SET_ITEM(shape, static_cast<Py_ssize_t>(d), extent);
        }
        // "N" hands the shape's reference to the new tuple; "y#" copies data.size()*4 bytes into a
        // bytes object. An empty array passes a non-null "" with length 0, giving b"".
        PyObject* entry = Py_BuildValue(
            "(Ny#)", shape,
            array.data.empty() ? "" : reinterpret_cast<const char*>(array.data.data()),
            static_cast<Py_ssize_t>(array.data.size() * sizeof(float)));
        PyObject* key_text = new_text(name);
        if (entry == nullptr || key_text == nullptr ||
            PyDict_SetItem(outputs, key_text, entry) < 0) {
            Py_XDECREF(entry);
            Py_XDECREF(key_text);
            Py_DECREF(outputs);
            return nullptr;
        }
        // The dict holds its own references to key and value.
        Py_DECREF(entry);
        Py_DECREF(key_text);
    }
    return outputs;
}

// Each function is stored through the same double cast as the methods and called with (module,
// args, kwargs).
PyMethodDef functions[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_read)),
     METH_VARARGS | METH_KEYWORDS,
     "read(path)\n--\n\n"
     "Loads a `.kelvo` file from disk — same three steps as `%%kelvopy`, for use outside a\n"
     "notebook (e.g. a plain script)."},
    {"parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_parse)),
     METH_VARARGS | METH_KEYWORDS,
     "parse(source)\n--\n\n"
     "Parses `source` directly — what `%%kelvopy`'s own cell magic is sugar for."},
    {"normalize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_normalize)),
     METH_VARARGS | METH_KEYWORDS,
     "normalize(sys)\n--\n\n"
     "Normalizes a clone of `sys`'s IR and returns it as a `NormalizedSystem`: reduction\n"
     "normalization first, then normalization, combined into one call so that no caller has to\n"
     "sequence the two passes. `sys` itself stays untouched and usable."},
    {"generate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_generate)),
     METH_VARARGS | METH_KEYWORDS,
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
     "`__builtin_mul_overflow`, which gcc and clang provide)."},
    {"print", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_print)),
     METH_VARARGS | METH_KEYWORDS,
     "print(system)\n--\n\n"
     "An indented debug dump of the system's tree: every node's kind with its expression and\n"
     "context domains, for inspecting what a pass did. To read a program back as source, use\n"
     "`show` or `ashow`."},
    {"show", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_show)),
     METH_VARARGS | METH_KEYWORDS,
     "show(system)\n--\n\n"
     "Reconstructs source-like Kelvo syntax from the system. A dependence prints in point-free\n"
     "form (`f@X`); see `ashow` for array notation (`X[f]`)."},
    {"ashow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_ashow)),
     METH_VARARGS | METH_KEYWORDS,
     "ashow(system)\n--\n\n"
     "Like `show`, but renders a dependence on a variable or constant in array notation\n"
     "(`X[f]`) and shows each equation's own index names explicitly (`X[i,j] = ...`)."},
    {"_evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_evaluate)),
     METH_VARARGS | METH_KEYWORDS,
     "_evaluate(system, params, inputs)\n--\n\n"
     "The reference evaluator behind `kelvo.evaluate`: every output as (shape, float32 bytes)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Module

const char internal_error_doc[] =
    "Raised when an invariant of the compiler does not hold (a fault in kelvo, not in the\n"
    "program it was given) and when an object is used on a thread other than the one that\n"
    "created it. It derives from BaseException, so `except Exception` does not catch it.";

const char compile_error_doc[] =
    "Raised by `parse` and `read` when the source cannot be compiled (or the file cannot be "
    "read).\n"
    "It is a ValueError whose message lists every fault of the failing stage, exactly as before;\n"
    "`.errors` holds the same faults as data, one `kelvo.Fault` each, in the message's order:\n"
    "its message, its byte range (start, end), its 1-based line and column and end line and\n"
    "column (columns count characters, as Python's str does, not bytes; lines end at line\n"
    "feeds), and a hint for the faults newcomers make first, or None. A failure that concerns no\n"
    "part of the source (an unreadable file, a source without a system) has no `.errors` entries.\n"
    "Compiling stops with a diagnostic when its polyhedral computations exceed a fixed budget,\n"
    "and refuses a space of more than 16 dimensions (indices, counting those of the reductions\n"
    "around an expression, or parameters) with a diagnostic where it is written.";

// Steps run in order: the three classes, ScheduleError, the functions, InternalError,
// CompileError, Fault. A failing step returns -1 with the exception set; whatever the state
// already holds is released later by module_clear, which skips nulls.
int module_exec(PyObject* module) {
    ModuleState* state = module_state(module);
    state->system_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &system_spec, nullptr));
    // PyModule_AddType adds its own reference, so the state keeps the one returned by
    // PyType_FromModuleAndSpec.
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
    state->schedule_error = PyErr_NewException("_kelvo.ScheduleError", PyExc_Exception, nullptr);
    // PyModule_AddObjectRef does not steal, so the state's reference stays separate from the
    // module attribute's.
    if (state->schedule_error == nullptr ||
        PyModule_AddObjectRef(module, "ScheduleError", state->schedule_error) < 0) {
        return -1;
    }
    if (PyModule_AddFunctions(module, functions) < 0) {
        return -1;
    }
    state->internal_error = PyErr_NewExceptionWithDoc("_kelvo.InternalError", internal_error_doc,
                                                      PyExc_BaseException, nullptr);
    if (state->internal_error == nullptr ||
        PyModule_AddObjectRef(module, "InternalError", state->internal_error) < 0) {
        return -1;
    }
    state->compile_error = PyErr_NewExceptionWithDoc("kelvo.CompileError", compile_error_doc,
                                                     PyExc_ValueError, nullptr);
    if (state->compile_error == nullptr ||
        PyModule_AddObjectRef(module, "CompileError", state->compile_error) < 0) {
        return -1;
    }
    state->fault_type = PyStructSequence_NewType(&fault_desc);
    if (state->fault_type == nullptr ||
        PyModule_AddObjectRef(module, "Fault", reinterpret_cast<PyObject*>(state->fault_type)) <
            0) {
        return -1;
    }
    return 0;
}

// The state holds strong references to heap types and exception classes; visiting them lets the
// garbage collector see cycles through the module.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = module_state(module);
    Py_VISIT(state->system_type);
    Py_VISIT(state->normalized_system_type);
    Py_VISIT(state->scheduled_system_type);
    Py_VISIT(state->schedule_error);
    Py_VISIT(state->internal_error);
    Py_VISIT(state->compile_error);
    Py_VISIT(state->fault_type);
    return 0;
}

// Py_CLEAR nulls each pointer before releasing it and skips nulls, so a clear by the collector
// followed by module_free releases nothing twice.
int module_clear(PyObject* module) {
    ModuleState* state = module_state(module);
    Py_CLEAR(state->system_type);
    Py_CLEAR(state->normalized_system_type);
    Py_CLEAR(state->scheduled_system_type);
    Py_CLEAR(state->schedule_error);
    Py_CLEAR(state->internal_error);
    Py_CLEAR(state->compile_error);
    Py_CLEAR(state->fault_type);
    return 0;
}

// Runs when the module object is freed and drops the state's remaining references.
void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
}

// A sole exec slot means multi-phase initialization: classes and exceptions are made when the
// module is executed, not in PyInit__kelvo.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// m_size sizeof(ModuleState) makes Python allocate the per-module state; m_methods is null because
// module_exec adds the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kelvo",        "",           sizeof(ModuleState), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

} // namespace
} // namespace kelvo_module

// Returns the definition, not a module; Python then creates the module and runs module_exec.
PyMODINIT_FUNC PyInit__kelvo() {
    return PyModuleDef_Init(&kelvo_module::module_def);
}

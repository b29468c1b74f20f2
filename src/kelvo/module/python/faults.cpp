/*
 * Turns compiler failures into Python exceptions and creates the module's exception and Fault
 * types. The add_ functions run at module setup and store the new types in ModuleState. raise_text
 * callers, codegen_err_to_py and raise_compile_error later read those fields, so setup must have
 * succeeded first. raise_compile_error builds one kelvo.Fault struct sequence per located fault
 * through new_fault and attaches the list to a CompileError instance as .errors.
 */
#include "kelvo/module/python/faults.hpp"

#include "kelvo/module/location.hpp"

#include <string>
#include <variant>

namespace kelvo_module::python {

void raise_text(PyObject* type, std::string_view message) {
    // Decoding with "replace" turns invalid UTF-8 into U+FFFD instead of failing. If decoding
    // still fails, its own exception is left set.
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

void codegen_err_to_py(ModuleState* state, const kelvo_schedule::CodegenError& error) {
    if (error.is_mapping_error()) {
        raise_text(state->schedule_error, error.payload());
    } else if (std::holds_alternative<kelvo_schedule::CodegenError::InvalidOption>(error.value)) {
        raise_text(PyExc_ValueError, error.payload());
    } else {
        raise_text(PyExc_ValueError, error.to_string());
    }
}

namespace {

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

// All eight fields are in the tuple part, so a Fault can be unpacked like a tuple as well as read
// by name.
PyStructSequence_Desc fault_desc = {
    "kelvo.Fault",
    "One fault of a source that `parse` or `read` refused: its message, its range in the source\n"
    "as byte offsets (start, end) and as 1-based line and column (columns count characters, as\n"
    "Python's str does, not bytes), and a hint or None.",
    fault_fields,
    8,
};

// Offsets are turned into lines and columns against source, so source must be the text the faults
// refer to. An empty hint becomes None.
PyObject* new_fault(ModuleState* state, std::string_view source, const SourceFault& fault) {
    PyObject* item = PyStructSequence_New(state->fault_type);
    if (item == nullptr) {
        return nullptr;
    }
    const LineColumn start = line_column(source, fault.range.start);
    const LineColumn end = line_column(source, fault.range.end);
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
    // Every slot is filled even after a failed conversion, with None as a placeholder, so the
    // half-built Fault can be released with no null items. The failed call's exception is what the
    // caller sees.
    bool complete = true;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (values[i] == nullptr) {
            complete = false;
        }
        // PyStructSequence_SetItem steals the reference, so the Fault now owns each value.
        PyStructSequence_SetItem(item, i, values[i] != nullptr ? values[i] : Py_NewRef(Py_None));
    }
    if (!complete) {
        Py_DECREF(item);
        return nullptr;
    }
    return item;
}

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

} // namespace

// Faults are converted first. If any step fails, the pending exception comes from that step rather
// than being a CompileError.
void raise_compile_error(ModuleState* state, std::string_view source,
                         const CompileFailure& failure) {
    PyObject* errors = PyList_New(0);
    if (errors == nullptr) {
        return;
    }
    for (const SourceFault& fault : failure.faults) {
        PyObject* item = new_fault(state, source, fault);
        if (item == nullptr || PyList_Append(errors, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(errors);
            return;
        }
        Py_DECREF(item);
    }
    PyObject* message = PyUnicode_DecodeUTF8(
        failure.message.data(), static_cast<Py_ssize_t>(failure.message.size()), "replace");
    // The instance is created explicitly so .errors can be set on it before it is raised.
    PyObject* exception =
        message != nullptr ? PyObject_CallOneArg(state->compile_error, message) : nullptr;
    Py_XDECREF(message);
    if (exception != nullptr && PyObject_SetAttrString(exception, "errors", errors) == 0) {
        PyErr_SetObject(state->compile_error, exception);
    }
    Py_XDECREF(exception);
    // The instance holds its own reference to the list through the attribute, so the local
    // reference is dropped on both paths.
    Py_DECREF(errors);
}

int add_schedule_error(PyObject* module) {
    ModuleState* state = module_state(module);
    // The state keeps its own reference, and PyModule_AddObjectRef adds another for the module
    // attribute.
    state->schedule_error = PyErr_NewException("_kelvo.ScheduleError", PyExc_Exception, nullptr);
    if (state->schedule_error == nullptr ||
        PyModule_AddObjectRef(module, "ScheduleError", state->schedule_error) < 0) {
        return -1;
    }
    return 0;
}

int add_compile_faults(PyObject* module) {
    ModuleState* state = module_state(module);
    // Creation stops with -1 at the first failure, leaving the later state fields unset.
    state->internal_error = PyErr_NewExceptionWithDoc("_kelvo.InternalError", internal_error_doc,
                                                      PyExc_BaseException, nullptr);
    if (state->internal_error == nullptr ||
        PyModule_AddObjectRef(module, "InternalError", state->internal_error) < 0) {
        return -1;
    }
    // Because CompileError subclasses ValueError, except ValueError also catches compile failures.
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

} // namespace kelvo_module::python

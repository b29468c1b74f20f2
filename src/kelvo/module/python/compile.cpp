// read, parse and normalize, which make the systems, and the printers, which show them.

#include "kelvo/module/python/arguments.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/functions.hpp"
#include "kelvo/module/python/interrupts.hpp"
#include "kelvo/module/python/systems.hpp"

#include "kelvo/module/pipeline.hpp"
#include "kelvo/module/read_file.hpp"
#include "kelvo/transform/normalize.hpp"
#include "kelvo/transform/print.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_module::python {

namespace {

// Lowers one source under a SIGINT guard and wraps the result as a Python system object, returning
// a new reference or nullptr with an exception set. The lambda leaves one of three states: ir set
// on success, failure set on a compile error, or neither when a C++ exception escaped and
// run_stage returned false.
PyObject* compile_source(ModuleState* state, std::string_view source, SystemChoice choice) {
    kelvo_transform::System* ir = nullptr;
    std::optional<CompileFailure> failure;
    bool interrupted = false;
    SigintGuard guard;
    // A Ctrl-C that came just before the guard was in place waits in Python's own flag, which
    // nothing reads until the compile returns: honour it now rather than after a long compile.
    if (guard.installed() && PyErr_CheckSignals() < 0) {
        // The guard is restored on this early return just as on the normal path below.
        guard.restore();
        return nullptr;
    }
    CompileOptions options;
    options.system = std::move(choice);
    options.max_operations = max_operations_for(source);
    // The context callback is set only when the guard is installed; otherwise lowering runs with
    // none.
    options.on_context = guard.installed() ? watch_context : nullptr;
    // Parsing and lowering run inside run_stage, so a C++ exception becomes the module's internal
    // error instead of crossing into Python. Results come back through ir, failure and
    // interrupted.
    const bool ran = run_stage(state, [&] {
        auto lowered = parse_and_lower_located(source, options, &interrupted);
        if (lowered) {
            ir = new kelvo_transform::System(std::move(*lowered));
        } else {
            failure = std::move(lowered.error());
        }
    });
    // A true result from restore is treated as a Ctrl-C caught while the guard was in place. It is
    // re-posted so that Python's own SIGINT handler runs.
    if (guard.restore()) {
        // Python's handler decides what a Ctrl-C means (KeyboardInterrupt by default).
        PyErr_SetInterruptEx(SIGINT);
        // The system is discarded when the handler raised or when lowering reported an
        // interruption. If the handler raised nothing, KeyboardInterrupt is set so nullptr never
        // goes back without an exception.
        if (PyErr_CheckSignals() < 0 || interrupted) {
            delete ir;
            if (!PyErr_Occurred()) {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
            return nullptr;
        }
    }
    // ran is only checked after the guard is restored, so an internal error still leaves the
    // signal handling put back.
    if (!ran) {
        return nullptr;
    }
    // A null ir with ran true means lowering returned an error, so failure holds a value here.
    if (ir == nullptr) {
        raise_compile_error(state, source, *failure);
        return nullptr;
    }
    return wrap_system(state, ir);
}

// The source argument (`path` or `source`) and the optional `name` of the system to take, as
// `read` and `parse` accept them; without a name, a source must hold one system.
std::optional<std::pair<std::string_view, SystemChoice>>
source_and_choice(PyObject* args, PyObject* kwargs, const char* format, const char* first) {
    // The two lists differ only in the first keyword, so read accepts path= and parse accepts
    // source=.
    static const char* keywords_path[] = {"path", "name", nullptr};
    static const char* keywords_source[] = {"source", "name", nullptr};
    const bool is_path = std::string_view(first) == "path";
    PyObject* argument = nullptr;
    // Defaults to None because PyArg leaves an optional argument untouched when it is not given.
    PyObject* name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                     const_cast<char**>(is_path ? keywords_path : keywords_source),
                                     &argument, &name)) {
        return std::nullopt;
    }
    const std::optional<std::string_view> text = str_argument(argument, first);
    if (!text) {
        return std::nullopt;
    }
    // Without a name, the first system of the source, as every compile takes it.
    SystemChoice choice{std::nullopt, false};
    if (name != Py_None) {
        const std::optional<std::string_view> chosen = str_argument(name, "name");
        if (!chosen) {
            return std::nullopt;
        }
        choice.name = std::string(*chosen);
    }
    // The view borrows the argument's cached UTF-8 buffer, which the caller's args or kwargs keep
    // alive for the rest of the call.
    return std::pair{*text, std::move(choice)};
}

} // namespace

PyObject* py_read(PyObject* module, PyObject* args, PyObject* kwargs) {
    auto arguments = source_and_choice(args, kwargs, "O|O:read", "path");
    if (!arguments) {
        return nullptr;
    }
    const std::string_view path = arguments->first;
    ModuleState* state = module_state(module);
    // If read_source_file throws, run_stage sets the internal error and this initial value is
    // never read.
    std::expected<std::string, std::string> source = std::unexpected(std::string());
    if (!run_stage(state, [&] { source = read_source_file(path); })) {
        return nullptr;
    }
    if (!source) {
        // An unreadable file becomes a compile error with no source text and no faults, so its
        // .errors list is empty.
        raise_compile_error(state, {}, CompileFailure{source.error(), {}});
        return nullptr;
    }
    return compile_source(state, *source, std::move(arguments->second));
}

PyObject* py_parse(PyObject* module, PyObject* args, PyObject* kwargs) {
    auto arguments = source_and_choice(args, kwargs, "O|O:parse", "source");
    if (!arguments) {
        return nullptr;
    }
    return compile_source(module_state(module), arguments->first, std::move(arguments->second));
}

PyObject* py_system_names(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:_system_names", "source");
    if (argument == nullptr) {
        return nullptr;
    }
    const std::optional<std::string_view> source = str_argument(argument, "source");
    if (!source) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    std::expected<std::vector<std::string>, CompileFailure> names =
        std::unexpected(CompileFailure{});
    if (!run_stage(state, [&] { names = system_names(*source); })) {
        return nullptr;
    }
    if (!names) {
        raise_compile_error(state, *source, names.error());
        return nullptr;
    }
    // Names are appended in the order system_names returns them. On an allocation or append
    // failure, the partly built list is released and that error stands.
    PyObject* list = PyList_New(0);
    if (list == nullptr) {
        return nullptr;
    }
    for (const std::string& name : *names) {
        PyObject* text = new_text(name);
        if (text == nullptr || PyList_Append(list, text) < 0) {
            Py_XDECREF(text);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(text);
    }
    return list;
}

PyObject* py_normalize(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* argument = single_argument(args, kwargs, "O:normalize", "sys");
    if (argument == nullptr) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    const kelvo_transform::System* ir = system_argument(state, argument, "sys");
    if (ir == nullptr) {
        return nullptr;
    }
    kelvo_transform::System* normalized = nullptr;
    // Normalization works on a clone, so the system behind the argument is never changed. The new
    // heap System is passed to wrap_normalized_system.
    if (!run_stage(state, [&] {
            normalized =
                new kelvo_transform::System(kelvo_transform::normalize_system(ir->clone()));
        })) {
        return nullptr;
    }
    return wrap_normalized_system(state, normalized);
}

// ---------------------------------------------------------------------------------------------
// print, show and ashow

namespace {

// print, show and ashow: render a clone of the argument's IR.
template <typename Render>
PyObject* render_system(PyObject* module, PyObject* args, PyObject* kwargs, const char* format,
                        Render render) {
    PyObject* argument = single_argument(args, kwargs, format, "system");
    if (argument == nullptr) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    const kelvo_transform::System* ir = any_system_argument(state, argument);
    if (ir == nullptr) {
        return nullptr;
    }
    std::string text;
    // Each renderer gets a fresh clone, so rendering cannot alter the system the caller passed.
    if (!run_stage(state, [&] { text = render(ir->clone()); })) {
        return nullptr;
    }
    return new_text(text);
}

} // namespace

PyObject* py_print(PyObject* module, PyObject* args, PyObject* kwargs) {
    // The three format strings differ only in the name after the colon, which Python puts in
    // argument error messages.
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
// Docstrings

const char read_doc[] =
    "read(path, name=None)\n--\n\n"
    "Loads a `.kelvo` file from disk — same three steps as `%%kelvopy`, for use outside a\n"
    "notebook (e.g. a plain script).";

// The first line and the "--" separator form a text signature, which Python exposes as
// __text_signature__ for inspect.signature.
const char parse_doc[] =
    "parse(source, name=None)\n--\n\n"
    "Parses `source` directly — what `%%kelvopy`'s own cell magic is sugar for.";

const char system_names_doc[] =
    "_system_names(source)\n--\n\n"
    "The names of the systems of `source`, in source order (for the command line's check).";

const char normalize_doc[] =
    "normalize(sys)\n--\n\n"
    "Normalizes a clone of `sys`'s IR and returns it as a `NormalizedSystem`: reduction\n"
    "normalization first, then normalization, combined into one call so that no caller has to\n"
    "sequence the two passes. `sys` itself stays untouched and usable.";

const char print_doc[] =
    "print(system)\n--\n\n"
    "An indented debug dump of the system's tree: every node's kind with its expression and\n"
    "context domains, for inspecting what a pass did. To read a program back as source, use\n"
    "`show` or `ashow`.";

const char show_doc[] =
    "show(system)\n--\n\n"
    "Reconstructs source-like Kelvo syntax from the system. A dependence prints in point-free\n"
    "form (`f@X`); see `ashow` for array notation (`X[f]`).";

const char ashow_doc[] =
    "ashow(system)\n--\n\n"
    "Like `show`, but renders a dependence on a variable or constant in array notation\n"
    "(`X[f]`) and shows each equation's own index names explicitly (`X[i,j] = ...`).";

} // namespace kelvo_module::python

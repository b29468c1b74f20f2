#pragma once

// The module's exceptions and the translation of every failure into one: C++ exceptions escaping
// a stage of the compiler, failures of scheduling and generation, and compile failures with their
// located faults.

#include "kelvo/module/pipeline.hpp"
#include "kelvo/module/python/module.hpp"
#include "kelvo/schedule/error.hpp"

#include <exception>
#include <string_view>
#include <utility>

namespace kelvo_module::python {

// Sets an exception of `type` whose message is `message` (invalid UTF-8 replaced).
void raise_text(PyObject* type, std::string_view message);

// Runs one stage of the compiler. A C++ exception escaping it (kelvo::InternalError for a broken
// invariant, or anything else) becomes the internal-error exception; nothing crosses into Python.
template <typename Stage>
bool run_stage(ModuleState* state, Stage&& stage) noexcept {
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

// A failure of scheduling or code generation: a mapping that is invalid or not legal is a
// ScheduleError with the bare message, anything else a ValueError with the display text.
void codegen_err_to_py(ModuleState* state, const kelvo_schedule::CodegenError& error);

// Raises `kelvo.CompileError` with the failure's message and its faults as `.errors`.
void raise_compile_error(ModuleState* state, std::string_view source,
                         const CompileFailure& failure);

// Creates and adds ScheduleError to the module.
int add_schedule_error(PyObject* module);
// Creates and adds InternalError, CompileError and Fault to the module, in this order.
int add_compile_faults(PyObject* module);

} // namespace kelvo_module::python

#pragma once

// Ctrl-C during a compile, a scheduling or a generation. Python's own SIGINT handler only sets a
// flag that is looked at between bytecodes, which never run while a long isl computation holds
// the interpreter; so around such a call on the main thread the module installs a handler that
// also aborts the isl context the call works in, and hands the interrupt back to Python
// afterwards.

#include "kelvo/isl/ctx.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/module.hpp"

#include <csignal>
#include <utility>

namespace kelvo_module::python {

// Makes the aborting handler abort `ctx` (null: none) when a Ctrl-C arrives; a compile's
// `CompileOptions::on_context` hook.
void watch_context(isl_ctx* ctx);

// Installs the aborting handler for its lifetime when the main thread compiles and Python handles
// SIGINT; the previous handler comes back on destruction.
class SigintGuard {
  public:
    SigintGuard();
    SigintGuard(const SigintGuard&) = delete;
    SigintGuard& operator=(const SigintGuard&) = delete;
    ~SigintGuard() { restore(); }

    // Puts the previous handler back; true when a Ctrl-C arrived meanwhile.
    bool restore();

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
    SigintGuard guard;
    if (guard.installed()) {
        watch_context(context.raw());
        // A Ctrl-C that came just before the guard was in place waits in Python's own flag, which
        // nothing reads until the stage returns: honour it now rather than after a long run.
        if (PyErr_CheckSignals() < 0) {
            guard.restore();
            return false;
        }
    }
    const bool ran = run_stage(state, std::forward<Stage>(stage));
    if (!guard.restore()) {
        return ran;
    }
    context.resume();
    static_cast<void>(context.last_error());
    PyErr_Clear();
    // Python's handler decides what a Ctrl-C means (KeyboardInterrupt by default).
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() == 0) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    return false;
}

} // namespace kelvo_module::python

/*
 * Lets a Ctrl-C stop a long isl computation. A process-wide handler records the signal and aborts
 * whichever isl context watch_context last stored. SigintGuard installs that handler only on
 * Python's main thread, and only when SIGINT has a plain handler rather than the default or
 * ignore. restore puts the previous handler back, stops watching the context and reports whether a
 * signal arrived.
 */
#include "kelvo/module/python/interrupts.hpp"

#include <atomic>

namespace kelvo_module::python {

namespace {

// Lock-free, as checked below, so the signal handler may load it.
std::atomic<isl_ctx*> interruptible_context{nullptr};
volatile std::sig_atomic_t interrupt_seen = 0;

static_assert(std::atomic<isl_ctx*>::is_always_lock_free);

// Does not chain to the previous handler; the caller of restore raises the interrupt in Python
// afterwards.
extern "C" void abort_compile_on_sigint(int) {
    interrupt_seen = 1;
    if (isl_ctx* ctx = interruptible_context.load()) {
        isl::Context::abort_raw(ctx);
    }
}

// Any failure counts as not the main thread, and errors are cleared so the guard never leaves an
// exception set.
bool on_main_thread() {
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
    PyErr_Clear();
    return result;
}

} // namespace

void watch_context(isl_ctx* ctx) {
    interruptible_context.store(ctx);
}

SigintGuard::SigintGuard() {
    if (!on_main_thread()) {
        return;
    }
    // Only a plain handler is replaced; a default, ignored or SA_SIGINFO handler stays in place.
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction ours {};
    ours.sa_handler = abort_compile_on_sigint;
    sigemptyset(&ours.sa_mask);
    interrupt_seen = 0;
    installed_ = sigaction(SIGINT, &ours, &previous_) == 0;
}

bool SigintGuard::restore() {
    if (!installed_) {
        return false;
    }
    sigaction(SIGINT, &previous_, nullptr);
    installed_ = false;
    // Stops watching the context so that a later Ctrl-C aborts nothing.
    interruptible_context.store(nullptr);
    const bool seen = interrupt_seen != 0;
    interrupt_seen = 0;
    return seen;
}

} // namespace kelvo_module::python

#pragma once

// What the fuzz targets share: how a defect is reported and how one input's work is guarded.

#include "kelvo/internal_error.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kelvo_fuzz {

// Reports a defect found by `target` and aborts, which libFuzzer records as a crash and saves
// together with the input that caused it.
[[noreturn]] inline void fail(const char* target, const char* what, const char* message) {
    std::fprintf(stderr, "%s: %s: %s\n", target, what, message);
    std::abort();
}

// Runs the work for one input. No input may make the compiler throw: an internal error or any
// other exception escaping `body` is a defect.
template <typename Body>
void guarded(const char* target, Body&& body) {
    try {
        body();
    } catch (const kelvo::InternalError& e) {
        fail(target, "internal error", e.what());
    } catch (const std::exception& e) {
        fail(target, "exception", e.what());
    }
}

} // namespace kelvo_fuzz

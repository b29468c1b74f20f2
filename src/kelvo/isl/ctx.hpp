#pragma once

#include "kelvo/isl/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

struct isl_ctx;

namespace isl {

// Owns one isl context. It exists once per `Context` and is never copied; `Context` counts the
// references to it and frees it with the last one.
class CtxHandle {
  public:
    explicit CtxHandle(isl_ctx* ctx) noexcept : ctx_(ctx) {}
    CtxHandle(const CtxHandle&) = delete;
    CtxHandle& operator=(const CtxHandle&) = delete;
    ~CtxHandle();

    isl_ctx* raw() const { return ctx_; }

    // Number of isl contexts currently alive in the process (for tests).
    static std::size_t live_count();

  private:
    friend class Context;
    isl_ctx* ctx_;
    std::size_t refs_ = 1; // plain count: a context is confined to one thread
    bool budget_exhausted_ = false;
};

// A shared reference to one isl context. Copying adds a reference, destroying removes one; the
// isl context is freed when the last reference (a `Context` or any handle made in it) goes.
class Context {
  public:
    // A fresh isl context with one reference. (`new` is a keyword, hence the underscore.)
    static Context new_();

    Context(const Context& other) noexcept;
    Context& operator=(const Context& other) noexcept;
    Context(Context&& other) noexcept;
    Context& operator=(Context&& other) noexcept;
    ~Context();

    // Reads the context's last error message and clears the error state.
    IslError last_error() const;
    // Success when `stat` is isl_stat_ok (0), otherwise `last_error()`.
    std::expected<void, IslError> check_stat(int stat) const;

    // The operation budget: isl fails every operation after `max_operations` low-level steps
    // (0: no bound). Resetting starts the count afresh.
    void set_max_operations(unsigned long max_operations) const;
    unsigned long max_operations() const;
    void reset_operations() const;
    // Whether an operation failed because the budget ran out (since the count was last reset).
    bool budget_exhausted() const;

    // Makes every isl operation in progress or to come fail, until `resume`. Only stores a flag,
    // so a signal handler may call it on the raw context (`abort_raw`).
    void abort() const;
    static void abort_raw(isl_ctx* ctx);
    void resume() const;
    bool aborted() const;

    isl_ctx* raw() const;
    // Number of references to the underlying isl context (every handle made in it holds one).
    std::size_t use_count() const;
    bool same_as(const Context& other) const { return handle_ == other.handle_; }

  private:
    explicit Context(CtxHandle* handle) noexcept : handle_(handle) {}
    void release() noexcept;

    CtxHandle* handle_ = nullptr;
};

// Bounds the isl work done in a context for as long as it lives: the operation count starts
// afresh under `max_operations`; afterwards the previous bound is back and the count starts
// afresh again. Read `exhausted()` before the budget goes.
class OperationBudget {
  public:
    OperationBudget(const Context& context, unsigned long max_operations);
    OperationBudget(const OperationBudget&) = delete;
    OperationBudget& operator=(const OperationBudget&) = delete;
    ~OperationBudget();

    // Whether this budget ran out. (Some operations that run out report another error: a reader
    // reports a syntax error. A small operation made here settles it.)
    bool exhausted() const;

  private:
    Context context_;
    unsigned long previous_;
};

// `max_operations` times `factor` (at least 1), at most the largest budget there is (0 stays 0:
// no bound).
// Budgets grow with the size of the work they bound, so that they stop runaway computations on
// small inputs without refusing large inputs of plain work.
unsigned long scaled_budget(unsigned long max_operations, std::size_t factor);

// Converts a C string handed out by isl to text (invalid UTF-8 replaced by U+FFFD) and releases it
// with free(). A null pointer is a broken invariant.
std::string take_c_string(char* text);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The largest number of entries of any bracketed tuple (`[i, j, k]`: 3) in an isl text, counting
// the parameter list too; an entry is what lies between two commas of the tuple's own level, so
// `[min(i, j)]` has one. The cost of isl's set operations grows steeply with the dimensions of a
// space, so readers bound it before handing a text to isl.
std::size_t widest_tuple(std::string_view text);

// The most entries a tuple of any text isl reads may have: far more than a tiled schedule needs,
// and few enough that the reader and the operations after it stay quick.
inline constexpr std::size_t max_tuple_entries = 64;

} // namespace isl

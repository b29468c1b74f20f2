#pragma once

#include "kelvo/isl/ctx.hpp"

#include <utility>

struct isl_set;
struct isl_basic_set;
struct isl_map;
struct isl_union_map;
struct isl_aff;
struct isl_multi_aff;
struct isl_pw_aff;
struct isl_space;
struct isl_val;
struct isl_pw_qpolynomial;
struct isl_ast_build;
struct isl_ast_node;
struct isl_ast_expr;

namespace isl {

class Set;
class BasicSet;
class Map;
class UnionMap;
class Aff;
class MultiAff;
class PwAff;
class Space;
class Val;
class PwQPolynomial;
class AstBuild;
class AstNode;
class AstExpr;

namespace detail {

// The isl free function of each object kind.
void free_raw(isl_set* p) noexcept;
void free_raw(isl_basic_set* p) noexcept;
void free_raw(isl_map* p) noexcept;
void free_raw(isl_union_map* p) noexcept;
void free_raw(isl_aff* p) noexcept;
void free_raw(isl_multi_aff* p) noexcept;
void free_raw(isl_pw_aff* p) noexcept;
void free_raw(isl_space* p) noexcept;
void free_raw(isl_val* p) noexcept;
void free_raw(isl_pw_qpolynomial* p) noexcept;
void free_raw(isl_ast_build* p) noexcept;
void free_raw(isl_ast_node* p) noexcept;
void free_raw(isl_ast_expr* p) noexcept;

[[noreturn]] void throw_null_object();
[[noreturn]] void throw_consumed();

} // namespace detail

// The single owner of one isl object, plus a reference to the context it was made in. Move-only;
// a moved-from handle is empty and must not be used again (doing so is an internal error).
// The object is freed before the context reference is released.
template <typename T>
class Handle {
  public:
    // Takes ownership of `ptr`, which must not be null.
    Handle(Context ctx, T* ptr) : ctx_(std::move(ctx)), ptr_(ptr) {
        if (ptr_ == nullptr) {
            detail::throw_null_object();
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept
        : ctx_(std::move(other.ctx_)), ptr_(std::exchange(other.ptr_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            ctx_ = std::move(other.ctx_);
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }

    const Context& context() const {
        check();
        return ctx_;
    }
    // The object, still owned by this handle (isl's __isl_keep).
    T* raw() const {
        check();
        return ptr_;
    }
    // Gives up the object (isl's __isl_take) and the context reference; the handle becomes
    // empty. The caller must hold another reference to the context while isl uses the object.
    T* release() && {
        check();
        Context dropped = std::move(ctx_);
        return std::exchange(ptr_, nullptr);
    }
    // Gives up the object together with the context reference that belongs to it.
    std::pair<Context, T*> release_with_context() && {
        check();
        return {std::move(ctx_), std::exchange(ptr_, nullptr)};
    }

  protected:
    void check() const {
        if (ptr_ == nullptr) {
            detail::throw_consumed();
        }
    }

  private:
    void reset() noexcept {
        if (ptr_ != nullptr) {
            detail::free_raw(std::exchange(ptr_, nullptr));
        }
    }

    Context ctx_;
    T* ptr_;
};

} // namespace isl

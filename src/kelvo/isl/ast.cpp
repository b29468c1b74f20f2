/*
 * Wraps isl's AST generation. An AstBuild is made from a parameter set and adjusted with iterator
 * names and per-dimension loop options; it then turns a consumed schedule union map into an
 * AstNode tree, optionally naming each for loop through a callback. AstNode and AstExpr read that
 * tree back into wrapped handles bound to the build's context. When isl is asked about the wrong
 * kind of node or expression, it records an error in the context, so readers that treat such a
 * case as absent clear it with drop_pending_error; otherwise it would be reported as the cause of
 * a later, unrelated failure.
 */
#include "kelvo/isl/ast.hpp"

#include "kelvo/isl/detail.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/union_map.hpp"

#include <isl/ast_build.h>
#include <isl/id.h>
#include <isl/map.h>
#include <isl/space.h>
#include <isl/union_map.h>
#include <isl/val.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace isl {

namespace detail {
// One overload per isl object kind, chosen by pointer type, so each AST type is freed with its own
// isl function.
void free_raw(isl_ast_build* p) noexcept {
    isl_ast_build_free(p);
}
void free_raw(isl_ast_node* p) noexcept {
    isl_ast_node_free(p);
}
void free_raw(isl_ast_expr* p) noexcept {
    isl_ast_expr_free(p);
}
} // namespace detail

namespace {
// Deleter for unique_ptr, so the child list in block_children is freed on every return path,
// including the early error returns.
struct NodeListFree {
    void operator()(isl_ast_node_list* list) const noexcept { isl_ast_node_list_free(list); }
};
} // namespace

// take_unary consumes the set's handle whether or not isl succeeds.
Result<AstBuild> AstBuild::from_context(Set&& set) {
    return detail::take_unary<AstBuild>(std::move(set), isl_ast_build_from_context);
}

// The context check runs before the set is released, so a mismatch throws while the set is still
// owned by its wrapper.
Result<AstExpr> AstBuild::expr_from_set(Set&& set) const {
    detail::require_same_context(context(), set.context());
    return detail::wrap<AstExpr>(context(),
                                 isl_ast_build_expr_from_set(raw(), std::move(set).release()));
}

namespace {

// State shared between generate_annotated and annotate_for through isl's void* user pointer; it
// lives on generate_annotated's stack and is only valid during the node_from_schedule_map call.
struct Annotation {
    const AstBuild::Annotate* annotate;
    Context context;
    // What stopped the generation: the annotation's failure, or what it threw.
    std::optional<IslError> failure;
    std::exception_ptr thrown;
};

// Runs before each for node is built; returning null makes isl abandon generation. Exceptions are
// caught and stored rather than let through isl's C frames, and generate_annotated rethrows them
// afterwards.
isl_id* annotate_for(isl_ast_build* build, void* user) {
    auto* annotation = static_cast<Annotation*>(user);
    try {
        // last_error both captures the message and resets the context's error, so the later
        // drop_pending_error has nothing stale to clear.
        isl_union_map* partial = isl_ast_build_get_schedule(build);
        if (partial == nullptr) {
            annotation->failure = annotation->context.last_error();
            return nullptr;
        }
        // The UnionMap owns the partial schedule from here, so it is freed even if the callback
        // throws.
        UnionMap schedule(annotation->context, partial);
        // The schedule space names the iterators of the loops generated so far, down to this one.
        isl_space* space = isl_ast_build_get_schedule_space(build);
        // A null space is mapped to isl_size_error, so one negative check covers both failure
        // kinds; the raw space must then be freed by hand on each exit.
        const isl_size dims = space != nullptr ? isl_space_dim(space, isl_dim_set) : isl_size_error;
        if (dims < 0) {
            isl_space_free(space);
            annotation->failure = annotation->context.last_error();
            return nullptr;
        }
        // Every loop iterator is named after the build's iterators; a dimension without a name
        // is one isl failed to name, as it does once the operation budget is spent.
        std::vector<std::string> iterators;
        for (isl_size d = 0; d < dims; ++d) {
            const char* name = isl_space_get_dim_name(space, isl_dim_set, static_cast<unsigned>(d));
            if (name == nullptr) {
                isl_space_free(space);
                annotation->failure = annotation->context.last_error();
                return nullptr;
            }
            iterators.emplace_back(name);
        }
        isl_space_free(space);
        // The schedule is moved into the callback, which receives it by value.
        Result<std::string> name = (*annotation->annotate)(std::move(schedule), iterators);
        if (!name) {
            annotation->failure = std::move(name.error());
            return nullptr;
        }
        // This id becomes the for node's annotation, which AstNode::annotation reads back; it
        // carries a name and no user pointer.
        return isl_id_alloc(isl_ast_build_get_ctx(build), name->c_str(), nullptr);
    } catch (...) {
        annotation->thrown = std::current_exception();
        return nullptr;
    }
}

} // namespace

Result<AstNode> AstBuild::generate_annotated(UnionMap&& schedule, const Annotate& annotate) const {
    detail::require_same_context(context(), schedule.context());
    // The callback is held by pointer, so `annotate` must outlive generation, which it does as a
    // reference parameter of this call.
    Annotation annotation{&annotate, context(), std::nullopt, nullptr};
    // A copy keeps this const build unchanged; set_before_each_for consumes the copy, so on
    // failure there is nothing left to free.
    isl_ast_build* build = isl_ast_build_copy(raw());
    build = isl_ast_build_set_before_each_for(build, annotate_for, &annotation);
    if (build == nullptr) {
        return std::unexpected(context().last_error());
    }
    // The schedule is released to isl before the outcome is known, so it is consumed on every
    // path.
    isl_ast_node* node = isl_ast_build_node_from_schedule_map(build, std::move(schedule).release());
    isl_ast_build_free(build);
    // Callback outcomes are checked before the node. The null the callback returned leaves an
    // error in the context, which is dropped. A thrown exception takes precedence over a recorded
    // failure.
    if (annotation.thrown || annotation.failure) {
        isl_ast_node_free(node);
        detail::drop_pending_error(context());
        if (annotation.thrown) {
            std::rethrow_exception(annotation.thrown);
        }
        return std::unexpected(std::move(*annotation.failure));
    }
    return detail::wrap<AstNode>(context(), node);
}

// For example, names {"i", "j"} name the outermost loop i and the next j; a name containing a NUL
// byte throws InternalError.
Result<AstBuild> AstBuild::with_iterators(const std::vector<std::string>& names) && {
    isl_ctx* ctx = context().raw();
    isl_id_list* ids = isl_id_list_alloc(ctx, static_cast<int>(names.size()));
    for (const std::string& name : names) {
        const std::string c = detail::c_text(name, "iterator name must not contain NUL bytes");
        ids = isl_id_list_add(ids, isl_id_alloc(ctx, c.c_str(), nullptr));
    }
    return detail::take_unary<AstBuild>(std::move(*this), isl_ast_build_set_iterators, ids);
}

// Builds isl option text. For example, kinds {Default, Atomic, Separate} give dims "c0, c1, c2"
// and "{ [c0, c1, c2] -> atomic[1]; [c0, c1, c2] -> separate[2] }". Default entries add nothing.
Result<AstBuild> AstBuild::with_loop_kinds(const std::vector<LoopKind>& kinds) && {
    std::string dims;
    for (std::size_t d = 0; d < kinds.size(); ++d) {
        dims += (d == 0 ? "c" : ", c") + std::to_string(d);
    }
    std::string text;
    for (std::size_t d = 0; d < kinds.size(); ++d) {
        if (kinds[d] == LoopKind::Default) {
            continue;
        }
        text += (text.empty() ? "[" : "; [") + dims + "] -> " +
                (kinds[d] == LoopKind::Atomic ? "atomic[" : "separate[") + std::to_string(d) + "]";
    }
    // With no kinds, or only Default ones, the build is returned unchanged without calling isl.
    if (text.empty()) {
        return std::move(*this);
    }
    text = "{ " + text + " }";
    isl_union_map* options = isl_union_map_read_from_str(context().raw(), text.c_str());
    return detail::take_unary<AstBuild>(std::move(*this), isl_ast_build_set_options, options);
}

Result<AstExpr> AstBuild::expr_from_pw_aff(PwAff&& function) const {
    detail::require_same_context(context(), function.context());
    return detail::wrap<AstExpr>(
        context(), isl_ast_build_expr_from_pw_aff(raw(), std::move(function).release()));
}

Result<AstNode> AstBuild::generate(UnionMap&& schedule) const {
    detail::require_same_context(context(), schedule.context());
    return detail::wrap<AstNode>(
        context(), isl_ast_build_node_from_schedule_map(raw(), std::move(schedule).release()));
}

// A degenerate for runs exactly once. If isl cannot tell, its error is read off the context to
// clear it, and the node is reported as not degenerate.
AstNodeKind AstNode::kind() const {
    switch (isl_ast_node_get_type(raw())) {
    case isl_ast_node_for: {
        const isl_bool degenerate = isl_ast_node_for_is_degenerate(raw());
        if (degenerate != isl_bool_true && degenerate != isl_bool_false) {
            (void)context().last_error();
        }
        return {AstNodeKind::For, degenerate == isl_bool_true};
    }
    case isl_ast_node_if:
        return {AstNodeKind::If, false};
    case isl_ast_node_block:
        return {AstNodeKind::Block, false};
    case isl_ast_node_user:
        return {AstNodeKind::User, false};
    default:
        return {AstNodeKind::Other, false};
    }
}

Result<AstExpr> AstNode::for_iterator() const {
    return detail::wrap<AstExpr>(context(), isl_ast_node_for_get_iterator(raw()));
}

Result<AstExpr> AstNode::for_init() const {
    return detail::wrap<AstExpr>(context(), isl_ast_node_for_get_init(raw()));
}

Result<AstExpr> AstNode::for_cond() const {
    return detail::wrap<AstExpr>(context(), isl_ast_node_for_get_cond(raw()));
}

Result<AstExpr> AstNode::for_inc() const {
    return detail::wrap<AstExpr>(context(), isl_ast_node_for_get_inc(raw()));
}

Result<AstNode> AstNode::for_body() const {
    return detail::wrap<AstNode>(context(), isl_ast_node_for_get_body(raw()));
}

Result<AstExpr> AstNode::if_cond() const {
    return detail::wrap<AstExpr>(context(), isl_ast_node_if_get_cond(raw()));
}

Result<AstNode> AstNode::if_then() const {
    return detail::wrap<AstNode>(context(), isl_ast_node_if_get_then(raw()));
}

// isl returns null both when there is no else branch and when the node is not an if; both become
// absent.
std::optional<AstNode> AstNode::if_else() const {
    isl_ast_node* node = isl_ast_node_if_get_else(raw());
    if (node == nullptr) {
        // Asked of a node that is not an if node, isl records an error; it is not reported, so
        // it must not linger into the next failure.
        detail::drop_pending_error(context());
        return std::nullopt;
    }
    return AstNode(context(), node);
}

Result<std::vector<AstNode>> AstNode::block_children() const {
    // The returned list is a new reference owned by the unique_ptr; each child taken from it is
    // its own reference, owned by its AstNode.
    std::unique_ptr<isl_ast_node_list, NodeListFree> list(isl_ast_node_block_get_children(raw()));
    if (list == nullptr) {
        return std::unexpected(context().last_error());
    }
    const isl_size size = isl_ast_node_list_size(list.get());
    std::vector<AstNode> children;
    if (size > 0) {
        children.reserve(static_cast<std::size_t>(size));
    }
    for (int i = 0; i < size; ++i) {
        isl_ast_node* child = isl_ast_node_list_get_at(list.get(), i);
        if (child == nullptr) {
            return std::unexpected(context().last_error());
        }
        children.emplace_back(context(), child);
    }
    return children;
}

Result<AstExpr> AstNode::user_expr() const {
    return detail::wrap<AstExpr>(context(), isl_ast_node_user_get_expr(raw()));
}

// A node without an annotation yields null and a pending error, which is dropped so absence is not
// an error.
std::optional<std::string> AstNode::annotation() const {
    isl_id* id = isl_ast_node_get_annotation(raw());
    if (id == nullptr) {
        detail::drop_pending_error(context());
        return std::nullopt;
    }
    const char* name = isl_id_get_name(id);
    // An id without a name also yields absent; the id reference is freed on both paths.
    std::optional<std::string> result =
        name != nullptr ? std::optional<std::string>(name) : std::nullopt;
    isl_id_free(id);
    return result;
}

std::string AstExpr::to_string_fmt(bool c_notation) const {
    return detail::print(context(), raw(), c_notation, isl_printer_print_ast_expr);
}

// to_valid_utf8 replaces malformed UTF-8 bytes with U+FFFD; a nameless id gives the empty string.
Result<std::string> AstExpr::id_name() const {
    isl_id* id = isl_ast_expr_get_id(raw());
    if (id == nullptr) {
        return std::unexpected(context().last_error());
    }
    const char* name = isl_id_get_name(id);
    std::string result = name != nullptr ? to_valid_utf8(name) : std::string();
    isl_id_free(id);
    return result;
}

// The default covers isl_ast_expr_error, whose pending error is cleared so Error is the only
// report.
AstExprType AstExpr::type() const {
    switch (isl_ast_expr_get_type(raw())) {
    case isl_ast_expr_op:
        return AstExprType::Op;
    case isl_ast_expr_id:
        return AstExprType::Id;
    case isl_ast_expr_int:
        return AstExprType::Int;
    default:
        detail::drop_pending_error(context());
        return AstExprType::Error;
    }
}

// Non-operation expressions return Other before isl_ast_expr_op_get_type is called, so no error is
// recorded for them.
AstOp AstExpr::op() const {
    if (isl_ast_expr_get_type(raw()) != isl_ast_expr_op) {
        return AstOp::Other;
    }
    switch (isl_ast_expr_op_get_type(raw())) {
    case isl_ast_expr_op_and:
        return AstOp::And;
    case isl_ast_expr_op_and_then:
        return AstOp::AndThen;
    case isl_ast_expr_op_or:
        return AstOp::Or;
    case isl_ast_expr_op_or_else:
        return AstOp::OrElse;
    case isl_ast_expr_op_max:
        return AstOp::Max;
    case isl_ast_expr_op_min:
        return AstOp::Min;
    case isl_ast_expr_op_minus:
        return AstOp::Minus;
    case isl_ast_expr_op_add:
        return AstOp::Add;
    case isl_ast_expr_op_sub:
        return AstOp::Sub;
    case isl_ast_expr_op_mul:
        return AstOp::Mul;
    case isl_ast_expr_op_div:
        return AstOp::Div;
    case isl_ast_expr_op_fdiv_q:
        return AstOp::FdivQ;
    case isl_ast_expr_op_pdiv_q:
        return AstOp::PdivQ;
    case isl_ast_expr_op_pdiv_r:
        return AstOp::PdivR;
    case isl_ast_expr_op_zdiv_r:
        return AstOp::ZdivR;
    case isl_ast_expr_op_cond:
        return AstOp::Cond;
    case isl_ast_expr_op_select:
        return AstOp::Select;
    case isl_ast_expr_op_eq:
        return AstOp::Eq;
    case isl_ast_expr_op_le:
        return AstOp::Le;
    case isl_ast_expr_op_lt:
        return AstOp::Lt;
    case isl_ast_expr_op_ge:
        return AstOp::Ge;
    case isl_ast_expr_op_gt:
        return AstOp::Gt;
    case isl_ast_expr_op_call:
        return AstOp::Call;
    case isl_ast_expr_op_access:
        return AstOp::Access;
    case isl_ast_expr_op_member:
        return AstOp::Member;
    case isl_ast_expr_op_address_of:
        return AstOp::AddressOf;
    // The default covers isl's error value as well as any operation without an AstOp counterpart.
    default:
        detail::drop_pending_error(context());
        return AstOp::Other;
    }
}

// isl_val_to_str returns allocated text; take_c_string validates it as UTF-8 and frees it.
Result<std::string> AstExpr::int_text() const {
    isl_val* value = isl_ast_expr_get_val(raw());
    if (value == nullptr) {
        return std::unexpected(context().last_error());
    }
    char* text = isl_val_to_str(value);
    isl_val_free(value);
    if (text == nullptr) {
        return std::unexpected(context().last_error());
    }
    return take_c_string(text);
}

// The tag is the id's user pointer, returned without ownership; it is null for ids made with none,
// such as those from annotate_for.
Result<const void*> AstExpr::tag() const {
    isl_id* id = isl_ast_expr_get_id(raw());
    if (id == nullptr) {
        return std::unexpected(context().last_error());
    }
    const void* tag = isl_id_get_user(id);
    isl_id_free(id);
    return tag;
}

// For a non-operation, n is negative, so the loop never runs and an empty vector is returned.
Result<std::vector<AstExpr>> AstExpr::op_args() const {
    const isl_size n = isl_ast_expr_op_get_n_arg(raw());
    if (n < 0) {
        // Not an operation (an identifier or a number): no arguments.
        detail::drop_pending_error(context());
    }
    std::vector<AstExpr> args;
    if (n > 0) {
        args.reserve(static_cast<std::size_t>(n));
    }
    for (int i = 0; i < n; ++i) {
        isl_ast_expr* arg = isl_ast_expr_op_get_arg(raw(), i);
        if (arg == nullptr) {
            return std::unexpected(context().last_error());
        }
        args.emplace_back(context(), arg);
    }
    return args;
}

} // namespace isl

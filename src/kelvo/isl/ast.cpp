#include "kelvo/isl/ast.hpp"

#include "kelvo/isl/detail.hpp"

#include <memory>

namespace isl {

namespace detail {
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
struct NodeListFree {
    void operator()(isl_ast_node_list* list) const noexcept { isl_ast_node_list_free(list); }
};
} // namespace

Result<AstBuild> AstBuild::from_context(Set&& set) {
    return detail::take_unary<AstBuild>(std::move(set), isl_ast_build_from_context);
}

Result<AstExpr> AstBuild::expr_from_set(Set&& set) const {
    detail::require_same_context(context(), set.context());
    return detail::wrap<AstExpr>(context(),
                                 isl_ast_build_expr_from_set(raw(), std::move(set).release()));
}

Result<AstNode> AstBuild::generate(UnionMap&& schedule) const {
    detail::require_same_context(context(), schedule.context());
    return detail::wrap<AstNode>(
        context(), isl_ast_build_node_from_schedule_map(raw(), std::move(schedule).release()));
}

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

std::string AstExpr::to_string_fmt(bool c_notation) const {
    return detail::print(context(), raw(), c_notation, isl_printer_print_ast_expr);
}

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

#pragma once

#include "kelvo/isl/handle.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace isl {

// The classification of an AST node; `degenerate` is meaningful for `For` only.
struct AstNodeKind {
    enum Tag { For, If, Block, User, Other };

    Tag tag = Other;
    bool degenerate = false;

    bool operator==(const AstNodeKind&) const = default;
};

// What an isl_ast_expr is.
enum class AstExprType { Op, Id, Int, Error };

// The operation of an isl_ast_expr of type `Op` (isl's isl_ast_expr_op_type, by the same names).
enum class AstOp {
    And,
    AndThen,
    Or,
    OrElse,
    Max,
    Min,
    Minus,
    Add,
    Sub,
    Mul,
    Div,
    FdivQ,
    PdivQ,
    PdivR,
    ZdivR,
    Cond,
    Select,
    Eq,
    Le,
    Lt,
    Ge,
    Gt,
    Call,
    Access,
    Member,
    AddressOf,
    Other
};

// An isl_ast_build.
class AstBuild : public Handle<isl_ast_build> {
  public:
    using Handle::Handle;

    // Consumes the parameter set.
    static Result<AstBuild> from_context(Set&& set);

    // A boolean condition equivalent to membership in `set` (consumed).
    Result<AstExpr> expr_from_set(Set&& set) const;
    // The expression of `function` (consumed) within the build's context.
    Result<AstExpr> expr_from_pw_aff(PwAff&& function) const;
    // The root of the loop nest that scans `schedule` (consumed).
    Result<AstNode> generate(UnionMap&& schedule) const;
    // What names the annotation of a for node: called, before the node is made, with the partial
    // schedule of the loops around it and itself (see isl_ast_build_get_schedule: loops that run
    // once are left out, so the schedule's last dimension is the loop's) and the iterators of
    // those loops, outermost first, the last being the loop's own.
    using Annotate =
        std::function<Result<std::string>(UnionMap, const std::vector<std::string>& iterators)>;
    // `generate`, with every for node annotated with the name `annotate` returns for it.
    Result<AstNode> generate_annotated(UnionMap&& schedule, const Annotate& annotate) const;
    // The build with its loop iterators named `names`, outermost first.
    Result<AstBuild> with_iterators(const std::vector<std::string>& names) &&;
    // How the loops over one schedule dimension are built: as isl's heuristics choose; separated
    // (a loop is split into pieces wherever that spares a test inside it, such as the first
    // iteration of a reduction, which initializes its result); or atomic (each statement appears
    // in one loop at that level, so the pieces of a deep tiling do not multiply).
    enum class LoopKind { Default, Separate, Atomic };
    // The build with the loops over schedule dimension d built as `kinds[d]` says.
    Result<AstBuild> with_loop_kinds(const std::vector<LoopKind>& kinds) &&;
};

// An isl_ast_node. All operations read the node.
class AstNode : public Handle<isl_ast_node> {
  public:
    using Handle::Handle;

    AstNodeKind kind() const;

    Result<AstExpr> for_iterator() const;
    Result<AstExpr> for_init() const;
    Result<AstExpr> for_cond() const;
    Result<AstExpr> for_inc() const;
    Result<AstNode> for_body() const;

    Result<AstExpr> if_cond() const;
    Result<AstNode> if_then() const;
    // Absent when there is no else branch.
    std::optional<AstNode> if_else() const;

    // The children in block order.
    Result<std::vector<AstNode>> block_children() const;

    // The call expression of a statement instance.
    Result<AstExpr> user_expr() const;

    // The name of the annotation of a node made by `generate_annotated`; absent without one.
    std::optional<std::string> annotation() const;
};

// An isl_ast_expr. All operations read the expression.
class AstExpr : public Handle<isl_ast_expr> {
  public:
    using Handle::Handle;

    std::string to_string_fmt(bool c_notation) const;
    std::string to_string() const { return to_string_fmt(false); }

    AstExprType type() const;
    // The operation of an `Op` expression; `Other` for any other expression.
    AstOp op() const;
    // The decimal text of an `Int` expression.
    Result<std::string> int_text() const;
    // The identifier's name; empty when the identifier has no name.
    Result<std::string> id_name() const;
    // The tag of the identifier (see `Map::set_tuple_tag`); null when it has none.
    Result<const void*> tag() const;
    // The operation's arguments, argument 0 first.
    Result<std::vector<AstExpr>> op_args() const;
};

} // namespace isl

#include "kelvo/isl/set.hpp"
#include "kelvo/isl/union_map.hpp"

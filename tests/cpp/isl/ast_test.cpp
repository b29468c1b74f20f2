/*
 * Tests the isl AST wrappers: an AstBuild made from a parameter context generates a loop tree from
 * a schedule union map, and the node accessors read it back. The fixture's `generate` parses both
 * texts and builds the tree. `render` walks the tree recursively by node kind, printing indented
 * C-like text. Tests compare that text, check each accessor's error on the wrong node kind, and
 * check that absent or failed lookups leave no stale error message in the context.
 */
#include "kelvo/isl/isl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = isl::AstNodeKind;

class IslAst : public ::testing::Test {
  protected:
    isl::AstNode generate(const char* context, const char* schedule) {
        // Both texts are expected to parse, since the parse results are dereferenced directly.
        auto build = isl::AstBuild::from_context(*isl::Set::read_from_str(ctx, context));
        EXPECT_TRUE(build);
        auto node = build->generate(*isl::UnionMap::read_from_str(ctx, schedule));
        EXPECT_TRUE(node) << node.error();
        return std::move(*node);
    }

    // A C-like rendering of the tree built only from the accessors under test.
    static std::string render(const isl::AstNode& node, int depth = 0) {
        const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
        const Kind kind = node.kind();
        switch (kind.tag) {
        case Kind::For: {
            const std::string it = node.for_iterator()->to_string_fmt(true);
            // Degenerate loops print as `for*` so the expected text shows them apart.
            return pad + (kind.degenerate ? "for* (" : "for (") + it + " = " +
                   node.for_init()->to_string_fmt(true) + "; " +
                   node.for_cond()->to_string_fmt(true) + "; " + it +
                   " += " + node.for_inc()->to_string_fmt(true) + ")\n" +
                   render(*node.for_body(), depth + 1);
        }
        case Kind::If: {
            std::string text = pad + "if (" + node.if_cond()->to_string_fmt(true) + ")\n" +
                               render(*node.if_then(), depth + 1);
            if (auto other = node.if_else()) {
                text += pad + "else\n" + render(*other, depth + 1);
            }
            return text;
        }
        case Kind::Block: {
            std::string text = pad + "{\n";
            const auto children = node.block_children();
            for (const isl::AstNode& child : *children) {
                text += render(child, depth + 1);
            }
            return text + pad + "}\n";
        }
        case Kind::User: {
            auto call = node.user_expr();
            auto args = call->op_args();
            // A user node's expression is a call whose first argument is the callee identifier and
            // whose remaining arguments are the call's operands, so T(c0) has arguments T and c0.
            std::string text = pad + *(*args)[0].id_name() + "(";
            for (std::size_t i = 1; i < args->size(); ++i) {
                text += (i > 1 ? ", " : "") + (*args)[i].to_string_fmt(true);
            }
            return text + ");\n";
        }
        case Kind::Other:
            break;
        }
        return pad + "?\n";
    }

    isl::Context ctx = isl::Context::new_();
};

TEST_F(IslAst, LoopNestFromASchedule) {
    // S and T run at times [i, 0] and [i, 1], and U[i, j] at [i, 2 + j], so each c0 runs S and T,
    // then a loop c1 from 2 to c0 + 2 calling U(c0, c1 - 2).
    const isl::AstNode root = generate(
        "[n] -> { : n > 0 }", "[n] -> { S[i] -> [i, 0] : 0 <= i < n; T[i] -> [i, 1] : 0 <= i < n; "
                              "U[i, j] -> [i, 2 + j] : 0 <= i < n and 0 <= j <= i }");
    EXPECT_EQ(render(root), "for (c0 = 0; c0 < n; c0 += 1)\n"
                            "  {\n"
                            "    {\n"
                            "      S(c0);\n"
                            "      T(c0);\n"
                            "    }\n"
                            "    for (c1 = 2; c1 <= c0 + 2; c1 += 1)\n"
                            "      U(c0, c1 - 2);\n"
                            "  }\n");
    // The handles read from the tree are independent of the tree and of each other.
    auto body = root.for_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(root.kind(), (Kind{Kind::For, false}));
    auto iterator = root.for_iterator();
    EXPECT_EQ(iterator->id_name(), "c0");
    EXPECT_EQ(iterator->to_string_fmt(false), "{ id: c0 }");
    auto children = body->block_children();
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 2u);
    // The body block's first child is the inner block holding S and T; its second is the U loop.
    auto statements = (*children)[0].block_children();
    ASSERT_TRUE(statements);
    ASSERT_EQ(statements->size(), 2u);
    auto call = (*statements)[1].user_expr();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->to_string_fmt(true), "T(c0)");
    auto args = call->op_args();
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ((*args)[0].id_name(), "T");
    EXPECT_EQ((*args)[1].id_name(), "c0");
    // An identifier has no arguments; a call is not an identifier.
    EXPECT_EQ((*args)[0].op_args()->size(), 0u);
    // isl's complaint about asking an identifier for its arguments does not linger.
    EXPECT_EQ(isl::MultiAff::read_from_str(ctx, "{").error().message,
              "isl operation failed with no further message");
    EXPECT_EQ(call->id_name().error().message, "expression not an identifier");
}

TEST_F(IslAst, WrongNodeKindIsAnError) {
    // A bounded loop with no parameter conditions gives a plain for node, on which the if, block
    // and user accessors all fail.
    const isl::AstNode root = generate("{ : }", "{ S[i] -> [i] : 0 <= i < 3 }");
    ASSERT_EQ(root.kind().tag, Kind::For);
    EXPECT_FALSE(root.if_cond());
    EXPECT_FALSE(root.if_then());
    EXPECT_FALSE(root.block_children());
    EXPECT_FALSE(root.user_expr());
    // Absent, not an error, and the error state is not left behind.
    EXPECT_EQ(root.if_else(), std::nullopt);
    // This read fails without a message of its own, so seeing the fallback text shows that no
    // earlier error survived.
    EXPECT_EQ(isl::MultiAff::read_from_str(ctx, "{").error().message,
              "isl operation failed with no further message");
    auto body = root.for_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->kind(), (Kind{Kind::User, false}));
    // The loop body is a user node, so the for accessors fail on it.
    EXPECT_EQ(body->for_iterator().error().message, "not a for node");
}

TEST_F(IslAst, IfWithAndWithoutElse) {
    const isl::AstNode single =
        generate("[n] -> { : }", "[n] -> { S[i] -> [i] : i = 3 and n > 5 }");
    EXPECT_EQ(render(single), "if (n >= 6)\n  S(3);\n");
    ASSERT_EQ(single.kind(), (Kind{Kind::If, false}));
    EXPECT_EQ(single.if_else(), std::nullopt);
    EXPECT_EQ(single.if_cond()->to_string_fmt(true), "n >= 6");

    const isl::AstNode both =
        generate("[n] -> { : }", "[n] -> { S[] -> [0] : n > 5; T[] -> [0] : n <= 5 }");
    EXPECT_EQ(render(both), "if (n >= 6)\n  S();\nelse\n  T();\n");
    auto other = both.if_else();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->kind().tag, Kind::User);
}

TEST_F(IslAst, EmptyScheduleGivesAnEmptyBlock) {
    // An empty schedule gives an empty block rather than an error.
    const isl::AstNode root = generate("{ : }", "{ }");
    EXPECT_EQ(root.kind(), (Kind{Kind::Block, false}));
    auto children = root.block_children();
    ASSERT_TRUE(children);
    EXPECT_TRUE(children->empty());
}

TEST_F(IslAst, UnnamedStatementHasAnUnnamedIdentifier) {
    // An unnamed statement's callee has an empty name, so `render` prints just (c0).
    const isl::AstNode root = generate("{ : }", "{ [i] -> [i] : 0 <= i < 3 }");
    EXPECT_EQ(render(root), "for (c0 = 0; c0 <= 2; c0 += 1)\n  (c0);\n");
    auto call = root.for_body()->user_expr();
    ASSERT_TRUE(call);
    // The callee is moved out of the temporary argument list before that list is destroyed.
    auto callee = std::move(call->op_args()->front());
    EXPECT_EQ(callee.id_name(), "");
}

TEST_F(IslAst, UnboundedScheduleFails) {
    auto build = isl::AstBuild::from_context(*isl::Set::read_from_str(ctx, "{ : }"));
    ASSERT_TRUE(build);
    auto node = build->generate(*isl::UnionMap::read_from_str(ctx, "{ S[i] -> [i] : i >= 0 }"));
    EXPECT_TRUE(node.has_value()); // an infinite loop is still a loop nest
    // Each A[i] maps to unboundedly many times j >= i, so generation fails with isl's unbounded
    // optimum message.
    auto bad = build->generate(*isl::UnionMap::read_from_str(ctx, "{ A[i] -> [j] : j >= i }"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unbounded optimum");
    EXPECT_EQ(ctx.use_count(), 3u); // ctx, build, node
}

TEST_F(IslAst, ExprFromSet) {
    auto build =
        isl::AstBuild::from_context(*isl::Set::read_from_str(ctx, "[n, m] -> { : n > 0 }"));
    ASSERT_TRUE(build);
    auto cond =
        build->expr_from_set(*isl::Set::read_from_str(ctx, "[n, m] -> { : n > 0 and m >= 2n }"));
    ASSERT_TRUE(cond);
    EXPECT_EQ(cond->to_string_fmt(true), "m >= 2 * n");
    // The comparison has two operands, and the first is the identifier m.
    auto args = cond->op_args();
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ((*args)[0].id_name(), "m");
    auto not_params =
        build->expr_from_set(*isl::Set::read_from_str(ctx, "[n, m] -> { [i] : i > n }"));
    ASSERT_FALSE(not_params);
    EXPECT_EQ(not_params.error().message, "spaces don't match");
}

} // namespace

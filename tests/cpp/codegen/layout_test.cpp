/*
 * Checks the text of flat storage. A variable with n dimensions lives in one float buffer, stored
 * row-major and described by the globals X_min<k> and X_size<k>, and is reached through an
 * X(i0,...) macro. Interface arrays are reached through plain subscripts. flat_allocation computes
 * those globals from a bounded domain and then allocates. It refuses an unbounded domain, and an
 * empty one gets zero elements.
 */
#include "kelvo/codegen/layout.hpp"

#include "ir_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelvo_codegen;

TEST(Layout, FlatAndInterfaceTexts) {
    const std::vector<std::string> two = {"i0", "i1"};
    // Each index minus its minimum is multiplied by the product of the later sizes, and the last
    // stride is 1. With both minimums 0 and A_size1 = 5, A(2,3) is element 13.
    EXPECT_EQ(flat_index_expr("A", two), "((i0) - (A_min0)) * (A_size1) + ((i1) - (A_min1)) * (1)");
    EXPECT_EQ(flat_index_expr("A", {}), "0");
    const std::vector<std::string> three = {"a", "b", "c"};
    EXPECT_EQ(flat_index_expr("V", three), "((a) - (V_min0)) * (V_size1 * V_size2) + ((b) - "
                                           "(V_min1)) * (V_size2) + ((c) - (V_min2)) * (1)");
    EXPECT_EQ(flat_access_macro("A", 2),
              "#define A(i0,i1) A[((i0) - (A_min0)) * (A_size1) + ((i1) - (A_min1)) * (1)]");
    // With zero dimensions the macro always reads element 0.
    EXPECT_EQ(flat_access_macro("A", 0), "#define A() A[0]");
    EXPECT_EQ(interface_access_macro("B", 2), "#define B(i0,i1) B[i0][i1]");
    EXPECT_EQ(interface_access_macro("B", 0), "#define B() B[0]");
    EXPECT_EQ(flat_size_decls("A", 1),
              (std::vector<std::string>{"static long A_min0;", "static long A_size0;"}));
    EXPECT_TRUE(flat_size_decls("A", 0).empty());
    EXPECT_EQ(flat_total_size_expr("A", 0), "1");
    EXPECT_EQ(flat_total_size_expr("A", 3), "A_size0 * A_size1 * A_size2");
    // The size is max(0, upper - min + 1). The clamp keeps an empty range at 0 elements: with min
    // 0 and upper N - 1 the size is N when N > 0, and 0 otherwise.
    EXPECT_EQ(
        flat_size_init_stmts("A", FlatBounds{{"0"}, {"N - 1"}}),
        (std::vector<std::string>{"A_min0 = 0;", "A_size0 = max(0, (N - 1) - (A_min0) + 1);"}));
}

TEST(Layout, AllocationSizesTheLocalFromItsDomain) {
    kelvo_test::IrBuilder b;
    auto statements =
        flat_allocation("A", "A", b.set("[N] -> { [i, j] : 1 <= i < N and 0 <= j <= 2i }"));
    ASSERT_TRUE(statements);
    std::string text;
    simplec::write_stmts(text, *statements, 0);
    // Each dimension's bounds come from the whole domain: j <= 2i with i <= N - 1 gives the upper
    // bound 2N - 2, so the box covers the triangle. mallocCheck runs right after the malloc.
    EXPECT_EQ(text, "A_min0 = 1;\n"
                    "A_size0 = max(0, (N - 1) - (A_min0) + 1);\n"
                    "A_min1 = 0;\n"
                    "A_size1 = max(0, (2 * N - 2) - (A_min1) + 1);\n"
                    "A = (float*)(malloc((sizeof(float)) * (A_size0 * A_size1)));\n"
                    "mallocCheck(A,\"A\");\n");

    auto scalar = flat_allocation("s", "s", b.set("[N] -> { [] }"));
    ASSERT_TRUE(scalar);
    text.clear();
    simplec::write_stmts(text, *scalar, 0);
    // A zero-dimensional domain gets one element and no size globals.
    EXPECT_EQ(text, "s = (float*)(malloc((sizeof(float)) * (1)));\nmallocCheck(s,\"s\");\n");
}

TEST(Layout, AnUnboundedLocalIsRefusedAndAnEmptyOneGetsNoElements) {
    kelvo_test::IrBuilder b;
    // The domain i >= N has no upper bound. The message quotes the first name given.
    auto unbounded = flat_allocation("'my local'", "my_local_", b.set("[N] -> { [i] : i >= N }"));
    ASSERT_FALSE(unbounded);
    const auto* message = std::get_if<CodegenError::NotSupported>(&unbounded.error().value);
    ASSERT_NE(message, nullptr) << unbounded.error();
    EXPECT_TRUE(message->message.starts_with(
        "sizing storage for ''my local'': isl couldn't establish a bound (\""))
        << message->message;

    auto empty = flat_allocation("E", "E", b.set("[N] -> { [i] : 0 <= i < 0 }"));
    ASSERT_TRUE(empty) << empty.error();
    std::string text;
    simplec::write_stmts(text, *empty, 0);
    // For 0 <= i < 0 the upper bound is -1 and the minimum is 0, so the size is max(0, 0) = 0. The
    // variable is allocated with no elements instead of being refused.
    EXPECT_TRUE(text.starts_with("E_min0 = 0;\nE_size0 = max(0, (-1) - (E_min0) + 1);\n")) << text;

    // A failure other than a missing bound stays an Isl error instead of becoming NotSupported.
    EXPECT_TRUE(std::holds_alternative<CodegenError::Isl>(
        isl_bound_err("x", isl::IslError{"some other failure"}).value));
}

} // namespace

/*
 * Tests parse_and_lower, which parses one source, chooses its system and lowers it, returning
 * either the lowered system or the message of the first stage that fails. A successful result must
 * stay usable once the syntax tree and resolver are gone. Each failure case pins the exact wording
 * of that single message.
 */
#include "kelvo/module/pipeline.hpp"

#include "kelvo/transform/print.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvo_module::parse_and_lower;

constexpr std::string_view kPrefix = R"(affine prefix [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = case {
      {: i = 0} : X[i];
      {: i > 0} : S[i - 1] + X[i];
    };
.
)";

TEST(ParseAndLower, ReturnsASystemThatOutlivesTheAnalysis) {
    auto lowered = parse_and_lower(kPrefix);
    ASSERT_TRUE(lowered) << lowered.error();
    EXPECT_EQ(lowered->name, "prefix");
    ASSERT_EQ(lowered->inputs.size(), 1u);
    ASSERT_EQ(lowered->outputs.size(), 1u);
    ASSERT_EQ(lowered->bodies.size(), 1u);
    EXPECT_EQ(lowered->bodies[0].equations.size(), 1u);
    // Tree, resolver and the driver's context reference are gone; the isl objects still work.
    EXPECT_EQ(lowered->parameter_domain.to_string(), "[N] -> {  : N > 0 }");
    // The case expression has no name, and the printed tree shows it as name=None.
    EXPECT_NE(kelvo_transform::print_ast(*lowered).find("Case name=None"), std::string::npos);
}

struct FailureCase {
    const char* name;
    std::string source;
    std::string message;
};

class ParseAndLowerFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ParseAndLowerFailure, ReportsTheFirstFailingStage) {
    auto lowered = parse_and_lower(GetParam().source);
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error(), GetParam().message);
}

// The two quotes are each an invalid one-byte character, at kPrefix.size() and the byte after it.
// The Diagnostics case parses cleanly but reads the undefined Z, so a diagnostic is reported
// instead.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, ParseAndLowerFailure,
    testing::Values(FailureCase{"Empty", "", "no systems found in source"},
                    // Syntax errors win even when they follow a valid system.
                    FailureCase{"SyntaxAfterSystem", std::string(kPrefix) + "''",
                                "2 syntax error(s):\n" + std::to_string(kPrefix.size()) + ".." +
                                    std::to_string(kPrefix.size() + 1) + ": invalid character\n" +
                                    std::to_string(kPrefix.size() + 1) + ".." +
                                    std::to_string(kPrefix.size() + 2) + ": invalid character"},
                    FailureCase{
                        "Diagnostics",
                        "affine d [N] -> { : N > 0 }\n  outputs\n    Y : {[i] : 0 <= i < N};\n"
                        "  let\n    Y[i] = Z[i];\n.\n",
                        "1 diagnostic(s):\n'Z' is not defined"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

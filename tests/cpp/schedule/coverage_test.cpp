/*
 * Tests `check_definitions_cover`, which throws `InternalError` when statements would write points
 * of a variable that its equations do not define, or when two case branches claim the same point.
 * Each test lowers and normalizes the nested-case source, then edits the top case of the first
 * equation in place to create one fault. `coverage_outcome` builds the statements and the
 * parameter set, runs the check and turns the result into a string: "ok", the thrown message, or a
 * prefixed setup failure.
 */
#include "kelvo/schedule/coverage.hpp"

#include "kelvo/schedule/statement.hpp"
#include "kelvo/transform/normalize.hpp"

#include "codegen_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo_schedule::check_definitions_cover;
using kelvo_transform::StandardEquation;
using kelvo_transform::System;
using K = kelvo_transform::ExprKind;

// A case nested in a case, each with an automatic branch.
constexpr std::string_view kNested = R"(affine nest [K] -> { : K > 1 }
  inputs
    E : {[i] : 0 <= i < K};
  outputs
    C : {[i] : 1 <= i < K};
  let
    C[i0] = case {
      auto : E[i0];
      {[i0] : i0 = 1} : case {
        {: K - 1 <= i0} : 0[];
        auto : 0.5[];
      };
    };
.
)";

// Lowered first, then normalized; the tests depend on the shape normalization leaves, such as the
// branch count checked below.
System normalized_nest() {
    return kelvo_transform::normalize_system(kelvo_test::lowered(kNested));
}

// Returns a reference, so tests can rewrite the expression inside the system. `std::get` throws if
// the first equation is not a `StandardEquation`.
kelvo_transform::Expr& top_of(System& system) {
    return std::get<StandardEquation>(system.bodies.front().equations.front().value).expr;
}

// A bad fixture text throws instead of returning an empty set, so the test fails at once.
isl::Set set(const System& system, const char* text) {
    auto read = isl::Set::read_from_str(system.bodies.front().domain.context(), text);
    if (!read) {
        throw kelvo::InternalError("test fixture: " + read.error().message);
    }
    return std::move(*read);
}

// The message `check_definitions_cover` throws for `system`, or "ok".
std::string coverage_outcome(const System& system) {
    auto statements = kelvo_schedule::statements(system);
    if (!statements) {
        return "statements: " + statements.error().to_string();
    }
    // Works on a copy, since `system` is const and only the parameters are wanted.
    auto parameters = system.parameter_domain.copy().params();
    if (!parameters) {
        return "parameters: " + parameters.error().message;
    }
    // Only `InternalError` is caught; any other exception escapes and fails the test.
    try {
        check_definitions_cover(*statements, *parameters);
    } catch (const kelvo::InternalError& error) {
        return error.what();
    }
    return "ok";
}

TEST(DefinitionCoverage, NormalizedNestedCasesCoverTheirVariable) {
    System system = normalized_nest();
    const auto* c = top_of(system).as<K::Case>();
    ASSERT_NE(c, nullptr);
    // The nested source must normalize to a single top-level case with three branches.
    EXPECT_EQ(c->branches.size(), 3U);
    EXPECT_EQ(coverage_outcome(system), "ok");
}

TEST(DefinitionCoverage, AStatementReachingBeyondItsDefinitionsIsRefusedWithAPoint) {
    System system = normalized_nest();
    // What the lost-branch fault left: one branch, whose context holds C[1] for K = 2 only.
    kelvo_transform::Expr& top = top_of(system);
    auto* c = top.as<K::Case>();
    ASSERT_NE(c, nullptr);
    // The second branch replaces the whole case, and its context holds only C[1] when K = 2. The
    // check must then name a point of C as its example, which is what the "C[" search looks for.
    kelvo_transform::Expr only = std::move(c->branches[1]);
    only.context_domain = set(system, "[K] -> { [i0 = 1] : K = 2 }");
    top = std::move(only);
    const std::string outcome = coverage_outcome(system);
    EXPECT_NE(
        outcome.find(
            "generation would write points of 'C' that its equations do not define, for instance"),
        std::string::npos)
        << outcome;
    EXPECT_NE(outcome.find("C["), std::string::npos) << outcome;
}

TEST(DefinitionCoverage, BranchesClaimingOnePointAreRefused) {
    System system = normalized_nest();
    auto* c = top_of(system).as<K::Case>();
    ASSERT_NE(c, nullptr);
    // Widening the last branch to every i0 from 1 to K - 1 makes it overlap another branch, so
    // some points are claimed twice.
    c->branches.back().context_domain = set(system, "[K] -> { [i0] : 1 <= i0 < K }");
    const std::string outcome = coverage_outcome(system);
    EXPECT_NE(outcome.find("generation would compute points of 'C' in two branches of its case"),
              std::string::npos)
        << outcome;
}

} // namespace

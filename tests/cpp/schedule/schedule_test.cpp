/*
 * Tests for the schedule layer: how CodegenError values display, how a lowered system is split
 * into statements (a reduction becoming an init and an update statement), how target-mapping text
 * becomes a schedule map per statement, how a schedule is scanned into loop nests, and how a
 * system's schedule is described as text. Most tests lower equation source with `lowered`, call a
 * kelvo_schedule function and compare either the `outcome` display string or the resulting maps,
 * looked up by statement name with `maps_by_name` and compared as sets with `same_map`. Each
 * parameterized suite pairs a case struct with one test body, and its name lambda turns the case's
 * name into the gtest name, so names must be unique identifiers.
 */
#include "kelvo/codegen/scan.hpp"
#include "kelvo/schedule/mapping.hpp"

#include "kelvo/isl/ast.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/describe.hpp"
#include "kelvo/schedule/statement.hpp"

#include "codegen_fixture.hpp"
#include "ir_fixture.hpp"

#include "kelvo/internal_error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using kelvo_schedule::build_schedule;
using kelvo_schedule::build_schedule_for_names;
using kelvo_schedule::CodegenError;
using kelvo_schedule::NamedDomain;
using kelvo_schedule::StatementKind;
using kelvo_test::IrBuilder;
using kelvo_test::lowered;
using kelvo_test::maps_by_name;
using kelvo_test::outcome;
using kelvo_test::same_map;

// Each alternative displays as its own prefix, a colon and the payload; the checks below show
// is_mapping_error true for invalid_target_mapping and illegal_schedule and false for
// invalid_option, isl and not_supported.
TEST(CodegenError, DisplaysThePrefixOfItsAlternative) {
    EXPECT_EQ(CodegenError::isl({"bad space"}).to_string(), "isl error: bad space");
    EXPECT_EQ(CodegenError::not_supported("p").to_string(), "unsupported: p");
    EXPECT_EQ(CodegenError::invalid_target_mapping("p").to_string(), "invalid target mapping: p");
    EXPECT_EQ(CodegenError::illegal_schedule("p").to_string(), "illegal schedule: p");
    EXPECT_EQ(CodegenError::illegal_schedule("p").payload(), "p");
    EXPECT_EQ(CodegenError::invalid_option("p").to_string(), "invalid option: p");
    EXPECT_FALSE(CodegenError::invalid_option("p").is_mapping_error());
    EXPECT_TRUE(CodegenError::invalid_target_mapping("p").is_mapping_error());
    EXPECT_TRUE(CodegenError::illegal_schedule("p").is_mapping_error());
    EXPECT_FALSE(CodegenError::isl({"p"}).is_mapping_error());
    EXPECT_FALSE(CodegenError::not_supported("p").is_mapping_error());
}

// ---------------------------------------------------------------------------------------------
// Statements

constexpr std::string_view kHead = "affine s [N] -> { : N > 0 }\n"
                                   "  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};\n";

// One case: source text lowered afresh by each test, and the expected statements in list order.
struct StatementsCase {
    const char* name;
    std::string source;
    // "name:kind" per statement, kind being plain, init or reduce.
    std::vector<std::string> statements;
};

// Anything that is neither Plain nor ReductionInit is labelled "reduce", so a kind outside these
// three would show up under that label rather than fail here.
std::string kind_name(const StatementKind& kind) {
    if (kind.as<StatementKind::Plain>() != nullptr) {
        return "plain";
    }
    return kind.as<StatementKind::ReductionInit>() != nullptr ? "init" : "reduce";
}

class Statements : public testing::TestWithParam<StatementsCase> {};

// The labels are compared as one ordered vector, so both the order of statements and their kinds
// are checked.
TEST_P(Statements, ComeInDeclarationOrderWithReductionsSplit) {
    const kelvo_transform::System system = lowered(GetParam().source);
    auto list = kelvo_schedule::statements(system);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> seen;
    for (const kelvo_schedule::Statement& statement : *list) {
        seen.push_back(statement.name + ":" + kind_name(statement.kind));
    }
    EXPECT_EQ(seen, GetParam().statements);
}

// The NoBodies case expects statements() to succeed with an empty list rather than report an
// error.
INSTANTIATE_TEST_SUITE_P(
    Codegen, Statements,
    testing::Values(
        // Outputs before locals, whatever the order of the equations; no input statement.
        StatementsCase{"OutputsThenLocals",
                       std::string(kHead) +
                           "  outputs Y : {[i] : 0 <= i < N};\n  locals Z : {[i] : 0 <= i < N};\n"
                           "  let Z[i] = X[i, i]; Y[i] = Z[i];\n.",
                       {"Y:plain", "Z:plain"}},
        StatementsCase{"Reduction",
                       std::string(kHead) + "  outputs C : {[i] : 0 <= i < N};\n"
                                            "  let C[i] = reduce(+, [j], X[i, j]);\n.",
                       {"C__init:init", "C__reduce:reduce"}},
        // An arg-reduction is computed as a whole by one statement.
        StatementsCase{"ArgReduction",
                       std::string(kHead) + "  outputs C : {[i] : 0 <= i < N};\n"
                                            "  let C[i] = argreduce(max, [j], X[i, j]);\n.",
                       {"C:plain"}},
        // One statement holds the definitions of every body.
        StatementsCase{"TwoBodies",
                       std::string(kHead) + "  outputs Y : {[i] : 0 <= i < N};\n"
                                            "  when {: N < 5} let Y[i] = X[i, i];\n"
                                            "  when {: N >= 5} let Y[i] = X[i, 0];\n.",
                       {"Y:plain"}},
        StatementsCase{
            "NoBodies", std::string(kHead) + "  outputs Y : {[i] : 0 <= i < N};\n.", {}}),
    [](const auto& info) { return info.param.name; });

// The init keeps the reduced variable, the operator text and the result index names; the update
// keeps the body's index names, here i and then the reduced j.
TEST(Statements, KeepTheReductionParts) {
    const kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs C : {[i] : 0 <= i < N};\n"
                                     "  let C[i] = reduce(max, [j], X[i, j]);\n.");
    auto list = kelvo_schedule::statements(system);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    const auto* init = (*list)[0].kind.as<StatementKind::ReductionInit>();
    const auto* update = (*list)[1].kind.as<StatementKind::ReductionUpdate>();
    ASSERT_NE(init, nullptr);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(init->variable, "C");
    EXPECT_EQ(init->operator_.text(), "max");
    EXPECT_EQ(init->result_names, std::vector<std::string>{"i"});
    EXPECT_EQ(update->body_context, (std::vector<std::string>{"i", "j"}));
    // The init covers the variable's domain, the update the body's points.
    EXPECT_EQ((*list)[0].domain.to_string(), "[N] -> { [i] : 0 <= i < N }");
    // Two output dimensions: the result index i and the reduced index j.
    EXPECT_EQ((*list)[1].domain.dim(isl::DimType::Out), 2u);
    // The update holds a pointer into the system's own reduce expression, compared by address, so
    // the statement list refers to the system and must not outlive it.
    const auto& equation =
        std::get<kelvo_transform::StandardEquation>(system.bodies[0].equations[0].value);
    EXPECT_EQ(update->body, &equation.expr.as<kelvo_transform::ExprKind::Reduce>()->body);
}

// A use equation is refused with not_supported, the same message validation reports before it
// reads any mapping.
TEST(Statements, RefuseUseEquations) {
    const kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs Y : {[i] : 0 <= i < N};\n"
                                     "  let (Y) = T[N](X);\n.");
    EXPECT_EQ(outcome(kelvo_schedule::statements(system)),
              "unsupported: UseEquation has no codegen backend");
}

// Clearing the reduce body's context domain breaks a rule lowering keeps, so statements() throws
// InternalError instead of returning an error value.
TEST(Statements, RefuseAReductionBodyWithoutContextDomain) {
    kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs C : {[i] : 0 <= i < N};\n"
                                     "  let C[i] = reduce(+, [j], X[i, j]);\n.");
    auto& equation =
        std::get<kelvo_transform::StandardEquation>(system.bodies[0].equations[0].value);
    equation.expr.as<kelvo_transform::ExprKind::Reduce>()->body.context_domain.reset();
    EXPECT_THROW((void)kelvo_schedule::statements(system), kelvo::InternalError);
}

// The local C__init already owns the name the reduction's init would take, so the init gets a
// trailing underscore, the update's init field follows it, and the local keeps its own name after
// the reduction's two statements.
TEST(Statements, NameAReductionsStatementsApartFromTheVariables) {
    // A local named like the init statement of a reduction.
    kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs C : {[i] : 0 <= i < N};\n"
                                     "  locals C__init : {[i] : 0 <= i < N};\n"
                                     "  let C[i] = reduce(+, [j], X[i, j]);\n"
                                     "    C__init[i] = X[i, i];\n.");
    auto list = kelvo_schedule::statements(system);
    ASSERT_TRUE(list) << list.error();
    std::vector<std::string> names;
    for (const kelvo_schedule::Statement& statement : *list) {
        names.push_back(statement.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"C__init_", "C__reduce", "C__init"}));
    const auto* update = (*list)[1].kind.as<kelvo_schedule::StatementKind::ReductionUpdate>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->init, "C__init_");
}

// ---------------------------------------------------------------------------------------------
// Target mappings

// A over a two-dimensional, B over a one-dimensional domain.
std::vector<NamedDomain> two_statements(const IrBuilder& ir) {
    // A has 3 × 2 = 6 instances and B has 4; the widest domain is two-dimensional, so an identity
    // schedule for B is padded with one zero.
    std::vector<NamedDomain> pairs;
    pairs.emplace_back("A", ir.set("{ [i, j] : 0 <= i < 3 and 0 <= j < 2 }"));
    pairs.emplace_back("B", ir.set("{ [i] : 0 <= i < 4 }"));
    return pairs;
}

// When error is non-empty only the failure text is compared and a and b are left empty.
struct MappingCase {
    const char* name;
    std::string text;
    // The schedule map of A and of B, or empty when the build fails.
    std::string a;
    std::string b;
    // The display text of the failure (empty when the build succeeds).
    std::string error = "";
};

// The identity of A restricted to its domain, and B's identity padded with a trailing zero to
// width 2, the results expected whenever a statement is left unmapped.
constexpr const char* kIdentityA = "{ A[i, j] -> [i, j] : 0 <= i < 3 and 0 <= j < 2 }";
constexpr const char* kPaddedB = "{ B[i] -> [i, 0] : 0 <= i < 4 }";

class TargetMapping : public testing::TestWithParam<MappingCase> {};

// A failing case stops after its message; a succeeding one compares both maps as sets, so any isl
// text describing the same relation passes.
TEST_P(TargetMapping, BuildsTheSchedule) {
    const MappingCase& c = GetParam();
    IrBuilder ir;
    auto schedule = build_schedule_for_names(ir.ctx, two_statements(ir), c.text);
    if (!c.error.empty()) {
        EXPECT_EQ(outcome(schedule), c.error);
        return;
    }
    ASSERT_TRUE(schedule) << schedule.error();
    const auto maps = maps_by_name(*schedule);
    // Exactly two maps: a statement the mapping leaves out still gets its padded identity.
    ASSERT_EQ(maps.size(), 2u) << schedule->to_string();
    EXPECT_TRUE(same_map(maps.at("A"), ir.map(c.a))) << maps.at("A").to_string();
    EXPECT_TRUE(same_map(maps.at("B"), ir.map(c.b))) << maps.at("B").to_string();
}

// In NulByte the string is built with an explicit length of 24 so the embedded NUL and the text
// after it are kept; a plain literal would end at the NUL. The reported columns in the
// syntax-error cases count from 1 on each line of the mapping.
INSTANTIATE_TEST_SUITE_P(
    Codegen, TargetMapping,
    testing::Values(
        // Identity schedules padded with zeros to the widest domain.
        MappingCase{"Empty", "", kIdentityA, kPaddedB},
        MappingCase{"Whitespace", " \n\t ", kIdentityA, kPaddedB},
        MappingCase{"NarrowFragmentPadded", "{ B[i] -> [i] }", kIdentityA, kPaddedB},
        MappingCase{"UnnamedFragmentIgnored", "{ [i] -> [i] }", kIdentityA, kPaddedB},
        MappingCase{"AsWritten", "{ A[i, j] -> [j, i]; B[i] -> [i, 7] }",
                    "{ A[i, j] -> [j, i] : 0 <= i < 3 and 0 <= j < 2 }",
                    "{ B[i] -> [i, 7] : 0 <= i < 4 }"},
        // A wider fragment widens every statement, also the unmentioned one.
        MappingCase{"WiderFragment", "{ B[i] -> [i, 0, 1] }",
                    "{ A[i, j] -> [i, j, 0] : 0 <= i < 3 and 0 <= j < 2 }",
                    "{ B[i] -> [i, 0, 1] : 0 <= i < 4 }"},
        // Covering more than the domain is fine; the map is cut down to it. The range name is
        // dropped.
        MappingCase{"CoversMoreNamedRange", "{ B[i] -> T[i, 1] : i >= -10 }", kIdentityA,
                    "{ B[i] -> [i, 1] : 0 <= i < 4 }"},
        MappingCase{"Unknown", "{ Z[i] -> [i] }", "", "",
                    "invalid target mapping: target mapping mentions unknown statement 'Z' — "
                    "known statements: A, B"},
        MappingCase{"PartialCoverage", "{ B[i] -> [i] : i > 0 }", "", "",
                    "invalid target mapping: target mapping for statement 'B' doesn't cover its "
                    "whole domain — a partially-specified schedule for a mentioned statement is "
                    "an error, not a silent partial-identity fallback"},
        MappingCase{"NotInjective", "{ B[i] -> [0] }", "", "",
                    "invalid target mapping: target mapping for statement 'B' is not injective "
                    "— two instances would land on the same schedule-space point, making their "
                    "relative order undefined"},
        // Injectivity is judged on the fragment as written, not on the domain.
        MappingCase{"NotInjectiveOutsideTheDomain", "{ B[i] -> [i mod 8] }", "", "",
                    "invalid target mapping: target mapping for statement 'B' is not injective "
                    "— two instances would land on the same schedule-space point, making their "
                    "relative order undefined"},
        // An instance sent to several points would run several times.
        MappingCase{"NotSingleValued", "{ B[i] -> [i, z] : 0 <= z <= 1 }", "", "",
                    "invalid target mapping: target mapping for statement 'B' is not "
                    "single-valued — an instance would be sent to several schedule-space points, "
                    "so it would run more than once"},
        MappingCase{"UnboundedRangeVariable", "{ B[i] -> [i, z] }", "", "",
                    "invalid target mapping: target mapping for statement 'B' is not "
                    "single-valued — an instance would be sent to several schedule-space points, "
                    "so it would run more than once"},
        // The reference is the fragment whose name sorts first.
        MappingCase{"DifferingWidths", "{ B[i] -> [i, 0, 0]; A[i, j] -> [i, j] }", "", "",
                    "invalid target mapping: target mapping statements don't share one "
                    "schedule-space width — 'B' has width 3, but 'A' has width 2; every "
                    "*mentioned* statement must map into exactly the same width — pad the "
                    "narrower one by hand"},
        MappingCase{"TwoArities", "{ B[i] -> [i, 0]; B[i, j] -> [i, j] }", "", "",
                    "invalid target mapping: target mapping has two inconsistent entries for "
                    "statement 'B' (same tuple name, different arity) — isl merges same-shaped "
                    "entries automatically, so seeing two here means their domain tuples don't "
                    "actually match"},
        MappingCase{"NulByte", std::string("{ B[i] -> [i] }\0{ A[i] }", 24), "", "",
                    "invalid target mapping: target mapping failed to parse: the text contains "
                    "a NUL byte"},
        // A syntax error is placed where isl stumbled, each entry read alone first: isl reads on
        // past an unclosed bracket into the next entry.
        MappingCase{"UnclosedBracket", "{ A[i, j] -> [i, j; B[i] -> [i, 0] }", "", "",
                    "invalid target mapping: target mapping failed to parse: syntax error at "
                    "line 1, column 19 of the mapping, near ';'"},
        MappingCase{"MissingOperandOnTheSecondLine", "{ A[i, j] -> [i, j];\n  B[i] -> [i +, 0] }",
                    "", "",
                    "invalid target mapping: target mapping failed to parse: syntax error at "
                    "line 2, column 15 of the mapping, near ','"},
        MappingCase{"NothingAfterTheArrow", "{ B[i] -> }", "", "",
                    "invalid target mapping: target mapping failed to parse: syntax error at "
                    "line 1, column 11 of the mapping, near '}'"}),
    [](const auto& info) { return info.param.name; });

// The messages of these failures come from isl; only their form is fixed.
TEST(TargetMapping, ReportsTextIslCannotRead) {
    // Each text is one isl cannot read: a map cut off after the arrow, a set where a map is
    // expected, a map without braces, trailing semicolons, and 2000 opening brackets; only the
    // fixed message prefix is checked since the rest comes from isl.
    IrBuilder ir;
    const std::vector<std::string> texts = {"{ B[i] -> ", "{ B[i] }", "B[i] -> [i]",
                                            "{ B[i] -> [i] } ;;", std::string(2000, '[')};
    for (const std::string& text : texts) {
        auto schedule = build_schedule_for_names(ir.ctx, two_statements(ir), text);
        ASSERT_FALSE(schedule) << text;
        EXPECT_TRUE(schedule.error().to_string().starts_with(
            "invalid target mapping: target mapping failed to parse: "))
            << text << ": " << schedule.error();
    }
}

// A fragment with more or fewer indices than its statement's dimensions is the mapping's fault,
// said with the statement's dimension count.
TEST(TargetMapping, FragmentOfTheWrongArityNamesTheStatementsDimensions) {
    // Each pair is a text and the full message: the count is singular for one index or dimension
    // and plural otherwise, and the suggested fragment names one index per dimension, i0, i1 and
    // so on.
    IrBuilder ir;
    const std::pair<const char*, const char*> cases[] = {
        {"{ B[i, j] -> [i, j] }",
         "invalid target mapping: target mapping gives statement 'B' 2 indices, but B has 1 "
         "dimension: write B[i0] -> [...]"},
        {"{ A[i] -> [i, 0] }",
         "invalid target mapping: target mapping gives statement 'A' 1 index, but A has 2 "
         "dimensions: write A[i0, i1] -> [...]"},
    };
    for (const auto& [text, message] : cases) {
        auto schedule = build_schedule_for_names(ir.ctx, two_statements(ir), text);
        ASSERT_FALSE(schedule) << text;
        EXPECT_EQ(schedule.error().to_string(), message);
    }
}

// S is two-dimensional over N and M, T three-dimensional over N; S is mapped to [j, i] of width 2,
// which is padded to T's width 3 as [j, i, 0] while keeping both parameters and S's domain
// constraints.
TEST(TargetMapping, PadsThroughTheParameters) {
    IrBuilder ir;
    std::vector<NamedDomain> pairs;
    pairs.emplace_back("S", ir.set("[N, M] -> { [i, j] : 0 <= i < N and 0 <= j < M }"));
    pairs.emplace_back("T", ir.set("[N] -> { [i, j, k] : 0 <= i, j, k < N }"));
    auto schedule = build_schedule_for_names(ir.ctx, std::move(pairs), "{ S[i, j] -> [j, i] }");
    ASSERT_TRUE(schedule) << schedule.error();
    const auto maps = maps_by_name(*schedule);
    EXPECT_TRUE(same_map(maps.at("S"),
                         ir.map("[N, M] -> { S[i, j] -> [j, i, 0] : 0 <= i < N and 0 <= j < M }")))
        << maps.at("S").to_string();
}

// With no statements, blank text gives an empty schedule, while any named fragment is unknown and
// the list after "known statements: " is empty.
TEST(TargetMapping, NoStatementsGiveTheEmptySchedule) {
    IrBuilder ir;
    auto schedule = build_schedule_for_names(ir.ctx, {}, "");
    ASSERT_TRUE(schedule) << schedule.error();
    EXPECT_TRUE(maps_by_name(*schedule).empty());
    EXPECT_EQ(outcome(build_schedule_for_names(ir.ctx, {}, "{ Z[i] -> [i] }")),
              "invalid target mapping: target mapping mentions unknown statement 'Z' — known "
              "statements: ");
}

// The loops of an AST as text, blocks flattened as the program renderer flattens them.
std::string render_loops(const isl::AstNode& node, int depth = 0) {
    // Two spaces of indentation per nesting level.
    const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
    // A for loop prints iterator, init, condition and increment (prefixed "+"), with its body one
    // level deeper.
    switch (node.kind().tag) {
    case isl::AstNodeKind::For:
        return pad + "for " + node.for_iterator()->to_string_fmt(true) + " = " +
               node.for_init()->to_string_fmt(true) + "; " + node.for_cond()->to_string_fmt(true) +
               "; +" + node.for_inc()->to_string_fmt(true) + "\n" +
               render_loops(*node.for_body(), depth + 1);
    // An if prints its condition and then-branch, and an else line at the same depth only when an
    // else branch exists.
    case isl::AstNodeKind::If: {
        std::string text = pad + "if " + node.if_cond()->to_string_fmt(true) + "\n" +
                           render_loops(*node.if_then(), depth + 1);
        if (auto other = node.if_else()) {
            text += pad + "else\n" + render_loops(*other, depth + 1);
        }
        return text;
    }
    // A block adds no indentation and just concatenates its children, so several separate nests
    // render the same as one block holding them; the scan test relies on that.
    case isl::AstNodeKind::Block: {
        std::string text;
        const auto children = node.block_children();
        for (const isl::AstNode& child : *children) {
            text += render_loops(child, depth);
        }
        return text;
    }
    case isl::AstNodeKind::User:
        return pad + node.user_expr()->to_string_fmt(true) + "\n";
    // Any other node kind prints "?", so such nodes on both sides still render equal.
    case isl::AstNodeKind::Other:
        break;
    }
    return pad + "?\n";
}

// A schedule given as isl union map text, and the exact number of nests scan_schedule must produce
// for it.
struct ScanCase {
    const char* name;
    const char* schedule;
    // How many nests the schedule is scanned in.
    std::size_t nests;
};

class ScanSchedule : public ::testing::TestWithParam<ScanCase> {};

// Scanned group by group or whole, a schedule gives the same loops.
TEST_P(ScanSchedule, GivesTheLoopsOfTheWholeSchedule) {
    // The AST build is given the context N > 0 and M >= 0, and the whole schedule is generated
    // once as the reference.
    const ScanCase& c = GetParam();
    IrBuilder ir;
    const char* context = "[N, M] -> { : N > 0 and M >= 0 }";
    auto build = isl::AstBuild::from_context(ir.set(context));
    ASSERT_TRUE(build) << build.error();
    auto whole = build->generate(*isl::UnionMap::read_from_str(ir.ctx, c.schedule));
    ASSERT_TRUE(whole) << whole.error();

    // The union map is read a second time because scan_schedule takes it by move.
    auto nests = kelvo_codegen::scan_schedule(
        *build, std::move(*isl::UnionMap::read_from_str(ir.ctx, c.schedule)));
    ASSERT_TRUE(nests) << nests.error();
    // The nest count is checked exactly, and the rendered nests, concatenated in order, must equal
    // the rendering of the whole AST.
    EXPECT_EQ(nests->size(), c.nests);
    std::string scanned;
    for (const isl::AstNode& nest : *nests) {
        scanned += render_loops(nest);
    }
    EXPECT_EQ(scanned, render_loops(*whole));
}

// Distinct constant first dimensions give one nest per constant: 0, 1, 2 give three, and -1, 0, 3
// in SharedConstants give three. A varying first dimension, a parameter such as N, or one shared
// constant keep everything in a single nest, and an empty schedule still yields one nest.
INSTANTIATE_TEST_SUITE_P(
    Codegen, ScanSchedule,
    ::testing::Values(
        ScanCase{"OneStatementPerConstant",
                 "[N] -> { A[i] -> [0, i, 0] : 0 <= i < N; B[i] -> [1, i, 0] : 0 <= i < N; "
                 "C[i, j] -> [2, i, j] : 0 <= i < N and 0 <= j <= i }",
                 3},
        // Statements that share a constant interleave under it; the constants are not in the
        // order of the text, and the guards differ from group to group.
        ScanCase{"SharedConstants",
                 "[N, M] -> { A[i] -> [0, i, 0] : 0 <= i < N; B[i] -> [0, i, 1] : 0 <= i < M; "
                 "C[] -> [-1, 0, 0]; D[i] -> [3, N + i + 1, 0] : 0 <= i < N; "
                 "E[i, j] -> [3, i, j] : 0 <= i < M and 0 <= j < N }",
                 3},
        ScanCase{"TiledGroup",
                 "[N] -> { A[i] -> [1, floor(i / 4), i] : 0 <= i < N; B[i] -> [0, 0, i] : "
                 "0 <= i < N }",
                 2},
        ScanCase{"FirstDimensionVaries",
                 "[N] -> { A[i] -> [i, 0] : 0 <= i < N; B[i] -> [i, 1] : 0 <= i < N }", 1},
        ScanCase{"FirstDimensionIsAParameter",
                 "[N] -> { A[i] -> [N, i] : 0 <= i < N; B[i] -> [0, i] : 0 <= i < N }", 1},
        ScanCase{"OneConstant",
                 "[N] -> { A[i] -> [0, i] : 0 <= i < N; B[i] -> [0, i + N] : 0 <= i < N }", 1},
        ScanCase{"NoStatements", "{ }", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The reduced variable C is not a statement name: only C__init and C__reduce can be mapped, and
// the error lists them.
TEST(TargetMapping, ReductionStatementsAreTheNamesToMap) {
    const kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs C : {[i] : 0 <= i < N};\n"
                                     "  let C[i] = reduce(+, [j], X[i, j]);\n.");
    auto list = kelvo_schedule::statements(system);
    ASSERT_TRUE(list) << list.error();
    const isl::Context& ctx = system.bodies[0].domain.context();
    EXPECT_EQ(outcome(build_schedule(ctx, *list, "{ C[i] -> [i, 0] }")),
              "invalid target mapping: target mapping mentions unknown statement 'C' — known "
              "statements: C__init, C__reduce");
    // Only C__reduce is mapped, to width 2; C__init keeps its identity, padded from width 1 to 2.
    auto schedule = build_schedule(ctx, *list, "{ C__reduce[i, j] -> [i, j + 1] }");
    ASSERT_TRUE(schedule) << schedule.error();
    const auto maps = maps_by_name(*schedule);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps.at("C__init").dim(isl::DimType::Out), 2u);
}

// ---------------------------------------------------------------------------------------------
// Descriptions

// Whether a description, read back, holds exactly the expected maps (isl texts by name).
testing::AssertionResult describes(const kelvo_schedule::Result<std::string>& text,
                                   const std::map<std::string, std::string>& expected,
                                   const isl::Context& ctx) {
    // A failed result, text isl cannot read back, a different number of statements, or a missing
    // or unequal map each fail with the text attached. The text is read in the given context so
    // its parameters are those of the expected maps.
    if (!text) {
        return testing::AssertionFailure() << text.error();
    }
    auto schedule = isl::UnionMap::read_from_str(ctx, *text);
    if (!schedule) {
        return testing::AssertionFailure() << "unreadable: " << *text;
    }
    const auto maps = maps_by_name(*schedule);
    if (maps.size() != expected.size()) {
        return testing::AssertionFailure() << "wrong statements: " << *text;
    }
    // Each expected map is parsed in the same context and compared as a set, so an equivalent isl
    // form is accepted.
    for (const auto& [name, map_text] : expected) {
        const auto found = maps.find(name);
        auto want = isl::Map::read_from_str(ctx, map_text);
        if (found == maps.end() || !want || !same_map(found->second, *want)) {
            return testing::AssertionFailure() << "wrong map for " << name << ": " << *text;
        }
    }
    return testing::AssertionSuccess();
}

// describe_system lists variables (C unsplit) and describe_normalized_system lists statements (C
// as C__init and C__reduce); in both, the one-dimensional A and C are padded with a zero to the
// two-dimensional width of B.
TEST(Describe, SystemsShowTheirSchedules) {
    const kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs A : {[i] : 0 <= i < N};\n"
                                     "    B : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
                                     "  locals C : {[i] : 0 <= i < N};\n"
                                     "  let A[i] = C[i]; B[i, j] = X[i, j];\n"
                                     "    C[i] = reduce(+, [j], X[i, j]);\n.");
    const isl::Context& ctx = system.bodies[0].domain.context();
    const std::string a = "[N] -> { A[i] -> [i, 0] : 0 <= i < N }";
    const std::string b = "[N] -> { B[i, j] -> [i, j] : 0 <= i < N and 0 <= j < N }";
    // Inputs do not appear; reductions are not split before normalization.
    EXPECT_TRUE(describes(kelvo_schedule::describe_system(system),
                          {{"A", a}, {"B", b}, {"C", "[N] -> { C[i] -> [i, 0] : 0 <= i < N }"}},
                          ctx));
    EXPECT_TRUE(describes(
        kelvo_schedule::describe_normalized_system(system, ""),
        {{"A", a},
         {"B", b},
         {"C__init", "[N] -> { C__init[i] -> [i, 0] : 0 <= i < N }"},
         {"C__reduce", "[N] -> { C__reduce[i, j] -> [i, j] : 0 <= i < N and 0 <= j < N }"}},
        ctx));
    // Only A is mapped here, to [N, i], which already has width 2; every other statement keeps its
    // padded identity.
    EXPECT_TRUE(describes(
        kelvo_schedule::describe_normalized_system(system, "[N] -> { A[i] -> [N, i] }"),
        {{"A", "[N] -> { A[i] -> [N, i] : 0 <= i < N }"},
         {"B", b},
         {"C__init", "[N] -> { C__init[i] -> [i, 0] : 0 <= i < N }"},
         {"C__reduce", "[N] -> { C__reduce[i, j] -> [i, j] : 0 <= i < N and 0 <= j < N }"}},
        ctx));
    // The known-statements list in the error names the normalized statements, split reduction
    // parts included, in that order.
    EXPECT_EQ(outcome(kelvo_schedule::describe_normalized_system(system, "{ Q[i] -> [i] }")),
              "invalid target mapping: target mapping mentions unknown statement 'Q' — known "
              "statements: A, B, C__init, C__reduce");
}

// With no bodies both descriptions succeed with an empty map text; value_or turns a failure into
// "failed" so it shows up as a mismatch rather than an exception.
TEST(Describe, WithoutBodiesOrStatements) {
    const kelvo_transform::System system =
        lowered(std::string(kHead) + "  outputs Y : {[i] : 0 <= i < N};\n.");
    EXPECT_EQ(kelvo_schedule::describe_system(system).value_or("failed"), "{\n}");
    EXPECT_EQ(kelvo_schedule::describe_normalized_system(system, "").value_or("failed"), "{\n}");
}

} // namespace

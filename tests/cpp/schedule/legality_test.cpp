#include "kelvo/schedule/legality.hpp"

#include "kelvo/codegen/program.hpp"
#include "kelvo/schedule/mapping.hpp"
#include "kelvo/schedule/program.hpp"

#include "codegen_fixture.hpp"
#include "ir_fixture.hpp"
#include "sample_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using kelvo_schedule::validate_scheduled_system;
using kelvo_test::lowered;
using kelvo_test::outcome;

constexpr std::string_view kHead = "affine s [N] -> { : N > 0 }\n"
                                   "  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};\n";

// B reads A at the same point.
const std::string kSameTime = std::string(kHead) + "  outputs B : {[i] : 0 <= i < N};\n"
                                                   "  locals A : {[i] : 0 <= i < N};\n"
                                                   "  let A[i] = X[i, i]; B[i] = A[i];\n.";

const std::string kPrefix = std::string(kHead) + "  outputs S : {[i] : 0 <= i < N};\n"
                                                 "  let S[i] = case {\n"
                                                 "      {: i = 0} : X[i, i];\n"
                                                 "      {: i > 0} : S[i - 1] + X[i, i];\n"
                                                 "    };\n.";

// Y reads the result of the reduction T.
const std::string kReduction = std::string(kHead) + "  outputs Y : {[i] : 0 <= i < N};\n"
                                                    "  locals T : {[i] : 0 <= i < N};\n"
                                                    "  let T[i] = reduce(+, [j], X[i, j]);\n"
                                                    "    Y[i] = T[i] * 2[];\n.";

const std::string kMatmul{kelvo_test::kMatmulSource};

// W reads V one step back; at i = 0 the read leaves V's domain.
const std::string kEdge = std::string(kHead) + "  outputs W : {[i] : 0 <= i < N};\n"
                                               "  locals V : {[i] : 0 <= i < N};\n"
                                               "  let V[i] = X[i, i];\n"
                                               "    W[i] = case { {: i > 0} : V[i - 1]; "
                                               "{: i = 0} : 0[]; };\n.";

// B reads A at the same point, for N > 2 only.
const std::string kSameTimeFromThree = "affine s [N] -> { : N > 2 }\n"
                                       "  inputs X : {[i] : 0 <= i < N};\n"
                                       "  outputs B : {[i] : 0 <= i < N};\n"
                                       "  locals A : {[i] : 0 <= i < N};\n"
                                       "  let A[i] = X[i]; B[i] = A[i];\n.";

struct LegalityCase {
    const char* name;
    const std::string* source;
    std::string text;
    // "ok" or the display text of the failure.
    std::string outcome;
};

// The refusal of a schedule under which `consumer` reads `producer` too early, with the one
// violating pair it names (`pair`, "B[0] reads A[0]") at the parameter value N = `n`.
std::string illegal(std::string_view consumer, std::string_view producer, std::string_view pair,
                    int n) {
    return "illegal schedule: '" + std::string(consumer) + "' reads '" + std::string(producer) +
           "' but the schedule doesn't guarantee the producer instance runs strictly before the "
           "consumer instance that reads it. For instance, " +
           std::string(pair) +
           ", which the schedule runs at the same time or later (at N = " + std::to_string(n) + ")";
}

// `illegal` when the identity schedule is what is refused: the message says what to do instead.
std::string illegal_identity(std::string_view consumer, std::string_view producer,
                             std::string_view pair, int n) {
    return illegal(consumer, producer, pair, n) +
           "; the identity schedule cannot run this system: give a target mapping, or use "
           "schedule_auto()";
}

// "{ name[i] -> [lead, 0, ..., 0, last] }" with `zeros` zeros, for schedules decided late.
std::string wide(std::string_view name, std::string_view lead, int zeros, std::string_view last) {
    std::string text = "{ " + std::string(name) + "[i] -> [" + std::string(lead);
    for (int k = 0; k < zeros; ++k) {
        text += ", 0";
    }
    return text + ", " + std::string(last) + "] }";
}

// Two fragments of `wide`, joined into one mapping.
std::string wide2(std::string_view a, std::string_view b) {
    return std::string(a.substr(0, a.size() - 2)) + "; " + std::string(b.substr(2));
}

class Legality : public testing::TestWithParam<LegalityCase> {};

TEST_P(Legality, AcceptsOnlyProducersStrictlyBeforeTheirReaders) {
    const kelvo_transform::System system = lowered(*GetParam().source);
    EXPECT_EQ(outcome(validate_scheduled_system(system, GetParam().text)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Codegen, Legality,
    testing::Values(
        LegalityCase{"SameTime", &kSameTime, "", illegal_identity("B", "A", "B[0] reads A[0]", 1)},
        LegalityCase{"SameTimeBlank", &kSameTime, " \n\t",
                     illegal_identity("B", "A", "B[0] reads A[0]", 1)},
        LegalityCase{"SameTimeSeparated", &kSameTime, "{ A[i] -> [i, 0]; B[i] -> [i, 1] }", "ok"},
        LegalityCase{"ConsumerFirst", &kSameTime, "{ A[i] -> [i, 1]; B[i] -> [i, 0] }",
                     illegal("B", "A", "B[0] reads A[0]", 1)},
        LegalityCase{"PreviousPoint", &kPrefix, "", "ok"},
        LegalityCase{"Reversed", &kPrefix, "{ S[i] -> [-i] }",
                     illegal("S", "S", "S[1] reads S[0]", 2)},
        LegalityCase{"TiledForward", &kPrefix, "{ S[i] -> [floor(i / 4), i] }", "ok"},
        LegalityCase{"TiledBackwardInsideATile", &kPrefix, "{ S[i] -> [floor(i / 4), -i] }",
                     illegal("S", "S", "S[1] reads S[0]", 2)},
        // The identity runs the first update at the time of its init.
        LegalityCase{
            "ReductionIdentity", &kMatmul, "",
            illegal_identity("C__reduce", "C__init", "C__reduce[0, 0, 0] reads C__init[0, 0]", 1)},
        // A mapping that leaves a statement in its identity is the caller's mapping.
        LegalityCase{"ReductionPartlyIdentity", &kMatmul, "{ C__init[i, j] -> [i, j, 0] }",
                     illegal("C__reduce", "C__init", "C__reduce[0, 0, 0] reads C__init[0, 0]", 1)},
        LegalityCase{"ReductionOrdered", &kMatmul,
                     "{ C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, j, k + 1] }", "ok"},
        LegalityCase{"ReductionTiled", &kMatmul,
                     "{ C__init[i, j] -> [floor(i / 4), floor(j / 4), i, j, 0];"
                     "  C__reduce[i, j, k] -> [floor(i / 4), floor(j / 4), i, j, k + 1] }",
                     "ok"},
        // The updates of one result may run in any order among themselves.
        LegalityCase{"ReductionUpdatesReversed", &kMatmul,
                     "{ C__init[i, j] -> [i, j, -1]; C__reduce[i, j, k] -> [i, j, -k] }",
                     illegal("C__reduce", "C__init", "C__reduce[1, 1, 1] reads C__init[1, 1]", 2)},
        LegalityCase{"ReductionUpdatesReversedAfterInit", &kMatmul,
                     "[N] -> { C__init[i, j] -> [i, j, -N]; C__reduce[i, j, k] -> [i, j, -k] }",
                     "ok"},
        LegalityCase{"ReductionInitAfterUpdate", &kReduction,
                     "{ T__init[i] -> [i, 1, 0]; T__reduce[i, j] -> [i, 0, j]; "
                     "Y[i] -> [i, 2, 0] }",
                     illegal("T__reduce", "T__init", "T__reduce[0, 0] reads T__init[0]", 1)},
        LegalityCase{"ReductionReadInOrder", &kReduction,
                     "{ T__init[i] -> [i, 0, 0]; T__reduce[i, j] -> [i, 1, j]; "
                     "Y[i] -> [i, 2, 0] }",
                     "ok"},
        // The reader runs at the time of the first update: it must follow every update.
        LegalityCase{"ReductionReadTooEarly", &kReduction,
                     "{ T__init[i] -> [i, 0, 0]; T__reduce[i, j] -> [i, 1, j]; "
                     "Y[i] -> [i, 1, 0] }",
                     illegal("Y", "T__reduce", "Y[0] reads T__reduce[0, 0]", 1)},
        LegalityCase{"ReductionReadBeforeTheLastUpdate", &kReduction,
                     "[N] -> { T__init[i] -> [i, 0, 0]; T__reduce[i, j] -> [i, 1, j]; "
                     "Y[i] -> [i, 1, N - 1] }",
                     illegal("Y", "T__reduce", "Y[0] reads T__reduce[0, 0]", 1)},
        // Inputs have no producer: any order of the readers of inputs is legal.
        LegalityCase{"ReadsOfInputs", &kMatmul,
                     "{ C__init[i, j] -> [-i, -j, 0]; C__reduce[i, j, k] -> [-i, -j, 1 + k] }",
                     "ok"},
        // V[-1] would come after W[0] under V's fragment as written, but it has no time.
        LegalityCase{"ReadOutsideTheProducerDomain", &kEdge,
                     "{ V[i] -> [i, 0] : i >= 0; V[i] -> [-i, 5] : i < 0; W[i] -> [i + 1, 1] }",
                     "ok"},
        LegalityCase{"ReadInsideTheProducerDomain", &kEdge,
                     "{ V[i] -> [i, 0]; W[i] -> [i - 1, -1] }",
                     illegal("W", "V", "W[1] reads V[0]", 2)},
        // Only the parameter values the system runs with count: B[i] runs N - 2 steps after A[i],
        // which is late enough from N = 3 on; the example of a refusal lies there too.
        LegalityCase{"LegalUnderTheParameterDomain", &kSameTimeFromThree,
                     "[N] -> { A[i] -> [i, 0]; B[i] -> [i + N - 2, 1] }", "ok"},
        LegalityCase{"IllegalUnderTheParameterDomain", &kSameTimeFromThree,
                     "[N] -> { A[i] -> [i, 1]; B[i] -> [i + N - 3, 0] }",
                     illegal("B", "A", "B[0] reads A[0]", 3)},
        // The first dimension that differs decides, whatever the later ones do.
        LegalityCase{"EarlierDimensionDecides", &kPrefix, "{ S[i] -> [i, -i] }", "ok"},
        LegalityCase{"EarlierDimensionDecidesAgainst", &kPrefix, "{ S[i] -> [-i, i] }",
                     illegal("S", "S", "S[1] reads S[0]", 2)},
        LegalityCase{"DecidedInASkewedDimension", &kPrefix, "[N] -> { S[i] -> [0, N - i, 2i] }",
                     illegal("S", "S", "S[1] reads S[0]", 2)},
        // Forty dimensions, decided only in the last one (the order relation of such a space
        // once took seconds to check).
        LegalityCase{"WideDecidedLast", &kSameTime,
                     wide2(wide("A", "i", 38, "0"), wide("B", "i", 38, "1")), "ok"},
        LegalityCase{"WideReversedLast", &kSameTime,
                     wide2(wide("A", "i", 38, "1"), wide("B", "i", 38, "0")),
                     illegal("B", "A", "B[0] reads A[0]", 1)},
        LegalityCase{"WideSameTime", &kSameTime,
                     wide2(wide("A", "i", 38, "0"), wide("B", "i", 38, "0")),
                     illegal("B", "A", "B[0] reads A[0]", 1)},
        LegalityCase{"WideForwardLast", &kPrefix, wide("S", "0", 38, "i"), "ok"},
        LegalityCase{"WideBackwardLast", &kPrefix, wide("S", "0", 38, "-i"),
                     illegal("S", "S", "S[1] reads S[0]", 2)}),
    [](const auto& info) { return info.param.name; });

// The schedule of a program is the caller's mapping, the identity (the blank mapping) or the
// automatic one; the generated file's header says which, and so does the generated program.
TEST(ScheduledProgram, KnowsWhereItsScheduleComesFrom) {
    using kelvo_schedule::ScheduledProgram;
    using kelvo_schedule::ScheduleOrigin;
    struct Case {
        std::optional<std::string> text; // none: the automatic schedule
        ScheduleOrigin origin;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"{ S[i] -> [i] }", ScheduleOrigin::Mapping,
         "// C backend — a user-supplied target mapping controls loop order."},
        {"", ScheduleOrigin::Identity,
         "// C backend — the identity schedule (no target mapping given) controls loop order."},
        {"  \n", ScheduleOrigin::Identity,
         "// C backend — the identity schedule (no target mapping given) controls loop order."},
        {std::nullopt, ScheduleOrigin::Automatic,
         "// C backend — Kelvo's automatic schedule controls loop order."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.value_or("automatic"));
        auto program = c.text ? ScheduledProgram::from_mapping(lowered(kPrefix), *c.text)
                              : ScheduledProgram::automatic(lowered(kPrefix), {}, true);
        ASSERT_TRUE(program) << program.error();
        EXPECT_EQ(program->origin(), c.origin);
        auto generated = kelvo_codegen::generate_program(*program);
        ASSERT_TRUE(generated) << generated.error();
        EXPECT_EQ(generated->schedule, c.origin);
        const std::string& text = generated->c_source;
        const std::size_t second = text.find('\n') + 1;
        EXPECT_EQ(text.substr(second, text.find('\n', second) - second), c.header);
    }
    EXPECT_EQ(kelvo_schedule::schedule_origin_name(ScheduleOrigin::Automatic), "automatic");
    EXPECT_EQ(kelvo_schedule::schedule_origin_name(ScheduleOrigin::Identity), "identity");
    EXPECT_EQ(kelvo_schedule::schedule_origin_name(ScheduleOrigin::Mapping), "mapping");
}

// Tile sizes go to the members of a band, outermost first; more sizes than the widest band has
// members would be silently dropped, so they are refused.
TEST(ScheduledProgram, RefusesMoreTileSizesThanTheWidestBandHasLoops) {
    struct Case {
        const std::string* source;
        std::vector<long> sizes;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {&kMatmul, {4, 4, 4}, "ok"},
        {&kMatmul,
         {4, 4, 4, 4},
         "invalid option: 4 tile sizes were given, but the widest band of loops the automatic "
         "schedule can tile has 3 loops; give at most 3 sizes"},
        {&kPrefix, {4}, "ok"},
        {&kPrefix,
         {4, 8},
         "invalid option: 2 tile sizes were given, but the widest band of loops the automatic "
         "schedule can tile has 1 loop; give at most 1 size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        EXPECT_EQ(
            outcome(kelvo_schedule::ScheduledProgram::automatic(lowered(*c.source), c.sizes, true)),
            c.outcome);
    }
}

TEST(Legality, ValidationRunsItsChecksInOrder) {
    // No bodies.
    EXPECT_EQ(
        outcome(validate_scheduled_system(
            lowered(std::string(kHead) + "  outputs Y : {[i] : 0 <= i < N};\n."), "{ Q[i] }")),
        "unsupported: system has no bodies to generate code for");
    // A use equation, before the mapping is read.
    EXPECT_EQ(outcome(validate_scheduled_system(lowered(std::string(kHead) +
                                                        "  outputs Y : {[i] : 0 <= i < N};\n"
                                                        "  let (Y) = T[N](X);\n."),
                                                "{ Q[i] }")),
              "unsupported: UseEquation has no codegen backend");
    // The mapping before legality.
    EXPECT_EQ(outcome(validate_scheduled_system(lowered(kSameTime), "{ Q[i] -> [i] }")),
              "invalid target mapping: target mapping mentions unknown statement 'Q' — known "
              "statements: A, B");
}

TEST(Legality, AnEmptyScheduleHasNothingToCheck) {
    const kelvo_transform::System system = lowered(kSameTime);
    auto statements = kelvo_schedule::statements(system);
    ASSERT_TRUE(statements) << statements.error();
    EXPECT_EQ(outcome(kelvo_schedule::check_legality(
                  *statements, isl::UnionMap::empty(system.bodies[0].domain.context()).value(),
                  system.parameter_domain)),
              "invalid target mapping: internal error: no statements to check legality for");
}

TEST(FindDependences, VisitsReadsOfVariablesInOrder) {
    const kelvo_transform::System system =
        lowered(std::string(kHead) +
                "  outputs Y : {[i] : 0 <= i < N};\n"
                "  locals Z : {[i] : 0 <= i < N};\n"
                "    R : {[i] : 0 <= i < N};\n"
                "  let Z[i] = X[i, i]; R[i] = reduce(+, [j], X[i, j]);\n"
                "    Y[i] = case { {: i > 0} : -(Z[i - 1]) + (if (Z[i] > 0[]) then X[i, 0] else "
                "R[i]); {: i = 0} : max(Z[i], X[0, i]); };\n.");
    const auto& equation =
        std::get<kelvo_transform::StandardEquation>(system.bodies[0].equations[2].value);
    std::vector<kelvo_schedule::Read> reads;
    kelvo_schedule::find_dependences(equation.expr, reads);
    std::vector<std::string> seen;
    for (const auto& [function, name] : reads) {
        seen.push_back(name + " " + function.to_string());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Z [N] -> { [i] -> [(-1 + i)] }", "Z [N] -> { [i] -> [(i)] }",
                        "X [N] -> { [i] -> [(i), (0)] }", "R [N] -> { [i] -> [(i)] }",
                        "Z [N] -> { [i] -> [(i)] }", "X [N] -> { [i] -> [(0), (i)] }"}));
}

// A call that runs out of its isl operation budget says so instead of running on. The budget of
// one call does not carry over to the next on the same system, and the context is unbounded
// again afterwards.
TEST(OperationBudget, StopsSchedulingAndGeneration) {
    const kelvo_transform::System system = lowered(kMatmul);
    const std::string mapping =
        "{ C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, j, k + 1] }";
    const std::string exceeded =
        "unsupported: the polyhedral computations for this schedule exceed the operation budget "
        "of one call (the target mapping or the domains are too complex, e.g. many integer "
        "divisions)";
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(outcome(validate_scheduled_system(system, mapping, 200)), exceeded);
        EXPECT_EQ(outcome(validate_scheduled_system(system, mapping)), "ok");
        EXPECT_EQ(outcome(kelvo_codegen::generate_scheduled_system(
                      system, mapping, kelvo_codegen::GenerateOptions{.max_operations = 200})),
                  exceeded);
        EXPECT_EQ(outcome(kelvo_codegen::generate_scheduled_system(system, mapping)), "ok");
    }
    EXPECT_EQ(system.bodies[0].domain.context().max_operations(), 0u);
}

// The three-point stencil with its parameter N called `main`, which C code must rename: generation
// makes union maps while it builds the schedule, renames its parameters and splits its cases.
std::string renamed_stencil() {
    std::string source(kelvo_test::kJacobi1dSource);
    for (std::size_t at = source.find('N'); at != std::string::npos; at = source.find('N', at)) {
        source.replace(at, 1, "main");
    }
    return source;
}

// Once the budget is spent, isl fails every operation that makes an object, even an empty union
// map; wherever that happens, generation reports the budget (or, with budget enough, succeeds),
// and never takes the failure for a broken invariant. For the plain mapping, every budget is tried
// up to the point where the schedule has been built, renamed and split.
TEST(OperationBudget, RunsOutAnywhereAndSaysSo) {
    const kelvo_transform::System system = lowered(renamed_stencil());
    const std::string exceeded =
        "unsupported: the polyhedral computations for this schedule exceed the operation budget "
        "of one call (the target mapping or the domains are too complex, e.g. many integer "
        "divisions)";
    struct Case {
        const char* name;
        std::optional<std::string> mapping; // none: the automatic schedule
        kelvo_codegen::GenerateOptions options;
        // Every budget up to this one is tried; larger ones in coarser steps.
        unsigned long dense = 0;
        // Budgets that ran out where an earlier fault showed.
        std::vector<unsigned long> also = {};
    };
    const std::string plain = "[T, main] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }";
    const std::string tiled = "[T, main] -> { X[t, i] -> [floor(t/4), floor((t + i)/4), t, t + i]; "
                              "A[i] -> [T + 1, 0, 0, i] }";
    const std::vector<Case> cases = {
        {"plain", plain, {}, 3000},
        {"plain, parallel, contracted, flat",
         plain,
         {.openmp = true, .contract = true, .layout = kelvo_codegen::ArrayLayout::Flat},
         0,
         {11091, 16860}},
        {"tiled", tiled, {}, 0, {2567}},
        {"automatic", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto generate = [&](unsigned long budget) {
            kelvo_codegen::GenerateOptions options = c.options;
            options.max_operations = budget;
            try {
                if (c.mapping) {
                    return outcome(
                        kelvo_codegen::generate_scheduled_system(system, *c.mapping, options));
                }
                auto program =
                    kelvo_schedule::ScheduledProgram::automatic(system.clone(), {}, false, budget);
                return program ? outcome(kelvo_codegen::generate_program(*program, options))
                               : outcome(program);
            } catch (const kelvo::InternalError& e) {
                return "internal error: " + std::string(e.what());
            }
        };
        // The least budget that is enough.
        unsigned long low = 0;
        unsigned long high = 1;
        while (generate(high) != "ok" && high < (1ul << 30)) {
            low = high;
            high *= 2;
        }
        ASSERT_EQ(generate(high), "ok");
        while (low + 1 < high) {
            const unsigned long middle = low + (high - low) / 2;
            (generate(middle) == "ok" ? high : low) = middle;
        }
        std::vector<unsigned long> budgets = c.also;
        const unsigned long step = std::max(1ul, high / 100);
        for (unsigned long budget = 1; budget < high; budget += budget < c.dense ? 1 : step) {
            budgets.push_back(budget);
        }
        for (const unsigned long budget : budgets) {
            const std::string result = generate(budget);
            ASSERT_TRUE(result == exceeded || result == "ok")
                << "with a budget of " << budget << ": " << result;
        }
    }
}

} // namespace

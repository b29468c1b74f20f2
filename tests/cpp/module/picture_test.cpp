// Pictures as data: the points, branches, reads, reductions and schedules `kelvo.plot` draws,
// enumerated at given parameter values.

#include "codegen_fixture.hpp"

#include "kelvo/module/picture.hpp"
#include "kelvo/schedule/program.hpp"
#include "kelvo/transform/normalize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

using kelvo_module::Picture;
using kelvo_module::PicturePoint;

// A running sum: S[0] = X[0], and each later S[i] adds X[i] to S[i - 1], so S has two branches and
// reads itself.
constexpr const char* prefix_sum = R"(affine prefix [N] -> { : N > 0 }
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

// Each S[i] doubles the sum of X[j] over j <= i; with N = 3 the reduction body is the six points
// (i, j) with 0 <= j <= i < 3.
constexpr const char* triangle = R"(affine tri [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = 2[] * reduce(+, [j], {: j <= i} : X[j]);
.
)";

// A fault is either a plain message or a code-generation error; both become text for failure
// output and message checks.
std::string fault_text(const kelvo_module::PictureFault& fault) {
    if (const auto* message = std::get_if<std::string>(&fault)) {
        return *message;
    }
    return std::get<kelvo_schedule::CodegenError>(fault).to_string();
}

// On failure the error is recorded as a non-fatal test failure and an empty Picture is returned,
// so the caller's later expectations fail instead of the test stopping. The default choice draws
// no schedule.
Picture drawn(const kelvo_transform::System& system, const isl::ParamValues& params,
              const kelvo_module::PictureScheduleChoice& choice = {}) {
    auto picture = kelvo_module::picture_of(system, system, params, choice);
    if (!picture) {
        ADD_FAILURE() << fault_text(picture.error());
        return {};
    }
    return std::move(*picture);
}

// A half-open run of one-coordinate points: line(1, 5) is {1}, {2}, {3}, {4}.
std::vector<PicturePoint> line(std::int64_t from, std::int64_t to) {
    std::vector<PicturePoint> points;
    for (std::int64_t i = from; i < to; ++i) {
        points.push_back({i});
    }
    return points;
}

TEST(Picture, BranchesShareOutTheDomainAndReadsJoinTheirPoints) {
    const kelvo_transform::System system = kelvo_test::lowered(prefix_sum);
    const Picture picture = drawn(system, {{"N", 5}});
    ASSERT_EQ(picture.variables.size(), 2u);
    // S is the second of the two variables, after X.
    const auto& s = picture.variables[1];
    EXPECT_EQ(s.name, "S");
    EXPECT_EQ(s.indices, std::vector<std::string>{"i"});
    EXPECT_EQ(s.points, line(0, 5));
    ASSERT_EQ(s.branches.size(), 2u);
    // With N = 5 the i = 0 branch owns point 0 and the i > 0 branch owns points 1 to 4.
    EXPECT_EQ(s.branches[0].points, line(0, 1));
    EXPECT_EQ(s.branches[1].points, line(1, 5));
    std::vector<std::pair<PicturePoint, PicturePoint>> own;
    for (const auto& read : picture.reads) {
        if (read.producer == "S") {
            own = read.pairs;
        }
    }
    // Each pair joins the point read to the point reading it: S[i] reads S[i - 1] for i = 1..4.
    // The pairs are sorted so their order does not matter to the check.
    std::ranges::sort(own);
    const std::vector<std::pair<PicturePoint, PicturePoint>> expected = {
        {{0}, {1}}, {{1}, {2}}, {{2}, {3}}, {{3}, {4}}};
    EXPECT_EQ(own, expected);
    EXPECT_FALSE(picture.schedule);
}

TEST(Picture, AReductionAddsEachBodyPointIntoItsResult) {
    const kelvo_transform::System system =
        kelvo_transform::normalize_system(kelvo_test::lowered(triangle));
    const Picture picture = drawn(system, {{"N", 3}});
    ASSERT_EQ(picture.reductions.size(), 1u);
    const auto& reduction = picture.reductions[0];
    const std::vector<PicturePoint> body = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}};
    EXPECT_EQ(reduction.body, body);
    // results[k] is where body[k] is added: each (i, j) adds into S[i].
    EXPECT_EQ(reduction.results, (std::vector<PicturePoint>{{0}, {1}, {1}, {2}, {2}, {2}}));
}

TEST(Picture, AnIllegalMappingListsTheDependencesItBreaks) {
    const kelvo_transform::System system = kelvo_test::lowered(prefix_sum);
    // Reversing i makes every S[i] run before the S[i - 1] it reads.
    const std::string_view mapping = "[N] -> { S[i] -> [-i] }";
    const Picture picture = drawn(system, {{"N", 4}}, mapping);
    ASSERT_TRUE(picture.schedule);
    const auto& schedule = *picture.schedule;
    EXPECT_NE(schedule.illegal.find("'S' reads 'S'"), std::string::npos) << schedule.illegal;
    // One entry per schedule dimension, and this mapping has one.
    EXPECT_EQ(schedule.parallel, std::vector<bool>{false});
    EXPECT_EQ(schedule.tiled, std::vector<bool>{false});
    std::vector<std::pair<PicturePoint, PicturePoint>> broken;
    // Violations hold indices into instances, producer first; with N = 4 the reads at i = 1, 2 and
    // 3 are broken.
    for (const auto& [p, c] : schedule.violations) {
        broken.emplace_back(schedule.instances[p].point, schedule.instances[c].point);
    }
    std::ranges::sort(broken);
    const std::vector<std::pair<PicturePoint, PicturePoint>> expected = {
        {{0}, {1}}, {{1}, {2}}, {{2}, {3}}};
    EXPECT_EQ(broken, expected);
}

TEST(Picture, AScheduledProgramGivesEveryInstanceItsTime) {
    auto program = kelvo_schedule::ScheduledProgram::from_mapping(
        kelvo_test::lowered(prefix_sum), "[N] -> { S[i] -> [floor(i/2), i] }");
    ASSERT_TRUE(program) << program.error();
    // The scheduled program itself is passed as the schedule choice.
    const Picture picture = drawn(program->system(), {{"N", 4}}, &*program);
    ASSERT_TRUE(picture.schedule);
    EXPECT_TRUE(picture.schedule->illegal.empty());
    EXPECT_TRUE(picture.schedule->violations.empty());
    EXPECT_EQ(picture.schedule->tiled, (std::vector<bool>{true, false}));
    ASSERT_EQ(picture.schedule->instances.size(), 4u);
    for (const auto& instance : picture.schedule->instances) {
        // Each time is the point's image under the mapping: S[3] runs at (1, 3).
        EXPECT_EQ(instance.time, (PicturePoint{instance.point[0] / 2, instance.point[0]}));
    }
}

TEST(Picture, RefusesWhatCannotBeDrawn) {
    const kelvo_transform::System system = kelvo_test::lowered(prefix_sum);
    struct Case {
        isl::ParamValues params;
        const char* mapping;
        const char* message;
    };
    // Six thousand points exceed the limit; an absent N and N = 0 fail the parameter values; the
    // truncated mapping fails to parse.
    const Case cases[] = {
        {{{"N", 6000}}, nullptr, "at most 5000 points"},
        {{}, nullptr, "missing value for parameter 'N'"},
        {{{"N", 0}}, nullptr, "outside the parameter domain"},
        {{{"N", 4}}, "{ S[i] -> ", "invalid target mapping"},
    };
    for (const Case& c : cases) {
        // Plain drawing unless a mapping is given, so only the last case takes the mapping path.
        kelvo_module::PictureScheduleChoice choice = kelvo_module::PictureSchedulePlain{};
        if (c.mapping != nullptr) {
            choice = std::string_view(c.mapping);
        }
        auto picture = kelvo_module::picture_of(system, system, c.params, choice);
        ASSERT_FALSE(picture) << c.message;
        EXPECT_NE(fault_text(picture.error()).find(c.message), std::string::npos)
            << fault_text(picture.error());
    }
}

} // namespace

/*
 * Exercises how the module pipeline chooses a system. parse_and_choose_system takes the first
 * top-level system and fails as a whole on any lexical or syntax error, listing each one with byte
 * offsets. parse_and_choose_system_located adds picking by name and explains why no system fits.
 * system_names lists the top-level names. In every case here, systems inside packages are never
 * candidates.
 */
#include "kelvo/module/pipeline.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvo_module::parse_and_choose_system;

// A top-level system named first with one input; its only '.' is the terminator, which later tests
// cut off with rfind.
constexpr std::string_view kSystemA = R"(affine first [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = X[i] + 1;
.
)";

// Named second and without inputs; joined after kSystemA it gives a source of two systems.
constexpr std::string_view kSystemB = R"(affine second [N] -> { : N > 0 }
  outputs
    Z : {[i] : 0 <= i < N};
  let
    Z[i] = 2;
.
)";

// Collapses the result to its error text, or to "ok" on success, so a test compares one string and
// an unexpected success shows plainly in the mismatch.
std::string failure(std::string_view source) {
    auto result = parse_and_choose_system(source);
    return result ? "ok" : result.error();
}

struct NoSystemCase {
    const char* name;
    std::string source;
};

class NoSystem : public ::testing::TestWithParam<NoSystemCase> {};

TEST_P(NoSystem, FailsWithNoSystemsFound) {
    EXPECT_EQ(failure(GetParam().source), "no systems found in source");
}

// Trivia, a constant, an external function and a system nested in a package all leave no top-level
// system.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, NoSystem,
    ::testing::Values(NoSystemCase{"Empty", ""},
                      NoSystemCase{"OnlyTrivia", "  // comment\n/* block */\n\t"},
                      NoSystemCase{"OnlyConstants", "constant N = 4\nexternal f(2)\n"},
                      NoSystemCase{"SystemsOnlyInPackage",
                                   "package p.q {\n" + std::string(kSystemA) + "}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The source holds a constant, then a package holding second, then first and second at top level;
// choosing first shows that the packaged system is skipped and the earliest top-level one wins.
TEST(Pipeline, ChoosesTheFirstTopLevelSystem) {
    std::string source = "constant K = 3\npackage p { " + std::string(kSystemB) + " }\n" +
                         std::string(kSystemA) + std::string(kSystemB);
    auto result = parse_and_choose_system(source);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->system.name().has_value());
    EXPECT_EQ(result->system.name()->text(), "first");
    // The chosen system's parent is the tree root, so it is top-level and lives in the parse
    // carried alongside it.
    EXPECT_EQ(result->system.syntax().parent(), result->parse.tree());
}

TEST(Pipeline, ParsedSystemOutlivesTheCallThatMadeIt) {
    std::string source(kSystemA);
    std::optional<kelvo_module::ParsedSystem> kept;
    {
        auto result = parse_and_choose_system(source);
        ASSERT_TRUE(result.has_value());
        // Moving the result into a longer-lived optional must keep the system handle usable after
        // the original result is destroyed at the end of the block.
        kept.emplace(std::move(*result));
    }
    EXPECT_EQ(kept->system.bodies().size(), 1u);
    EXPECT_EQ(kept->system.outputs()->variables().at(0).name()->text(), "Y");
}

TEST(Pipeline, AnySyntaxErrorFailsTheWholeSource) {
    // The errors lie after the system that would have been chosen.
    std::string source = std::string(kSystemA) + "constant M = -5\n";
    // The constant starts at kSystemA.size() and its '-' sits 13 bytes later; both errors share
    // that one-byte range.
    std::string minus = std::to_string(source.find('-', kSystemA.size()));
    std::string after = std::to_string(source.find('-', kSystemA.size()) + 1);
    EXPECT_EQ(failure(source),
              "2 syntax error(s):\n" + minus + ".." + after +
                  ": expected IntNumber, found Minus\n" + minus + ".." + after +
                  ": expected a constant, external function, package, or system declaration");
}

TEST(Pipeline, OneErrorStillUsesThePluralWording) {
    // Dropping the terminating '.' leaves the source ending in a newline, so the error sits on an
    // empty range at the very end.
    std::string source(kSystemA.substr(0, kSystemA.rfind('.')));
    std::string end = std::to_string(source.size());
    EXPECT_EQ(failure(source),
              "1 syntax error(s):\n" + end + ".." + end + ": expected Dot, found <eof>");
}

TEST(Pipeline, LexicalErrorsAreListedFirst) {
    // The '#' is invalid, but the '.' after it still closes the system, so only the lexical error
    // remains.
    std::string source = std::string(kSystemA.substr(0, kSystemA.rfind('.'))) + "# .";
    std::size_t hash = source.find('#');
    EXPECT_EQ(failure(source), "1 syntax error(s):\n" + std::to_string(hash) + ".." +
                                   std::to_string(hash + 1) + ": invalid character");
    // The error for '€' (bytes 15..18) comes before the two parse errors at 'x' (13..14), even
    // though it lies later in the source.
    EXPECT_EQ(failure("constant A = x\n€"),
              "3 syntax error(s):\n"
              "15..18: invalid character\n"
              "13..14: expected IntNumber, found Ident\n"
              "13..14: expected a constant, external function, package, or system declaration");
}

TEST(Pipeline, OffsetsAreBytes) {
    // "é" is two bytes: the offsets move by two, not one.
    std::string source = "// \u00e9\n" + std::string(kSystemA.substr(0, kSystemA.rfind('.')));
    // The '//', a space, the two bytes of é and the newline make six bytes ahead of the system.
    ASSERT_EQ(source.size(), 6 + kSystemA.rfind('.'));
    std::string end = std::to_string(source.size());
    EXPECT_EQ(failure(source),
              "1 syntax error(s):\n" + end + ".." + end + ": expected Dot, found <eof>");
}

} // namespace

namespace {

using kelvo_module::parse_and_choose_system_located;
using kelvo_module::SystemChoice;

// The second field of choice is a flag. With no name and the flag set, a source of two systems
// fails, while `{}` takes the first.
struct ChoiceCase {
    const char* name;
    std::string source;
    SystemChoice choice;
    // The name of the system chosen, or the failure's message.
    std::string chosen;
    std::string failure;
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, TakesTheNamedSystemOrListsTheNames) {
    const ChoiceCase& c = GetParam();
    auto result = parse_and_choose_system_located(c.source, c.choice);
    // A non-empty failure text marks a case that must fail.
    if (!c.failure.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.failure);
        // Choice failures carry no syntax faults, unlike the broken source in
        // SystemNamesInSourceOrder.
        EXPECT_TRUE(result.error().faults.empty());
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_TRUE(result->system.name().has_value());
    EXPECT_EQ(result->system.name()->text(), c.chosen);
}

const std::string kBoth = std::string(kSystemA) + std::string(kSystemB);

// Names are matched only among top-level systems, and a name that fits two of them fails with
// their count.
INSTANTIATE_TEST_SUITE_P(
    Pipeline, Choice,
    ::testing::Values(
        ChoiceCase{"FirstByDefault", kBoth, {}, "first", ""},
        ChoiceCase{"OnlyOne", std::string(kSystemB), {std::nullopt, true}, "second", ""},
        ChoiceCase{"Named", kBoth, {"second", true}, "second", ""},
        ChoiceCase{"NamedWithoutOnly", kBoth, {"second", false}, "second", ""},
        ChoiceCase{"SeveralWithoutName",
                   kBoth,
                   {std::nullopt, true},
                   "",
                   "the source holds 2 systems: first, second; pass name= to choose one"},
        ChoiceCase{"UnknownName",
                   kBoth,
                   {"third", false},
                   "",
                   "no system named 'third'; the source holds first, second"},
        ChoiceCase{"NameInsidePackage",
                   std::string(kSystemA) + "package p {\n" + std::string(kSystemB) + "}\n",
                   {"second", true},
                   "",
                   "no system named 'second'; the source holds first"},
        ChoiceCase{"TwiceNamed",
                   std::string(kSystemA) + std::string(kSystemA),
                   {"first", true},
                   "",
                   "2 systems are named 'first'"},
        ChoiceCase{"NoSystems", "// nothing\n", {"first", true}, "", "no systems found in source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pipeline, SystemNamesInSourceOrder) {
    auto names = kelvo_module::system_names("package p {\n" + std::string(kSystemA) + "}\n" +
                                            std::string(kSystemB) + std::string(kSystemA));
    ASSERT_TRUE(names.has_value());
    // The packaged first is skipped; second and the later first follow in source order.
    EXPECT_EQ(*names, (std::vector<std::string>{"second", "first"}));
    auto broken = kelvo_module::system_names(std::string(kSystemA) + "constant M = -5\n");
    ASSERT_FALSE(broken.has_value());
    // One fault for each of the two errors that "constant M = -5" produces, as in
    // AnySyntaxErrorFailsTheWholeSource.
    EXPECT_EQ(broken.error().faults.size(), 2u);
}

} // namespace

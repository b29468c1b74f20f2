// The analysis step of the pipeline as a user sees it. Every tests/data/analysis/<case>.kelvo must
// fail analysis with exactly the message in the "message" section of <case>.expected (followed
// there by one line feed; golden.hpp); every program under examples/ must pass it.

#include "golden.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelvo/module/analysis.hpp"

namespace {

namespace fs = std::filesystem;
namespace golden = kelvo_test::golden;

TEST(AnalysisGolden, EachCaseFailsWithItsMessage) {
    golden::run_area("analysis", [](const std::string& source) -> golden::Sections {
        auto analyzed = kelvo_module::parse_and_analyze(source);
        if (analyzed) {
            ADD_FAILURE() << "analysis passed";
            return {{"message", "<analysis passed>\n"}};
        }
        return {{"message", analyzed.error() + "\n"}};
    });
}

TEST(AnalysisGolden, ExamplesPassAnalysis) {
    auto examples = golden::files_in(golden::data_dir() / ".." / ".." / "examples");
    ASSERT_FALSE(examples.empty());
    for (const fs::path& input : examples) {
        auto analyzed = kelvo_module::parse_and_analyze(golden::read_file(input));
        EXPECT_TRUE(analyzed) << input << ":\n" << analyzed.error();
    }
}

} // namespace

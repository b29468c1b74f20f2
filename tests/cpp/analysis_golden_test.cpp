// The analysis step of the pipeline as a user sees it. Every tests/data/analysis/<case>.kelvo must
// fail analysis with exactly the message in <case>.expected (followed there by one line feed);
// every program under examples/ must pass it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo/module/analysis.hpp"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so every byte of the file, line endings included, reaches the analyzer and
// the comparison unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the directory's own .kelvo entries are listed, not those in subdirectories. They are sorted
// so the cases run in a fixed order, whatever order the file system gives.
std::vector<fs::path> kelvo_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".kelvo") {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AnalysisGolden, EachCaseFailsWithItsMessage) {
    auto cases = kelvo_files(fs::path(KELVO_TEST_DATA_DIR) / "analysis");
    ASSERT_FALSE(cases.empty());
    for (const fs::path& input : cases) {
        SCOPED_TRACE(input.string());
        std::string source = read_file(input);
        fs::path expected_path = fs::path(input).replace_extension(".expected");
        ASSERT_TRUE(fs::exists(expected_path)) << "missing " << expected_path;
        std::string expected = read_file(expected_path);
        // The expected file must end in a line feed, and that line feed is dropped, so the message
        // is compared without a trailing newline. A file without one stops the test before it
        // compares a shortened message.
        ASSERT_TRUE(expected.ends_with('\n'));
        expected.pop_back();

        // A false result means analysis failed, and error() then holds the message that is
        // compared.
        auto analyzed = kelvo_module::parse_and_analyze(source);
        ASSERT_FALSE(analyzed) << "analysis passed";
        EXPECT_EQ(analyzed.error(), expected);
    }
}

TEST(AnalysisGolden, ExamplesPassAnalysis) {
    // The examples directory is found by going two levels up from the test data directory.
    auto examples = kelvo_files(fs::path(KELVO_TEST_DATA_DIR) / ".." / ".." / "examples");
    ASSERT_FALSE(examples.empty());
    for (const fs::path& input : examples) {
        std::string source = read_file(input);
        auto analyzed = kelvo_module::parse_and_analyze(source);
        EXPECT_TRUE(analyzed) << input << ":\n" << analyzed.error();
    }
}

} // namespace

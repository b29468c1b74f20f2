// Golden tree dumps: every tests/data/parser/{ok,err}/<case>.kelvo is parsed and its dump
// (parse_dump.hpp) compared with <case>.expected. Inputs under ok/ must parse without errors,
// inputs under err/ with at least one. On a mismatch the actual dump is written beside the
// build as <case>.actual for review; expected files are never rewritten by the test.

#include "parse_dump.hpp"

#include "kelvo/syntax/parser/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path kParserData = fs::path(KELVO_TEST_DATA_DIR) / "parser";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> cases_in(const std::string& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(kParserData / dir)) {
        if (entry.path().extension() == ".kelvo") {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void check_case(const fs::path& input, bool expect_errors) {
    SCOPED_TRACE(input.string());
    std::string source = read_file(input);
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    EXPECT_EQ(grammar_test::check_parse(source, parse), "");
    EXPECT_EQ(!parse.errors().empty(), expect_errors);

    std::string actual = grammar_test::dump_parse(parse);
    fs::path expected_path = fs::path(input).replace_extension(".expected");
    ASSERT_TRUE(fs::exists(expected_path)) << "missing " << expected_path;
    std::string expected = read_file(expected_path);
    if (actual != expected) {
        fs::path out =
            fs::current_path() / "parser_golden" /
            (input.parent_path().filename().string() + "_" + input.stem().string() + ".actual");
        fs::create_directories(out.parent_path());
        std::ofstream(out, std::ios::binary) << actual;
        ADD_FAILURE() << "dump differs from " << expected_path << "; actual dump in " << out;
    }
}

TEST(ParserGolden, CleanInputs) {
    auto cases = cases_in("ok");
    ASSERT_FALSE(cases.empty());
    for (const auto& input : cases) {
        check_case(input, false);
    }
}

TEST(ParserGolden, ErroneousInputs) {
    auto cases = cases_in("err");
    ASSERT_FALSE(cases.empty());
    for (const auto& input : cases) {
        check_case(input, true);
    }
}

} // namespace

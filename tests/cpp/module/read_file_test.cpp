/*
 * Tests two helpers: the UTF-8 validator, through a parameterized table of byte strings, and
 * `read_source_file`, which returns a file's bytes or an error message. The `ReadSourceFile`
 * fixture gives each test a fresh directory under the system temp path, writes files into it in
 * binary mode and removes it afterwards. The read tests check a full round trip, including a large
 * file and an empty one. They also check that each failure reads exactly "reading", the quoted
 * path, a colon and the cause.
 */
#include "kelvo/module/read_file.hpp"
#include "kelvo/support/text.hpp"
#include "kelvo/transform/print.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using kelvo::text::is_valid_utf8;
using kelvo_module::read_source_file;

// Pairs raw bytes with whether the validator must accept them.
struct Utf8Case {
    std::string text;
    bool valid;
};

class Utf8Validation : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, AcceptsOnlyWellFormedSequences) {
    // The input is printed quoted, so a failing case shows its bytes in readable form instead of
    // raw.
    EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid)
        << kelvo_transform::quoted(GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Validation,
                         testing::Values(Utf8Case{"", true}, Utf8Case{"plain", true},
                                         Utf8Case{"\xc3\xa9\xe2\x88\x80\xf0\x9f\x98\x80", true},
                                         Utf8Case{"\xf4\x8f\xbf\xbf", true}, // U+10FFFF
                                         Utf8Case{"\xff", false}, Utf8Case{"\x80", false},
                                         Utf8Case{"\xc3", false},             // truncated
                                         Utf8Case{"\xe2\x88", false},         // truncated
                                         Utf8Case{"\xc0\xaf", false},         // overlong '/'
                                         Utf8Case{"\xe0\x80\xaf", false},     // overlong
                                         Utf8Case{"\xed\xa0\x80", false},     // surrogate U+D800
                                         Utf8Case{"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
                                         Utf8Case{"\xc3\x28", false}));       // bad continuation

class ReadSourceFile : public testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from sharing,
        // or deleting, one another's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvo_read_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const std::filesystem::path p = dir_ / name;
        // Binary mode writes the bytes unchanged. The temporary stream is closed at the end of
        // this statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    std::filesystem::path dir_;
};

TEST_F(ReadSourceFile, ReturnsTheWholeContent) {
    // The content ends in a multibyte sequence followed by more text, so a read that dropped or
    // cut the final bytes would fail the comparison.
    std::string big(200000, 'x');
    big += "\xe2\x88\x80 end";
    EXPECT_EQ(read_source_file(write("big.kelvo", big)), big);
    // An empty file yields an empty string, not an error.
    EXPECT_EQ(read_source_file(write("empty.kelvo", "")), "");
}

TEST_F(ReadSourceFile, ReportsFailuresWithTheQuotedPath) {
    // The file name holds double quotes, so each expected message also depends on how the path is
    // escaped when quoted.
    const std::string missing = (dir_ / "no \"such\" file").string();
    const std::string invalid = write("bad.kelvo", "affine s \xff");
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "reading " + kelvo_transform::quoted(missing) +
                      ": No such file or directory (os error 2)"},
        {dir_.string(),
         "reading " + kelvo_transform::quoted(dir_.string()) + ": Is a directory (os error 21)"},
        {invalid,
         "reading " + kelvo_transform::quoted(invalid) + ": stream did not contain valid UTF-8"},
        {std::string("a\0b", 3), "reading \"a\\0b\": file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        const auto result = read_source_file(c.path);
        // ASSERT, not EXPECT: the result must hold an error before `error()` is read.
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error(), c.message);
    }
    // The expected messages assume each inner quote is quoted as backslash-quote; this confirms it
    // directly.
    EXPECT_NE(kelvo_transform::quoted(missing).find("\\\"such\\\""), std::string::npos);
}

} // namespace

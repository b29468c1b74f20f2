/*
 * Tests three module helpers. `quote_literal` renders text as a double-quoted literal with
 * escapes, `is_valid_utf8` accepts only well-formed UTF-8, and `read_source_file` returns a file's
 * content or a message that names the path through `quote_literal`. Parameterized tables pin the
 * exact quoting and validation results. A fixture writes files into a per-process temp directory
 * and removes it after each test. The read tests then check full round trips and the exact text of
 * each failure.
 */
#include "kelvo/module/quote.hpp"
#include "kelvo/module/read_file.hpp"
#include "kelvo/module/utf8.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using kelvo_module::is_valid_utf8;
using kelvo_module::quote_literal;
using kelvo_module::read_source_file;

// Pairs raw text with the exact literal `quote_literal` must produce.
struct QuoteCase {
    std::string text;
    std::string quoted;
};

class QuoteLiteral : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteLiteral, EscapesLikeAStringLiteral) {
    EXPECT_EQ(quote_literal(GetParam().text), GetParam().quoted);
}

// The cases fix each escape form. Empty text gives just the two quotes. Quotes and backslashes are
// preceded by a backslash, and tab, CR and LF get their named escapes. An embedded NUL becomes a
// backslash and 0; the string is built with an explicit length of 3, so the NUL is not taken as a
// terminator. Other control characters, including a two-byte one, become a braced hex escape.
// Well-formed non-ASCII text passes through unescaped, and a byte that is not valid UTF-8 becomes
// a two-digit hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteLiteral,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"a/b.kelvo", R"("a/b.kelvo")"},
                    QuoteCase{"say \"hi\"", R"("say \"hi\"")"}, QuoteCase{"C:\\x", R"("C:\\x")"},
                    QuoteCase{"t\tr\rn\n", R"("t\tr\rn\n")"},
                    QuoteCase{std::string("a\0b", 3), R"("a\0b")"},
                    QuoteCase{"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
                    QuoteCase{"\xc2\x85", R"("\u{85}")"}, // C1 control
                    QuoteCase{"h\xc3\xa9llo \xe2\x88\x80", "\"h\xc3\xa9llo \xe2\x88\x80\""},
                    QuoteCase{"bad\xff", R"("bad\xff")"}));

struct Utf8Case {
    std::string text;
    bool valid;
};

class Utf8Validation : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, AcceptsOnlyWellFormedSequences) {
    // A failing case prints its input through `quote_literal`, so invalid bytes show as escapes.
    EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid) << quote_literal(GetParam().text);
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
        // The directory name includes the process id, so concurrent test processes never share or
        // delete each other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvo_read_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const std::filesystem::path p = dir_ / name;
        // Binary mode keeps the bytes as given. The temporary stream closes at the end of the
        // statement, so the file is complete before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    std::filesystem::path dir_;
};

TEST_F(ReadSourceFile, ReturnsTheWholeContent) {
    // The final multibyte sequence and the text after it check that the last bytes of a large file
    // come back intact.
    std::string big(200000, 'x');
    big += "\xe2\x88\x80 end";
    EXPECT_EQ(read_source_file(write("big.kelvo", big)), big);
    EXPECT_EQ(read_source_file(write("empty.kelvo", "")), "");
}

TEST_F(ReadSourceFile, ReportsFailuresWithTheQuotedPath) {
    // The embedded quotes make each expected message depend on `quote_literal` escaping them.
    const std::string missing = (dir_ / "no \"such\" file").string();
    const std::string invalid = write("bad.kelvo", "affine s \xff");
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "reading " + quote_literal(missing) + ": No such file or directory (os error 2)"},
        {dir_.string(),
         "reading " + quote_literal(dir_.string()) + ": Is a directory (os error 21)"},
        {invalid, "reading " + quote_literal(invalid) + ": stream did not contain valid UTF-8"},
        {std::string("a\0b", 3), "reading \"a\\0b\": file name contained an unexpected NUL byte"},
    };
    // Every case must fail with exactly its message. The NUL case spells out its quoted path by
    // hand, so it also pins how the NUL in a path is printed.
    for (const Case& c : cases) {
        const auto result = read_source_file(c.path);
        // Stops the test before `error()` is read from a result that holds a value.
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error(), c.message);
    }
    // Confirms the escaping the expected messages rely on: each inner quote becomes
    // backslash-quote.
    EXPECT_NE(quote_literal(missing).find("\\\"such\\\""), std::string::npos);
}

} // namespace

// Golden tree dumps: every tests/data/parser/{ok,err}/<case>.kelvo is parsed and its dump
// (parse_dump.hpp) compared with the "tree" section of <case>.expected (golden.hpp). Inputs
// under ok/ must parse without errors, inputs under err/ with at least one.

#include "golden.hpp"
#include "parse_dump.hpp"

#include "kelvo/syntax/parser/parser.hpp"

#include <gtest/gtest.h>

namespace {

using kelvo_test::golden::Sections;

Sections parsed(const std::string& source, bool expect_errors) {
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    EXPECT_EQ(grammar_test::check_parse(source, parse), "");
    EXPECT_EQ(!parse.errors().empty(), expect_errors);
    return {{"tree", grammar_test::dump_parse(parse)}};
}

TEST(ParserGolden, CleanInputs) {
    kelvo_test::golden::run_area("parser/ok",
                                 [](const std::string& source) { return parsed(source, false); });
}

TEST(ParserGolden, ErroneousInputs) {
    kelvo_test::golden::run_area("parser/err",
                                 [](const std::string& source) { return parsed(source, true); });
}

} // namespace

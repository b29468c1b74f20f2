#include <gtest/gtest.h>

#include <string>

#include "kelvo/module/location.hpp"

namespace {

using kelvo_module::line_column;
using kelvo_module::LineColumn;

struct LocationCase {
    const char* source;
    std::uint32_t offset;
    LineColumn expected;
};

// Columns count characters: "é" is two bytes, "€" three, "𝄞" four, each one column.
const LocationCase kLocationCases[] = {
    {"", 0, {1, 1}},
    {"abc", 0, {1, 1}},
    {"abc", 2, {1, 3}},
    {"abc", 3, {1, 4}},
    {"abc", 99, {1, 4}},
    {"ab\ncd", 3, {2, 1}},
    {"ab\ncd", 2, {1, 3}},
    {"ab\n\ncd", 5, {3, 2}},
    {"\xC3\xA9x", 2, {1, 2}},
    {"\xE2\x82\xAC\xF0\x9D\x84\x9Ex", 7, {1, 3}},
    {"\xC3\xA9\n\xE2\x82\xAC"
     "x",
     6,
     {2, 2}},
    // An offset inside a character counts as that character.
    {"a\xE2\x82\xAC"
     "b",
     2,
     {1, 2}},
    {"a\r\nb", 3, {2, 1}},
};

class LineColumnTest : public testing::TestWithParam<LocationCase> {};

TEST_P(LineColumnTest, CountsLinesAndCharacters) {
    const LocationCase& c = GetParam();
    EXPECT_EQ(line_column(c.source, c.offset), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineColumnTest, testing::ValuesIn(kLocationCases));

} // namespace

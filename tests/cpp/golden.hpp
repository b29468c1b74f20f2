#pragma once

// Golden tests: outputs compared with expected files checked in under tests/data.
//
// An area is a directory tests/data/<area> (e.g. "lower", "parser/ok"). Each case there is an
// input <name>.kelvo and its expected output <name>.expected. An expected file is a list of
// sections, each a line "## <title>" followed by the section's text verbatim (which ends with a
// line feed by convention):
//
//   ## show
//   affine ...
//   ## print
//   System "..."
//
// Adding goldens for a new area is one test that names the area and turns a source into the
// sections to compare; the cases are whatever .kelvo files the directory holds:
//
//   TEST(NormalizeGolden, Cases) {
//       kelvo_test::golden::run_area("normalize", [](const std::string& source) {
//           return kelvo_test::golden::Sections{{"show", show(normalized(source))}};
//       });
//   }
//
// Cases built in code rather than read from a source call check(area, name, sections).
//
// Bless mode: with the environment variable KELVO_BLESS=1, a case whose output differs from its
// expected file (or has none) rewrites that file with the output and passes; review the change
// with `git diff tests/data`.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_test::golden {

struct Section {
    std::string title;
    std::string text;
};
using Sections = std::vector<Section>;

// The file contents for the sections: "## title\n" then the text, for each in order.
std::string render(const Sections& sections);

// The whole file, bytes unchanged; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// tests/data in the source tree.
std::filesystem::path data_dir();

// The files of `dir` with the extension, sorted by name.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir,
                                            std::string_view extension = ".kelvo");

// True when KELVO_BLESS=1.
bool blessing();

// Compares the sections with tests/data/<area>/<name>.expected, adding a test failure on a
// difference; in bless mode rewrites the file instead.
void check(std::string_view area, std::string_view name, const Sections& actual);

// Runs `produce` on the text of every <name>.kelvo of the area and checks each result against
// <name>.expected. Fails when the area has no case, or an expected file has no input.
void run_area(std::string_view area,
              const std::function<Sections(const std::string& source)>& produce);

} // namespace kelvo_test::golden

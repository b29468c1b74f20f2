/*
 * Implements the golden-file helpers. render joins sections into file text. check compares that
 * text with <area>/<name>.expected, or writes it when KELVO_BLESS=1. run_area reads each .kelvo
 * input of an area, passes it through the producer into check, then flags any expected file whose
 * input is gone.
 */
#include "golden.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace kelvo_test::golden {

namespace fs = std::filesystem;

std::string render(const Sections& sections) {
    std::string out;
    for (const Section& s : sections) {
        out += "## " + s.title + "\n" + s.text;
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path data_dir() {
    return fs::path(KELVO_TEST_DATA_DIR);
}

std::vector<fs::path> files_in(const fs::path& dir, std::string_view extension) {
    std::vector<fs::path> out;
    // A missing directory gives an empty list instead of letting directory_iterator throw.
    if (!fs::is_directory(dir)) {
        return out;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == extension) {
            out.push_back(entry.path());
        }
    }
    // Sorting fixes the order of cases regardless of directory order.
    std::sort(out.begin(), out.end());
    return out;
}

bool blessing() {
    const char* value = std::getenv("KELVO_BLESS");
    // Only exactly "1" enables bless mode.
    return value != nullptr && std::string_view(value) == "1";
}

void check(std::string_view area, std::string_view name, const Sections& actual) {
    fs::path path = data_dir() / area / (std::string(name) + ".expected");
    std::string text = render(actual);
    bool exists = fs::exists(path);
    if (blessing()) {
        // A file is written only when it is missing or differs, so only changed paths are
        // reported.
        if (!exists || read_file(path) != text) {
            std::ofstream(path, std::ios::binary) << text;
            std::cerr << "blessed " << path.string() << "\n";
        }
        // Bless mode skips the comparison, so the case passes.
        return;
    }
    if (!exists) {
        ADD_FAILURE() << "missing " << path.string() << " (KELVO_BLESS=1 writes it)";
        return;
    }
    EXPECT_EQ(text, read_file(path)) << "golden file: " << path.string()
                                     << " (KELVO_BLESS=1 rewrites it)";
}

void run_area(std::string_view area,
              const std::function<Sections(const std::string& source)>& produce) {
    fs::path dir = data_dir() / area;
    std::vector<fs::path> inputs = files_in(dir, ".kelvo");
    // An area with no inputs fails, so a misspelled area cannot pass with nothing checked.
    ASSERT_FALSE(inputs.empty()) << "no cases in " << dir.string();
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        check(area, input.stem().string(), produce(read_file(input)));
    }
    // This second pass catches expected files whose input was removed or renamed.
    for (const fs::path& expected : files_in(dir, ".expected")) {
        EXPECT_TRUE(fs::exists(fs::path(expected).replace_extension(".kelvo")))
            << "expected file without an input: " << expected.string();
    }
}

} // namespace kelvo_test::golden

// The C program generated for each tests/data/codegen/<case>.kelvo, normalized and scheduled with
// the target mapping in <case>.mapping (the empty mapping when there is none), must be exactly
// <case>.expected; a case whose generation fails must fail with exactly the message in
// <case>.error. With UPDATE_EXPECT=1 in the environment the expected files are rewritten instead;
// every rewritten file must be read and checked before it is committed.

#include "kelvo/codegen/vantec.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/transform/normalize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(KELVO_TEST_DATA_DIR) / "codegen")) {
        if (entry.path().extension() == ".kelvo") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class CodegenGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(CodegenGolden, GeneratedProgramMatchesItsExpectedFile) {
    const fs::path base = fs::path(KELVO_TEST_DATA_DIR) / "codegen" / GetParam();
    auto system = kelvo_module::parse_and_lower(read_file(base.string() + ".kelvo"));
    ASSERT_TRUE(system) << system.error();
    const fs::path mapping_path = base.string() + ".mapping";
    const std::string mapping = fs::exists(mapping_path) ? read_file(mapping_path) : "";
    const kelvo_transform::System normalized =
        kelvo_transform::normalize_system(std::move(*system));
    auto generated = kelvo_codegen::generate_scheduled_system(normalized, mapping);

    const std::string result = generated ? *generated : generated.error().to_string() + "\n";
    const fs::path expected_path = base.string() + (generated ? ".expected" : ".error");
    if (std::getenv("UPDATE_EXPECT") != nullptr) {
        write_file(expected_path, result);
        return;
    }
    ASSERT_TRUE(fs::exists(expected_path))
        << (generated ? "generation succeeded" : "generation failed: " + result);
    EXPECT_EQ(result, read_file(expected_path));
}

INSTANTIATE_TEST_SUITE_P(Cases, CodegenGolden, ::testing::ValuesIn(case_names()),
                         [](const auto& info) { return info.param; });

} // namespace

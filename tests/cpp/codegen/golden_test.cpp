// The C program generated for each tests/data/codegen/<case>.kelvo, normalized and scheduled with
// the target mapping in <case>.mapping (the empty mapping when there is none), compared with
// <case>.expected: a "program" section, or an "error" section with the message of a generation
// that fails.

#include "golden.hpp"

#include "kelvo/codegen/program.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/transform/normalize.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace golden = kelvo_test::golden;

TEST(CodegenGolden, GeneratedProgramsMatchTheirExpectedFiles) {
    const std::vector<fs::path> inputs = golden::files_in(golden::data_dir() / "codegen");
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        auto system = kelvo_module::parse_and_lower(golden::read_file(input));
        ASSERT_TRUE(system) << system.error();
        const std::string mapping =
            golden::read_file(fs::path(input).replace_extension(".mapping"));
        const kelvo_transform::System normalized =
            kelvo_transform::normalize_system(std::move(*system));
        auto generated = kelvo_codegen::generate_scheduled_system(normalized, mapping);
        golden::check("codegen", input.stem().string(),
                      generated ? golden::Sections{{"program", *generated}}
                                : golden::Sections{{"error", generated.error().to_string() + "\n"}});
    }
}

// The programs of tests/data/codegen_status/<case>.kelvo generated to return a status: a
// "program" section, and a "contracted" one generated with contraction as well.
TEST(CodegenGolden, StatusProgramsMatchTheirExpectedFiles) {
    const std::vector<fs::path> inputs = golden::files_in(golden::data_dir() / "codegen_status");
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        auto system = kelvo_module::parse_and_lower(golden::read_file(input));
        ASSERT_TRUE(system) << system.error();
        const std::string mapping =
            golden::read_file(fs::path(input).replace_extension(".mapping"));
        const kelvo_transform::System normalized =
            kelvo_transform::normalize_system(std::move(*system));
        golden::Sections sections;
        for (const bool contract : {false, true}) {
            auto generated = kelvo_codegen::generate_scheduled_system(
                normalized, mapping, {.contract = contract, .status = true});
            ASSERT_TRUE(generated) << generated.error();
            sections.push_back({contract ? "contracted" : "program", *generated});
        }
        golden::check("codegen_status", input.stem().string(), sections);
    }
}

} // namespace

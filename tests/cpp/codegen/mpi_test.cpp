/*
 * Checks MPI generation. With mpi set, generate_system_program emits a single C program that every
 * rank runs, with its own main. The program is checked by searching for expected fragments.
 * Mappings that would split a dependence or a reduction across ranks are refused as mapping
 * errors. Asking for OpenMP at the same time is refused as an invalid option.
 */
#include "kelvo/codegen/program.hpp"

#include "codegen_fixture.hpp"
#include "sample_sources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Runs the stencil at [t, i] and copies the output A at time T + 1, after every step, so time is
// the outermost schedule dimension.
constexpr std::string_view time_outside = "[T, N] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }";

// Only mpi and contract are set; every other option keeps its default.
kelvo_codegen::GenerateOptions mpi_options(bool contract) {
    kelvo_codegen::GenerateOptions options;
    options.mpi = true;
    options.contract = contract;
    return options;
}

// The distributed stencil: one program for every rank, with its exchange after each step, the
// boxes of what a rank touches, the gathering and a main.
TEST(MpiProgram, StencilUnderTheTimeLoop) {
    const kelvo_transform::System system = kelvo_test::lowered(kelvo_test::kJacobi1dSource);
    // Contraction is on, which is why X is expected to be stored modulo 2 over t.
    auto program = kelvo_codegen::generate_system_program(system, time_outside, mpi_options(true));
    ASSERT_TRUE(program) << program.error();
    const std::string& c = program->c_source;
    for (const char* piece : {
             "#include <mpi.h>",
             "int main(int argc, char** argv) {",
             "// The iterations of schedule dimension 1 are split into one block per rank.",
             "const long _kelvo_p0 = c0;",
             "_kelvo_mpi_after(&_kelvo_mpi, _kelvo_step);",
             "/* Kelvo: local X stores dimension t modulo 2 */",
             "_kelvo_box_A0 = (float*)(malloc(",
             "_kelvo_mpi_read_box(_kelvo_mpi_input_files[0], _kelvo_box_A0, 1,",
             "#define A(i0) _kelvo_box_A[",
             "_kelvo_array_A(_kelvo_e0) = _kelvo_buf[_kelvo_n];",
             "_kelvo_mpi_end(&_kelvo_mpi);",
         }) {
        // Each fragment only has to appear somewhere; neither their order nor the rest of the text
        // is checked.
        EXPECT_NE(c.find(piece), std::string::npos) << piece << "\n" << c;
    }
    // The function reports its failures and takes its arrays flat.
    EXPECT_EQ(program->interface.layout, kelvo_codegen::ArrayLayout::Flat);
    EXPECT_EQ(program->interface.returns, kelvo_codegen::ReturnConvention::Status);
}

// Without outer loops nothing crosses a block: no exchange, only the gathering.
TEST(MpiProgram, OuterParallelLoopOnlyGathers) {
    const kelvo_transform::System system = kelvo_test::lowered(kelvo_test::kMatmulSource);
    // There is no loop outside the split dimension, so no block crosses another and no exchange
    // text should appear.
    auto program = kelvo_codegen::generate_system_program(
        system, "[N] -> { C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, j, k + 1] }",
        mpi_options(false));
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(program->c_source.find("// Send the values other ranks read later"),
              std::string::npos);
    EXPECT_NE(program->c_source.find("split into one block per rank"), std::string::npos);
    EXPECT_NE(program->c_source.find("_kelvo_mpi_gathering("), std::string::npos);
}

// Each S[i] with i > 0 reads S[i - 1], so the dimension i carries a dependence.
constexpr std::string_view prefix_source = R"(
affine prefix [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = case {
      {: i = 0} : X[i];
      {: i > 0} : S[i - 1] + X[i];
    };
.
)";

TEST(MpiProgram, RefusesWhatCannotRunOnRanks) {
    struct Refusal {
        std::string_view source;
        const char* mapping;
        const char* says;
    };
    for (const Refusal& refusal : {
             // The mapping [0, i] puts i on schedule dimension 1, the one split across ranks, so
             // the dependence would cross blocks.
             Refusal{prefix_source, "[N] -> { S[i] -> [0, i] }",
                     "Schedule dimension 1 carries a dependence ('S' reads 'S')"},
             Refusal{kelvo_test::kMatmulSource,
                     "[N] -> { C__init[i, j] -> [0, i, j]; C__reduce[i, j, k] -> [k + 1, i + k, "
                     "j] }",
                     "the updates of the reduction 'C__reduce' into one result"},
         }) {
        auto refused = kelvo_codegen::generate_system_program(kelvo_test::lowered(refusal.source),
                                                              refusal.mapping, mpi_options(false));
        ASSERT_FALSE(refused) << refusal.mapping;
        // Both refusals are mapping errors, and the payload holds the reason that is searched for.
        EXPECT_TRUE(refused.error().is_mapping_error());
        EXPECT_NE(refused.error().payload().find(refusal.says), std::string::npos)
            << refused.error();
    }
    // Asking for MPI and OpenMP together is refused as an InvalidOption, not as a mapping error.
    kelvo_codegen::GenerateOptions both = mpi_options(false);
    both.openmp = true;
    auto threads = kelvo_codegen::generate_system_program(
        kelvo_test::lowered(kelvo_test::kJacobi1dSource), time_outside, both);
    ASSERT_FALSE(threads);
    EXPECT_TRUE(
        std::holds_alternative<kelvo_schedule::CodegenError::InvalidOption>(threads.error().value));
}

} // namespace

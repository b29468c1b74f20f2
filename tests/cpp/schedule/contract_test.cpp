#include "golden.hpp"

#include "kelvo/codegen/layout.hpp"
#include "kelvo/codegen/program.hpp"
#include "kelvo/isl/isl.hpp"
#include "kelvo/module/pipeline.hpp"
#include "kelvo/schedule/contract.hpp"
#include "kelvo/transform/normalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using kelvo_schedule::best_contraction;
using kelvo_schedule::Contraction;
using kelvo_schedule::ExecutionOrder;
using kelvo_schedule::fold_is_safe;

class StorageContraction : public ::testing::Test {
  protected:
    isl::Map map(const std::string& text) {
        auto result = isl::Map::read_from_str(ctx, text);
        if (!result) {
            ADD_FAILURE() << text << ": " << result.error();
            return std::move(*isl::Map::read_from_str(ctx, "{ S[] -> [] }"));
        }
        return std::move(*result);
    }

    isl::Context ctx = isl::Context::new_();
    const ExecutionOrder in_order{true, {}};
};

// One statement S over a domain: when each instance runs (`writes`) and when each of its values
// is read (`reads`), with the contraction that must be found.
struct ContractionCase {
    const char* label;
    const char* writes;
    const char* reads;
    std::optional<Contraction> expected;
};

// A 1-D three-point stencil over time: S[t, i] is read by S[t + 1, i - 1 .. i + 1].
constexpr const char* stencil_writes =
    "[T, N] -> { S[t, i] -> [t, i] : 0 <= t < T and 0 <= i < N }";
constexpr const char* stencil_reads =
    "[T, N] -> { S[t, i] -> [t + 1, j] : 0 <= t < T - 1 and 0 <= i < N and 0 <= j < N and "
    "-1 <= j - i <= 1 }";

const ContractionCase contraction_cases[] = {
    {"a stencil over time keeps two time planes", stencil_writes, stencil_reads, Contraction{0, 2}},
    {"neighbours read two steps later need three planes",
     "[T, N] -> { S[t, i] -> [t, i] : 0 <= t < T and 0 <= i < N }",
     "[T, N] -> { S[t, i] -> [t + 1, i] : 0 <= t < T - 1 and 0 <= i < N; "
     "S[t, i] -> [t + 2, j] : 0 <= t < T - 2 and 0 <= i < N and 0 <= j < N and -1 <= j - i <= 1 }",
     Contraction{0, 3}},
    {"a point read two steps later by itself needs two planes",
     "[T, N] -> { S[t, i] -> [t, i] : 0 <= t < T and 0 <= i < N }",
     "[T, N] -> { S[t, i] -> [t + 1, i] : 0 <= t < T - 1 and 0 <= i < N; "
     "S[t, i] -> [t + 2, i] : 0 <= t < T - 2 and 0 <= i < N }",
     Contraction{0, 2}},
    {"columns computed one after the other keep one column",
     "[T, N] -> { S[t, i] -> [i, t] : 0 <= t < T and 0 <= i < N }",
     "[T, N] -> { S[t, i] -> [i, t + 1] : 0 <= t < T - 1 and 0 <= i < N; "
     "S[t, i] -> [i, t + 2] : 0 <= t < T - 2 and 0 <= i < N }",
     Contraction{1, 1}},
    {"a value read at the very end keeps full storage",
     "[T, N] -> { S[t, i] -> [t, i] : 0 <= t < T and 0 <= i < N }",
     "[T, N] -> { S[t, i] -> [t + 1, i] : 0 <= t < T - 1 and 0 <= i < N; "
     "S[0, i] -> [T, i] : 0 <= i < N }",
     std::nullopt},
    {"a read as far back as a parameter keeps full storage",
     "[T, N] -> { S[t, i] -> [t, i] : 0 <= t < T and 0 <= i < N }",
     "[T, N] -> { S[t, i] -> [t + N, i] : 0 <= t < T - N and 0 <= i < N }", std::nullopt},
    {"a value nobody reads needs a single slot",
     "[N] -> { S[i, j] -> [i, j] : 0 <= i < N and 0 <= j < N }",
     "[N] -> { S[i, j] -> [i, j] : false }", Contraction{0, 1}},
};

TEST_F(StorageContraction, FindsTheSmallestProvenFold) {
    for (const ContractionCase& c : contraction_cases) {
        auto found = best_contraction(map(c.writes), map(c.reads), in_order);
        ASSERT_TRUE(found) << c.label;
        EXPECT_EQ(*found, c.expected) << c.label;
    }
}

TEST_F(StorageContraction, ProvesExactlyTheSafeModuli) {
    const isl::Map writes = map(stencil_writes);
    const isl::Map reads = map(stencil_reads);
    // (dimension, modulus, safe): a time plane must outlive the next step; no fold of the space
    // dimension survives, since a whole row is written before the next step reads the previous.
    const std::vector<std::tuple<unsigned, long, bool>> folds = {
        {0, 1, false}, {0, 2, true},  {0, 3, true},  {0, 7, true},
        {1, 1, false}, {1, 2, false}, {1, 8, false},
    };
    for (const auto& [dimension, modulus, safe] : folds) {
        auto proven = fold_is_safe(writes, reads, dimension, modulus, in_order);
        ASSERT_TRUE(proven) << dimension << " mod " << modulus;
        EXPECT_EQ(*proven, safe) << dimension << " mod " << modulus;
    }
}

TEST_F(StorageContraction, AReadAtTheWritersTimeIsItsOwnOnlyUnderAnInjectiveSchedule) {
    // S[i] reads S[i - 1]: with an injective schedule the reader of i - 1 at time i is the very
    // instance that writes slot i mod 1, and reads before it writes.
    const isl::Map writes = map("[N] -> { S[i] -> [i] : 0 <= i < N }");
    const isl::Map reads = map("[N] -> { S[i] -> [i + 1] : 0 <= i < N - 1 }");
    auto injective = best_contraction(writes, reads, in_order);
    auto shared = best_contraction(writes, reads, ExecutionOrder{false, {}});
    ASSERT_TRUE(injective);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*injective, (Contraction{0, 1}));
    EXPECT_EQ(*shared, (Contraction{0, 2}));
}

TEST_F(StorageContraction, ParallelLoopsCountAsRunningAtOnce) {
    // (writes, reads, parallel dimensions, expected)
    struct Case {
        const char* writes;
        const char* reads;
        std::vector<bool> parallel;
        std::optional<Contraction> expected;
    };
    const char* columns = "[T, N] -> { S[t, i] -> [i, t] : 0 <= t < T and 0 <= i < N }";
    const char* column_reads = "[T, N] -> { S[t, i] -> [i, t + 1] : 0 <= t < T - 1 and 0 <= i < "
                               "N; S[t, i] -> [i, t + 2] : 0 <= t < T - 2 and 0 <= i < N }";
    const std::vector<Case> cases = {
        // Each column in turn: one column of storage is enough.
        {columns, column_reads, {}, Contraction{1, 1}},
        // Columns at once: they may not share storage, but each keeps two time steps.
        {columns, column_reads, {true, false}, Contraction{0, 2}},
        // The points of one time step at once: the steps still follow one another.
        {stencil_writes, stencil_reads, {false, true}, Contraction{0, 2}},
    };
    for (const Case& c : cases) {
        auto found =
            best_contraction(map(c.writes), map(c.reads), ExecutionOrder{true, c.parallel});
        ASSERT_TRUE(found) << c.writes;
        EXPECT_EQ(*found, c.expected) << c.writes << " parallel " << c.parallel.size();
    }
}

// The proofs only save memory. Under a budget too small for them, the locals keep their full
// storage instead of failing the call.
TEST(StorageContractionBudget, RunningOutKeepsFullStorage) {
    auto lowered = kelvo_module::parse_and_lower(kelvo_test::golden::read_file(
        kelvo_test::golden::data_dir() / ".." / ".." / "examples" / "jacobi1d.kelvo"));
    ASSERT_TRUE(lowered) << lowered.error();
    const kelvo_transform::System system = kelvo_transform::normalize_system(std::move(*lowered));
    auto statements = kelvo_schedule::statements(system);
    ASSERT_TRUE(statements) << statements.error().to_string();
    auto schedule = isl::UnionMap::read_from_str(
        system.parameter_domain.context(), "[T] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }");
    ASSERT_TRUE(schedule) << schedule.error();
    // (budget, X contracted)
    const std::vector<std::pair<unsigned long, bool>> budgets = {
        {0, true}, {kelvo_schedule::codegen_max_operations, true}, {1, false}, {50, false}};
    for (const auto& [budget, contracted] : budgets) {
        auto found =
            kelvo_schedule::storage_contractions(system, *statements, *schedule, {}, budget);
        ASSERT_TRUE(found) << budget << ": " << found.error().to_string();
        EXPECT_EQ(found->contains("X"), contracted) << budget;
        if (contracted) {
            EXPECT_EQ(found->at("X"), (Contraction{0, 2})) << budget;
        }
    }
    // Afterwards the context's own budget is back: a whole generation still fits.
    kelvo_codegen::GenerateOptions options;
    options.contract = true;
    auto generated = kelvo_codegen::generate_scheduled_system(
        system, "[T] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }", options);
    ASSERT_TRUE(generated) << generated.error().to_string();
}

TEST(StorageLayout, AContractedDimensionIsIndexedModuloItsPlanes) {
    using kelvo_codegen::flat_access_macro;
    using kelvo_codegen::flat_size_init_stmts;
    using kelvo_codegen::FlatBounds;
    EXPECT_EQ(flat_access_macro("X", 3, Contraction{0, 2}),
              "#define X(i0,i1,i2) X[(((i0) - (X_min0)) % (2)) * (X_size1 * X_size2) + "
              "((i1) - (X_min1)) * (X_size2) + ((i2) - (X_min2)) * (1)]");
    EXPECT_EQ(flat_access_macro("X", 2, Contraction{1, 3}),
              "#define X(i0,i1) X[((i0) - (X_min0)) * (X_size1) + (((i1) - (X_min1)) % (3)) * "
              "(1)]");
    const std::vector<std::string> sizing =
        flat_size_init_stmts("X", FlatBounds{{"1", "0"}, {"T", "N - 1"}}, Contraction{0, 2});
    const std::vector<std::string> expected = {
        "X_min0 = 1;", "X_size0 = min(2, max(0, (T) - (X_min0) + 1));", "X_min1 = 0;",
        "X_size1 = max(0, (N - 1) - (X_min1) + 1);"};
    EXPECT_EQ(sizing, expected);
}

} // namespace

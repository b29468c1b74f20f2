// The interface of a generated program: the sets it carries into a context of its own, the
// layout rule of its arrays, what generation describes, and the questions it answers at given
// parameter values.

#include "codegen_fixture.hpp"

#include "kelvo/codegen/program.hpp"
#include "kelvo/eval/shape.hpp"
#include "kelvo/isl/isl.hpp"
#include "kelvo/module/program_interface.hpp"
#include "kelvo/transform/normalize.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

// The ends of the 64-bit range. Several cases below sit exactly on an end or one step inside it,
// where a clamped box must still return the exact end and a shape may equal long_max but not
// exceed it.
constexpr std::int64_t long_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t long_min = std::numeric_limits<std::int64_t>::min();

using Shapes = std::vector<std::vector<std::int64_t>>;

// The message of a failed call, or "ok".
template <typename T>
std::string fault(const std::expected<T, std::string>& result) {
    // Holds "ok" for a value, so comparing with an expected message also fails, visibly, when a
    // call that should fail succeeds.
    return result ? std::string("ok") : result.error();
}

// Each text is read in one context, copied into another, and must print the same there. The list
// covers named and unnamed tuples, a floor (divisibility) constraint, an existential, a
// disjunction, a set of parameters only, a zero-dimensional set and an empty set.
TEST(SetCopy, KeepsTheSetAndItsNamesInTheOtherContext) {
    isl::Context here = isl::Context::new_();
    isl::Context there = isl::Context::new_();
    const char* texts[] = {
        "[N, M] -> { A[i, j] : 0 <= i < N and 0 <= j < M }",
        "[N] -> { [i] : 0 <= i < N and 2*floor((i)/2) = i }",
        "[N] -> { X[i] : i >= 0 and i <= 9 and exists (e : i = 3e + 1) }",
        "{ [i] : i <= -3 or i >= 3 }",
        "[T, N] -> {  : T > 0 and N >= 3 }",
        "{ S[] }",
        "{ [i] : false }",
    };
    for (const char* text : texts) {
        auto set = isl::Set::read_from_str(here, text);
        ASSERT_TRUE(set) << text;
        auto copied = set->copy_to(there);
        ASSERT_TRUE(copied) << text << ": " << copied.error();
        // Printing alike is not enough: the copy must belong to the target context.
        EXPECT_TRUE(copied->context().same_as(there));
        EXPECT_EQ(copied->to_string(), set->to_string()) << text;
        // Copying leaves no error behind in either context: a reader that checks for one after
        // its work still reads.
        EXPECT_TRUE(isl::UnionMap::read_from_str(here, "{ A[i] -> [i] }")) << text;
        EXPECT_TRUE(isl::UnionMap::read_from_str(there, "{ A[i] -> [i] }")) << text;
    }
}

// The printed text of this set cannot be read back, yet the copy still arrives with its odd names.
// It still answers membership by the parameter named "and".
TEST(SetCopy, NamesIslCannotReadBackStillArrive) {
    isl::Context here = isl::Context::new_();
    isl::Context there = isl::Context::new_();
    auto set = isl::Set::read_from_str(here, "[N] -> { X[i] : 0 <= i < N }");
    ASSERT_TRUE(set);
    // Words of isl's notation and names with blanks print as they are and do not read back.
    auto named = std::move(*set).set_dim_name(isl::DimType::Param, 0, "and");
    named = std::move(*named).set_dim_name(isl::DimType::Out, 0, "my i");
    named = std::move(*named).set_tuple_name("x in");
    ASSERT_TRUE(named) << named.error();
    // This proves that reading the printed text fails in the target context. A copy made by
    // printing and rereading would therefore fail below.
    ASSERT_FALSE(isl::Set::read_from_str(there, named->to_string()));
    auto copied = named->copy_to(there);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->to_string(), named->to_string());
    // With "and" = 4 the set is 0 <= i < 4, so 3 is inside and 4 is not. This shows the renamed
    // parameter kept its place.
    EXPECT_EQ(isl::contains_point(*copied, {{"and", 4}}, std::vector<std::int64_t>{3}), true);
    EXPECT_EQ(isl::contains_point(*copied, {{"and", 4}}, std::vector<std::int64_t>{4}), false);
}

// Each case puts an end of the box at or past a 64-bit end, and the clamped box must give the
// exact or clamped end. For example, 2N with N = long_max / 2 + 1 is long_max + 1, clamped to
// long_max. With N = long_max - 2, N + 5 clamps to long_max while N - 5 stays long_max - 7. The
// plain box refuses every one of these cases.
TEST(ClampedBoundingBox, ReachesTheEndsOfTheLongRange) {
    isl::Context ctx = isl::Context::new_();
    const struct {
        const char* set;
        std::int64_t n;
        std::pair<std::int64_t, std::int64_t> box;
    } cases[] = {
        {"[N] -> { [i] : 0 <= i <= N }", long_max - 1, {0, long_max - 1}},
        {"[N] -> { [i] : 0 <= i <= N }", long_max, {0, long_max}},
        {"[N] -> { [i] : 0 <= i <= 2N }", long_max / 2 + 1, {0, long_max}},
        {"[N] -> { [i] : 2N <= i <= 0 }", long_min / 2 - 1, {long_min, 0}},
        {"[N] -> { [i] : N - 5 <= i <= N + 5 }", long_max - 2, {long_max - 7, long_max}},
    };
    for (const auto& c : cases) {
        auto set = isl::Set::read_from_str(ctx, c.set);
        ASSERT_TRUE(set);
        auto box = isl::clamped_bounding_box(*set, {{"N", c.n}});
        // The result holds an optional box, and both must be present, so a failed call or a
        // missing box both stop the case.
        ASSERT_TRUE(box && *box) << c.set << " at " << c.n;
        EXPECT_EQ(**box, (kelvo_eval::Box{c.box})) << c.set << " at " << c.n;
        // The plain box refuses such coordinates rather than clamp them.
        auto plain = isl::bounding_box(*set, {{"N", c.n}});
        ASSERT_FALSE(plain) << c.set << " at " << c.n;
        EXPECT_EQ(plain.error().message, "value out of range");
    }
}

// Extents count from index 0, so each is the upper bound plus one. {0,6},{0,2} gives 7,3, and
// {2,8} gives 9 even though indices 0 and 1 are unused. With no box, each of the dims gets extent
// 0. A negative lower bound, or an upper bound of long_max (extent long_max + 1), is refused with
// a message naming the array.
TEST(InterfaceShape, LaysOutIndicesFromZero) {
    const isl::ParamValues params{{"N", 7}, {"T", 2}};
    const struct {
        std::size_t dims;
        std::optional<kelvo_eval::Box> box;
        std::variant<std::vector<std::int64_t>, std::string> expected;
    } cases[] = {
        {2, kelvo_eval::Box{{0, 6}, {0, 2}}, std::vector<std::int64_t>{7, 3}},
        {1, kelvo_eval::Box{{2, 8}}, std::vector<std::int64_t>{9}},
        {0, kelvo_eval::Box{}, std::vector<std::int64_t>{}},
        {3, std::nullopt, std::vector<std::int64_t>{0, 0, 0}},
        {1, kelvo_eval::Box{{long_max - 1, long_max - 1}}, std::vector<std::int64_t>{long_max}},
        {2, kelvo_eval::Box{{0, 1}, {-2, 4}},
         std::string("'V' has negative indices in dimension 1 (from -2) at these parameters; only "
                     "domains with indices from 0 up can be laid out as arrays")},
        {1, kelvo_eval::Box{{0, long_max}},
         std::string("the extent of 'V' overflows a C long at N=7, T=2")},
    };
    for (const auto& c : cases) {
        auto shape = kelvo_eval::interface_shape("V", c.dims, c.box, params);
        if (const auto* message = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(fault(shape), *message);
        } else {
            ASSERT_TRUE(shape) << shape.error();
            EXPECT_EQ(*shape, std::get<std::vector<std::int64_t>>(c.expected));
        }
    }
}

// The program of `source` (normalized) under the target mapping `mapping`.
kelvo_codegen::GeneratedProgram generated(std::string_view source, std::string_view mapping = "",
                                          kelvo_codegen::GenerateOptions options = {}) {
    // The source is lowered, normalized, then generated. A generation failure throws
    // InternalError, so a test cannot go on with a missing program.
    kelvo_transform::System system = kelvo_transform::normalize_system(kelvo_test::lowered(source));
    auto program = kelvo_codegen::generate_system_program(system, mapping, options);
    if (!program) {
        throw kelvo::InternalError("test fixture: " + program.error().to_string());
    }
    return std::move(*program);
}

// The system's second parameter is named int, a C keyword. It has one input, a one-dimensional
// output, a zero-dimensional output filled by a reduction, and one local X.
constexpr std::string_view stencil = R"(affine stencil [T, int] -> { : T > 0 and int > 2 }
  inputs
    A0 : {[i] : 0 <= i < int};
  outputs
    A : {[i] : 0 <= i < int};
    total : {[]};
  locals
    X : {[t, i] : 0 <= t <= T and 0 <= i < int};
  let
    X[t, i] = case {
      {: t = 0} : A0[i];
      {: t > 0 and 0 < i < int - 1} : X[t - 1, i - 1] + X[t - 1, i + 1];
      {: t > 0 and (i = 0 or i = int - 1)} : X[t - 1, i];
    };
    A[i] = X[T, i];
    total[] = reduce(+, [i], A0[i]);
.
)";

// X runs at [t, i], and A comes after the last step at time T + 1. The reduction's init comes
// first at [-1, 0], and each reduce step i follows it at [-1, i + 1].
constexpr std::string_view stencil_mapping =
    "[T, int] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i]; total__init[] -> [-1, 0]; "
    "total__reduce[i] -> [-1, i + 1] }";

TEST(GeneratedInterface, DescribesTheFunctionItsTextDefines) {
    kelvo_codegen::GenerateOptions options;
    options.element_type = kelvo_codegen::ElementType::Double;
    options.status = true;
    const kelvo_codegen::GeneratedProgram program = generated(stencil, stencil_mapping, options);
    const kelvo_codegen::ProgramInterface& interface = program.interface;
    EXPECT_EQ(interface.function, "stencil");
    ASSERT_EQ(interface.parameters.size(), 2u);
    EXPECT_EQ(interface.parameters[0].name, "T");
    EXPECT_EQ(interface.parameters[1].name, "int");
    // A C keyword gets another C name; the interface tells both.
    EXPECT_NE(interface.parameters[1].c_name, "int");
    // Only inputs and outputs count as arrays here, in declaration order; the local X is listed
    // separately in locals.
    ASSERT_EQ(interface.arrays.size(), 3u);
    const struct {
        const char* name;
        kelvo_codegen::ArrayRole role;
        std::uint32_t dims;
    } arrays[] = {{"A0", kelvo_codegen::ArrayRole::Input, 1},
                  {"A", kelvo_codegen::ArrayRole::Output, 1},
                  {"total", kelvo_codegen::ArrayRole::Output, 0}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(interface.arrays[k].name, arrays[k].name);
        EXPECT_EQ(interface.arrays[k].role, arrays[k].role);
        EXPECT_EQ(interface.arrays[k].dims, arrays[k].dims);
    }
    EXPECT_EQ(interface.arrays[1].domain.to_string(), "[T, int] -> { [i] : 0 <= i < int }");
    // The source's int > 2 prints as int >= 3, isl's form for the same integer constraint.
    EXPECT_EQ(interface.parameter_domain.to_string(), "[T, int] -> {  : T > 0 and int >= 3 }");
    EXPECT_EQ(interface.locals, std::vector<std::string>{"X"});
    EXPECT_EQ(interface.element_type, kelvo_codegen::ElementType::Double);
    EXPECT_EQ(interface.layout, kelvo_codegen::ArrayLayout::Rows);
    EXPECT_EQ(interface.returns, kelvo_codegen::ReturnConvention::Status);
    // The text declares exactly that function.
    const std::string signature = "int stencil(long " + interface.parameters[0].argument +
                                  ", long " + interface.parameters[1].argument + ", double* " +
                                  interface.arrays[0].argument + ", double* " +
                                  interface.arrays[1].argument + ", double* " +
                                  interface.arrays[2].argument + ");\n";
    // With status the function returns int. Parameters come first as long, then every array as a
    // flat double*, including the zero-dimensional total.
    EXPECT_NE(program.c_source.find(signature), std::string::npos) << program.c_source;
    // Default options give the Void return convention.
    EXPECT_EQ(generated(stencil, stencil_mapping).interface.returns,
              kelvo_codegen::ReturnConvention::Void);
}

TEST(StandaloneInterface, AnswersAtGivenParameters) {
    auto standalone =
        kelvo_module::StandaloneInterface::copy_of(generated(stencil, stencil_mapping).interface);
    ASSERT_TRUE(standalone) << standalone.error().to_string();
    EXPECT_EQ(standalone->parameter_domain_text(), "[T, int] -> {  : T > 0 and int >= 3 }");
    // Parameters are matched by name, not by order. Shapes follow array order A0, A, total, and
    // the zero-dimensional total has the empty shape.
    EXPECT_EQ(standalone->shapes({{"int", 5}, {"T", 2}}), (Shapes{{5}, {5}, {}}));
    // Outside the parameter domain the arrays still have shapes; an empty domain has zeros.
    EXPECT_EQ(standalone->shapes({{"T", 0}, {"int", 0}}), (Shapes{{0}, {0}, {}}));
    // Indices below `int` reach an extent of exactly the largest long.
    EXPECT_EQ(standalone->shapes({{"T", 1}, {"int", long_max}}),
              (Shapes{{long_max}, {long_max}, {}}));
    // A missing parameter fails the call, naming the parameter.
    EXPECT_EQ(fault(standalone->shapes({{"T", 1}})), "missing value for parameter 'int'");
    // An unknown parameter is refused even though every real parameter is given.
    EXPECT_EQ(fault(standalone->accepts({{"T", 1}, {"int", 3}, {"N", 3}})),
              "'N' is not a parameter of stencil");
    // accepts tests T > 0 and int >= 3. {1, 2} fails on int and {0, 3} on T; both ends of the
    // range are taken without overflow.
    const struct {
        std::int64_t t, n;
        bool inside;
    } points[] = {{1, 3, true},
                  {1, 2, false},
                  {0, 3, false},
                  {long_max, long_max, true},
                  {long_min, 3, false}};
    for (const auto& p : points) {
        EXPECT_EQ(standalone->accepts({{"T", p.t}, {"int", p.n}}), p.inside) << p.t << ", " << p.n;
    }
}

// The interface is copied inside a scope, so the generated program is destroyed before use. Four
// threads then call shapes 50 times each with a different int, and each must see its own extents.
TEST(StandaloneInterface, OutlivesTheSystemAndServesAnyThread) {
    std::optional<kelvo_module::StandaloneInterface> standalone;
    {
        auto copied = kelvo_module::StandaloneInterface::copy_of(
            generated(stencil, stencil_mapping).interface);
        ASSERT_TRUE(copied);
        standalone.emplace(std::move(*copied));
    }
    std::vector<Shapes> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // Each thread writes only its own slot seen[k], so the threads share the interface but no
        // result.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 50; ++round) {
                // A failed call leaves an empty Shapes, which then mismatches below instead of
                // throwing inside the thread.
                seen[k] = standalone->shapes({{"T", 3}, {"int", static_cast<std::int64_t>(k + 3)}})
                              .value_or(Shapes{});
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const auto n = static_cast<std::int64_t>(k + 3);
        EXPECT_EQ(seen[k], (Shapes{{n}, {n}, {}}));
    }
}

} // namespace

/*
 * Builds six systems by hand with IrBuilder, which between them reach the printing rules. Each one
 * is compared against the printer golden files in three renderings: show, ashow and print_ast.
 * Parameterized tables then check the text helpers the printers use: filling in domain
 * constraints, printing affine functions, naming inputs, building signed terms, indenting and
 * quoting. The last tests drive ShowPrinter directly. They cover when a dependence is printed in
 * array form and when a domain's dimensions are renamed to the names in scope.
 */
#include "golden.hpp"
#include "ir_fixture.hpp"

#include "kelvo/transform/print.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kelvo_test;

// P is the parameter context shared by the systems, D1 and D2 are one- and two-dimensional domains
// over 0 <= i, j < N, and S0 is zero-dimensional for scalar values.
constexpr std::string_view P = "[N] -> { : N >= 2 }";
constexpr std::string_view D1 = "[N] -> { [i] : 0 <= i < N }";
constexpr std::string_view D2 = "[N] -> { [i, j] : 0 <= i < N and 0 <= j < N }";
constexpr std::string_view S0 = "[N] -> { [] }";

// --- Systems that reach every printing rule ---

// Literals, unary operators (wrapped operands, the parenthesized array form in both modes), a
// universe domain, a scalar equation.
System literals_system(const IrBuilder& b) {
    // X = -(identity@A) + 007 * 1.50; the literals keep their source spelling, so the golden text
    // shows how Int and Real texts are printed.
    Expr x = b.node(
        K::Binary{
            "+",
            b.node(K::Unary{"-", b.node(K::Dependence{b.fn("{ [i] -> [i] }"),
                                                      b.node(K::Variable{"A"}, D1, D1)},
                                        D1, D1)},
                   D1, D1),
            b.node(K::Binary{"*", b.node(K::Int{"007"}, D1), b.node(K::Real{"1.50"}, D1)}, D1)},
        D1, D1);
    // Y is scalar: if true then !false else - - 1, with a unary applied to a unary.
    Expr y = b.node(
        K::If{b.node(K::Bool{true}, S0), b.node(K::Unary{"!", b.node(K::Bool{false}, S0)}, S0),
              b.node(K::Unary{"-", b.node(K::Unary{"-", b.node(K::Int{"1"}, S0)}, S0)}, S0)},
        S0, S0);
    std::vector<Equation> equations;
    equations.push_back(IrBuilder::standard("X", {"i"}, std::move(x)));
    equations.push_back(IrBuilder::standard("Y", {}, std::move(y)));
    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set(P), std::move(equations)});
    std::vector<Variable> inputs;
    inputs.push_back(b.variable("A", D1));
    std::vector<Variable> outputs;
    outputs.push_back(b.variable("X", D1));
    outputs.push_back(b.variable("Y", S0));
    // System fields in order: name, parameter domain, inputs, outputs, locals and bodies.
    return System{"literals",         b.set(P), std::move(inputs),
                  std::move(outputs), {},       std::move(bodies)};
}

// Dependences: negative and fractional coefficients, a division term, a parameter, an all-zero
// output, a constant under a non-identity function, more inputs than names (named and unnamed
// inputs), and operands that are not variables.
System dependences_system(const IrBuilder& b) {
    // Wraps an operand in a dependence with the given function; the expression domain defaults to
    // D1.
    auto dep = [&](std::string_view f, Expr operand, std::string_view exp = D1) {
        return b.node(K::Dependence{b.fn(f), std::move(operand)}, exp);
    };
    auto var = [&](std::string name, std::string_view exp) {
        return b.node(K::Variable{std::move(name)}, exp);
    };
    // The identity on two inputs that have no names.
    isl::Space unnamed = must(b.map("{ [a] -> [a + 1, 0] }").range(), "range").space();
    isl::MultiAff identity_unnamed =
        must(isl::MultiAff::identity_on_domain_space(std::move(unnamed)), "identity");

    std::vector<Equation> equations;
    // C reads A through negative and scaled coefficients, and B through a division term.
    equations.push_back(IrBuilder::standard(
        "C", {"i", "j"},
        b.node(K::Binary{"+", dep("{ [i, j] -> [2i - 1, -j] }", var("A", D2), D2),
                         dep("{ [i, j] -> [((i + j)/2)] }", var("B", D1), D2)},
               D2, D2)));
    // A floor division, and the literal 5 under a function into the zero-dimensional space.
    equations.push_back(
        IrBuilder::standard("D", {"i"},
                            b.node(K::Binary{"-", dep("{ [i] -> [floor(i/2)] }", var("B", D1)),
                                             dep("{ [i] -> [] }", b.node(K::Int{"5"}, S0))},
                                   D1)));
    // The parameter N appears in the first function; the second function has three inputs while
    // only i is in scope.
    equations.push_back(IrBuilder::standard(
        "D", {"i"},
        b.node(K::Binary{"*", dep("[N] -> { [i] -> [N - 1 - i] }", var("B", D1)),
                         dep("{ [i, j, k] -> [k] }", var("B", D1))},
               D1)));
    // The operand here is a binary expression, not a variable.
    equations.push_back(IrBuilder::standard(
        "D", {"i"},
        dep("{ [i] -> [i, i] }",
            b.node(K::Binary{"+", var("A", D2), b.node(K::Int{"1"}, D2)}, D2))));
    // The operand here is an if expression.
    equations.push_back(IrBuilder::standard(
        "D", {"i"},
        dep("{ [i] -> [i] }", b.node(K::If{b.node(K::Bool{true}, D1), b.node(K::Int{"1"}, D1),
                                           b.node(K::Int{"0"}, D1)},
                                     D1))));
    // The function's output is the constant 0.
    equations.push_back(IrBuilder::standard("D", {"i"}, dep("{ [i] -> [0] }", var("B", D1))));
    equations.push_back(IrBuilder::standard(
        "D", {"i"}, b.node(K::Dependence{std::move(identity_unnamed), var("B", D1)}, D1)));

    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set(P), std::move(equations)});
    std::vector<Variable> inputs;
    inputs.push_back(b.variable("A", D2));
    inputs.push_back(b.variable("B", D1));
    std::vector<Variable> outputs;
    outputs.push_back(b.variable("C", D2));
    outputs.push_back(b.variable("D", D1));
    return System{"deps", b.set(P), std::move(inputs), std::move(outputs), {}, std::move(bodies)};
}

// Domains: a universe domain, a disjunction, bodies with and without a when clause, a body
// without equations, restrictions and a convolution whose domains are renamed in array mode
// (also when the set has more dimensions than names in scope), wrapped binary operands.
System domains_system(const IrBuilder& b) {
    // The first body's restriction set names its dimension x, and the convolution works over a
    // two-dimensional space k, l.
    std::vector<Equation> first;
    first.push_back(IrBuilder::standard(
        "W", {"i"},
        b.node(
            K::Restrict{
                b.set("[N] -> { [x] : x >= 1 }"),
                b.node(K::Dependence{b.fn("{ [i] -> [i] }"), b.node(K::Variable{"U"}, D1)}, D1)},
            D1, D1)));
    first.push_back(
        IrBuilder::standard("W", {"i"},
                            b.node(K::Convolution{b.set("{ [k, l] : -1 <= k <= 1 and l = 0 }"),
                                                  b.node(K::Int{"1"}, "{ [k, l] }"),
                                                  b.node(K::Variable{"U"}, "{ [k, l] }")},
                                   D1)));
    std::vector<Equation> third;
    // A sum whose operands are a restriction and an auto restriction, both of them wrapped binary
    // operands.
    third.push_back(
        IrBuilder::standard("W", {"i"},
                            b.node(K::Binary{"+",
                                             b.node(K::Restrict{b.set("[N] -> { [i] : i < 5 }"),
                                                                b.node(K::Variable{"V"}, D1)},
                                                    D1),
                                             b.node(K::AutoRestrict{b.node(K::Int{"0"}, D1)}, D1)},
                                   D1)));
    // The restriction set has three dimensions a, b, c while only i and j are in scope.
    third.push_back(IrBuilder::standard(
        "L", {"i", "j"},
        b.node(K::Restrict{b.set("[N] -> { [a, b, c] : a < b < c }"), b.node(K::Int{"2"}, D2)},
               D2)));

    std::vector<SystemBody> bodies;
    // Three bodies: one for N >= 10 with equations, one for 2 <= N <= 9 with none, and one for N >
    // 1.
    bodies.push_back(SystemBody{b.set("[N] -> { : N >= 10 }"), std::move(first)});
    bodies.push_back(SystemBody{b.set("[N] -> { : 2 <= N <= 9 }"), {}});
    bodies.push_back(SystemBody{b.set("[N] -> { : N > 1 }"), std::move(third)});
    std::vector<Variable> inputs;
    inputs.push_back(b.variable("U", "[N] -> { [i] }"));
    // V's domain is a disjunction of two pieces.
    inputs.push_back(b.variable("V", "[N] -> { [i] : i >= 0 or i <= -5 }"));
    std::vector<Variable> outputs;
    outputs.push_back(b.variable("W", D1));
    std::vector<Variable> locals;
    locals.push_back(b.variable("L", D2));
    return System{"domains",          b.set(P),          std::move(inputs),
                  std::move(outputs), std::move(locals), std::move(bodies)};
}

// Reductions (named and external operators, the arg form), cases with and without a name,
// multi-argument calls (also without an operator), selections through relations with named
// and unnamed outputs, and a use equation.
System reductions_system(const IrBuilder& b) {
    constexpr std::string_view body_space = "[N] -> { [i, j] : 0 <= i < N and 0 <= j < N }";
    // Reads A through f, using exp as both the expression domain and the context domain.
    auto read_a = [&](std::string_view f, std::string_view exp) {
        return b.node(K::Dependence{b.fn(f), b.node(K::Variable{"A"}, D2)}, exp, exp);
    };

    std::vector<Equation> equations;
    // S is a plain sum over j, with the leading flag false.
    equations.push_back(
        IrBuilder::standard("S", {"i"},
                            b.node(K::Reduce{false,
                                             Operator::named("+"),
                                             b.fn("{ [i, j] -> [i] }"),
                                             {"i", "j"},
                                             read_a("{ [i, j] -> [i, j] }", body_space)},
                                   D1, D1)));
    // M is the reduction with the leading flag set, using an external operator over a max of A and
    // 0.
    equations.push_back(IrBuilder::standard(
        "M", {"i"},
        b.node(K::Reduce{true,
                         Operator::external("lib.ops.amax"),
                         b.fn("{ [i, j] -> [i] }"),
                         {"i", "j"},
                         b.node(K::MultiArg{Operator::named("max"),
                                            exprs(read_a("{ [i, j] -> [i, j] }", body_space),
                                                  b.node(K::Int{"0"}, body_space))},
                                body_space)},
               D1)));
    // T splits into a named case whose branches are restrictions at i < 5 and i >= 5; the second
    // branch calls an external function.
    equations.push_back(IrBuilder::standard(
        "T", {"i"},
        b.node(
            K::Case{
                "split",
                exprs(b.node(K::Restrict{b.set("[N] -> { [i] : i < 5 }"), b.node(K::Int{"1"}, D1)},
                             "[N] -> { [i] : 0 <= i <= 4 }"),
                      b.node(K::Restrict{b.set("[N] -> { [i] : i >= 5 }"),
                                         b.node(K::MultiArg{Operator::external("ext.f"),
                                                            exprs(b.node(K::Variable{"S"}, D1),
                                                                  b.node(K::Real{"2.0"}, D1))},
                                                D1)},
                             "[N] -> { [i] : 5 <= i < N }"))},
            D1, D1)));
    // An unnamed case with a single auto-restricted branch, whose multi-argument call has an empty
    // operator name.
    equations.push_back(IrBuilder::standard(
        "T", {"i"},
        b.node(K::Case{std::nullopt,
                       exprs(b.node(
                           K::AutoRestrict{b.node(K::MultiArg{Operator::named(""),
                                                              exprs(b.node(K::Variable{"S"}, D1),
                                                                    b.node(K::Variable{"M"}, D1))},
                                                  D1)},
                           D1))},
               D1)));
    // A selection through a relation with named outputs a and o.
    equations.push_back(IrBuilder::standard(
        "R", {"i"},
        b.node(K::Select{b.map("{ [i] -> [a, o] : a = i and 0 <= o < i }"),
                         read_a("{ [a, o] -> [a, o] }", "{ [a, o] : 0 <= o < a }")},
               D1)));
    // A selection through a relation with an unnamed output i + 1.
    equations.push_back(IrBuilder::standard(
        "R", {"i"},
        b.node(K::Select{b.map("{ [i] -> [i + 1] }"),
                         read_a("{ [x] -> [x, x] }", "[N] -> { [x] : 0 <= x < N }")},
               D1)));
    // A use equation calling lib.sub with two expression lists, the second of which includes a
    // dependence.
    equations.push_back(Equation(UseEquation{
        "lib.sub", exprs(b.node(K::Variable{"S"}, D1), b.node(K::Variable{"M"}, D1)),
        exprs(
            b.node(K::Variable{"A"}, D2),
            b.node(K::Dependence{b.fn("{ [i] -> [i, i] }"), b.node(K::Variable{"A"}, D2)}, D1))}));

    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set(P), std::move(equations)});
    std::vector<Variable> inputs;
    inputs.push_back(b.variable("A", D2));
    std::vector<Variable> outputs;
    for (std::string name : {"S", "M", "T", "R"}) {
        outputs.push_back(b.variable(name, D1));
    }
    return System{"reductions",       b.set(P), std::move(inputs),
                  std::move(outputs), {},       std::move(bodies)};
}

// Index functions with fractional and negative coefficients, and an index polynomial.
System index_values_system(const IrBuilder& b) {
    std::vector<Equation> equations;
    equations.push_back(IrBuilder::standard(
        "F", {"i"}, b.node(K::IndexFunction{b.fn("[N] -> { [i] -> [(2i + N)/3] }")}, D1, D1)));
    equations.push_back(IrBuilder::standard(
        "G", {"i"},
        b.node(K::IndexPolynomial{b.poly("[N] -> { [i] -> ((1/2) * i^2 + N) : 0 <= i < N }")},
               D1)));
    equations.push_back(IrBuilder::standard(
        "F", {"i"},
        b.node(K::Binary{"-", b.node(K::IndexFunction{b.fn("{ [i] -> [-i + 3] }")}, D1),
                         b.node(K::IndexFunction{b.fn("{ [i] -> [(-i - 1)/2] }")}, D1)},
               D1)));
    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set(P), std::move(equations)});
    std::vector<Variable> outputs;
    outputs.push_back(b.variable("F", D1));
    outputs.push_back(b.variable("G", D1));
    return System{"values", b.set(P), {}, std::move(outputs), {}, std::move(bodies)};
}

// No name, no parameters, no variables; one body without equations.
System empty_system(const IrBuilder& b) {
    std::vector<SystemBody> bodies;
    bodies.push_back(SystemBody{b.set("{ : }"), {}});
    return System{"", b.set("{ : }"), {}, {}, {}, std::move(bodies)};
}

// name is both the test's suffix and the key of its golden files; build produces the system from
// the shared builder.
struct GoldenCase {
    const char* name;
    std::function<System(const IrBuilder&)> build;
};

// gtest calls this to print a parameter, so failures show the case name rather than raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

const GoldenCase golden_cases[] = {
    {"literals", literals_system},         {"dependences", dependences_system},
    {"domains", domains_system},           {"reductions", reductions_system},
    {"index_values", index_values_system}, {"empty", empty_system},
};

class PrinterGolden : public testing::TestWithParam<GoldenCase> {};

// A fresh builder per test, so the cases do not depend on each other.
TEST_P(PrinterGolden, MatchesExpected) {
    IrBuilder b;
    System system = GetParam().build(b);
    kelvo_test::golden::check(
        "printer", GetParam().name,
        {{"show", show(system)}, {"ashow", ashow(system)}, {"print", print_ast(system)}});
}

// gtest test names may only contain letters, digits and underscores, so every case name must keep
// to those characters.
INSTANTIATE_TEST_SUITE_P(Cases, PrinterGolden, testing::ValuesIn(golden_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

using namespace kelvo_test;

struct ColonCase {
    const char* text;
    const char* expected;
};

void PrintTo(const ColonCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class EnsureDomainColon : public testing::TestWithParam<ColonCase> {};

// Every disjunct without constraints gains " : 1 = 1", and pieces that already have a colon are
// only trimmed.
TEST_P(EnsureDomainColon, Normalizes) {
    EXPECT_EQ(ensure_domain_colon(GetParam().text), GetParam().expected);
}

// For example, "{A[i];B[j] : j > 0}" splits at the top-level semicolon into A[i] and B[j] : j > 0.
// The first piece gains " : 1 = 1", and the pieces are joined with "; " inside "{ }". In "{ [i];
// }" the empty second piece stays empty, which leaves two spaces before the brace.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureDomainColon,
    testing::Values(ColonCase{"{ [i] }", "{ [i] : 1 = 1 }"},
                    ColonCase{"[N] -> { [i] : 0 <= i < N }", "[N] -> { [i] : 0 <= i < N }"},
                    ColonCase{"{  : N > 0 }", "{ : N > 0 }"},
                    // Disjuncts are split at top-level semicolons only, and each is trimmed.
                    ColonCase{"{A[i];B[j] : j > 0}", "{ A[i] : 1 = 1; B[j] : j > 0 }"},
                    ColonCase{"{ [a;b] }", "{ [a;b] : 1 = 1 }"},
                    // A colon nested in brackets is not a constraint separator.
                    ColonCase{"{ [(a : b)] }", "{ [(a : b)] : 1 = 1 }"},
                    ColonCase{"{ [i] : exists (e0 = floor((i)/2): 2e0 = i) }",
                              "{ [i] : exists (e0 = floor((i)/2): 2e0 = i) }"},
                    // Empty pieces stay empty.
                    ColonCase{"{  }", "{  }"}, ColonCase{"{ [i]; }", "{ [i] : 1 = 1;  }"},
                    // Without a brace pair the text is unchanged.
                    ColonCase{"[i] : i > 0", "[i] : i > 0"}, ColonCase{"} [i] {", "} [i] {"},
                    // The text after the last brace is dropped.
                    ColonCase{"{ [i] } tail", "{ [i] : 1 = 1 }"}));

struct FunctionCase {
    const char* function;
    std::vector<std::string> names;
    const char* expected;
};

void PrintTo(const FunctionCase& c, std::ostream* os) {
    *os << c.function;
}

class FunctionText : public testing::TestWithParam<FunctionCase> {};

// function_str prints a function as (inputs->outputs), naming the inputs from the given list.
TEST_P(FunctionText, PrintsAffineOutputs) {
    IrBuilder b;
    EXPECT_EQ(function_str(b.fn(GetParam().function), GetParam().names), GetParam().expected);
}

// Example of the common denominator: i/2 + j/3 over the denominator 6 becomes 3i/6 + 2j/6, printed
// as (3*i + 2*j)/6. In the first fallback case, 4611686018427387904i + i/3 over 3 has the
// numerator coefficient 3 * 4611686018427387904 + 1 = 13835058055282163713, which exceeds the
// largest signed 64-bit value. The second fallback case's coefficient does not fit in 64 bits
// either, so both are printed in isl notation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionText,
    testing::Values(
        FunctionCase{"{ [i] -> [(2i - 1)] }", {"i"}, "(i->2*i - 1)"},
        FunctionCase{"{ [i] -> [(-i)] }", {"i"}, "(i->-i)"},
        FunctionCase{"{ [i] -> [(1 - i)] }", {"i"}, "(i->-i + 1)"},
        FunctionCase{"{ [i] -> [(0)] }", {"i"}, "(i->0)"},
        FunctionCase{"{ [i] -> [(-7)] }", {"i"}, "(i->-7)"},
        FunctionCase{"{ [i] -> [(i)/2] }", {"i"}, "(i->(i)/2)"},
        FunctionCase{"{ [i] -> [(-3i - 1)/4] }", {"i"}, "(i->(-3*i - 1)/4)"},
        // Coefficients with different denominators are scaled to the common one.
        FunctionCase{"{ [i, j] -> [(i/2 + j/3)] }", {"i", "j"}, "(i,j->(3*i + 2*j)/6)"},
        // Division terms carry their coefficient, even 1, and are printed recursively.
        FunctionCase{"{ [i] -> [floor(i/2)] }", {"i"}, "(i->1*floor((i)/2))"},
        FunctionCase{"{ [i] -> [i - 2 * floor(i/2)] }", {"i"}, "(i->i - 2*floor((i)/2))"},
        FunctionCase{"{ [i] -> [(floor((i)/2) + floor((i)/3))/2] }",
                     {"i"},
                     "(i->(1*floor((i)/2) + 1*floor((i)/3))/2)"},
        // Parameters come first, then inputs, then divisions, then the constant.
        FunctionCase{"[N, M] -> { [i] -> [(5 + i - M + 2N)] }", {"i"}, "(i->2*N - M + i + 5)"},
        // Names are positional; extra names are ignored, missing ones come from the function.
        FunctionCase{"{ [i, j] -> [(j), (i)] }", {"j", "i"}, "(j,i->i,j)"},
        FunctionCase{"{ [i] -> [(i)] }", {"a", "b", "c"}, "(a->a)"},
        FunctionCase{"{ [i, j] -> [(i + j)] }", {"t"}, "(t,j->t + j)"},
        FunctionCase{"{ [i, j] -> [(i + j)] }", {}, "(i,j->i + j)"},
        FunctionCase{"{ [] -> [(5)] }", {"i"}, "(->5)"},
        FunctionCase{"{ [i] -> [] }", {"i"}, "(i->)"},
        // Weights that do not fit in 64 bits fall back to isl notation.
        FunctionCase{"{ [i] -> [(4611686018427387904i + i/3)] }",
                     {"i"},
                     "{ [i] -> [(13835058055282163713i)/3] }"},
        FunctionCase{"{ [i] -> [(100000000000000000000i)] }",
                     {"i"},
                     "{ [i] -> [(100000000000000000000i)] }"}));

TEST(FunctionText, NamesUnnamedInputsByPosition) {
    IrBuilder b;
    // The range of this map has three unnamed dimensions, so the identity built on it has three
    // unnamed inputs.
    isl::Space space = must(b.map("{ [a] -> [a + 1, 0, a] }").range(), "range").space();
    isl::MultiAff identity = must(isl::MultiAff::identity_on_domain_space(std::move(space)), "id");

    // With one name, the first input is called t and the others get positional names i1 and i2;
    // complete is false because some input had no name given.
    ResolvedNames resolved = resolve_in_names(identity, std::vector<std::string>{"t"});
    EXPECT_EQ(resolved.inputs, (std::vector<std::string>{"t", "i1", "i2"}));
    EXPECT_FALSE(resolved.complete);
    // With no names at all, every input is named by its position, i0 to i2.
    EXPECT_EQ(function_str(identity, {}), "(i0,i1,i2->i0,i1,i2)");

    resolved = resolve_in_names(identity, std::vector<std::string>{"a", "b", "c"});
    EXPECT_EQ(resolved.inputs, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(resolved.complete);
}

TEST(FunctionText, NamesUnnamedParametersByPosition) {
    IrBuilder b;
    isl::MultiAff f = b.fn("[N] -> { [i] -> [(N + i)] }");
    // The parameter N is printed with its own name, ahead of the input i.
    std::vector<std::string> outputs =
        multi_aff_output_exprs(f, std::vector<std::string>{"i"}).value();
    EXPECT_EQ(outputs, std::vector<std::string>{"N + i"});
    // aff_text takes the parameter names it is given.
    isl::Aff aff = must(f.get_aff(0), "aff");
    // With parameter names given, the parameter is printed first, p0, followed by the input x.
    EXPECT_EQ(aff_text(aff, std::vector<std::string>{"x"}, std::vector<std::string>{"p0"}),
              "p0 + x");
    // Fewer names than the affine expression has dimensions: unavailable.
    EXPECT_EQ(aff_text(aff, std::vector<std::string>{}, std::vector<std::string>{"p0"}),
              std::nullopt);
}

// A zero coefficient adds nothing, so six calls leave five terms. A coefficient of plus or minus
// one gives the bare text with only the sign flag set, unless the last argument is true, which
// keeps "1*" as in floor(k). A negative coefficient stores its magnitude and sets negative; for
// INT64_MIN that magnitude, 9223372036854775808, does not fit in int64 but is still printed
// exactly.
TEST(PushTerm, SignAndCoefficient) {
    std::vector<Term> terms;
    push_term(terms, 0, "i", true);
    push_term(terms, 1, "i", false);
    push_term(terms, -1, "j", false);
    push_term(terms, 1, "floor(k)", true);
    push_term(terms, -3, "k", false);
    push_term(terms, INT64_MIN, "m", false);
    ASSERT_EQ(terms.size(), 5u);
    EXPECT_EQ(terms[0].text, "i");
    EXPECT_FALSE(terms[0].negative);
    EXPECT_EQ(terms[1].text, "j");
    EXPECT_TRUE(terms[1].negative);
    EXPECT_EQ(terms[2].text, "1*floor(k)");
    EXPECT_EQ(terms[3].text, "3*k");
    EXPECT_TRUE(terms[3].negative);
    EXPECT_EQ(terms[4].text, "9223372036854775808*m");
    EXPECT_TRUE(terms[4].negative);
}

struct PushCase {
    const char* text;
    std::size_t depth;
    const char* expected;
};

void PrintTo(const PushCase& c, std::ostream* os) {
    *os << kelvo_transform::quoted(c.text);
}

class Push : public testing::TestWithParam<PushCase> {};

// push appends text to out with four spaces per depth level before each line, ending every line
// with a newline.
TEST_P(Push, IndentsEveryLine) {
    std::string out = "x\n";
    push(out, GetParam().depth, GetParam().text);
    EXPECT_EQ(out, std::string("x\n") + GetParam().expected);
}

// Traced: empty text adds nothing, and a trailing newline adds no extra line. A lone "\n" becomes
// one indented blank line. "\r\n" counts as a line break, while a lone "\r" stays in the text, so
// "a\r\nb\r" gives "    a\n    b\r\n". Depth 2 means eight spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, Push,
    testing::Values(PushCase{"", 3, ""}, PushCase{"a", 0, "a\n"}, PushCase{"a", 2, "        a\n"},
                    PushCase{"a\nb", 1, "    a\n    b\n"}, PushCase{"a\n", 1, "    a\n"},
                    PushCase{"\n", 1, "    \n"}, PushCase{"a\n\nb\n", 1, "    a\n    \n    b\n"},
                    PushCase{"a\r\nb\r", 1, "    a\n    b\r\n"}, PushCase{"a\rb", 0, "a\rb\n"}));

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(kelvo_transform::quoted(""), "\"\"");
    EXPECT_EQ(kelvo_transform::quoted("i"), "\"i\"");
    EXPECT_EQ(kelvo_transform::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(kelvo_transform::quoted("\n\r\t"), "\"\\n\\r\\t\"");
    // The explicit length 3 keeps the embedded NUL, which the constructor taking a plain C string
    // would cut off.
    EXPECT_EQ(kelvo_transform::quoted(std::string("a\0b", 3)), "\"a\\0b\"");
    EXPECT_EQ(kelvo_transform::quoted("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
    // C1 controls are escaped; other non-ASCII text is kept as is.
    EXPECT_EQ(kelvo_transform::quoted("\xc2\x85\xc3\xa9"), "\"\\u{85}\xc3\xa9\"");
}

// The array form needs a variable or literal operand, names covering every input, and printable
// outputs; the unary operand uses it in both modes.
TEST(ShowPrinter, ArrayFormTest) {
    IrBuilder b;
    constexpr std::string_view d = "{ [i, j] }";
    auto dep = [&](std::string_view f, Expr operand) {
        return b.node(K::Dependence{b.fn(f), std::move(operand)}, d);
    };
    std::vector<std::string> names{"i", "j"};
    // false selects show mode and true selects ashow, the array mode.
    const ShowPrinter show_printer(false);
    const ShowPrinter ashow_printer(true);

    Expr on_variable = dep("{ [i, j] -> [j, i] }", b.node(K::Variable{"X"}, d));
    // Show mode always prints the function and then @X; array mode writes the read as X indexed by
    // the function's outputs.
    EXPECT_EQ(show_printer.expr(on_variable, names), "(i,j->j,i)@X");
    EXPECT_EQ(ashow_printer.expr(on_variable, names), "X[j,i]");

    for (const char* literal : {"3", "2.5"}) {
        Expr on_literal = dep("{ [i, j] -> [i] }", b.node(K::Int{literal}, d));
        // Int and Real literals also take the array form in array mode.
        EXPECT_EQ(ashow_printer.expr(on_literal, names), std::string(literal) + "[i]");
    }
    Expr on_bool = dep("{ [i, j] -> [i] }", b.node(K::Bool{false}, d));
    EXPECT_EQ(ashow_printer.expr(on_bool, names), "false[i]");

    // The operand of a dependence keeps the names in scope of the dependence itself.
    Expr on_dependence =
        dep("{ [i, j] -> [i] }", dep("{ [k] -> [k, k] }", b.node(K::Variable{"X"}, d)));
    // The outer dependence has a dependence as its operand, so it is printed as a function. The
    // inner one is printed in array form with the outer names i and j: its input k takes the first
    // name, i, giving X[i,i].
    EXPECT_EQ(ashow_printer.expr(on_dependence, names), "(i,j->i)@X[i,i]");

    Expr too_few_names = dep("{ [i, j] -> [i] }", b.node(K::Variable{"X"}, d));
    // One name for two inputs leaves the names incomplete, so array form is refused; the second
    // input keeps the function's own name j.
    EXPECT_EQ(ashow_printer.expr(too_few_names, std::vector<std::string>{"t"}), "(t,j->t)@X");

    Expr negated =
        b.node(K::Unary{"-", dep("{ [i, j] -> [i + j] }", b.node(K::Variable{"X"}, d))}, d);
    // The operand of a unary takes the array form in both modes and is wrapped as "- ( )".
    EXPECT_EQ(show_printer.expr(negated, names), "- (X[i + j])");
    EXPECT_EQ(ashow_printer.expr(negated, names), "- (X[i + j])");
    Expr negated_incomplete =
        b.node(K::Unary{"-", dep("{ [i, j] -> [i + j] }", b.node(K::Variable{"X"}, d))}, d);
    // With only i in scope the names are incomplete, so even under a unary the operand falls back
    // to the function form.
    EXPECT_EQ(show_printer.expr(negated_incomplete, std::vector<std::string>{"i"}),
              "- (i,j->i + j)@X");
}

TEST(ShowPrinter, DomainRenamingOnlyInArrayMode) {
    IrBuilder b;
    isl::Set set = b.set("[N] -> { [a, b] : 0 <= a < b < N and a >= 0 }");
    std::vector<std::string> names{"i", "j", "k"};
    // In show mode the set keeps its own dimension names, and isl prints its simplified
    // constraints.
    EXPECT_EQ(ShowPrinter(false).domain_str(set, names), "{ [a, b] : a >= 0 and a < b < N }");
    // Array mode renames the dimensions by position; the third name k is unused because the set
    // has only two dimensions.
    EXPECT_EQ(ShowPrinter(true).domain_str(set, names), "{ [i, j] : i >= 0 and i < j < N }");
    // With one name only the first dimension is renamed, and b keeps its own name.
    EXPECT_EQ(ShowPrinter(true).domain_str(set, std::vector<std::string>{"i"}),
              "{ [i, b] : i >= 0 and i < b < N }");
    // The printer leaves the set it was given untouched.
    EXPECT_EQ(set.to_string(), "[N] -> { [a, b] : a >= 0 and a < b < N }");
}

} // namespace

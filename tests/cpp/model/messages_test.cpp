// The faults a newcomer makes first, through the whole pipeline: each at its place in the source,
// with the message the compiler has always given and a hint that says the specifics.

#include <gtest/gtest.h>

#include <string>

#include "kelvo/module/pipeline.hpp"

namespace {

// Builds a system with parameter N > 0, one input X and one output Y, each over 0 <= i < N. `more`
// lands right after the outputs line, so text starting with a newline and an indented declaration
// (as in OutputWithoutEquation) continues the outputs section. A `locals` line adds a new section
// instead. The equations follow `let`, and the source ends with `.`.
std::string system_with(const std::string& equations, const std::string& more = "") {
    // The adjacent literals join into one literal; adding the std::string `more` turns the rest of
    // the chain into std::string concatenation.
    return "affine s [N] -> { : N > 0 }\n"
           "  inputs X : {[i] : 0 <= i < N};\n"
           "  outputs Y : {[i] : 0 <= i < N};" +
           more + "\n  let\n" + equations + "\n.";
}

// One expected first fault for one faulty source, compared field by field in IsPlacedAndExplained.
struct MessageCase {
    // Names the test instance and is what PrintTo shows; it must be letters, digits or underscores
    // to serve as a gtest name.
    const char* name;
    std::string source;
    // Compared verbatim with the fault's message, including the exact spacing of printed isl sets.
    std::string message;
    // The source text the fault covers.
    std::string covered;
    // An empty hint here requires the fault to carry no hint at all.
    std::string hint;
};

// gtest finds this overload by argument-dependent lookup, so a failing case is reported by its
// name instead of a byte dump of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds nothing to the gtest base; each instance receives one MessageCase through GetParam().
class FirstFault : public testing::TestWithParam<MessageCase> {};

TEST_P(FirstFault, IsPlacedAndExplained) {
    const MessageCase& c = GetParam();
    // Runs the whole pipeline on the case's source; the result converts to false on failure and
    // then carries an error with a message and a list of located faults.
    auto lowered = kelvo_module::parse_and_lower_located(c.source);
    // An ASSERT here stops the test, so error() below is reached only on failure.
    ASSERT_FALSE(lowered);
    // Streams the overall message so a failure that produced no located fault still shows what
    // went wrong.
    ASSERT_FALSE(lowered.error().faults.empty()) << lowered.error().message;
    // Only the first fault is checked; any later faults may say anything.
    const kelvo_module::SourceFault& fault = lowered.error().faults.front();
    EXPECT_EQ(fault.message, c.message);
    // The range is an offset and length into the source. For TooManyIndices the cut text must be
    // exactly "X[i, i]", so a range one character too wide or too narrow fails.
    EXPECT_EQ(c.source.substr(fault.range.start, fault.range.length()), c.covered);
    EXPECT_EQ(fault.hint, c.hint);
}

// The trailing lambda turns each case's name into the instance name, so a failing case reads as
// Model/FirstFault.IsPlacedAndExplained/ReadsItself rather than a number.
INSTANTIATE_TEST_SUITE_P(
    Model, FirstFault,
    testing::Values(
        MessageCase{"TooManyIndices", system_with("    Y[i] = X[i, i];"),
                    "the context domain and expression domain are incompatible", "X[i, i]",
                    "'X' has 1 index, but X[i, i] gives 2 indices"},
        MessageCase{"TooFewIndices",
                    system_with("    Y[i] = T[i];\n    T[i, j] = X[i];",
                                "\n  locals T : {[i, j] : 0 <= i < N and 0 <= j < N};"),
                    "the context domain and expression domain are incompatible", "T[i]",
                    "'T' has 2 indices, but T[i] gives 1 index"},
        MessageCase{"FunctionWithTooFewOutputs", system_with("    Y[i] = X[i] + (i -> )@X;"),
                    "the context domain and expression domain are incompatible", "(i -> )@X",
                    "'X' has 1 index, but (i -> )@X gives 0 indices"},
        MessageCase{"ReadPastTheDomain", system_with("    Y[i] = X[i + 1];"),
                    "equation for Y is not defined with parameters [N] -> {  :  } for [N] -> { "
                    "[i = -1 + N] }",
                    "X[i + 1]", "X[i + 1] reads 'X' outside its domain at i = N - 1"},
        MessageCase{"ReadBeforeTheDomain", system_with("    Y[i] = X[i] + X[i - 2];"),
                    "equation for Y is not defined with parameters [N] -> {  :  } for [N] -> { "
                    "[i] : i <= 1 }",
                    "X[i] + X[i - 2]", "X[i - 2] reads 'X' outside its domain at { [i] : i <= 1 }"},
        // A case that leaves points out reads nothing outside: no read is to blame.
        MessageCase{"CaseLeavesPointsOut",
                    system_with("    Y[i] = case { {: i > 0} : X[i - 1]; };"),
                    "equation for Y is not defined with parameters [N] -> {  :  } for [N] -> { "
                    "[i = 0] }",
                    "case { {: i > 0} : X[i - 1]; }", ""},
        MessageCase{"EquationForAnUndeclaredVariable",
                    system_with("    Y[i] = X[i];\n    D[i] = X[i];"), "'D' is not defined", "D",
                    "'D' has an equation but no declaration: declare it under outputs or locals "
                    "with its domain (D : {[i] : ...};)"},
        MessageCase{"TwoDimensionalEquationForAnUndeclaredVariable",
                    system_with("    Y[i] = X[i];\n    E[i, j] = X[i];"), "'E' is not defined", "E",
                    "'E' has an equation but no declaration: declare it under outputs or locals "
                    "with its domain (E : {[i, j] : ...};)"},
        MessageCase{"OutputWithoutEquation",
                    system_with("    Y[i] = X[i];", "\n    Z : {[i] : 0 <= i < N};"),
                    "'Z' is used but not defined in this SystemBody", "Z",
                    "output 'Z' has no equation: every output needs one, such as Z[...] = ...; "
                    "after let"},
        MessageCase{"LocalReadWithoutEquation",
                    system_with("    Y[i] = T[i];", "\n  locals T : {[i] : 0 <= i < N};"),
                    "'T' is used but not defined in this SystemBody", "T",
                    "local 'T' is read but has no equation: give it one, such as T[...] = ...; "
                    "after let"},
        MessageCase{"ProductOfIndices", system_with("    Y[i] = X[i * i];"),
                    "syntax error: 'i * i' is not affine: indices and parameters may only be "
                    "added, subtracted and multiplied by constants",
                    "i * i", ""},
        MessageCase{"PowerOfAnIndex", system_with("    Y[i] = X[i^2];"),
                    "syntax error: 'i^2' is not affine: indices and parameters may only be "
                    "added, subtracted and multiplied by constants",
                    "i^2", ""},
        MessageCase{"ConstraintMissingAfterOr",
                    "affine s [N] -> { : N > 0 or }\n  outputs Y : {[i] : 0 <= i < N};\n"
                    "  let Y[i] = 1[];\n.",
                    "syntax error: a constraint is missing after 'or'", "or", ""},
        MessageCase{"DoubleEquals",
                    system_with("    Y[i] = case { {: i == 0} : X[i]; {: i > 0} : X[i - 1]; };"),
                    "syntax error: '==' is no comparison here: equality is written '='", "==", ""},
        MessageCase{"MissingSemicolon", system_with("    Y[i] = X[i]"),
                    "expected Semicolon, found Dot", ".", "expected ';', found '.'"},
        MessageCase{"ReadsItself", system_with("    Y[i] = Y[i] + X[i];"),
                    "'Y' reads itself at the point it defines (Y[i]): no order of evaluation can "
                    "compute a value that needs itself",
                    "Y[i]", ""},
        MessageCase{"ReadsItselfThroughAFunction", system_with("    Y[i] = X[i] * (j -> j)@Y;"),
                    "'Y' reads itself at the point it defines ((j -> j)@Y): no order of "
                    "evaluation can compute a value that needs itself",
                    "(j -> j)@Y", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads of the variable at other points, in a reduction body or where a branch is never taken
// are not reads of the same point.
class NotASelfRead : public testing::TestWithParam<const char*> {};

// Each snippet reads Y only at points other than the one being defined, or only in a branch never
// taken, so lowering must succeed. On failure, the pipeline's message is printed.
TEST_P(NotASelfRead, Compiles) {
    const std::string source = system_with(GetParam());
    auto lowered = kelvo_module::parse_and_lower_located(source);
    EXPECT_TRUE(lowered) << lowered.error().message;
}

// The cases are: a read of Y at i - 1 guarded by i > 0, and a read at i + 1 guarded by i < N - 1.
// Next comes a reduction over j < i. Last is a branch on i < 0, which no point of 0 <= i < N ever
// takes.
INSTANTIATE_TEST_SUITE_P(
    Model, NotASelfRead,
    testing::Values("    Y[i] = case { {: i = 0} : X[i]; {: i > 0} : Y[i - 1] + X[i]; };",
                    "    Y[i] = case { {: i = N - 1} : X[i]; {: i < N - 1} : Y[i + 1]; };",
                    "    Y[i] = case { {: i = 0} : X[i]; {: i > 0} : reduce(+, [j], {: 0 <= j < i} "
                    ": Y[j]); };",
                    "    Y[i] = case { {: i >= 0} : X[i]; {: i < 0} : Y[i]; };"));

} // namespace

/*
 * Tests Diagnostic: how message() fills each kind's template from its argument list, that
 * arguments are inserted literally, that a wrong argument count throws kelvo::InternalError, and
 * what argument_count reports. It also checks that the helpers isl_err, missing and
 * missing_operand build diagnostics spanning a syntax node's whole text range. The message
 * templates are covered one case per kind through a parameterized suite.
 */
#include <gtest/gtest.h>

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/error.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/parser/parser.hpp"

namespace kelvo_model {
namespace {

using K = DiagnosticKind;

// One kind, the arguments to fill it with, and the exact text message() must return.
struct MessageCase {
    DiagnosticKind kind;
    std::vector<std::string> args;
    const char* display;
};

class DiagnosticMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DiagnosticMessageTest, FillsTemplate) {
    const MessageCase& c = GetParam();
    // The range plays no part in the message text, so every case uses the same one.
    Diagnostic d{c.kind, {3, 9}, c.args};
    EXPECT_EQ(d.message(), c.display);
}

// Arguments fill the template in the order given, with one exception: EquationIncomplete shows its
// third argument before its second. Kinds such as DuplicateName and DuplicateDefinedName, or
// DuplicateEquation and DuplicateUseOutput, share one wording.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, DiagnosticMessageTest,
    ::testing::Values(
        // A failure shows isl's message as it is, braces included.
        MessageCase{K::Failure, {"syntax error {} at '}'"}, "syntax error {} at '}'"},
        MessageCase{K::OperatorUndefinedFor,
                    {"complement", "relation"},
                    "'complement' is not defined for a relation"},
        MessageCase{K::OperatorUndefinedBetween,
                    {"+", "set", "relation"},
                    "'+' is not defined between a set and a relation"},
        MessageCase{K::Unsupported, {"cross"}, "'cross' is not yet supported by this compiler"},
        MessageCase{K::NotDefined, {"X"}, "'X' is not defined"},
        MessageCase{K::SelfReference, {"A"}, "'A' is defined in terms of itself"},
        MessageCase{K::IncompatibleDomains,
                    {},
                    "the context domain and expression domain are incompatible"},
        MessageCase{K::AutoRestrictNotInCase,
                    {},
                    "AutoRestrict can only be a direct child of a CaseExpression"},
        MessageCase{K::MultipleAutoRestrict,
                    {},
                    "more than one AutoRestrict is not allowed in a CaseExpression"},
        MessageCase{K::EmptyAutoRestrict, {}, "the inferred AutoRestrict domain is empty"},
        MessageCase{K::MultipleFreeBodies,
                    {},
                    "at most one SystemBody can be free (without a when clause)"},
        MessageCase{K::RestrictDimensionMismatch,
                    {},
                    "dimensionality of the restrict domain does not match its context"},
        MessageCase{K::SelectDimensionMismatch,
                    {},
                    "dimensionality of the select relation does not match its context"},
        MessageCase{K::DuplicateName, {"X"}, "duplicate name 'X'"},
        MessageCase{K::DuplicateDefinedName, {"X"}, "duplicate name 'X'"},
        MessageCase{K::DuplicateEquation,
                    {"Y"},
                    "this equation defines 'Y', which is already defined by another equation"},
        MessageCase{K::DuplicateUseOutput,
                    {"Y"},
                    "this equation defines 'Y', which is already defined by another equation"},
        MessageCase{K::DuplicateConstant, {"N"}, "duplicate constant 'N'"},
        MessageCase{K::EmptySystemBody, {}, "the inferred SystemBody domain is empty"},
        MessageCase{
            K::OverlappingBodies,
            {"[N] -> {  : N = 5 }"},
            "the SystemBodies define overlapping domains of the output: [N] -> {  : N = 5 }"},
        MessageCase{K::BodiesIncomplete,
                    {"Y", "[N] -> {  : N < 0 }"},
                    "SystemBodies for Y do not cover the entire parameter domain; missing: [N] -> "
                    "{  : N < 0 }"},
        // The name, then the second set, then the first set.
        MessageCase{K::EquationIncomplete,
                    {"Y", "S1", "S2"},
                    "equation for Y is not defined with parameters S2 for S1"},
        MessageCase{K::OverlappingCaseBranches,
                    {"{ [i] : i = 5 }"},
                    "context domains of case branches overlap: { [i] : i = 5 }"},
        MessageCase{K::UnboundedReduction, {}, "the expression has an unbounded reduction body"},
        MessageCase{
            K::IdentityRecursion,
            {},
            "self-recursion with an identity call parameter is prohibited (infinite recursion)"},
        MessageCase{
            K::UsedButNotDefined, {"Z"}, "'Z' is used but not defined in this SystemBody"}));

TEST(DiagnosticTest, ArgumentsAreNotTemplates) {
    // Braces inside an argument are copied as they are and never read as further placeholders, so
    // "{}{}" appears verbatim; "a a" shows that the template's own article is kept before the
    // argument.
    Diagnostic d{K::OperatorUndefinedBetween, {}, {"{}", "{}{}", "a"}};
    EXPECT_EQ(d.message(), "'{}' is not defined between a {}{} and a a");
}

TEST(DiagnosticTest, WrongArgumentCountIsInternalError) {
    // NotDefined needs one argument and gets none; IncompatibleDomains needs none and gets one.
    // Either mismatch throws rather than producing a message.
    EXPECT_THROW((Diagnostic{K::NotDefined, {}, {}}.message()), kelvo::InternalError);
    EXPECT_THROW((Diagnostic{K::IncompatibleDomains, {}, {"x"}}.message()), kelvo::InternalError);
}

TEST(DiagnosticTest, ArgumentCounts) {
    // These counts agree with how many arguments the message cases above supply for the same
    // kinds.
    EXPECT_EQ(argument_count(K::Failure), 1u);
    EXPECT_EQ(argument_count(K::OperatorUndefinedBetween), 3u);
    EXPECT_EQ(argument_count(K::EquationIncomplete), 3u);
    EXPECT_EQ(argument_count(K::UnboundedReduction), 0u);
    EXPECT_EQ(argument_count(K::UsedButNotDefined), 1u);
}

TEST(DiagnosticTest, ConstructorsUseTheWholeNodeRange) {
    // The expected range starts at X and ends just before the semicolon, so the node's range
    // covers the blanks around '+' but not the blanks before X.
    std::string source = "affine S [N] -> { : N > 0 }\n  let\n    Y[i] = X[i]  +  1[];\n.";
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    ASSERT_TRUE(parse.errors().empty());
    std::optional<kelvo_syntax::SyntaxNode> binary;
    // The last BINARY_EXPR found is kept; this source has only one.
    for (std::uint32_t i = 0; i < parse.tree().green().node_count(); ++i) {
        if (parse.tree().at(i).kind() == kelvo_syntax::SyntaxKind::BINARY_EXPR) {
            binary = parse.tree().at(i);
        }
    }
    ASSERT_TRUE(binary.has_value());
    kelvo_syntax::TextRange expected{static_cast<std::uint32_t>(source.find("X[i]")),
                                     static_cast<std::uint32_t>(source.find(";"))};
    EXPECT_EQ(range_of(*binary), expected);

    // isl_err makes isl's message the single Failure argument, so message() returns it unchanged.
    Diagnostic failure = isl_err(isl::IslError{"unknown identifier 'M'"}, *binary);
    EXPECT_EQ(failure, (Diagnostic{K::Failure, expected, {"unknown identifier 'M'"}}));
    EXPECT_EQ(failure.message(), "unknown identifier 'M'");

    // missing wraps its label as "<missing ...>" and files it as NotDefined over the node's range.
    Diagnostic absent = missing("restrict domain", *binary);
    EXPECT_EQ(absent, (Diagnostic{K::NotDefined, expected, {"<missing restrict domain>"}}));
    EXPECT_EQ(absent.message(), "'<missing restrict domain>' is not defined");

    // missing_operand gives the same kind of diagnostic with the label "operand".
    EXPECT_EQ(missing_operand(*binary).message(), "'<missing operand>' is not defined");
    EXPECT_EQ(missing_operand(*binary).range, expected);
}

} // namespace
} // namespace kelvo_model

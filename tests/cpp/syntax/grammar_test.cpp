// The Kelvo grammar beyond the golden dumps: exact error lists of the documented edge cases,
// termination on inputs that give the grammar no progress, the nesting bounds, losslessness
// over random inputs, and the example programs.

#include "parse_dump.hpp"

#include "kelvo/syntax/lexer.hpp"
#include "kelvo/syntax/parser/parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kelvo_syntax::Parse;
using kelvo_syntax::SyntaxError;
using kelvo_syntax::SyntaxKind;
using kelvo_syntax::SyntaxNode;
using kelvo_syntax::TextRange;
using kelvo_syntax::TokenKind;

// Reported when a top-level or package-level token starts no declaration. Many cases below expect
// it at a stray semicolon that stands where the system's closing dot is due.
constexpr const char* kDecl =
    "expected a constant, external function, package, or system declaration";
// The "expected an expression" message given after a prefix operator, as in the 'not true', '-'
// and '- -x' cases below.
constexpr const char* kHint = "expected an expression (constants and dependences need "
                              "parentheses here, e.g. `-(X[i])`)";
// Message for the general nesting bound of 256 levels, which the balanced-parentheses and
// nested-cases tests expect at an exact offset.
constexpr const char* kTooDeep = "nested too deeply (more than 256 levels)";
// Message for expression chains such as 'x + x + ...', which are held to 1024 levels.
constexpr const char* kExprTooDeep = "expression nested too deeply (more than 1024 levels)";

// Node kinds of a subtree in prefix form, tokens left out: `BINARY_EXPR(VARIABLE_EXPR ...)`.
std::string shape(const SyntaxNode& node) {
    // Builds the shape recursively. A leaf gives only its kind name; any other node appends its
    // children's shapes inside parentheses, separated by single spaces. For example, a binary node
    // over two variables gives BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR).
    std::string out(kelvo_syntax::syntax_kind_name(node.kind()));
    auto children = node.children();
    if (children.empty()) {
        return out;
    }
    out += "(";
    for (std::size_t i = 0; i < children.size(); ++i) {
        // The separator goes before every child except the first. The recursion depth follows the
        // tree height, so this is only called on the small trees of the table-driven cases.
        out += (i ? " " : "") + shape(children[i]);
    }
    return out + ")";
}

// Renders each error as 'start..end: message' on its own line, so a failed comparison shows both
// whole lists side by side. An empty list renders as the empty string.
std::string errors_text(const std::vector<SyntaxError>& errors) {
    std::string out;
    for (const auto& e : errors) {
        out += std::to_string(e.range.start) + ".." + std::to_string(e.range.end) + ": " +
               e.message + "\n";
    }
    return out;
}

// An expected error whose offsets may be relative to a snippet; they are shifted only when
// rendered.
struct Err {
    std::string message;
    std::uint32_t start;
    std::uint32_t end;
};

// Uses the same format as the parser-error overload, adding shift to both ends. For example,
// {kHint, 1, 2} with shift 21, the length of kExprPrefix, renders as '22..23: ' followed by the
// message.
std::string errors_text(const std::vector<Err>& errors, std::uint32_t shift) {
    std::string out;
    for (const auto& e : errors) {
        out += std::to_string(e.start + shift) + ".." + std::to_string(e.end + shift) + ": " +
               e.message + "\n";
    }
    return out;
}

// Every parse in this file goes through here. A nonempty result from grammar_test::check_parse
// fails the test and shows the first 200 characters of the source, but the parse is returned
// either way so the caller can go on inspecting it.
Parse checked_parse(const std::string& source) {
    Parse parse = kelvo_syntax::parse(source);
    EXPECT_EQ(grammar_test::check_parse(source, parse), "") << source.substr(0, 200);
    return parse;
}

// ---------------------------------------------------------------------------------------------
// Expressions: each snippet is the right-hand side of one equation. Error offsets are relative
// to the snippet's start; the equation is followed by ";\n." (so the snippet's own length plus
// 0, 1, 2 are the semicolon, the line feed and the dot).

constexpr std::string_view kExprPrefix = "affine S {:} let Y = ";
constexpr std::string_view kExprSuffix = ";\n.";

struct ExprCase {
    std::string snippet;
    std::string shape; // of the equation's expression node; "" when there is none
    std::vector<Err> errors;
};

class ExpressionCases : public testing::TestWithParam<ExprCase> {};

// Each snippet becomes the right-hand side of a single equation in a system with an empty
// parameter domain.
TEST_P(ExpressionCases, ShapeAndErrors) {
    const ExprCase& c = GetParam();
    std::string source = std::string(kExprPrefix) + c.snippet + std::string(kExprSuffix);
    Parse parse = checked_parse(source);
    // Walks from ROOT to SYSTEM, then SYSTEM_BODY, then STANDARD_EQUATION. Every case, even one
    // full of errors, must therefore still yield those three nodes.
    SyntaxNode equation = parse.tree()
                              .first_child(SyntaxKind::SYSTEM)
                              ->first_child(SyntaxKind::SYSTEM_BODY)
                              ->first_child(SyntaxKind::STANDARD_EQUATION)
                              .value();
    auto children = equation.children();
    // The equation's first child is taken to be the expression. An equation with no children is
    // compared as the empty shape, as in the 'prod' and empty-snippet cases.
    std::string actual = children.empty() ? "" : shape(children.front());
    EXPECT_EQ(actual, c.shape);
    // Parser offsets are absolute, so the expected offsets are shifted by the 21-character prefix.
    EXPECT_EQ(errors_text(parse.errors()),
              errors_text(c.errors, static_cast<std::uint32_t>(kExprPrefix.size())));
}

// In "-X[i]", the minus takes only X, so '[' at 2..3 ends the equation early. The semicolon at
// 5..6 then stands where the closing dot is due, and it also starts no declaration, which gives
// the last two errors.
const ExprCase kExprCases[] = {
    // Literals and prefix operators.
    {"-5", "INT_LIT", {}},
    {"- 2.5", "REAL_LIT", {}},
    {"-X", "UNARY_EXPR(VARIABLE_EXPR)", {}},
    {"-X[i]",
     "UNARY_EXPR(VARIABLE_EXPR)",
     {{"expected Semicolon, found LBrack", 2, 3},
      {"expected Dot, found Semicolon", 5, 6},
      {kDecl, 5, 6}}},
    {"-(X[i])", "UNARY_EXPR(PAREN_EXPR(DEPENDENCE_EXPR(VARIABLE_EXPR ARRAY_FUNCTION)))", {}},
    {"not true",
     "UNARY_EXPR",
     {{kHint, 4, 8},
      {"expected Semicolon, found KwTrue", 4, 8},
      {"expected Dot, found Semicolon", 8, 9},
      {kDecl, 8, 9}}},
    {"not (true)", "UNARY_EXPR(PAREN_EXPR(BOOL_LIT))", {}},
    {"-max(a)", "UNARY_EXPR(MULTI_ARG_EXPR(VARIABLE_EXPR))", {}},
    {"-", "UNARY_EXPR", {{kHint, 1, 2}}},
    {"- -x", "BINARY_EXPR(UNARY_EXPR VARIABLE_EXPR)", {{kHint, 2, 3}}},
    // Dependences.
    {"X[i, j+1]", "DEPENDENCE_EXPR(VARIABLE_EXPR ARRAY_FUNCTION)", {}},
    {"(i, j -> i) @ X", "DEPENDENCE_EXPR(FUNCTION(FN_LITERAL) VARIABLE_EXPR)", {}},
    {"([i] -> [i]) @ X", "DEPENDENCE_EXPR(FUZZY_FUNCTION VARIABLE_EXPR)", {}},
    {"3[i]", "DEPENDENCE_EXPR(INT_LIT ARRAY_FUNCTION)", {}},
    {"-0.5[]", "DEPENDENCE_EXPR(REAL_LIT ARRAY_FUNCTION)", {}},
    {"F[[i]]", "DEPENDENCE_EXPR(VARIABLE_EXPR ARRAY_FUZZY_FUNCTION)", {}},
    {"(i -> i) X",
     "DEPENDENCE_EXPR(FUNCTION(FN_LITERAL) VARIABLE_EXPR)",
     {{"expected At, found Ident", 9, 10}}},
    // Precedence and associativity.
    {"a or b and c", "BINARY_EXPR(VARIABLE_EXPR BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR))", {}},
    {"a and b or c and d",
     "BINARY_EXPR(BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR) BINARY_EXPR(VARIABLE_EXPR "
     "VARIABLE_EXPR))",
     {}},
    {"a * b max c", "BINARY_EXPR(VARIABLE_EXPR BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR))", {}},
    {"a - b - c", "BINARY_EXPR(BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR) VARIABLE_EXPR)", {}},
    {"a < b < c", "BINARY_EXPR(BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR) VARIABLE_EXPR)", {}},
    {"a = b + c", "BINARY_EXPR(VARIABLE_EXPR BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR))", {}},
    {"a / b min c - d",
     "BINARY_EXPR(BINARY_EXPR(VARIABLE_EXPR BINARY_EXPR(VARIABLE_EXPR VARIABLE_EXPR)) "
     "VARIABLE_EXPR)",
     {}},
    {"a % b",
     "VARIABLE_EXPR",
     {{"expected Semicolon, found Percent", 2, 3},
      {"expected Dot, found Semicolon", 5, 6},
      {kDecl, 5, 6}}},
    // `if`, restrictions and `auto` start only full expressions.
    {"a + if c then a else b",
     "BINARY_EXPR(VARIABLE_EXPR)",
     {{"expected an expression", 4, 6},
      {"expected Semicolon, found KwIf", 4, 6},
      {"expected Dot, found Semicolon", 22, 23},
      {kDecl, 22, 23}}},
    {"a + (if c then a else b)",
     "BINARY_EXPR(VARIABLE_EXPR PAREN_EXPR(IF_EXPR(VARIABLE_EXPR VARIABLE_EXPR VARIABLE_EXPR)))",
     {}},
    {"if c then a",
     "IF_EXPR(VARIABLE_EXPR VARIABLE_EXPR)",
     {{"expected KwElse, found Semicolon", 11, 12}}},
    {"if c a",
     "IF_EXPR(VARIABLE_EXPR)",
     {{"expected KwThen, found Ident", 5, 6},
      {"expected KwElse, found Ident", 5, 6},
      {"expected Semicolon, found Ident", 5, 6},
      {"expected Eq, found Semicolon", 6, 7},
      {"expected an expression", 6, 7}}},
    {"{[i] : i > 0} : X", "RESTRICT_EXPR(DOMAIN VARIABLE_EXPR)", {}},
    {"{D} : X", "RESTRICT_EXPR(DEFINED_OBJECT VARIABLE_EXPR)", {}},
    {"{ {X} } : X", "RESTRICT_EXPR(VARIABLE_DOMAIN VARIABLE_EXPR)", {}},
    {"{D} X",
     "RESTRICT_EXPR(DEFINED_OBJECT VARIABLE_EXPR)",
     {{"expected Colon, found Ident", 4, 5}}},
    {"auto : X", "AUTO_RESTRICT_EXPR(VARIABLE_EXPR)", {}},
    {"a * auto : X",
     "BINARY_EXPR(VARIABLE_EXPR)",
     {{"expected an expression", 4, 8},
      {"expected Semicolon, found KwAuto", 4, 8},
      {"expected Dot, found Semicolon", 12, 13},
      {kDecl, 12, 13}}},
    // Calls and reductions.
    {"max(a, b, c)", "MULTI_ARG_EXPR(VARIABLE_EXPR VARIABLE_EXPR VARIABLE_EXPR)", {}},
    {"+(a, b)", "MULTI_ARG_EXPR(VARIABLE_EXPR VARIABLE_EXPR)", {}},
    {"pkg.f(x)", "MULTI_ARG_EXPR(QUALIFIED_NAME VARIABLE_EXPR)", {}},
    {"f()", "MULTI_ARG_EXPR(QUALIFIED_NAME)", {}},
    {"f(a,",
     "MULTI_ARG_EXPR(QUALIFIED_NAME VARIABLE_EXPR)",
     {{"expected an expression", 4, 5}, {"expected RParen, found Semicolon", 4, 5}}},
    {"prod",
     "",
     {{"expected an expression", 0, 4},
      {"expected Semicolon, found KwProd", 0, 4},
      {"expected Dot, found Semicolon", 4, 5},
      {kDecl, 4, 5}}},
    {"reduce(+, [k], A[i, k])",
     "REDUCE_EXPR(ARRAY_FUNCTION DEPENDENCE_EXPR(VARIABLE_EXPR ARRAY_FUNCTION))",
     {}},
    {"reduce(p.op, (i, k -> i), x)",
     "REDUCE_EXPR(QUALIFIED_NAME FUNCTION(FN_LITERAL) VARIABLE_EXPR)",
     {}},
    {"argreduce(min, x, x)",
     "REDUCE_EXPR(VARIABLE_EXPR)",
     {{"expected a projection function", 15, 16},
      {"expected Comma, found Ident", 15, 16},
      {"expected RParen, found Comma", 16, 17},
      {"expected Semicolon, found Comma", 16, 17},
      {"expected Dot, found Semicolon", 20, 21},
      {kDecl, 20, 21}}},
    {"conv({[i] : i = 0}, K, X)", "CONVOLUTION_EXPR(DOMAIN VARIABLE_EXPR VARIABLE_EXPR)", {}},
    {"select R from X[i]",
     "SELECT_EXPR(DEFINED_OBJECT DEPENDENCE_EXPR(VARIABLE_EXPR ARRAY_FUNCTION))",
     {}},
    {"select R from -1", "SELECT_EXPR(DEFINED_OBJECT INT_LIT)", {}},
    // Case expressions.
    {"case { a; b }",
     "CASE_EXPR(VARIABLE_EXPR VARIABLE_EXPR)",
     {{"expected Semicolon, found RBrace", 12, 13}}},
    {"case { }", "CASE_EXPR", {}},
    {"case name { a; }", "CASE_EXPR(VARIABLE_EXPR)", {}},
    {"case { ; }", "CASE_EXPR", {{"expected an expression", 7, 8}}},
    // `val`.
    {"val {[i] -> i*i}", "INDEX_EXPR(POLYNOMIAL)", {}},
    {"val {i*i}", "INDEX_EXPR(ARRAY_POLYNOMIAL)", {}},
    {"val [i+1]", "INDEX_EXPR(ARRAY_FUNCTION)", {}},
    {"val (i -> i)", "INDEX_EXPR(FUNCTION(FN_LITERAL))", {}},
    {"val ([i] -> [i])", "INDEX_EXPR(FUZZY_FUNCTION)", {}},
    {"[[i]]", "INDEX_EXPR(ARRAY_FUZZY_FUNCTION)", {}},
    {"val 1",
     "INDEX_EXPR",
     {{"expected a function or polynomial after 'val'", 4, 5},
      {"expected Semicolon, found IntNumber", 4, 5},
      {"expected Dot, found Semicolon", 5, 6},
      {kDecl, 5, 6}}},
    // End of input where an expression is due.
    {"", "", {{"expected an expression", 0, 1}}},
};

// Each table entry becomes its own test, named by its index.
INSTANTIATE_TEST_SUITE_P(Grammar, ExpressionCases, testing::ValuesIn(kExprCases));

// ---------------------------------------------------------------------------------------------
// Declarations: whole sources.

struct SourceCase {
    std::string source;
    std::string shape; // of the first node under ROOT
    std::vector<Err> errors;
};

class DeclarationCases : public testing::TestWithParam<SourceCase> {};

// Sources are parsed exactly as written, so expected offsets are already absolute and the shift is
// 0.
TEST_P(DeclarationCases, ShapeAndErrors) {
    const SourceCase& c = GetParam();
    Parse parse = checked_parse(c.source);
    // Only the first top-level node is shaped. Later nodes, such as the second external in
    // 'external f(1) external g()', show up only through the errors.
    auto children = parse.tree().children();
    EXPECT_EQ(children.empty() ? "" : shape(children.front()), c.shape);
    EXPECT_EQ(errors_text(parse.errors()), errors_text(c.errors, 0));
}

// A stray top-level '}' is reported twice over the same single character: once because it starts
// no declaration and once as unexpected. Examples are the case "}" at 0..1 and "package p { } }"
// at 14..15.
const SourceCase kDeclarationCases[] = {
    {"import a.b.*", "IMPORT(QUALIFIED_NAME)", {}},
    {"import a.", "IMPORT(QUALIFIED_NAME)", {{kDecl, 8, 9}}},
    {"import", "IMPORT(QUALIFIED_NAME)", {{"expected Ident, found <eof>", 6, 6}}},
    {"constant N = -5", "CONSTANT", {{"expected IntNumber, found Minus", 13, 14}, {kDecl, 13, 14}}},
    {"constant N = 1.5",
     "CONSTANT",
     {{"expected IntNumber, found FloatNumber", 13, 16}, {kDecl, 13, 16}}},
    {"external f(1) external g()",
     "EXTERNAL_FUNCTION",
     {{"expected IntNumber, found RParen", 25, 26}}},
    {"}", "", {{kDecl, 0, 1}, {"unexpected '}'", 0, 1}}},
    {"package p { } }", "PACKAGE(QUALIFIED_NAME)", {{kDecl, 14, 15}, {"unexpected '}'", 14, 15}}},
    {"package p { import q constant A = 1 }",
     "PACKAGE(QUALIFIED_NAME ERROR CONSTANT)",
     {{kDecl, 12, 18}}},
    {"package p { x } constant A = 1", "PACKAGE(QUALIFIED_NAME ERROR)", {{kDecl, 12, 13}}},
    {"package { }", "PACKAGE(QUALIFIED_NAME)", {{"expected Ident, found LBrace", 8, 9}}},
    {"affine S define A = {[i] : 0 <= i < N} B = A + A\n.",
     "SYSTEM(PARAM_DOMAIN DEFINE_SECTION(POLYHEDRAL_OBJECT(DOMAIN) "
     "POLYHEDRAL_OBJECT(BINARY_CALC_EXPR(DEFINED_OBJECT DEFINED_OBJECT))))",
     {{"expected '{' starting a parameter domain", 9, 15}}},
    {"affine S {:} define A = {[i]}; B = A\n.",
     "SYSTEM(PARAM_DOMAIN DEFINE_SECTION(POLYHEDRAL_OBJECT(DOMAIN)))",
     {{"expected Dot, found Semicolon", 29, 30}, {kDecl, 29, 30}}},
    {"affine S {:} inputs a, b : {[i] : 0 <= i < N};\n.",
     "SYSTEM(PARAM_DOMAIN INPUTS(VARIABLE VARIABLE(DOMAIN)))",
     {}},
    {"affine S {:} inputs fuzzy F : {[i] : 0 <= i < N} -> {[j] : 0 <= j < N}\n.",
     "SYSTEM(PARAM_DOMAIN INPUTS(FUZZY_VARIABLE(DOMAIN DOMAIN)))",
     {}},
    {"affine S {:} inputs fuzzy F : D\n.",
     "SYSTEM(PARAM_DOMAIN INPUTS(FUZZY_VARIABLE(DEFINED_OBJECT)))",
     {{"expected Arrow, found Dot", 32, 33},
      {"expected a domain, relation, function, or defined-object reference", 32, 33}}},
    {"affine S {:} outputs a; .",
     "SYSTEM(PARAM_DOMAIN OUTPUTS(VARIABLE))",
     {{"expected ':' (domain) or ',' (more names) after variable name", 22, 23},
      {"expected Dot, found Semicolon", 22, 23},
      {kDecl, 22, 23}}},
    {"affine S {:} locals L : { X }\n.",
     "SYSTEM(PARAM_DOMAIN LOCALS(VARIABLE(VARIABLE_DOMAIN)))",
     {}},
    {"affine S {:} locals L : {X + Y}\n.", "SYSTEM(PARAM_DOMAIN LOCALS(VARIABLE(DOMAIN)))", {}},
    {"affine S {:} locals L : (i -> i + 1)\n.",
     "SYSTEM(PARAM_DOMAIN LOCALS(VARIABLE(FUNCTION(FN_BINARY_EXPR(FN_LITERAL FN_LITERAL)))))",
     {}},
    {"affine S {:} locals L : (A + B)\n.",
     "SYSTEM(PARAM_DOMAIN LOCALS(VARIABLE(CALC_PAREN_EXPR(BINARY_CALC_EXPR(DEFINED_OBJECT "
     "DEFINED_OBJECT)))))",
     {}},
    {"affine S {:} locals L : [N, M] as [i, j]\n.",
     "SYSTEM(PARAM_DOMAIN LOCALS(VARIABLE(RECTANGULAR_DOMAIN)))",
     {}},
    {"affine S [N] -> {: N > 0}\n.", "SYSTEM(PARAM_DOMAIN)", {}},
    {"affine S {:} let Y = X;",
     "SYSTEM(PARAM_DOMAIN SYSTEM_BODY(STANDARD_EQUATION(VARIABLE_EXPR)))",
     {{"expected Dot, found <eof>", 23, 23}}},
    {"affine S {:} let Y = case { a;",
     "SYSTEM(PARAM_DOMAIN SYSTEM_BODY(STANDARD_EQUATION(CASE_EXPR(VARIABLE_EXPR))))",
     {{"expected RBrace, found <eof>", 30, 30},
      {"expected Semicolon, found <eof>", 30, 30},
      {"expected Dot, found <eof>", 30, 30}}},
    {"affine S {:} let Y = X; 5 .",
     "SYSTEM(PARAM_DOMAIN SYSTEM_BODY(STANDARD_EQUATION(VARIABLE_EXPR) ERROR))",
     {}},
    {"affine S {:} let Y = X; 5 ; .",
     "SYSTEM(PARAM_DOMAIN SYSTEM_BODY(STANDARD_EQUATION(VARIABLE_EXPR) ERROR))",
     {{"expected Dot, found Semicolon", 26, 27}, {kDecl, 26, 27}}},
    {"affine S {:} let (Y) = T(X); .",
     "SYSTEM(PARAM_DOMAIN SYSTEM_BODY(USE_EQUATION(VARIABLE_EXPR QUALIFIED_NAME ARRAY_FUNCTION "
     "VARIABLE_EXPR)))",
     {{"expected LBrack", 24, 25}}},
    {"affine S {:} when let .",
     "SYSTEM(PARAM_DOMAIN SYSTEM_BODY(ARRAY_DOMAIN))",
     {{"expected LBrace", 18, 21}}},
    {"affine S {:} over D while (c) let .",
     "SYSTEM(PARAM_DOMAIN DEFINED_OBJECT VARIABLE_EXPR SYSTEM_BODY)",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Grammar, DeclarationCases, testing::ValuesIn(kDeclarationCases));

// ---------------------------------------------------------------------------------------------
// Token soups: a sample text for every token kind, in TokenKind order.

const char* const kTokenSamples[] = {
    " ",
    "// c",
    "/* c */",
    "12",
    "1.5",
    "x",
    "\"s\"",
    "affine",
    "define",
    "inputs",
    "outputs",
    "locals",
    "over",
    "with",
    "while",
    "when",
    "else",
    "let",
    "fuzzy",
    "constant",
    "external",
    "import",
    "package",
    "if",
    "then",
    "val",
    "floor",
    "auto",
    "case",
    "reduce",
    "argreduce",
    "conv",
    "select",
    "from",
    "as",
    "true",
    "false",
    "min",
    "max",
    "prod",
    "sum",
    "and",
    "or",
    "xor",
    "not",
    "domain",
    "range",
    "complement",
    "affine-hull",
    "poly-hull",
    "reverse",
    "cross",
    "intersectRange",
    "subtractRange",
    "->",
    "<=",
    ">=",
    "!=",
    ".*",
    "[[",
    "]]",
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    ",",
    ";",
    ":",
    ".",
    "=",
    "<",
    ">",
    "+",
    "-",
    "*",
    "/",
    "%",
    "@",
    "&",
    "|",
    "^",
};
// Ties the table's length to the number of token kinds, so adding a kind without a sample fails to
// compile. The order is checked at run time by the next test.
static_assert(std::size(kTokenSamples) == kelvo_syntax::kTokenKindCount);

TEST(GrammarTermination, TokenSamplesLexAsTheirKind) {
    // Each sample must lex to exactly one token whose kind, as a number, equals the sample's
    // index. For example, the single space at index 0 must lex to kind 0.
    for (std::size_t k = 0; k < std::size(kTokenSamples); ++k) {
        auto tokens = kelvo_syntax::tokenize(kTokenSamples[k]);
        ASSERT_EQ(tokens.tokens.size(), 1u) << kTokenSamples[k];
        EXPECT_EQ(static_cast<std::size_t>(tokens.tokens[0].kind), k) << kTokenSamples[k];
    }
}

// Every token kind in the places where the grammar can make no progress: after a declaration
// (an `import` there is the documented case) and as a case branch.
TEST(GrammarTermination, EveryTokenInStuckPositions) {
    // The positions are: after a finished constant, at the start of a case list, between case
    // branches, inside a nested case, in a package body, and inside an expression's parentheses.
    const std::pair<std::string, std::string> frames[] = {
        {"constant A = 1 ", " constant B = 2"},
        {"affine S {:} let Y = case { ", " };\n."},
        {"affine S {:} let Y = case { a; ", " b; };\n."},
        {"affine S {:} let Y = case { case { ", " }; };\n."},
        {"package p { ", " }"},
        {"affine S {:} let Y = (", ");\n."},
    };
    for (const auto& [before, after] : frames) {
        for (const char* sample : kTokenSamples) {
            // One copy tests a single stray token. Three hundred copies exceed the 256-level
            // nesting bound, so repeated opening tokens also reach that bound in every frame.
            for (int copies : {1, 300}) {
                std::string middle;
                for (int i = 0; i < copies; ++i) {
                    middle += std::string(sample) + " ";
                }
                std::string source = before + middle + after;
                Parse parse = checked_parse(source); // throws on fuel exhaustion
                (void)parse;
            }
        }
    }
}

TEST(GrammarTermination, ImportAfterDeclaration) {
    std::string source = "constant A = 1\nimport a.b\nimport c.*\n";
    Parse parse = checked_parse(source);
    // 'constant A = 1\n' is 15 characters, so the first 'import' spans 15..21. Adding 'import
    // a.b\n', which is 11 characters, puts the second one at 26..32.
    EXPECT_EQ(errors_text(parse.errors()), errors_text({{kDecl, 15, 21}, {kDecl, 26, 32}}, 0));
    // The imports are kept, each inside an ERROR node.
    EXPECT_EQ(shape(parse.tree()), "ROOT(CONSTANT ERROR(QUALIFIED_NAME) ERROR(QUALIFIED_NAME))");

    // Thousands of them, after every kind of declaration.
    std::string many;
    // Four declarations, each followed by 1000 imports, make 4000 imports. Each import must give
    // exactly one error, so the total must be exactly 4000.
    for (const char* decl :
         {"constant A = 1", "external f(1)", "package p { }", "affine S {:} let Y = X;\n."}) {
        many += std::string(decl) + "\n";
        for (int i = 0; i < 1000; ++i) {
            many += "import a\n";
        }
    }
    Parse big = checked_parse(many);
    EXPECT_EQ(big.errors().size(), 4000u);
}

TEST(GrammarTermination, StrayTokenInCaseEndsTheList) {
    std::string source = "affine S {:} let Y = case { a; ) b; };\n.";
    Parse parse = checked_parse(source);
    // With 'case { ' starting at 21, the ')' falls at 31 and ends the case list. The next error is
    // at the semicolon, 34..35, and the leftover '}' at 36 and ';' at 37 become stray top-level
    // tokens.
    EXPECT_EQ(errors_text(parse.errors()),
              errors_text({{"expected an expression", 31, 32},
                           {"expected Semicolon, found RParen", 31, 32},
                           {"expected Dot, found Semicolon", 34, 35},
                           {kDecl, 34, 35},
                           {"unexpected '}'", 36, 37},
                           {kDecl, 37, 38}},
                          0));
}

// ---------------------------------------------------------------------------------------------
// Nesting bounds.

std::string repeat(std::string_view s, std::size_t n) {
    // Reserving space first keeps the large repeats, up to 200000 copies, from reallocating as
    // they grow.
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// Wraps an expression exactly as ExpressionCases does, so every offset inside it shifts by 21.
std::string in_equation(const std::string& expr) {
    return std::string(kExprPrefix) + expr + std::string(kExprSuffix);
}

// `case { case { ... x; }; ... }`, n cases, without the semicolon after the outermost one.
std::string nested_cases(std::size_t n) {
    // For n = 2, this gives 'case { case { x; }; }; '. Dropping the last two characters removes
    // the outermost '; ', leaving 'case { case { x; }; }'.
    std::string expr = repeat("case { ", n) + "x; " + repeat("}; ", n);
    expr.resize(expr.size() - 2);
    return expr;
}

std::size_t count_message(const Parse& parse, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : parse.errors()) {
        // The comparison converts to 0 or 1, so this counts messages that match exactly.
        n += e.message == message;
    }
    return n;
}

// No tree may be deeper than this: expression chains are held to 1024 levels and every level
// of recursion adds at most a few nodes.
constexpr std::size_t kHeightLimit = 1024 + 3 * 256 + 16;

struct DeepCase {
    const char* name;
    std::string source;
    bool nests = true; // false for bracketed stretches captured verbatim (flat in the tree)
};

// Each entry nests or chains one recursive construct n times inside a complete source. Some
// entries have no closing half, such as unclosed parentheses and the prefix and infix chains, so
// the bounds are also met when depth comes from input that never closes.
std::vector<DeepCase> deep_cases(std::size_t n) {
    return {
        {"parentheses", in_equation(repeat("(", n) + "x" + repeat(")", n))},
        {"unclosed parentheses", in_equation(repeat("(", n) + "x")},
        {"negated parentheses", in_equation(repeat("-(", n) + "x" + repeat(")", n))},
        {"nested cases", in_equation(nested_cases(n))},
        {"nested ifs", in_equation(repeat("if a then ", n) + "b" + repeat(" else c", n))},
        {"restrictions", in_equation(repeat("{D} : ", n) + "x")},
        {"auto restrictions", in_equation(repeat("auto : ", n) + "x")},
        {"selections", in_equation(repeat("select R from ", n) + "x")},
        {"point-free dependences", in_equation(repeat("(i -> i) @ ", n) + "x")},
        {"reductions", in_equation(repeat("reduce(+, [k], ", n) + "x" + repeat(")", n))},
        {"calls", in_equation(repeat("f(", n) + "x" + repeat(")", n))},
        {"minus chain", in_equation(repeat("- ", n) + "x")},
        {"not chain", in_equation(repeat("not ", n) + "x")},
        {"sum", in_equation(repeat("x + ", n) + "x")},
        {"nested sums", in_equation(repeat("(x + ", n) + "x" + repeat(")", n))},
        {"nested sums on the left", in_equation(repeat("(", n) + "x" + repeat(" + x)", n))},
        {"conjunction", in_equation(repeat("a and ", n) + "a")},
        {"calculator parentheses",
         "affine S {:} define D = " + repeat("(", n) + "A" + repeat(")", n) + "\n."},
        {"calculator sum", "affine S {:} define D = " + repeat("A + ", n) + "A\n."},
        {"calculator brackets",
         "affine S {:} define D = {" + repeat("[", n) + repeat("]", n) + "}\n.", false},
        {"rectangular domain",
         "affine S {:} define D = " + repeat("[ ", n) + repeat("] ", n) + "\n.", false},
        {"function literal parentheses",
         "affine S {:} define F = (i -> " + repeat("(", n) + "i" + repeat(")", n) + ")\n."},
        {"function literal floors",
         "affine S {:} define F = (i -> " + repeat("floor(", n) + "i" + repeat(")", n) + ")\n."},
        {"function literal sum", "affine S {:} define F = (i -> " + repeat("i + ", n) + "i)\n."},
        {"packages", repeat("package p { ", n) + repeat("}", n)},
        {"brackets at the top level", repeat("[", n) + repeat("]", n)},
    };
}

TEST(GrammarNesting, DeepInputsFinishWithAnError) {
    // At 20000 levels, every nesting case must report some error and the two flat bracket cases
    // none. Every resulting tree must also stay within kHeightLimit, whatever the construct.
    for (const auto& c : deep_cases(20000)) {
        SCOPED_TRACE(c.name);
        Parse parse = checked_parse(c.source);
        EXPECT_EQ(parse.errors().empty(), !c.nests);
        EXPECT_LE(grammar_test::tree_height(parse.tree()), kHeightLimit);
    }
}

TEST(GrammarNesting, ModerateNestingIsAccepted) {
    // At 100 levels neither bound is reached. Other errors are allowed here, as in the unclosed
    // parentheses, so only the two depth messages are counted.
    for (const auto& c : deep_cases(100)) {
        SCOPED_TRACE(c.name);
        Parse parse = checked_parse(c.source);
        EXPECT_EQ(count_message(parse, kTooDeep), 0u);
        EXPECT_EQ(count_message(parse, kExprTooDeep), 0u);
    }
    // The documented well-formed ones among them parse cleanly.
    for (const std::string& source :
         {in_equation(repeat("(", 250) + "x" + repeat(")", 250)), in_equation(nested_cases(200)),
          in_equation(repeat("x + ", 1000) + "x"),
          "affine S {:} define D = " + repeat("(", 250) + "A" + repeat(")", 250) + "\n."}) {
        Parse parse = checked_parse(source);
        EXPECT_EQ(errors_text(parse.errors()), "");
    }
}

TEST(GrammarNesting, BalancedParenthesesGiveOneErrorAtTheBound) {
    // The equation's expression is level 1, the one inside parenthesis k is level k + 2: the
    // expression that would start at parenthesis 256 (counting from 0) is one level too many.
    std::string expr = repeat("(", 100000) + "x" + repeat(")", 100000);
    Parse parse = checked_parse(in_equation(expr));
    // The expected offset 256 is the opening parenthesis at index 256, shifted by the 21-character
    // prefix.
    EXPECT_EQ(errors_text(parse.errors()), errors_text({{kTooDeep, 256, 257}}, 21));
    // Everything from the bound to the matching parenthesis is one ERROR node.
    SyntaxNode root = parse.tree();
    const auto& green = root.green();
    std::size_t error_nodes = 0;
    // Scans the green storage by node index rather than walking the tree, so every node is visited
    // without recursing through 100000 levels.
    for (std::uint32_t n = 0; n < green.node_count(); ++n) {
        if (green.node_kind(n) == SyntaxKind::ERROR) {
            ++error_nodes;
            // From parenthesis 256 through its partner, the (99999 - 256)th closing one.
            EXPECT_EQ(green.node_range(n), (TextRange{21 + 256, 21 + 100001 + (99999 - 256) + 1}));
        }
    }
    EXPECT_EQ(error_nodes, 1u);
}

TEST(GrammarNesting, NestedCasesGiveOneError) {
    Parse parse = checked_parse(in_equation(nested_cases(5000)));
    // Each nested case adds 'case { ', which is 7 characters. The case at index 256, counting from
    // 0, therefore starts at 256 * 7, and the error covers its 4-character keyword.
    EXPECT_EQ(errors_text(parse.errors()), errors_text({{kTooDeep, 256 * 7, 256 * 7 + 4}}, 21));
}

TEST(GrammarNesting, LongChainsStayFlatBeyondTheBound) {
    Parse parse = checked_parse(in_equation(repeat("x + ", 5000) + "x"));
    // Each 'x + ' is 4 characters, so operand k starts at 4k and its '+' at 4k + 2. With k = 1023,
    // the offset is the 1024th operator, the first one beyond the chain bound.
    EXPECT_EQ(errors_text(parse.errors()),
              errors_text({{kExprTooDeep, 1023 * 4 + 2, 1023 * 4 + 3}}, 21));
    // Past the bound the chain stays flat, so 5000 operators still give a height close to 1024.
    EXPECT_LE(grammar_test::tree_height(parse.tree()), 1024u + 8);
}

TEST(GrammarNesting, CleanSourcesStayWithinTheHeightBound) {
    // Every precedence level with one operator around a parenthesised operand: each parenthesis
    // then stacks several nodes, so the nesting bound alone would allow trees far deeper than the
    // chain bound. A source that parses cleanly must never hold one.
    const std::string opening = "x or x and x < x + x * x max -(";
    const std::string chain = repeat("x + ", 1000) + "x";
    // The depths range from small to near the 256-level nesting bound, and the inner part is
    // either a single x or a 1000-operator chain. Either the source parses cleanly within the
    // height bound, or it must report the chain limit.
    for (std::size_t depth : {10u, 20u, 40u, 120u, 250u}) {
        SCOPED_TRACE(depth);
        for (const std::string& inner : {std::string("x"), chain}) {
            Parse parse =
                checked_parse(in_equation(repeat(opening, depth) + inner + repeat(")", depth)));
            if (parse.errors().empty()) {
                EXPECT_LE(grammar_test::tree_height(parse.tree()), 1024u + 64 + 8);
            } else {
                EXPECT_GE(count_message(parse, kExprTooDeep), 1u);
            }
        }
    }
    // Shallow enough: no error at all.
    Parse shallow = checked_parse(
        in_equation(repeat(opening, 20) + chain.substr(0, 400) + "x" + repeat(")", 20)));
    EXPECT_EQ(errors_text(shallow.errors()), "");
}

// ---------------------------------------------------------------------------------------------
// Losslessness over random inputs.

TEST(GrammarLossless, RandomBytes) {
    // Fixed seeds give every run the same inputs, so any failure can be reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 199. About one byte in eight is any value from 0 to 255, NUL
        // included; the rest are printable, 32 to 126.
        std::string source(rng() % 200, '\0');
        for (char& c : source) {
            // Mostly printable ASCII, sometimes any byte.
            c = static_cast<char>(rng() % 8 == 0 ? rng() % 256 : 32 + rng() % 95);
        }
        // Errors are expected here and ignored. Only the consistency check in checked_parse is
        // asserted.
        checked_parse(source);
    }
}

TEST(GrammarLossless, RandomTokenSoups) {
    std::mt19937 rng(7);
    const std::string openings[] = {"", "affine S {:} let Y = ", "affine S [N] -> {: N > 0} ",
                                    "affine S {:} define D = ", "package p { "};
    for (int round = 0; round < 5000; ++round) {
        // Some soups start inside an equation, a parameter domain, a define section or a package,
        // so stray tokens are also met in those contexts, not only at the top level.
        std::string source = openings[rng() % std::size(openings)];
        std::size_t length = rng() % 80;
        for (std::size_t i = 0; i < length; ++i) {
            std::size_t kind = rng() % std::size(kTokenSamples);
            source += kTokenSamples[kind];
            // Without the line feed, the line-comment sample would swallow every token after it in
            // the soup.
            if (kind == 1) {
                source += '\n'; // ends the line comment
            }
            if (rng() % 3 == 0) {
                source += ' ';
            }
        }
        checked_parse(source);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(GrammarExamples, ParseWithoutErrors) {
    namespace fs = std::filesystem;
    // The examples are in an 'examples' directory two levels above the test-data directory given
    // by the build.
    fs::path dir = fs::path(KELVO_TEST_DATA_DIR).parent_path().parent_path() / "examples";
    std::size_t seen = 0;
    // Not recursive. Only files ending in .kelvo are read, in binary mode, so offsets match the
    // file's bytes.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".kelvo") {
            continue;
        }
        ++seen;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        Parse parse = checked_parse(text.str());
        EXPECT_EQ(errors_text(parse.errors()), "") << entry.path();
        // Each example must hold exactly one top-level node.
        EXPECT_EQ(parse.tree().children().size(), 1u) << entry.path();
    }
    // Makes a missing or empty examples directory fail instead of passing with nothing checked.
    EXPECT_GE(seen, 5u);
}

TEST(GrammarLookahead, ArrowBeyondTheScanLimitIsNotSeen) {
    // The arrow is the 10003rd significant token from the parenthesis; a scan examines 10000.
    std::string near = "affine S {:} define F = (" + repeat("i, ", 100) + "i -> i)\n.";
    std::string far = "affine S {:} define F = (" + repeat("A + ", 5000) + "A -> i)\n.";
    Parse a = checked_parse(near);
    EXPECT_EQ(errors_text(a.errors()), "");
    Parse b = checked_parse(far);
    EXPECT_FALSE(b.errors().empty());
    // With the arrow beyond the scan, the parenthesis is parsed as a calculator parenthesis inside
    // the defined object, and the arrow later shows up as errors.
    auto object = b.tree()
                      .first_child(SyntaxKind::SYSTEM)
                      ->first_child(SyntaxKind::DEFINE_SECTION)
                      ->first_child(SyntaxKind::POLYHEDRAL_OBJECT);
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->first_child(SyntaxKind::CALC_PAREN_EXPR));
}

} // namespace

namespace {

// Look-aheads over long lists stay linear: each of these would take minutes if every step
// rescanned from the start.
TEST(GrammarLookahead, LongNameListsAndQualifiedNames) {
    const std::size_t n = 200000;
    // There are 200000 names before 'fuzzy F'. INPUTS must have n + 1 children, and the child for
    // the leading 'a' must already be a FUZZY_VARIABLE, which takes looking ahead across the whole
    // list.
    Parse names = checked_parse("affine S {:} inputs " + repeat("a, ", n) + "fuzzy F : D -> D;\n.");
    EXPECT_EQ(errors_text(names.errors()), "");
    auto inputs = names.tree().first_child(SyntaxKind::SYSTEM)->first_child(SyntaxKind::INPUTS);
    EXPECT_EQ(inputs->children().size(), n + 1);
    EXPECT_EQ(inputs->children().front().kind(), SyntaxKind::FUZZY_VARIABLE);

    // A dotted prefix of 200000 parts before a call, 'a.a.f(x)' for n = 2, checks that look-ahead
    // across a long qualified name also stays linear.
    Parse call = checked_parse(in_equation(repeat("a.", n) + "f(x)"));
    EXPECT_EQ(errors_text(call.errors()), "");
}

} // namespace

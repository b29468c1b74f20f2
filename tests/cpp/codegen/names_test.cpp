/*
 * Checks the C names chosen for a generated program. unusable_function_name gives the reason a
 * function name cannot be used from C. ProgramNames keeps usable parameter and variable names and
 * gives fresh ones to the rest, avoiding keywords, header names, the program's own helpers, the
 * function names and the names derived from other variables. index_names keeps the given index
 * names only when all of them can be used, and otherwise falls back to generated ones.
 */
#include "kelvo/codegen/names.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kelvo_codegen;

TEST(CodegenNames, FunctionNamesACallerUsesAreRefusedWhenCCannotUseThem) {
    struct Case {
        const char* name;
        const char* reason; // empty when usable
    };
    const Case cases[] = {
        {"matmul", ""},
        {"_private", ""},
        {"'my sys'", "it is not a C identifier"},
        {"^f", "it is not a C identifier"},
        {"pkg.f", "it is not a C identifier"},
        {"", "it is not a C identifier"},
        {"for", "it is a C keyword"},
        {"bool", "it is a C keyword"},
        {"__f", "it is reserved for the C implementation"},
        {"_F", "it is reserved for the C implementation"},
        {"y0", "it is declared by the C headers the program includes"},
        {"sqrt", "it is declared by the C headers the program includes"},
        {"time", "it is declared by the C headers the program includes"},
        {"stdin", "it is declared by the C headers the program includes"},
        {"mallocCheck", "it is a name the generated program defines or calls"},
        {"main", "it is the entry point of a C program"},
        {"ceild", "it is a name the generated program defines or calls"},
    };
    for (const Case& c : cases) {
        // A usable name has no reason, and value_or turns that into the empty string the usable
        // cases expect.
        EXPECT_EQ(unusable_function_name(c.name).value_or(""), c.reason) << c.name;
    }
}

TEST(CodegenNames, UsableNamesStayAndOthersGetFreshNamesThatClashWithNothing) {
    const std::vector<NamedVariable> variables = {
        {"A", 2, false},  {"'a b'", 1, false}, {"^A", 1, false}, {"for", 1, false},
        {"y0", 1, false}, {"c1", 1, false},    {"max", 0, true}, {"M_min0", 1, false},
        {"M", 1, true},   {"i0", 1, false},    {"f", 1, false},  {"_x", 1, false},
        {"N", 1, false},  {"A_", 1, false},
    };
    // In the parameter list, int is a keyword, g is also passed as a function name, and c0 is
    // taken, so each of these gets an underscore.
    const ProgramNames names("f", {"g"}, 2, {"N", "int", "c0", "g"}, variables);
    EXPECT_EQ(names.params(), (std::vector<std::string>{"N", "int_", "c0_", "g_"}));
    EXPECT_TRUE(names.params_renamed());
    EXPECT_EQ(names.variable("A"), "A");
    // The quotes are dropped, the space becomes an underscore, and an underscore is added at the
    // end, as it is for every renamed name here; _x likewise loses its leading underscore and
    // becomes x_.
    EXPECT_EQ(names.variable("'a b'"), "a_b_");
    EXPECT_EQ(names.variable("^A"), "A_");
    EXPECT_EQ(names.variable("for"), "for_");
    EXPECT_EQ(names.variable("y0"), "y0_");
    EXPECT_EQ(names.variable("c1"), "c1_");
    EXPECT_EQ(names.variable("max"), "max_");
    EXPECT_EQ(names.variable("M_min0"), "M_min0");
    // M's size globals would be M_min0 and M_size0; M_min0 is taken.
    EXPECT_EQ(names.variable("M"), "M_");
    // A one-dimensional variable named i0 would clash with its macro's own parameter.
    EXPECT_EQ(names.variable("i0"), "i0_");
    // f is the program's function name, so the variable f is renamed.
    EXPECT_EQ(names.variable("f"), "f_");
    EXPECT_EQ(names.variable("_x"), "x_");
    // N is a parameter, so the variable N is renamed.
    EXPECT_EQ(names.variable("N"), "N_");
    // A_ was already given to ^A, which comes earlier in the list, so the variable named A_ gets a
    // numeric suffix.
    EXPECT_EQ(names.variable("A_"), "A_1");
}

TEST(CodegenNames, IndexNamesFallBackToGeneratedNamesThatClashWithNothing) {
    const ProgramNames names("f", {"g"}, 2, {"N"}, {{"X", 1, false}, {"i0", 0, false}});
    using Names = std::vector<std::string>;
    EXPECT_EQ(names.index_names({"i", "j"}, 2), (Names{"i", "j"}));
    // Three indices are asked for but only two names are given, so all three are generated.
    EXPECT_EQ(names.index_names({"i", "j"}, 3), (Names{"i_0", "i_1", "i_2"}));
    EXPECT_EQ(names.index_names({"for", "j"}, 2), (Names{"i_0", "i_1"}));
    // c0 is taken while c2 stays free in these names.
    EXPECT_EQ(names.index_names({"c0", "j"}, 2), (Names{"i_0", "i_1"}));
    EXPECT_EQ(names.index_names({"c2"}, 1), (Names{"c2"}));
    // Names of variables, parameters, functions and library functions such as exp all force the
    // fallback.
    EXPECT_EQ(names.index_names({"X"}, 1), (Names{"i_0"}));
    EXPECT_EQ(names.index_names({"N"}, 1), (Names{"i_0"}));
    EXPECT_EQ(names.index_names({"g"}, 1), (Names{"i_0"}));
    EXPECT_EQ(names.index_names({"exp"}, 1), (Names{"i_0"}));
    // Duplicate names force the fallback as well.
    EXPECT_EQ(names.index_names({"i", "i"}, 2), (Names{"i_0", "i_1"}));
    EXPECT_EQ(names.index_names({}, 0), Names{});

    const ProgramNames plain("f", {}, 1, {"N"}, {{"X", 1, false}});
    // With no variable named i0, the fallback uses i0 itself. Above, a variable was named i0, so
    // the fallback there became i_0.
    EXPECT_EQ(plain.index_names({"if"}, 1), (Names{"i0"}));
}

} // namespace

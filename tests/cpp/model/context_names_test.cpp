/*
 * Checks the helpers that read dimension names out of set and relation text: domain_tuple_names
 * and relation_range_names on raw strings and on parsed DOMAIN and RELATION nodes,
 * tuple_position_name on a single tuple element, extend_unique for merging name lists, and
 * bare_identifier_elements for filtering a list down to plain identifiers. The string cases run as
 * one parameterized suite; each of the other helpers has its own plain test.
 */
#include <gtest/gtest.h>

#include "kelvo/model/context_names.hpp"
#include "kelvo/syntax/parser/parser.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {
namespace {

// One source text and the names each reader is expected to return; an empty range list is what
// relation_range_names gives for text with no arrow.
struct TupleCase {
    const char* text;
    Names domain;
    Names range;
};

class TupleNamesTest : public ::testing::TestWithParam<TupleCase> {};

TEST_P(TupleNamesTest, ReadsTupleNames) {
    const TupleCase& c = GetParam();
    EXPECT_EQ(domain_tuple_names(c.text), c.domain) << c.text;
    EXPECT_EQ(relation_range_names(c.text), c.range) << c.text;
}

// In "{ [t=0, k] }" each comma-separated piece keeps only what comes before '=', trimmed, so the
// names are t and k. "{ [i,] }" shows that an empty piece is kept as an empty name, not dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, TupleNamesTest,
    ::testing::Values(TupleCase{"{ [i, j] : 0 <= i < N }", {"i", "j"}, {}},
                      TupleCase{"{ [t=0, k] }", {"t", "k"}, {}}, TupleCase{"{ [] }", {}, {}},
                      TupleCase{"{[]:}", {}, {}}, TupleCase{"{{[i]: i > 0}", {"i"}, {}},
                      TupleCase{"{ [i] -> [j, k] : j = i }", {"i] -> [j", "k"}, {"j", "k"}},
                      TupleCase{"{ [i] -> [j] }", {"i] -> [j"}, {"j"}},
                      // Only the piece after the first arrow counts.
                      TupleCase{"{ [i] -> [j] -> [k] }", {"i] -> [j] -> [k"}, {"j"}},
                      TupleCase{"{ [i] -> [ j = i + 1 ] }", {"i] -> [ j"}, {"j"}},
                      TupleCase{"{ [i,] }", {"i", ""}, {}}));

TEST(ContextNamesTest, NodesAreReadFromTheirSourceText) {
    constexpr std::string_view source = R"(constant K = 1
affine S [N] -> { : N > 0 }
  define
    D = { [i, K = 0] : 0 <= i < N }
    R = { [i] -> [j, K] : j = i }
.)";
    // A whole program is parsed so that the readers get syntax nodes rather than strings; the
    // expected vector relies on D's DOMAIN node being met before R's RELATION node in the index
    // loop.
    kelvo_syntax::Parse parse = kelvo_syntax::parse(source);
    ASSERT_TRUE(parse.errors().empty());
    kelvo_syntax::SyntaxNode root = parse.tree();
    std::vector<Names> read;
    for (std::uint32_t i = 0; i < root.green().node_count(); ++i) {
        kelvo_syntax::SyntaxNode node = root.at(i);
        if (node.kind() == kelvo_syntax::SyntaxKind::DOMAIN) {
            read.push_back(domain_tuple_names(node));
        } else if (node.kind() == kelvo_syntax::SyntaxKind::RELATION) {
            read.push_back(relation_range_names(node));
        }
    }
    // Constants are not substituted: the names are those written in the tuple.
    EXPECT_EQ(read, (std::vector<Names>{{"i", "K"}, {"j", "K"}}));
}

TEST(ContextNamesTest, TuplePositionName) {
    // Text from '=' on is dropped and blanks are trimmed; with nothing before '=' the name is
    // empty.
    EXPECT_EQ(tuple_position_name("  t = 0 "), "t");
    EXPECT_EQ(tuple_position_name(" k "), "k");
    EXPECT_EQ(tuple_position_name("=3"), "");
}

TEST(ContextNamesTest, ExtendUniqueKeepsBaseAndFirstOccurrences) {
    // Base names stay first. Each new name is appended once, at its first occurrence, and is
    // skipped if the base already has it: here j and i are skipped and k appears once.
    EXPECT_EQ(extend_unique({"i", "j"}, {"j", "k", "k", "i", "l"}), (Names{"i", "j", "k", "l"}));
    // The base keeps its own duplicates and order.
    EXPECT_EQ(extend_unique({"j", "j"}, {"i"}), (Names{"j", "j", "i"}));
    EXPECT_EQ(extend_unique({}, {"a", "a"}), (Names{"a"}));
}

// Each element must be a whole identifier to pass; "2n" passes, so a leading digit is accepted.
TEST(ContextNamesTest, BareIdentifierElements) {
    Names names = {"i",   "j+1", "", "_k2", "2n", "a b", "\xc3\xa9t\xc3\xa9", "x\xe2\x82\xac",
                   "\xff"};
    // Letters and digits of any script pass; signs, blanks, the euro sign and broken UTF-8 do not.
    EXPECT_EQ(bare_identifier_elements(names), (Names{"i", "_k2", "2n", "\xc3\xa9t\xc3\xa9"}));
}

} // namespace
} // namespace kelvo_model

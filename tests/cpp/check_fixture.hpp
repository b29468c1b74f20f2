#pragma once

// Shared by the semantic-check tests: parse a source, pick its first system, and compare
// diagnostics with expectations written as (kind, text at the range, arguments).

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/ast.hpp"
#include "kelvo/syntax/parser/parser.hpp"

namespace kelvo_check_test {

// One expected diagnostic. Its range must cover exactly `at`, found as the `nth` (from 0)
// occurrence of `at` in the source that is not part of a longer identifier.
struct Expected {
    kelvo_model::DiagnosticKind kind;
    std::string at;
    std::vector<std::string> args = {};
    int nth = 0;
    // False where the arguments are an isl message that the test does not spell out.
    bool check_args = true;
};

inline bool is_ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Start offset of the nth whole-word occurrence of `needle` in `text`.
inline std::optional<std::uint32_t> find_nth(std::string_view text, std::string_view needle,
                                             int nth) {
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(needle, from);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        bool left_ok = at == 0 || !is_ident_char(needle.front()) || !is_ident_char(text[at - 1]);
        std::size_t end = at + needle.size();
        bool right_ok =
            end == text.size() || !is_ident_char(needle.back()) || !is_ident_char(text[end]);
        if (left_ok && right_ok && nth-- == 0) {
            return static_cast<std::uint32_t>(at);
        }
        from = at + 1;
    }
}

// A parsed source and its first top-level system. The source must parse without errors.
class ParsedSystem {
  public:
    explicit ParsedSystem(std::string source)
        : source_(std::move(source)), parse_(kelvo_syntax::parse(source_)) {}

    // Empty when the source has syntax errors or no system.
    std::optional<kelvo_syntax::System> system() const {
        if (!parse_.errors().empty()) {
            return std::nullopt;
        }
        auto systems = kelvo_syntax::Root(parse_.tree()).systems();
        if (systems.empty()) {
            return std::nullopt;
        }
        return systems.front();
    }

    std::string syntax_errors() const {
        std::string out;
        for (const auto& e : parse_.errors()) {
            out += std::to_string(e.range.start) + ".." + std::to_string(e.range.end) + ": " +
                   e.message + "\n";
        }
        return out;
    }

    const std::string& source() const { return source_; }

  private:
    std::string source_;
    kelvo_syntax::Parse parse_;
};

// Compares `actual` with `expected` entry by entry, in order.
inline void expect_diagnostics(std::string_view source,
                               const std::vector<kelvo_model::Diagnostic>& actual,
                               const std::vector<Expected>& expected) {
    auto describe = [&](const kelvo_model::Diagnostic& d) {
        std::string at;
        if (d.range.end <= source.size() && d.range.start <= d.range.end) {
            at = std::string(source.substr(d.range.start, d.range.end - d.range.start));
        }
        return "kind " + std::to_string(static_cast<int>(d.kind)) + " at " +
               std::to_string(d.range.start) + ".." + std::to_string(d.range.end) + " '" + at +
               "': " + d.message();
    };
    std::string listing;
    for (const auto& d : actual) {
        listing += "  " + describe(d) + "\n";
    }
    ASSERT_EQ(actual.size(), expected.size()) << "diagnostics:\n" << listing;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const kelvo_model::Diagnostic& d = actual[i];
        SCOPED_TRACE("diagnostic " + std::to_string(i) + ": " + describe(d));
        EXPECT_EQ(d.kind, e.kind);
        if (e.check_args) {
            EXPECT_EQ(d.args, e.args);
        }
        std::optional<std::uint32_t> start = find_nth(source, e.at, e.nth);
        ASSERT_TRUE(start.has_value()) << "'" << e.at << "' #" << e.nth << " not in the source";
        EXPECT_EQ(d.range.start, *start);
        EXPECT_EQ(d.range.end, *start + e.at.size());
    }
}

} // namespace kelvo_check_test

#pragma once

// Shared by the model tests: a source parsed with the real parser and a resolver over its first
// system, plus finders for the nodes a test wants to ask about.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvo/model/resolve.hpp"
#include "kelvo/syntax/parser/parser.hpp"

namespace kelvo_model {

inline void PrintTo(const Diagnostic& d, std::ostream* os) {
    *os << "{" << static_cast<int>(d.kind) << " " << d.range.start << ".." << d.range.end << " \""
        << d.message() << "\"}";
}

} // namespace kelvo_model

namespace kelvo_model::testing {

class Compiled {
  public:
    explicit Compiled(std::string text)
        : source(std::move(text)), parse(kelvo_syntax::parse(source)),
          resolver(isl::Context::new_(), first_system(parse)) {}

    // Pre-order search for the `n`-th node of `kind` (whose text is `text`, when given).
    kelvo_syntax::SyntaxNode node(kelvo_syntax::SyntaxKind kind, std::string_view text = {},
                                  int n = 0) const {
        kelvo_syntax::SyntaxNode root = parse.tree();
        for (std::uint32_t i = 0; i < root.green().node_count(); ++i) {
            kelvo_syntax::SyntaxNode candidate = root.at(i);
            if (candidate.kind() == kind && (text.empty() || candidate.text() == text) &&
                n-- == 0) {
                return candidate;
            }
        }
        throw std::runtime_error("no such node: " + std::string(text));
    }

    template <class T>
    T get(std::string_view text = {}, int n = 0) const {
        return T(node(T::kKind, text, n));
    }

    kelvo_syntax::CalcExpr calc(kelvo_syntax::SyntaxKind kind, std::string_view text = {},
                                int n = 0) const {
        return kelvo_syntax::CalcExpr(node(kind, text, n));
    }

    // The calculator expression of the named object of the define section.
    kelvo_syntax::CalcExpr defined(std::string_view name) const {
        for (const auto& object : resolver.system.define_section()->objects()) {
            if (object.name() && object.name()->text() == name) {
                return *object.expr();
            }
        }
        throw std::runtime_error("no such object: " + std::string(name));
    }

    // The range of the first occurrence of `text` in the source; with `within`, of the first
    // occurrence inside the first occurrence of `within`.
    kelvo_syntax::TextRange range_of_text(std::string_view text,
                                          std::string_view within = {}) const {
        std::size_t from = 0;
        if (!within.empty()) {
            from = source.find(within);
            if (from == std::string::npos) {
                throw std::runtime_error("text not in source: " + std::string(within));
            }
        }
        std::size_t at = source.find(text, from);
        if (at == std::string::npos) {
            throw std::runtime_error("text not in source: " + std::string(text));
        }
        return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + text.size())};
    }

    std::string source;
    kelvo_syntax::Parse parse;
    Resolver resolver;

  private:
    // The first system in source order, inside packages too.
    static kelvo_syntax::System first_system(const kelvo_syntax::Parse& parse) {
        kelvo_syntax::SyntaxNode root = parse.tree();
        for (std::uint32_t i = 0; i < root.green().node_count(); ++i) {
            if (auto system = kelvo_syntax::System::cast(root.at(i))) {
                return *system;
            }
        }
        throw std::runtime_error("no system in source");
    }
};

inline std::unique_ptr<Compiled> compile(std::string source) {
    return std::make_unique<Compiled>(std::move(source));
}

// The isl text of a value, or the diagnostic's message prefixed by "error: ".
inline std::string shown(const std::expected<Value, Diagnostic>& value) {
    if (!value) {
        return "error: " + value.error().message();
    }
    return std::visit([](const auto& object) { return object.to_string(); }, value->get());
}

template <typename T>
std::string shown(const std::expected<T, Diagnostic>& result) {
    if (!result) {
        return "error: " + result.error().message();
    }
    return result->to_string();
}

// The longest chain of `+` the parser builds (its bound on the height of a chain), and
// parentheses nested 250 deep around sums and products, as right-hand sides over `A[i]`.
inline std::string longest_chain() {
    std::string chain = "A[i]";
    for (int k = 0; k < 1022; ++k) {
        chain += " + A[i]";
    }
    return chain;
}

inline std::string deep_parentheses() {
    std::string nested = "A[i]";
    for (int k = 0; k < 250; ++k) {
        nested = "(" + nested + " + A[i] * A[i])";
    }
    return nested;
}

} // namespace kelvo_model::testing

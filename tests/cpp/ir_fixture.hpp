/*
 * Test helpers that parse isl text in one shared context and build IR nodes, variables and
 * equations from it. The `must` wrapper unwraps an isl::Result or throws InternalError naming the
 * text that failed, so a malformed fixture stops the test instead of yielding a hollow handle.
 * IrBuilder's readers all go through `must`, and `node`, `variable` and `standard` pass what they
 * read into the IR constructors.
 */
#pragma once

// Builds IR systems by hand for the IR and printer tests.

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/isl.hpp"
#include "kelvo/transform/ir.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_test {

using namespace kelvo_transform;
using K = ExprKind;

template <typename T>
T must(isl::Result<T> result, std::string_view what) {
    if (!result) {
        throw kelvo::InternalError("test fixture: cannot build " + std::string(what) + ": " +
                                   result.error().message);
    }
    return std::move(*result);
}

// Reads isl objects in one context and assembles IR nodes.
struct IrBuilder {
    // One context per builder, so every object it reads can be combined with the others.
    isl::Context ctx = isl::Context::new_();

    isl::Set set(std::string_view text) const {
        return must(isl::Set::read_from_str(ctx, text), text);
    }
    isl::Map map(std::string_view text) const {
        return must(isl::Map::read_from_str(ctx, text), text);
    }
    isl::MultiAff fn(std::string_view text) const {
        return must(isl::MultiAff::read_from_str(ctx, text), text);
    }
    isl::PwQPolynomial poly(std::string_view text) const {
        return must(isl::PwQPolynomial::read_from_str(ctx, text), text);
    }

    // A node with expression domain `exp` and, when given, context domain `ctx_text`.
    Expr node(ExprKind kind, std::string_view exp,
              std::optional<std::string_view> ctx_text = std::nullopt) const {
        std::optional<isl::Set> context;
        // The context domain is parsed only when text is given; otherwise the node has no context
        // set.
        if (ctx_text) {
            context = set(*ctx_text);
        }
        return Expr(std::move(kind), set(exp), std::move(context));
    }

    Variable variable(std::string name, std::string_view domain) const {
        return Variable{std::move(name), set(domain)};
    }

    static Equation standard(std::string variable, std::vector<std::string> names, Expr expr) {
        return Equation(StandardEquation{std::move(variable), std::move(names), std::move(expr)});
    }
};

template <typename... Exprs>
std::vector<Expr> exprs(Exprs&&... e) {
    std::vector<Expr> list;
    (list.push_back(std::forward<Exprs>(e)), ...);
    return list;
}

} // namespace kelvo_test

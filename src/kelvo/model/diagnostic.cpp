/*
 * Builds one row of arity and message template per diagnostic kind from the same definition list
 * that declares DiagnosticKind. That table is used both to check every template at compile time
 * and to render messages at run time. Templates carry numbered placeholders such as "{0}". One
 * walker splits a template into literal text and holes, so the compile-time check and message()
 * read each template the same way.
 */
#include "kelvo/model/diagnostic.hpp"

#include <iterator>

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {
namespace {

struct KindInfo {
    std::size_t arguments;
    std::string_view display;
};

// Entries follow the enum's order because both expand the same list in sequence, so an enum value
// is its row index.
constexpr KindInfo kind_table[] = {
#define KELVO_DIAGNOSTIC(Name, Arity, Template) {Arity, Template},
#include "kelvo/model/diagnostic_kind.def"
};

// Walks a template in order: literal(text) for every stretch between placeholders, hole(index)
// for every placeholder. False for a malformed template.
template <class Hole, class Literal>
constexpr bool walk_template(std::string_view display, Hole&& hole, Literal&& literal) {
    // A "{" opens a hole that must close with "}" and hold only digits; a lone "}" is literal
    // text. For "{0} of {1}" the calls are literal(""), hole(0), literal(" of "), hole(1),
    // literal("").
    while (true) {
        std::size_t open = display.find('{');
        if (open == std::string_view::npos) {
            literal(display);
            return true;
        }
        std::size_t close = display.find('}', open);
        if (close == std::string_view::npos || close == open + 1) {
            return false;
        }
        std::size_t index = 0;
        for (char c : display.substr(open + 1, close - open - 1)) {
            if (c < '0' || c > '9') {
                return false;
            }
            index = index * 10 + static_cast<std::size_t>(c - '0');
        }
        literal(display.substr(0, open));
        hole(index);
        display.remove_prefix(close + 1);
    }
}

// Every placeholder names an argument below the arity, and every argument is shown.
constexpr bool well_formed(const KindInfo& info) {
    std::size_t seen = 0; // bit set of the shown arguments
    bool in_range = true;
    bool parsed = walk_template(
        info.display,
        [&](std::size_t index) {
            in_range = in_range && index < info.arguments;
            if (index < info.arguments) {
                seen |= std::size_t{1} << index;
            }
        },
        [](std::string_view) {});
    // Holes may repeat, but every index below the arity must appear. Arity 2 needs seen == 0b11,
    // and arity 0 needs no hole at all.
    return parsed && in_range && seen == (std::size_t{1} << info.arguments) - 1;
}

static_assert([] {
    for (const KindInfo& info : kind_table) {
        if (!well_formed(info)) {
            return false;
        }
    }
    return true;
}(), "a template of diagnostic_kind.def does not fit its arity");

const KindInfo& info(DiagnosticKind kind) {
    auto index = static_cast<std::size_t>(kind);
    // A value outside the table, such as one cast from a stray integer, throws InternalError
    // instead of indexing past the array.
    if (index >= std::size(kind_table)) {
        throw kelvo::InternalError("diagnostic kind out of range");
    }
    return kind_table[index];
}

} // namespace

std::size_t argument_count(DiagnosticKind kind) {
    return info(kind).arguments;
}

std::string Diagnostic::message() const {
    const KindInfo& kind_info = info(kind);
    if (args.size() != kind_info.arguments) {
        throw kelvo::InternalError("diagnostic with " + std::to_string(args.size()) +
                                   " arguments where its kind takes " +
                                   std::to_string(kind_info.arguments));
    }
    std::string out;
    // The walker's result is ignored because the static_assert has already proved every template
    // well formed.
    walk_template(
        kind_info.display, [&](std::size_t index) { out += args[index]; },
        [&](std::string_view text) { out += text; });
    return out;
}

kelvo_syntax::TextRange range_of(const kelvo_syntax::SyntaxNode& node) {
    return node.text_range();
}

Diagnostic isl_err(const isl::IslError& error, const kelvo_syntax::SyntaxNode& node) {
    return Diagnostic{DiagnosticKind::Failure, range_of(node), {error.message}};
}

Diagnostic missing(std::string_view what, const kelvo_syntax::SyntaxNode& node) {
    return Diagnostic{
        DiagnosticKind::NotDefined, range_of(node), {"<missing " + std::string(what) + ">"}};
}

Diagnostic missing_operand(const kelvo_syntax::SyntaxNode& node) {
    return Diagnostic{DiagnosticKind::NotDefined, range_of(node), {"<missing operand>"}};
}

} // namespace kelvo_model

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/syntax/text_range.hpp"

namespace isl {
struct IslError;
}

namespace kelvo_syntax {
class SyntaxNode;
}

namespace kelvo_model {

// The kinds of semantic fault (diagnostic_kind.def).
enum class DiagnosticKind : std::uint8_t {
#define KELVO_DIAGNOSTIC(Name, Arity, Template) Name,
#include "kelvo/model/diagnostic_kind.def"
};

// The number of text arguments a diagnostic of `kind` carries.
std::size_t argument_count(DiagnosticKind kind);

// One semantic fault: its kind, the source range it concerns and the texts its message shows
// (names, or sets in isl notation), in the order of the kind's argument list.
struct Diagnostic {
    DiagnosticKind kind = DiagnosticKind::Failure;
    kelvo_syntax::TextRange range;
    std::vector<std::string> args;

    // The display text: the kind's template filled with the arguments. A diagnostic whose
    // argument count does not fit its kind is a broken invariant.
    std::string message() const;

    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The node's full text range.
kelvo_syntax::TextRange range_of(const kelvo_syntax::SyntaxNode& node);

// A `Failure` at `node` carrying the isl message unchanged.
Diagnostic isl_err(const isl::IslError& error, const kelvo_syntax::SyntaxNode& node);

// A `NotDefined` at `node` for a piece of syntax that is absent: the name "<missing {what}>".
Diagnostic missing(std::string_view what, const kelvo_syntax::SyntaxNode& node);

// A `NotDefined` at `node` with the name "<missing operand>".
Diagnostic missing_operand(const kelvo_syntax::SyntaxNode& node);

} // namespace kelvo_model

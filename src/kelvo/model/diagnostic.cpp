#include "kelvo/model/diagnostic.hpp"

#include <array>

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {
namespace {

struct KindInfo {
    std::size_t arguments;
    std::string_view display;
};

constexpr std::array<KindInfo, 27> kind_table = {{
    {1, "{}"},
    {2, "'{}' is not defined for a {}"},
    {3, "'{}' is not defined between a {} and a {}"},
    {1, "'{}' is not yet supported by this compiler"},
    {1, "'{}' is not defined"},
    {1, "'{}' is defined in terms of itself"},
    {0, "the context domain and expression domain are incompatible"},
    {0, "AutoRestrict can only be a direct child of a CaseExpression"},
    {0, "more than one AutoRestrict is not allowed in a CaseExpression"},
    {0, "the inferred AutoRestrict domain is empty"},
    {0, "at most one SystemBody can be free (without a when clause)"},
    {0, "dimensionality of the restrict domain does not match its context"},
    {0, "dimensionality of the select relation does not match its context"},
    {1, "duplicate name '{}'"},
    {1, "duplicate name '{}'"},
    {1, "this equation defines '{}', which is already defined by another equation"},
    {1, "this equation defines '{}', which is already defined by another equation"},
    {1, "duplicate constant '{}'"},
    {0, "the inferred SystemBody domain is empty"},
    {1, "the SystemBodies define overlapping domains of the output: {}"},
    {2, "SystemBodies for {} do not cover the entire parameter domain; missing: {}"},
    {3, "equation for {} is not defined with parameters {} for {}"},
    {1, "context domains of case branches overlap: {}"},
    {0, "the expression has an unbounded reduction body"},
    {0, "self-recursion with an identity call parameter is prohibited (infinite recursion)"},
    {1, "'{}' is used but not defined in this SystemBody"},
    {0, "the polyhedral computations for this system exceed the operation budget of one compile "
        "(its domains are too complex, e.g. unions of many modulo constraints)"},
}};

const KindInfo& info(DiagnosticKind kind) {
    auto index = static_cast<std::size_t>(kind);
    if (index >= kind_table.size()) {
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
    // EquationIncomplete shows its name, then its second set, then its first set.
    std::vector<const std::string*> order;
    for (const std::string& arg : args) {
        order.push_back(&arg);
    }
    if (kind == DiagnosticKind::EquationIncomplete) {
        order = {&args[0], &args[2], &args[1]};
    }
    std::string out;
    std::string_view display = kind_info.display;
    std::size_t next = 0;
    while (true) {
        std::size_t hole = display.find("{}");
        if (hole == std::string_view::npos) {
            out += display;
            return out;
        }
        out += display.substr(0, hole);
        out += *order[next++];
        display.remove_prefix(hole + 2);
    }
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

/*
 * Before a program is emitted, checks that each instance of every plain statement's domain falls
 * in the context of at least one of its definitions, and that no two branches of one case claim
 * the same point. Contexts and domains are renamed to the statement's tuple and cut to the given
 * parameter values, so isl can subtract and intersect them. A violation is thrown as an
 * InternalError carrying one sample point. Any isl failure is thrown through expect_isl with the
 * shared message.
 */
#include "kelvo/schedule/coverage.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/point.hpp"

#include <optional>
#include <string>
#include <utility>

namespace kelvo_schedule {

namespace {

namespace kt = kelvo_transform;
using kelvo::expect_isl;

// Prefix of every error that expect_isl raises in this file when an isl call returns no result.
constexpr const char* kIslFailure = "checking what the statements write: an isl operation failed";

// `set` named as the statement's instances, for parameter values in `parameters` and `body`.
isl::Set as_instances(const isl::Set& set, const Statement& statement, const isl::Set& parameters,
                      const isl::Set* body) {
    // Renaming the tuple puts domains and contexts in one space, so the later subtraction and
    // intersection compare like with like.
    isl::Set named = expect_isl(set.copy().set_tuple_name(statement.name), kIslFailure);
    named = expect_isl(std::move(named).intersect_params(parameters.copy()), kIslFailure);
    if (body != nullptr) {
        // Only the parameter constraints of the body domain are kept, because params() projects
        // out its dimensions. The body narrows parameter values, never indices.
        isl::Set params = expect_isl(body->copy().params(), kIslFailure);
        named = expect_isl(std::move(named).intersect_params(std::move(params)), kIslFailure);
    }
    return named;
}

// `message` followed by one of `points`.
[[noreturn]] void fail(const std::string& message, const isl::Set& points) {
    // When isl finds no point, the message ends in "?".
    std::optional<std::string> sample = expect_isl(isl::sample_point_text(points), kIslFailure);
    throw kelvo::InternalError(message + ", for instance " + sample.value_or("?"));
}

const isl::Set& context_of(const kt::Expr& expr, const Statement& statement) {
    if (!expr.context_domain) {
        throw kelvo::InternalError("generation found an equation of '" + statement.name +
                                   "' whose context is not known");
    }
    return *expr.context_domain;
}

// The points the definitions of a plain statement define; two branches of one case that claim the
// same point are an error.
isl::Set defined_points(const Statement& statement, const StatementKind::Plain& plain,
                        const isl::Set& parameters) {
    std::optional<isl::Set> defined;
    auto add = [&](isl::Set points) {
        defined = defined ? expect_isl(std::move(*defined).union_(std::move(points)), kIslFailure)
                          : std::move(points);
    };
    for (const StatementKind::Definition& definition : plain.definitions) {
        const kt::Expr& top = definition.equation->expr;
        const auto* case_ = top.as<kt::ExprKind::Case>();
        if (case_ == nullptr) {
            add(as_instances(context_of(top, statement), statement, parameters,
                             definition.body_domain));
            continue;
        }
        std::optional<isl::Set> claimed;
        for (const kt::Expr& branch : case_->branches) {
            isl::Set points = as_instances(context_of(branch, statement), statement, parameters,
                                           definition.body_domain);
            // `claimed` is the union of the earlier branches of this case only, so overlaps
            // between separate definitions are not reported. Example: branches with contexts i < 5
            // and i >= 3 meet at {3, 4}, and one of those points is named.
            if (claimed) {
                isl::Set both = expect_isl(claimed->copy().intersect(points.copy()), kIslFailure);
                if (!expect_isl(both.is_empty(), kIslFailure)) {
                    fail("generation would compute points of '" + statement.name +
                             "' in two branches of its case",
                         both);
                }
                claimed = expect_isl(std::move(*claimed).union_(points.copy()), kIslFailure);
            } else {
                claimed = points.copy();
            }
            add(std::move(points));
        }
    }
    // Also reached when every definition is a case without branches.
    if (!defined) {
        throw kelvo::InternalError("generation found a statement '" + statement.name +
                                   "' without definitions");
    }
    return std::move(*defined);
}

} // namespace

void check_definitions_cover(const std::vector<Statement>& statements, const isl::Set& parameters) {
    for (const Statement& statement : statements) {
        const auto* plain = statement.kind.as<StatementKind::Plain>();
        if (plain == nullptr) {
            continue;
        }
        // A null body leaves the domain restricted only by `parameters`.
        isl::Set written = as_instances(statement.domain, statement, parameters, nullptr);
        isl::Set defined = defined_points(statement, *plain, parameters);
        // What remains is written but lies in no definition's context.
        isl::Set undefined =
            expect_isl(std::move(written).subtract(std::move(defined)), kIslFailure);
        if (!expect_isl(undefined.is_empty(), kIslFailure)) {
            fail("generation would write points of '" + statement.name +
                     "' that its equations do not define",
                 undefined);
        }
    }
}

} // namespace kelvo_schedule

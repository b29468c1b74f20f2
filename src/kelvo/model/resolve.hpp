#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/polynomial.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/model/context_names.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/model/isl_text.hpp"
#include "kelvo/model/tables.hpp"
#include "kelvo/model/value.hpp"
#include "kelvo/syntax/ast.hpp"
#include "kelvo/syntax/tree.hpp"

namespace kelvo_model {

// Memoization mark of a variable or named object. A name has no mark before its first request
// and again after a failed computation.
enum class State : std::uint8_t { InProgress, Done };

// What `Resolver::analyze_system` produces: both analysis tables and the resolver's faults.
struct SystemAnalysis {
    ExprDomainTable expr_domains;
    ContextDomainTable context_domains;
    std::vector<Diagnostic> diagnostics;
};

// The analysis object of one system: every domain question about the system goes through it.
// Variable domains and named objects are computed once per name and cached; every result handed
// out is the caller's own copy.
class Resolver {
  public:
    // ---- Names, constants, parameter and variable domains (resolve.cpp) ----

    Resolver(isl::Context context, kelvo_syntax::System system);

    // The text handed to isl for a piece of syntax: its source text with every identifier that
    // names a constant replaced by the constant's decimal value.
    std::string text_of(const kelvo_syntax::SyntaxNode& node) const;

    // The system's parameter domain.
    std::expected<isl::Set, Diagnostic> param_domain() const;

    // The zero-dimensional set over the parameters, for every value of the parameter domain.
    std::expected<isl::Set, Diagnostic> scalar_domain() const;

    // The node's text read as a set over the system's parameters.
    std::expected<isl::Set, Diagnostic>
    array_domain_in_param_context(const kelvo_syntax::SyntaxNode& node) const;

    // The domain of a declared variable (its own, or that of the next declaration in its list).
    std::expected<isl::Set, Diagnostic> variable_domain(std::string_view name);

    // The value of a named object of the define section; `reference` is the referring node.
    std::expected<Value, Diagnostic> defined_object(std::string_view name,
                                                    const kelvo_syntax::SyntaxNode& reference);

    // ---- Calculator expressions, functions and polynomials (calculator.cpp) ----

    std::expected<Value, Diagnostic> eval_calc_expr(const kelvo_syntax::CalcExpr& expr);

    // The operand's value; "<missing operand>" at `parent` when it is absent.
    std::expected<Value, Diagnostic>
    require_operand(const std::optional<kelvo_syntax::CalcExpr>& operand,
                    const kelvo_syntax::SyntaxNode& parent);

    // The set of a rectangular domain ("[N, 1:M] as [i, j]").
    std::expected<isl::Set, Diagnostic>
    rectangular_domain(const kelvo_syntax::RectangularDomain& domain);

    // An index function; `names` name the space it is applied in (used by array functions).
    std::expected<isl::MultiAff, Diagnostic> eval_function(const kelvo_syntax::CalcExpr& expr,
                                                           const Names& names);

    // A polynomial over the index space named by `names`.
    std::expected<isl::PwQPolynomial, Diagnostic>
    eval_polynomial_in_context(const kelvo_syntax::SyntaxNode& node, const Names& names);

    // ---- Expression domains (domain.cpp) ----

    // Computes and records the expression domains of an equation's top-level expressions.
    std::expected<void, Diagnostic>
    equation_expression_domains(const kelvo_syntax::Equation& equation, ExprDomainTable& table);

    // `expression_domain_uncached`, then a copy recorded under `expr` in the table.
    std::expected<isl::Set, Diagnostic>
    expression_domain(const kelvo_syntax::Expr& expr, const Names& names, ExprDomainTable& table);

    std::expected<isl::Set, Diagnostic> expression_domain_uncached(const kelvo_syntax::Expr& expr,
                                                                   const Names& names,
                                                                   ExprDomainTable& table);

    // The restriction set of a restrict expression and the names its operand lives under.
    std::expected<std::pair<isl::Set, Names>, Diagnostic>
    restrict_domain(const kelvo_syntax::RestrictExpr& expr, const Names& names);

    // The selection relation of a select expression and the names its operand lives under.
    std::expected<std::pair<isl::Map, Names>, Diagnostic>
    select_relation(const kelvo_syntax::SelectExpr& expr, const Names& names);

    // The projection from a reduction body's space to the reduction's space, and the body's names.
    std::expected<std::pair<isl::MultiAff, Names>, Diagnostic>
    reduce_projection(const kelvo_syntax::ReduceExpr& expr, const Names& names);

    // The names a convolution's kernel and data expressions live under.
    Names convolution_kernel_names(const kelvo_syntax::ConvolutionExpr& expr, const Names& names);

    // The domain of an index expression: the whole input space of its index source.
    std::expected<isl::Set, Diagnostic> index_expr_domain(const kelvo_syntax::IndexExpr& expr,
                                                          const Names& names);

    // Bare constraints `text` ("{ : i < N }") read over the index space named by `names`.
    std::expected<isl::Set, Diagnostic>
    constraints_in_index_context(const kelvo_syntax::SyntaxNode& node, std::string_view text,
                                 const Names& names) const;

    // ---- Context domains (context_domain.cpp) ----

    // The parameter domain of a system body.
    std::expected<isl::Set, Diagnostic> system_body_domain(const kelvo_syntax::SystemBody& body);

    // Fills the context-domain table for one standard equation of `body`.
    std::expected<void, Diagnostic> equation_context_domains(
        const kelvo_syntax::StandardEquation& equation, const kelvo_syntax::SystemBody& body,
        const ExprDomainTable& expr_domains, ContextDomainTable& context_domains);

    // Records the context domain of `expr` (and of everything below it); `context` is taken over.
    std::expected<void, Diagnostic> context_domain(const kelvo_syntax::Expr& expr, isl::Set context,
                                                   const Names& names,
                                                   const ExprDomainTable& expr_domains,
                                                   ContextDomainTable& context_domains);

    // The step of `context_domain` for an auto-restricted case branch.
    std::expected<void, Diagnostic>
    auto_restrict_context(const kelvo_syntax::AutoRestrictExpr& expr, isl::Set context,
                          const Names& names, const ExprDomainTable& expr_domains,
                          ContextDomainTable& context_domains);

    // ---- Analysis driver (analyze.cpp) ----

    // The domain inference over every equation of the resolver's system: both tables and at
    // most one diagnostic per equation.
    SystemAnalysis analyze_system();

    // ---- Fields ----

    // The system's parameter names, in source order; duplicates kept.
    std::vector<std::string> param_names;
    isl::Context context;
    kelvo_syntax::System system;
    // Named constants visible from the system (the outermost declaration of a name wins).
    std::unordered_map<std::string, std::int64_t> constants;
    std::unordered_map<std::string, kelvo_syntax::PolyhedralObject> defined_objects;
    std::unordered_map<std::string, kelvo_syntax::Variable> variables;

    // The memo tables, read-only: the computed values and the marks of named objects and
    // variables, by name.
    const std::unordered_map<std::string, Value>& defined_cache() const { return defined_cache_; }
    const std::unordered_map<std::string, State>& defined_state() const { return defined_state_; }
    const std::unordered_map<std::string, isl::Set>& variable_cache() const {
        return variable_cache_;
    }
    const std::unordered_map<std::string, State>& variable_state() const {
        return variable_state_;
    }

  private:
    std::unordered_map<std::string, Value> defined_cache_;
    std::unordered_map<std::string, State> defined_state_;
    std::unordered_map<std::string, isl::Set> variable_cache_;
    std::unordered_map<std::string, State> variable_state_;

    // The deepest nesting of calculator evaluations (parentheses, operands, references to
    // named objects and variables) before evaluation gives up.
    static constexpr int kMaxEvalDepth = 1000;

    // Calculator evaluations currently open inside one another.
    int eval_depth_ = 0;

    // Every text read so far; questions that do not change the resolver's answers (const ones)
    // still fill it.
    mutable IslTextCache text_cache_;

    // The parameter domain of every system body asked for so far. Each question would otherwise
    // scan the body's children for its guard (a body holds all its equations) and read the
    // guard texts again, once per equation.
    std::unordered_map<kelvo_syntax::SyntaxNode, isl::Set> body_domain_cache_;

    std::expected<isl::Set, Diagnostic>
    compute_system_body_domain(const kelvo_syntax::SystemBody& body);

    // `text` read as a `T` through the cache, or the failure reported at `node`.
    template <typename T>
    std::expected<T, Diagnostic> read_text(std::string text,
                                           const kelvo_syntax::SyntaxNode& node) const {
        return text_cache_.read<T>(context, std::move(text), node);
    }

    std::expected<Value, Diagnostic> eval_calc_expr_at_depth(const kelvo_syntax::CalcExpr& expr);

    std::expected<isl::Set, Diagnostic> compute_variable_domain(std::string_view name);
    std::expected<Value, Diagnostic>
    compute_defined_object(std::string_view name, const kelvo_syntax::SyntaxNode& reference);
};

// The index names a use equation's arguments are evaluated under (module `domain`).
Names use_equation_context(const kelvo_syntax::UseEquation& equation);

// The whole analysis of the resolver's system (module `analyze`): the resolver's domain
// inference, then every semantic check; an empty list means the system may be lowered.
std::vector<Diagnostic> analyze_system(Resolver& resolver);

} // namespace kelvo_model

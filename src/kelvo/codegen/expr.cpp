/*
 * Turns normalized Kelvo expressions into simplec C expression trees and statement bodies for code
 * generation. `gen_value` dispatches on the expression kind to one helper per construct; the
 * helpers recurse back into it for subexpressions. Reads go through their dependence function,
 * which isl turns into C index text under the caller's index names and the C names of the
 * parameters. Case branches and bodies with several definitions become nested ternaries whose
 * conditions isl builds over an ambient set of parameters and indices. `gen_statement_body` binds
 * the index names from the caller's arguments, then assigns the generated value to the statement's
 * target. Failures are returned as `Result` errors, and cases that normalization should have ruled
 * out throw `InternalError`.
 */
#include "kelvo/codegen/expr.hpp"

#include "kelvo/codegen/isl_expr.hpp"

#include "kelvo/internal_error.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/space.hpp"

#include <utility>

namespace kelvo_codegen {

namespace {

using kelvo_transform::Expr;
using kelvo_transform::ExprKind;
using kelvo_transform::Operator;

// Combines several lambdas into one callable with every `operator()`, so `std::visit` can choose
// the lambda that matches the active alternative.
template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17, used for fuzzing).
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// For example, the parts {"i", "j"} with separator "," give "i,j"; no parts give the empty string.
std::string join(std::span<const std::string> parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i > 0 ? std::string(separator) : std::string()) + parts[i];
    }
    return out;
}

// Gives isl's parameter prefix, for example "[N,T] -> " for {"N", "T"}, or nothing when there are
// no parameters, so that the set text stays valid either way.
std::string param_prefix(std::span<const std::string> params) {
    return params.empty() ? std::string() : "[" + join(params, ",") + "] -> ";
}

// Every unsupported construct is reported as a `not_supported` error with this message instead of
// throwing.
Result<simplec::Expr> unsupported(std::string message) {
    return std::unexpected(CodegenError::not_supported(std::move(message)));
}

// The C text of every output of `function`, its inputs named `index_names` and its parameters
// their C names.
Result<std::vector<std::string>> output_texts(const Gen& gen, const isl::MultiAff& function,
                                              std::span<const std::string> index_names) {
    // Input dimensions are renamed first, so that the affine text refers to the ambient index
    // names rather than isl's own names.
    auto renamed = rename_inputs(function, index_names);
    if (!renamed) {
        return std::unexpected(std::move(renamed.error()));
    }
    auto named = gen.with_c_params(std::move(*renamed));
    if (!named) {
        return std::unexpected(std::move(named.error()));
    }
    // The parameter names are read only after the renaming to C names, so the generated text uses
    // the C spelling of each parameter.
    const isl::Space space = named->space();
    std::vector<std::string> params;
    for (unsigned i = 0; i < space.dim(isl::DimType::Param); ++i) {
        // A parameter without a name is written as "UNNAMED" instead of failing.
        params.push_back(space.dim_name(isl::DimType::Param, i).value_or("UNNAMED"));
    }
    std::vector<std::string> texts;
    // One text per output dimension, in output order; these become the coordinates of an access.
    for (unsigned i = 0; i < named->n_out(); ++i) {
        auto aff = lift(named->get_aff(i));
        if (!aff) {
            return std::unexpected(std::move(aff.error()));
        }
        auto text = affine_text(*aff, params, index_names);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        texts.push_back(std::move(*text));
    }
    return texts;
}

// The C condition of membership in `set` (a set over the build's space).
Result<simplec::Expr> condition(const Gen& gen, const isl::AstBuild& build, const isl::Set& set,
                                std::span<const std::string> index_names) {
    // Only as many output dimensions are renamed as there are both names and dimensions, and the
    // loop stops at the first failed rename so that this error is the one returned.
    auto named = gen.with_c_params(set.copy());
    for (std::size_t i = 0; named && i < index_names.size() && i < named->dim(isl::DimType::Out);
         ++i) {
        named = lift(std::move(*named).set_dim_name(isl::DimType::Out, static_cast<unsigned>(i),
                                                    index_names[i]));
    }
    if (!named) {
        return std::unexpected(std::move(named.error()));
    }
    // The build's context may let isl leave out constraints that the ambient parameter domain
    // already implies.
    auto expr = lift(build.expr_from_set(std::move(*named)));
    if (!expr) {
        return std::unexpected(std::move(expr.error()));
    }
    return from_ast_expr(*expr);
}

Result<simplec::Expr> gen_read(Gen& gen, std::span<const std::string> names,
                               const ExprKind::Dependence& dependence) {
    // Normalization can leave a constant in place of a read; a constant needs no index function
    // and is generated as a plain value.
    if (dependence.expr.as<ExprKind::Bool>() != nullptr ||
        dependence.expr.as<ExprKind::Int>() != nullptr ||
        dependence.expr.as<ExprKind::Real>() != nullptr) {
        return gen_value(gen, names, dependence.expr);
    }
    // Every other non-variable kind is a broken normalization invariant, so it throws rather than
    // returning a user-facing error.
    const auto* variable = dependence.expr.as<ExprKind::Variable>();
    if (variable == nullptr) {
        throw kelvo::InternalError("code generation met a dependence over " +
                                   std::string(other_kind_name(*dependence.expr.kind)) +
                                   "; normalization leaves only variables and constants there");
    }
    const std::optional<VarInfo> info = gen.variable(variable->name);
    if (!info) {
        return unsupported("reference to undeclared variable '" + variable->name + "'");
    }
    // The function must map exactly the ambient index point, and its outputs must address every
    // dimension of the variable read, or the access would have the wrong number of subscripts.
    const unsigned inputs = dependence.function.dim(isl::DimType::In);
    if (inputs != names.size()) {
        return unsupported("dependence function arity (" + std::to_string(inputs) +
                           ") doesn't match the ambient index count (" +
                           std::to_string(names.size()) + ")");
    }
    if (dependence.function.n_out() != info->dims) {
        return unsupported("dependence function's output arity doesn't match '" + variable->name +
                           "''s own dimensionality");
    }
    auto texts = output_texts(gen, dependence.function, names);
    if (!texts) {
        return std::unexpected(std::move(texts.error()));
    }
    // The variable's role is passed along with the read; the access uses the output texts as its
    // coordinates.
    return gen.render_read(variable->name, info->role, *texts);
}

Result<simplec::Expr> gen_case(Gen& gen, std::span<const std::string> names,
                               const ExprKind::Case& case_) {
    // The last branch is generated first and becomes the innermost else, so its own condition is
    // never tested; with a single branch its value is returned as it is.
    if (case_.branches.empty()) {
        return unsupported("case with zero branches");
    }
    auto result = gen_value(gen, names, case_.branches.back());
    if (!result || case_.branches.size() == 1) {
        return result;
    }
    // The ambient build is made only when there is a condition to generate.
    auto build = ambient_build(gen.context(), gen.params(), names, gen.parameter_domain());
    if (!build) {
        return std::unexpected(std::move(build.error()));
    }
    // Walking backwards wraps each earlier branch around the result, so three branches give c0 ?
    // v0 : (c1 ? v1 : v2) and the first branch is tested first.
    for (std::size_t b = case_.branches.size() - 1; b-- > 0;) {
        const Expr& branch = case_.branches[b];
        // A branch without a context domain has no condition to test, which normalization is
        // expected to rule out.
        if (!branch.context_domain) {
            throw kelvo::InternalError(
                "code generation met a case branch whose context is not known");
        }
        auto cond = condition(gen, *build, *branch.context_domain, names);
        if (!cond) {
            return std::unexpected(std::move(cond.error()));
        }
        auto value = gen_value(gen, names, branch);
        if (!value) {
            return value;
        }
        result = simplec::Expr::ternary(std::move(*cond), std::move(*value), std::move(*result));
    }
    return result;
}

// The C text of a Kelvo integer literal (decimal digits). C reads a leading zero as the start of
// an octal constant and refuses a constant too large for every integer type, so leading zeros are
// dropped, and a literal of more digits than a `long long` surely holds becomes a floating
// constant of the same value.
std::string c_int_literal(const std::string& text) {
    // For example "007" gives "7", "0000" gives "0" (npos), and a 19-digit literal gains ".0"; any
    // 18-digit value lies below the `long long` maximum of about 9.22e18.
    const std::size_t first = text.find_first_not_of('0');
    std::string digits = first == std::string::npos ? std::string("0") : text.substr(first);
    if (digits.size() > 18) {
        digits += ".0";
    }
    return digits;
}

using kelvo_transform::OperatorForm;
using kelvo_transform::OperatorInfo;
using kelvo_transform::OperatorUse;

// A built-in operator usable as `use`.
const OperatorInfo* operator_for(std::string_view op, OperatorUse use) {
    // Yields null both for an unknown spelling and for an operator that the table does not allow
    // in this use, and callers report both as the same error.
    const OperatorInfo* info = kelvo_transform::find_operator(op);
    return info != nullptr && info->usable_as(use) ? info : nullptr;
}

// `op` applied to two values, as its table row says C computes it.
simplec::Expr apply(const OperatorInfo& op, simplec::Expr l, simplec::Expr r) {
    // Infix, logical and truth forms become a two-operand operation spelled with the table's C
    // text, the truth form passing the extra flag; the call form falls through to a function call
    // named by that text.
    const std::string c(op.c);
    switch (op.form) {
    case OperatorForm::Infix:
    case OperatorForm::Logical:
        return simplec::Expr::value_operation(c, std::move(l), std::move(r));
    case OperatorForm::Truths:
        return simplec::Expr::value_operation(c, std::move(l), std::move(r), true);
    case OperatorForm::Call:
        break;
    }
    std::vector<simplec::Expr> args;
    args.push_back(std::move(l));
    args.push_back(std::move(r));
    return simplec::Expr::call(c, std::move(args));
}

Result<simplec::Expr> gen_binary(Gen& gen, std::span<const std::string> names,
                                 const ExprKind::Binary& binary) {
    // Both operands are generated before the operator is looked up, so an operand's error takes
    // priority over an unknown operator.
    auto l = gen_value(gen, names, binary.lhs);
    if (!l) {
        return l;
    }
    auto r = gen_value(gen, names, binary.rhs);
    if (!r) {
        return r;
    }
    const OperatorInfo* op = operator_for(binary.operator_, OperatorUse::Binary);
    if (op == nullptr) {
        return unsupported("unknown binary operator '" + binary.operator_ + "'");
    }
    return apply(*op, std::move(*l), std::move(*r));
}

Result<simplec::Expr> gen_multi_arg(Gen& gen, std::span<const std::string> names,
                                    const ExprKind::MultiArg& multi) {
    std::vector<simplec::Expr> args;
    for (const Expr& arg : multi.args) {
        auto value = gen_value(gen, names, arg);
        if (!value) {
            return value;
        }
        args.push_back(std::move(*value));
    }
    // An external operator that names a known math function is checked for arity and called by the
    // C name for the element type; any other external name is recorded as an extern and called as
    // it is.
    if (const auto* external = std::get_if<Operator::External>(&multi.operator_.value)) {
        if (const auto* math = kelvo_transform::find_math_function(external->name)) {
            if (args.size() != math->arity) {
                return unsupported("'" + external->name + "' takes " + std::to_string(math->arity) +
                                   (math->arity == 1 ? " argument" : " arguments") +
                                   " but is given " + std::to_string(args.size()));
            }
            return simplec::Expr::call(std::string(gen.element_type() == ElementType::Double
                                                       ? math->c_double
                                                       : math->c_float),
                                       std::move(args));
        }
        gen.add_extern(external->name);
        return simplec::Expr::call(external->name, std::move(args));
    }
    const std::string& spelling = multi.operator_.text();
    // An empty operand list is refused before the fold below, which starts from the first operand.
    if (args.empty()) {
        return unsupported("'" + spelling + "' applied to no operands");
    }
    const OperatorInfo* op = operator_for(spelling, OperatorUse::Call);
    if (op == nullptr) {
        return unsupported("unknown operator '" + spelling + "'");
    }
    // The operands are folded from the left: a, b, c become op(op(a, b), c), and a single operand
    // is returned unchanged.
    simplec::Expr accumulator = std::move(args.front());
    for (std::size_t i = 1; i < args.size(); ++i) {
        accumulator = apply(*op, std::move(accumulator), std::move(args[i]));
    }
    return accumulator;
}

// The starting value of a reduction with `op`.
Result<std::string> reduction_init_value(const Operator& op, ElementType type) {
    // An external operator has no identity in the table, so its reduction starts from zero.
    if (op.is_external()) {
        return c_zero_or_one(type, false);
    }
    const OperatorInfo* info = operator_for(op.text(), OperatorUse::Call);
    // An operator missing from the table is handled like one without an identity and ends in the
    // error below; the infinities assume the C math header's INFINITY macro.
    switch (info != nullptr ? info->identity : kelvo_transform::OperatorIdentity::None) {
    case kelvo_transform::OperatorIdentity::Zero:
        return c_zero_or_one(type, false);
    case kelvo_transform::OperatorIdentity::One:
        return c_zero_or_one(type, true);
    case kelvo_transform::OperatorIdentity::PlusInfinity:
        return "INFINITY";
    case kelvo_transform::OperatorIdentity::MinusInfinity:
        return "-INFINITY";
    case kelvo_transform::OperatorIdentity::None:
        break;
    }
    return std::unexpected(
        CodegenError::not_supported("'" + op.text() + "' cannot be used as a reduction operator"));
}

// The reduction result `target` combined with one body value.
Result<simplec::Expr> reduction_combine(Gen& gen, const Operator& op, simplec::Expr target,
                                        simplec::Expr value) {
    // An external combiner is recorded as an extern and called as f(target, value).
    if (const auto* external = std::get_if<Operator::External>(&op.value)) {
        gen.add_extern(external->name);
        std::vector<simplec::Expr> args;
        args.push_back(std::move(target));
        args.push_back(std::move(value));
        return simplec::Expr::call(external->name, std::move(args));
    }
    const OperatorInfo* info = operator_for(op.text(), OperatorUse::Call);
    if (info == nullptr) {
        return unsupported("'" + op.text() + "' cannot be used as a reduction operator");
    }
    const std::string c(info->c);
    // Infix and logical forms pass the extra flags to the value operation; truth and call forms
    // are built as an ordinary two-operand application instead.
    switch (info->form) {
    case OperatorForm::Infix:
        return simplec::Expr::value_operation(c, std::move(target), std::move(value), false, true);
    case OperatorForm::Logical:
        return simplec::Expr::value_operation(c, std::move(target), std::move(value), true, true);
    case OperatorForm::Truths:
    case OperatorForm::Call:
        break;
    }
    return apply(*info, std::move(target), std::move(value));
}

// The element of `variable` at the point `names`, the target of an assignment.
simplec::Expr write_target(const Gen& gen, const std::string& variable,
                           std::span<const std::string> names) {
    // The indices are plain names here, whereas reads use raw affine text, because a write always
    // targets the statement's own point.
    std::vector<simplec::Expr> indices;
    for (const std::string& name : names) {
        indices.push_back(simplec::Expr::name(name));
    }
    return simplec::Expr::access(gen.names().variable(variable), std::move(indices));
}

} // namespace

const char* c_type_name(ElementType type) {
    // Every element type other than double is written as float.
    return type == ElementType::Double ? "double" : "float";
}

std::string c_zero_or_one(ElementType type, bool one) {
    // For example "0.0f" for float and "1.0" for double; the suffix keeps the constant in single
    // precision.
    return std::string(one ? "1.0" : "0.0") + (type == ElementType::Double ? "" : "f");
}

// Only the address of `names` is kept, so the `ProgramNames` must outlive this `Gen`.
Gen::Gen(isl::Context context, std::vector<std::string> source_params, const ProgramNames& names,
         std::map<std::string, VarInfo> vars)
    : context_(std::move(context)), source_params_(std::move(source_params)), names_(&names),
      vars_(std::move(vars)) {}

void Gen::add_extern(const std::string& name) {
    externs_.insert(name);
}

simplec::Expr Gen::render_read(const std::string& name, std::uint32_t,
                               std::span<const std::string> indices) const {
    std::vector<simplec::Expr> coordinates;
    for (const std::string& index : indices) {
        coordinates.push_back(simplec::Expr::raw(index));
    }
    return simplec::Expr::access(names_->variable(name), std::move(coordinates));
}

std::optional<VarInfo> Gen::variable(const std::string& name) const {
    // Returns a copy of the entry, or nothing for a name absent from the table given to the
    // constructor.
    auto found = vars_.find(name);
    if (found == vars_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Maps each source parameter name to its C name by position: `source_params_` and
// `names_->params()` are taken to be aligned index by index.
template <typename T>
Result<T> Gen::rename_params(T&& object) const {
    // Without any renamed parameters the object is returned unchanged, skipping the per-dimension
    // work.
    if (!names_->params_renamed()) {
        return std::move(object);
    }
    const unsigned n = object.dim(isl::DimType::Param);
    for (unsigned i = 0; i < n; ++i) {
        const std::optional<std::string> name = object.space().dim_name(isl::DimType::Param, i);
        // The first source parameter that matches a dimension's name decides it; a dimension whose
        // C name equals its source name is left as it is, and an unnamed dimension is skipped.
        for (std::size_t p = 0; name && p < source_params_.size(); ++p) {
            if (source_params_[p] == *name && names_->params()[p] != *name) {
                auto renamed = lift(
                    std::move(object).set_dim_name(isl::DimType::Param, i, names_->params()[p]));
                if (!renamed) {
                    return renamed;
                }
                object = std::move(*renamed);
                break;
            }
        }
    }
    return std::move(object);
}

Result<isl::Set> Gen::with_c_params(isl::Set&& set) const {
    return rename_params(std::move(set));
}

Result<isl::MultiAff> Gen::with_c_params(isl::MultiAff&& function) const {
    return rename_params(std::move(function));
}

Result<isl::Map> Gen::with_c_params(isl::Map&& map) const {
    return rename_params(std::move(map));
}

std::string_view other_kind_name(const ExprKind& kind) {
    static constexpr std::string_view names[] = {
        "Variable",        "Bool",   "Int",      "Real",         "Dependence", "IndexFunction",
        "IndexPolynomial", "If",     "Restrict", "AutoRestrict", "Case",       "Reduce",
        "Convolution",     "Select", "MultiArg", "Binary",       "Unary",
    };
    // Indexes by the variant's active alternative, so this list must follow the order of the
    // alternatives in `ExprKind`.
    return names[kind.value.index()];
}

Result<isl::MultiAff> rename_inputs(const isl::MultiAff& function,
                                    std::span<const std::string> names) {
    // Renames only the first names.size() input dimensions and returns the first failure; renaming
    // starts from a copy, so `function` is left untouched.
    isl::MultiAff renamed = function.copy();
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto next = lift(
            std::move(renamed).set_dim_name(isl::DimType::In, static_cast<unsigned>(i), names[i]));
        if (!next) {
            return next;
        }
        renamed = std::move(*next);
    }
    return renamed;
}

Result<isl::AstBuild> ambient_build(const isl::Context& context,
                                    std::span<const std::string> params,
                                    std::span<const std::string> index_names,
                                    const std::optional<isl::Set>& parameter_domain) {
    // Builds a universe set such as "[N] -> { [i,j]: }", or "[N] -> { : }" with no indices, over
    // which conditions are expressed.
    const std::string text = index_names.empty()
                                 ? param_prefix(params) + "{: }"
                                 : param_prefix(params) + "{[" + join(index_names, ",") + "]: }";
    auto set = lift(isl::Set::read_from_str(context, text));
    // Intersecting with the known parameter domain gives the build a context, so generated
    // conditions need not restate constraints the parameters already satisfy.
    if (set && parameter_domain) {
        set = lift(std::move(*set).intersect_params(parameter_domain->copy()));
    }
    if (!set) {
        return std::unexpected(std::move(set.error()));
    }
    return lift(isl::AstBuild::from_context(std::move(*set)));
}

Result<simplec::Expr> gen_index_function(const Gen& gen, std::span<const std::string> index_names,
                                         const isl::MultiAff& function) {
    // Only a single-output function has a scalar value to cast.
    if (function.n_out() != 1) {
        return unsupported("val(f) codegen only implemented for a single-output function");
    }
    if (function.dim(isl::DimType::In) != index_names.size()) {
        return unsupported("val(f) function's arity doesn't match the ambient index count");
    }
    auto texts = output_texts(gen, function, index_names);
    if (!texts) {
        return std::unexpected(std::move(texts.error()));
    }
    // The affine text of the single output is cast to the element type, so an index value enters
    // floating-point arithmetic explicitly.
    return simplec::Expr::cast(c_type_name(gen.element_type()),
                               simplec::Expr::raw(std::move(texts->front())));
}

Result<simplec::Expr> gen_value(Gen& gen, std::span<const std::string> names, const Expr& expr) {
    return std::visit(
        Overloaded{
            [&](const ExprKind::Bool& e) -> Result<simplec::Expr> {
                // Booleans become the element type's 1.0 or 0.0, so they mix with numeric values
                // in arithmetic.
                return simplec::Expr::literal(c_zero_or_one(gen.element_type(), e.value));
            },
            [&](const ExprKind::Int& e) -> Result<simplec::Expr> {
                return simplec::Expr::cast(c_type_name(gen.element_type()),
                                           simplec::Expr::literal(c_int_literal(e.text)));
            },
            [&](const ExprKind::Real& e) -> Result<simplec::Expr> {
                return simplec::Expr::cast(c_type_name(gen.element_type()),
                                           simplec::Expr::literal(e.text));
            },
            [&](const ExprKind::Variable& e) -> Result<simplec::Expr> {
                // Normalization wraps every read in a dependence, so a bare variable here means
                // that invariant was broken.
                throw kelvo::InternalError("code generation met a read of '" + e.name +
                                           "' outside a dependence; normalization wraps every "
                                           "read in one");
            },
            [&](const ExprKind::Dependence& e) { return gen_read(gen, names, e); },
            [&](const ExprKind::IndexFunction& e) {
                return gen_index_function(gen, names, e.function);
            },
            [&](const ExprKind::IndexPolynomial&) {
                return unsupported(
                    "code generation does not handle polynomial index expressions (val{...})");
            },
            [&](const ExprKind::If& e) -> Result<simplec::Expr> {
                auto cond = gen_value(gen, names, e.cond);
                if (!cond) {
                    return cond;
                }
                auto then = gen_value(gen, names, e.then);
                if (!then) {
                    return then;
                }
                auto else_ = gen_value(gen, names, e.else_);
                if (!else_) {
                    return else_;
                }
                return simplec::Expr::ternary(std::move(*cond), std::move(*then),
                                              std::move(*else_));
            },
            [&](const ExprKind::Restrict& e) { return gen_value(gen, names, e.expr); },
            [&](const ExprKind::AutoRestrict& e) { return gen_value(gen, names, e.expr); },
            [&](const ExprKind::Case& e) { return gen_case(gen, names, e); },
            [&](const ExprKind::Reduce& e) {
                // Reductions reached here sit inside another expression; a reduction that defines
                // a variable arrives as the statement kinds handled in `gen_statement_body`
                // instead.
                if (e.is_arg_reduce) {
                    return unsupported("code generation does not handle argreduce");
                }
                return unsupported("code generation does not handle a reduction directly inside "
                                   "the body of another reduction");
            },
            [&](const ExprKind::Convolution&) {
                return unsupported("code generation does not handle convolutions");
            },
            [&](const ExprKind::Select&) {
                return unsupported("code generation does not handle select");
            },
            [&](const ExprKind::MultiArg& e) { return gen_multi_arg(gen, names, e); },
            [&](const ExprKind::Binary& e) { return gen_binary(gen, names, e); },
            [&](const ExprKind::Unary& e) -> Result<simplec::Expr> {
                // The operand is generated before the operator lookup, so an operand's error takes
                // priority.
                auto operand = gen_value(gen, names, e.expr);
                if (!operand) {
                    return operand;
                }
                if (const auto* op = kelvo_transform::find_unary_operator(e.operator_)) {
                    return simplec::Expr::prefix(std::string(op->c), std::move(*operand));
                }
                return unsupported("unknown unary operator '" + e.operator_ + "'");
            },
        },
        expr.kind->value);
}

std::vector<simplec::Stmt> binding_prologue(std::span<const std::string> names,
                                            std::vector<simplec::Expr> args) {
    std::vector<simplec::Stmt> prologue;
    // Pairs names with arguments up to the shorter list, declaring each name as a long holding its
    // argument, so the body can refer to loop coordinates by the statement's index names.
    for (std::size_t k = 0; k < names.size() && k < args.size(); ++k) {
        prologue.push_back(simplec::Stmt{
            simplec::Stmt::Decl{simplec::CType::long_(), std::move(args[k]), names[k]}});
    }
    return prologue;
}

Result<std::vector<simplec::Stmt>> gen_statement_body(Gen& gen, const Statement& statement,
                                                      std::vector<simplec::Expr> args,
                                                      const Expr* branch) {
    // The statement domain's dimension count sets how many index names are derived for the body.
    const std::size_t count = statement.domain.dim(isl::DimType::Out);
    std::vector<simplec::Stmt> body;
    // Appends the assignment only when the value was generated; otherwise the error is passed on
    // and the body is dropped.
    auto finish = [&](simplec::Expr target,
                      Result<simplec::Expr> value) -> Result<std::vector<simplec::Stmt>> {
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        body.push_back(simplec::Stmt{simplec::Stmt::Assign{std::move(target), std::move(*value)}});
        return std::move(body);
    };
    return std::visit(
        Overloaded{
            [&](const StatementKind::Plain& plain) -> Result<std::vector<simplec::Stmt>> {
                // Index names come from the first definition; all definitions of a plain statement
                // share one variable and one point.
                if (plain.definitions.empty()) {
                    throw kelvo::InternalError("a plain statement without definitions");
                }
                const std::vector<std::string> names =
                    gen.names().index_names(plain.definitions.front().equation->index_names, count);
                for (const auto& definition : plain.definitions) {
                    // A single reduction definition is a statement pair of its own; several
                    // bodies' definitions are one statement, which cannot hold one.
                    const auto* reduce =
                        definition.equation->expr.as<kelvo_transform::ExprKind::Reduce>();
                    if (plain.definitions.size() > 1 && reduce != nullptr &&
                        !reduce->is_arg_reduce) {
                        return std::unexpected(CodegenError::not_supported(
                            "'" + definition.equation->variable +
                            "' is defined by a reduction in one of several system bodies; "
                            "code generation takes a reduction only as a variable's single "
                            "definition"));
                    }
                }
                // Assigning here discards nothing, since `body` is still empty at this point.
                body = binding_prologue(names, std::move(args));
                // When a single case branch is given, only its value is assigned, to the first
                // definition's variable.
                if (branch != nullptr) {
                    return finish(
                        write_target(gen, plain.definitions.front().equation->variable, names),
                        gen_value(gen, names, *branch));
                }
                // The last definition is the fallback; each earlier one wraps it in a ternary
                // tested on its body domain, so d0, d1, d2 give b0 ? e0 : (b1 ? e1 : e2).
                auto value = gen_value(gen, names, plain.definitions.back().equation->expr);
                if (value && plain.definitions.size() > 1) {
                    // The build has no indices because the body domains are conditions on the
                    // parameters alone.
                    auto build =
                        ambient_build(gen.context(), gen.params(), {}, gen.parameter_domain());
                    if (!build) {
                        return std::unexpected(std::move(build.error()));
                    }
                    for (std::size_t d = plain.definitions.size() - 1; value && d-- > 0;) {
                        const auto& definition = plain.definitions[d];
                        auto cond = condition(gen, *build, *definition.body_domain, {});
                        if (!cond) {
                            return std::unexpected(std::move(cond.error()));
                        }
                        auto branch = gen_value(gen, names, definition.equation->expr);
                        if (!branch) {
                            return std::unexpected(std::move(branch.error()));
                        }
                        value = simplec::Expr::ternary(std::move(*cond), std::move(*branch),
                                                       std::move(*value));
                    }
                }
                return finish(
                    write_target(gen, plain.definitions.front().equation->variable, names),
                    std::move(value));
            },
            [&](const StatementKind::ReductionInit& init) -> Result<std::vector<simplec::Stmt>> {
                // A reduction's starting value is never split into case branches.
                if (branch != nullptr) {
                    throw kelvo::InternalError("a case branch of a reduction statement");
                }
                const std::vector<std::string> names =
                    gen.names().index_names(init.result_names, count);
                body = binding_prologue(names, std::move(args));
                // The target starts at the operator's identity, for example 0.0 for addition or
                // 1.0 for multiplication, in the element type's spelling.
                auto value = reduction_init_value(init.operator_, gen.element_type());
                if (!value) {
                    return std::unexpected(std::move(value.error()));
                }
                return finish(write_target(gen, init.variable, names),
                              simplec::Expr::literal(std::move(*value)));
            },
            [&](const StatementKind::ReductionUpdate& update)
                -> Result<std::vector<simplec::Stmt>> {
                // The names cover the whole body context, including the reduced indices that
                // follow the result's own dimensions.
                const std::vector<std::string> names =
                    gen.names().index_names(update.body_context, count);
                body = binding_prologue(names, std::move(args));
                // A given case branch replaces the whole body as the value combined into the
                // result.
                auto value = gen_value(gen, names, branch != nullptr ? *branch : *update.body);
                if (!value) {
                    return std::unexpected(std::move(value.error()));
                }
                const std::optional<VarInfo> info = gen.variable(update.variable);
                // The target uses only the first `dims` names: for C[i, j] reduced over k, the
                // names i, j, k give the point [i, j]; an undeclared variable uses every name.
                const std::size_t k =
                    info ? std::min<std::size_t>(info->dims, names.size()) : names.size();
                const std::span<const std::string> point = std::span(names).first(k);
                // The target appears twice, as the place that is assigned and as the left operand
                // of the combination.
                return finish(write_target(gen, update.variable, point),
                              reduction_combine(gen, update.operator_,
                                                write_target(gen, update.variable, point),
                                                std::move(*value)));
            },
        },
        statement.kind.value);
}

} // namespace kelvo_codegen

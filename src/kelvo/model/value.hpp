#pragma once

#include <expected>
#include <string_view>
#include <variant>

#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/polynomial.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/model/diagnostic.hpp"
#include "kelvo/syntax/ast.hpp"

namespace kelvo_model {

enum class ValueKind : std::uint8_t { Set, Relation, Function, Polynomial };

// The value of a calculator expression: a set, a relation, a function or a polynomial.
class Value {
  public:
    using Variant = std::variant<isl::Set, isl::Map, isl::MultiAff, isl::PwQPolynomial>;

    Value(isl::Set set) : data_(std::move(set)) {}
    Value(isl::Map relation) : data_(std::move(relation)) {}
    Value(isl::MultiAff function) : data_(std::move(function)) {}
    Value(isl::PwQPolynomial polynomial) : data_(std::move(polynomial)) {}

    ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }

    // "set", "relation", "function" or "polynomial".
    std::string_view kind_name() const;

    Value copy() const;

    const Variant& get() const { return data_; }
    Variant& get() { return data_; }

    // The held object when it is of that kind, else null.
    const isl::Set* as_set() const { return std::get_if<isl::Set>(&data_); }
    const isl::Map* as_relation() const { return std::get_if<isl::Map>(&data_); }
    const isl::MultiAff* as_function() const { return std::get_if<isl::MultiAff>(&data_); }
    const isl::PwQPolynomial* as_polynomial() const {
        return std::get_if<isl::PwQPolynomial>(&data_);
    }

  private:
    Variant data_;
};

// The kind name used in messages.
std::string_view kind_name(ValueKind kind);

// The unary calculator operators (domain, range, complement, affine-hull, poly-hull, reverse)
// applied to `operand`, which is consumed. `node` is the unary calculator expression.
std::expected<Value, Diagnostic> eval_unary(const kelvo_syntax::UnaryCalcExpr& node, Value operand);

// The binary calculator operators (+, -, *, @, cross, intersectRange, subtractRange) applied to
// `left` and `right`, which are consumed. `node` is the binary calculator expression.
std::expected<Value, Diagnostic> eval_binary(const kelvo_syntax::BinaryCalcExpr& node, Value left,
                                             Value right);

} // namespace kelvo_model

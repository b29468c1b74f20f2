/*
 * Builds constant tables of binary operators, unary operators and math functions from the entries
 * of operator.def, each entry pairing its spelling and metadata with a lambda that evaluates its
 * meaning on floats. The three find functions search these tables by spelling, and identity_value
 * turns an operator's identity tag into a float.
 */
#include "kelvo/transform/operators.hpp"

#include <cmath>
#include <limits>

namespace kelvo_transform {

namespace {

constexpr unsigned Binary = static_cast<unsigned>(OperatorUse::Binary);
constexpr unsigned Call = static_cast<unsigned>(OperatorUse::Call);

// Each entry's lambda casts the `meaning` expression to float; the (void) casts keep a meaning
// that reads only one argument, or neither, from leaving an unused parameter.
constexpr OperatorInfo kOperators[] = {
#define KELVO_OPERATOR(Name, spelling, uses, form, c, identity, meaning)                           \
    OperatorInfo{spelling,                                                                         \
                 uses,                                                                             \
                 OperatorForm::form,                                                               \
                 c,                                                                                \
                 OperatorIdentity::identity,                                                       \
                 [](float a, float b) -> float {                                                   \
                     (void)a;                                                                      \
                     (void)b;                                                                      \
                     return static_cast<float>(meaning);                                           \
                 }},
#include "kelvo/transform/operator.def"
};

constexpr UnaryOperatorInfo kUnaryOperators[] = {
#define KELVO_UNARY_OPERATOR(Name, spelling, c, meaning)                                           \
    UnaryOperatorInfo{spelling, c, [](float a) -> float { return static_cast<float>(meaning); }},
#include "kelvo/transform/operator.def"
};

// The second argument is discarded on purpose, so a meaning that uses only `a` compiles without an
// unused-parameter warning.
constexpr MathFunctionInfo kMathFunctions[] = {
#define KELVO_MATH_FUNCTION(Name, spelling, arity, c_float, c_double, meaning)                     \
    MathFunctionInfo{spelling, arity, c_float, c_double, [](float a, float b) -> float {           \
                         (void)b;                                                                  \
                         return static_cast<float>(meaning);                                       \
                     }},
#include "kelvo/transform/operator.def"
};

} // namespace

// Linear scan in table order, so with duplicate spellings the earlier entry wins; the returned
// pointer is into a static table and stays valid, and an unknown spelling gives nullptr.
const OperatorInfo* find_operator(std::string_view spelling) {
    for (const OperatorInfo& info : kOperators) {
        if (info.spelling == spelling) {
            return &info;
        }
    }
    return nullptr;
}

const MathFunctionInfo* find_math_function(std::string_view name) {
    for (const MathFunctionInfo& info : kMathFunctions) {
        if (info.spelling == name) {
            return &info;
        }
    }
    return nullptr;
}

const UnaryOperatorInfo* find_unary_operator(std::string_view spelling) {
    for (const UnaryOperatorInfo& info : kUnaryOperators) {
        if (info.spelling == spelling) {
            return &info;
        }
    }
    return nullptr;
}

// For example, One yields 1.0f and PlusInfinity yields +infinity, while None falls through to an
// empty optional.
std::optional<float> identity_value(OperatorIdentity identity) {
    switch (identity) {
    case OperatorIdentity::Zero:
        return 0.0f;
    case OperatorIdentity::One:
        return 1.0f;
    case OperatorIdentity::PlusInfinity:
        return std::numeric_limits<float>::infinity();
    case OperatorIdentity::MinusInfinity:
        return -std::numeric_limits<float>::infinity();
    case OperatorIdentity::None:
        break;
    }
    return std::nullopt;
}

} // namespace kelvo_transform

#pragma once

// The built-in operators (operator.def) as data: what the printers, the evaluator and code
// generation know of each.

#include <optional>
#include <string_view>

namespace kelvo_transform {

enum class OperatorUse : unsigned { Binary = 1, Call = 2 };

// How C computes a binary operator from its two operands (see operator.def).
enum class OperatorForm { Infix, Logical, Truths, Call };

// A reduction's starting value.
enum class OperatorIdentity { None, Zero, One, PlusInfinity, MinusInfinity };

struct OperatorInfo {
    std::string_view spelling;
    unsigned uses;
    OperatorForm form;
    // The C operator (Infix, Logical, Truths) or function (Call).
    std::string_view c;
    OperatorIdentity identity;
    float (*meaning)(float a, float b);

    bool usable_as(OperatorUse use) const { return (uses & static_cast<unsigned>(use)) != 0; }
};

struct UnaryOperatorInfo {
    std::string_view spelling;
    std::string_view c;
    float (*meaning)(float a);
};

// A function of the C library on values (sqrt, exp, pow, ...), written like an external function.
struct MathFunctionInfo {
    std::string_view spelling;
    unsigned arity;
    // The C function for float and for double values.
    std::string_view c_float;
    std::string_view c_double;
    // Its value for floats a (and b, for two arguments).
    float (*meaning)(float a, float b);
};

// The operator written `spelling`, if it is a built-in one.
const OperatorInfo* find_operator(std::string_view spelling);
const UnaryOperatorInfo* find_unary_operator(std::string_view spelling);
// The built-in math function called `name`, if there is one: a call of that name is always the
// built-in, never an external function.
const MathFunctionInfo* find_math_function(std::string_view name);

// A reduction's starting value as a float (the infinities included); absent for None.
std::optional<float> identity_value(OperatorIdentity identity);

} // namespace kelvo_transform

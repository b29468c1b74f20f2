#pragma once

// A small model of the C text the backend emits. Values own their parts and print themselves.
// Integer expressions (loop bounds, conditions, coordinates) are trees of operations, printed
// with C's precedence and no more parentheses than the reader needs. The values of the equations
// are trees too, of their own nodes (accesses, casts, literals, value operations), printed with
// every operand parenthesized so that no operator of an element type can bind unexpectedly. The
// model adds calls, conditional expressions, statement nesting, indentation (one tab per level)
// and the frame of a function.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_codegen::simplec {

// The operations of integer expressions. `Div` is C's `/` on values that may be negative,
// `ExactDiv` on non-negative ones and `Rem` is `%`: the distinction only decides parentheses.
// `FloorDiv` is the `floord` macro, `Max` and `Min` the `max` and `min` macros, `Neg` unary minus,
// `Cond` "c ? a : b".
enum class Op {
    And,
    Or,
    Max,
    Min,
    Neg,
    Add,
    Sub,
    Mul,
    Div,
    ExactDiv,
    FloorDiv,
    Rem,
    Cond,
    Eq,
    Le,
    Lt,
    Ge,
    Gt
};

struct Expr {
    // An integer constant, in decimal.
    struct Int {
        std::string digits;
    };
    // A name: a variable, parameter or loop iterator.
    struct Name {
        std::string text;
    };
    // An operation on integer expressions.
    struct Operation {
        Op op;
        std::vector<Expr> args;
    };
    // Finished C text, printed unchanged: the names of the program's globals and arguments, and
    // the affine coordinates written from isl's coefficients.
    struct Raw {
        std::string text;
    };
    // A constant of the element type as C spells it: "0.0f", "INFINITY".
    struct Literal {
        std::string text;
    };
    // "((type)(operand))".
    struct Cast {
        std::string type;
        std::unique_ptr<Expr> operand;
    };
    // A variable's element through its access macro: "X(i,j + 1)".
    struct Access {
        std::string variable;
        std::vector<Expr> indices;
    };
    // A binary operation on values: "((lhs) op (rhs))"; with `truths`, each operand becomes 0 or
    // 1 first: "(((lhs) != 0) op ((rhs) != 0))". `bare` leaves out the outer parentheses (the
    // right-hand side of an assignment).
    struct ValueOperation {
        std::string op;
        bool truths = false;
        bool bare = false;
        std::unique_ptr<Expr> lhs;
        std::unique_ptr<Expr> rhs;
    };
    // A prefix operator on a value: "(op(operand))".
    struct Prefix {
        std::string op;
        std::unique_ptr<Expr> operand;
    };
    // "name(arg, arg)".
    struct Call {
        std::string name;
        std::vector<Expr> args;
    };
    // "(cond) ? (then) : (else)". (`else` is a keyword, hence `else_`.)
    struct Ternary {
        std::unique_ptr<Expr> cond;
        std::unique_ptr<Expr> then;
        std::unique_ptr<Expr> else_;
    };

    std::variant<Int, Name, Operation, Raw, Call, Ternary, Literal, Cast, Access, ValueOperation,
                 Prefix>
        value;

    static Expr int_(std::string digits) { return Expr{Int{std::move(digits)}}; }
    static Expr name(std::string text) { return Expr{Name{std::move(text)}}; }
    static Expr operation(Op op, std::vector<Expr> args) {
        return Expr{Operation{op, std::move(args)}};
    }
    static Expr raw(std::string text) { return Expr{Raw{std::move(text)}}; }
    static Expr call(std::string name, std::vector<Expr> args) {
        return Expr{Call{std::move(name), std::move(args)}};
    }
    static Expr literal(std::string text) { return Expr{Literal{std::move(text)}}; }
    static Expr cast(std::string type, Expr operand) {
        return Expr{Cast{std::move(type), std::make_unique<Expr>(std::move(operand))}};
    }
    static Expr access(std::string variable, std::vector<Expr> indices) {
        return Expr{Access{std::move(variable), std::move(indices)}};
    }
    static Expr value_operation(std::string op, Expr lhs, Expr rhs, bool truths = false,
                                bool bare = false) {
        return Expr{ValueOperation{std::move(op), truths, bare,
                                   std::make_unique<Expr>(std::move(lhs)),
                                   std::make_unique<Expr>(std::move(rhs))}};
    }
    static Expr prefix(std::string op, Expr operand) {
        return Expr{Prefix{std::move(op), std::make_unique<Expr>(std::move(operand))}};
    }
    static Expr ternary(Expr cond, Expr then, Expr else_) {
        return Expr{Ternary{std::make_unique<Expr>(std::move(cond)),
                            std::make_unique<Expr>(std::move(then)),
                            std::make_unique<Expr>(std::move(else_))}};
    }

    std::string to_string() const;
};

struct CType {
    struct Float {};
    struct Double {};
    struct Int {};
    struct Long {};
    struct SizeT {};
    struct Char {};
    struct Void {};
    // The pointee followed by `levels` stars, without a space ("float**"); "const float*" with
    // `const_pointee`, "float* restrict" with `restrict_`.
    struct Pointer {
        std::uint32_t levels;
        std::unique_ptr<CType> pointee;
        bool const_pointee = false;
        bool restrict_ = false;
    };

    std::variant<Float, Double, Int, Long, SizeT, Char, Void, Pointer> value;

    static CType float_() { return CType{Float{}}; }
    static CType double_() { return CType{Double{}}; }
    static CType int_() { return CType{Int{}}; }
    static CType long_() { return CType{Long{}}; }
    static CType size_t_() { return CType{SizeT{}}; }
    static CType char_() { return CType{Char{}}; }
    static CType void_() { return CType{Void{}}; }
    static CType pointer(std::uint32_t levels, CType pointee, bool const_pointee = false,
                         bool restrict_ = false) {
        return CType{
            Pointer{levels, std::make_unique<CType>(std::move(pointee)), const_pointee, restrict_}};
    }

    std::string to_string() const;
    // A copy of this type.
    CType clone() const;
};

struct Stmt {
    // "type name;" or "type name = init;".
    struct Decl {
        CType type;
        std::optional<Expr> init;
        std::string name;
    };
    // "lhs = rhs;".
    struct Assign {
        Expr lhs;
        Expr rhs;
    };
    struct If {
        std::vector<Stmt> then_body;
        std::vector<Stmt> else_body;
        Expr cond;
    };
    // "for (iterator = init; cond; iterator += step) { body }", after the line `pragma` unless
    // it is empty.
    struct For {
        std::string iterator;
        Expr init;
        Expr cond;
        Expr step;
        std::vector<Stmt> body;
        std::string pragma;
    };
    struct Return {
        std::optional<Expr> value;
    };
    struct ExprStmt {
        Expr expression;
    };
    // One verbatim line; an empty text is an empty line.
    struct Raw {
        std::string text;
    };
    // "{ body }".
    struct Block {
        std::vector<Stmt> body;
    };

    std::variant<Decl, Assign, If, For, Return, ExprStmt, Raw, Block> value;

    static Stmt raw(std::string text) { return Stmt{Raw{std::move(text)}}; }
};

// Appends the text of each statement at `depth` (one tab per level); nested bodies go one level
// deeper.
void write_stmts(std::string& out, const std::vector<Stmt>& statements, std::size_t depth);

struct Function {
    std::string name;
    std::vector<std::pair<CType, std::string>> params;
    std::vector<Stmt> body;
    CType return_type;
    bool is_static = false;

    // "[static ]type name(type param, ...)", or "(void)" without parameters.
    std::string signature() const;
    // The signature, " {\n", the body at depth 1, "}\n".
    std::string to_string() const;
};

} // namespace kelvo_codegen::simplec

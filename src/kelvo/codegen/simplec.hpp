#pragma once

// A small model of the C text the backend emits. Expressions are mostly finished C text held
// verbatim; the model adds calls, conditional expressions, statement nesting, indentation (one tab
// per level) and the frame of a function. Values own their parts and print themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_codegen::simplec {

struct Expr {
    // Finished C text, printed unchanged.
    struct Raw {
        std::string text;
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

    std::variant<Raw, Call, Ternary> value;

    static Expr raw(std::string text) { return Expr{Raw{std::move(text)}}; }
    static Expr call(std::string name, std::vector<Expr> args) {
        return Expr{Call{std::move(name), std::move(args)}};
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
    // The pointee followed by `levels` stars, without a space ("float**").
    struct Pointer {
        std::uint32_t levels;
        std::unique_ptr<CType> pointee;
    };

    std::variant<Float, Double, Int, Long, SizeT, Char, Void, Pointer> value;

    static CType float_() { return CType{Float{}}; }
    static CType double_() { return CType{Double{}}; }
    static CType int_() { return CType{Int{}}; }
    static CType long_() { return CType{Long{}}; }
    static CType size_t_() { return CType{SizeT{}}; }
    static CType char_() { return CType{Char{}}; }
    static CType void_() { return CType{Void{}}; }
    static CType pointer(std::uint32_t levels, CType pointee) {
        return CType{Pointer{levels, std::make_unique<CType>(std::move(pointee))}};
    }

    std::string to_string() const;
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
        std::string init;
        std::string cond;
        std::string step;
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

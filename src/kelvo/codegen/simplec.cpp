/*
 * Prints the simple C model as text. Expressions print themselves recursively and add parentheses
 * only where C's precedence and grouping, or readability, call for them. Statements are written
 * line by line, one tab per nesting depth, with nested bodies recursing through `write_stmts`. A
 * function prints as its signature followed by its body at depth one. Types print as C spellings,
 * and `CType::clone` deep-copies the pointee owned by a pointer type.
 */
#include "kelvo/codegen/simplec.hpp"

#include <type_traits>

namespace kelvo_codegen::simplec {

namespace {

// Merges several lambdas into one visitor, so each alternative of a variant gets its own overload
// in `std::visit`.
template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17, used for fuzzing).
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// How tightly each operation binds (the lower, the tighter) and whether it groups from the left,
// as in C.
int precedence(Op op) {
    // The levels follow C's table. Max, Min and FloorDiv print as calls, so they are given level
    // 2, tighter than every operator, and are never parenthesized as operands.
    switch (op) {
    case Op::Max:
    case Op::Min:
    case Op::FloorDiv:
        return 2;
    case Op::Neg:
        return 3;
    case Op::Mul:
    case Op::Div:
    case Op::ExactDiv:
    case Op::Rem:
        return 5;
    case Op::Add:
    case Op::Sub:
        return 6;
    case Op::Le:
    case Op::Lt:
    case Op::Ge:
    case Op::Gt:
        return 8;
    case Op::Eq:
        return 9;
    case Op::And:
        return 13;
    case Op::Or:
        return 14;
    case Op::Cond:
        return 15;
    }
    // Reached only for a value outside the listed enumerators; it returns the loosest level.
    return 15;
}

// Unary minus and the conditional group from the right; every binary operation groups from the
// left.
bool groups_from_left(Op op) {
    return op != Op::Neg && op != Op::Cond;
}

// Neg and Sub share "-", and Div and ExactDiv share "/". The spellings "max", "min" and "floord"
// are printed as function calls.
const char* spelling(Op op) {
    switch (op) {
    case Op::And:
        return "&&";
    case Op::Or:
        return "||";
    case Op::Max:
        return "max";
    case Op::Min:
        return "min";
    case Op::Neg:
    case Op::Sub:
        return "-";
    case Op::Add:
        return "+";
    case Op::Mul:
        return "*";
    case Op::Div:
    case Op::ExactDiv:
        return "/";
    case Op::FloorDiv:
        return "floord";
    case Op::Rem:
        return "%";
    case Op::Cond:
        return "?";
    case Op::Eq:
        return "==";
    case Op::Le:
        return "<=";
    case Op::Lt:
        return "<";
    case Op::Ge:
        return ">=";
    case Op::Gt:
        return ">";
    }
    return "?";
}

// Whether `arg`, an operand of `op` (the leftmost one when `left`), needs parentheses: when it
// binds less tightly, or as tightly but against the grouping. An `&&` inside `||`, a product or
// quotient of another kind inside a product, and a quotient or remainder inside a sum get them
// too, since they are hard to read without.
bool needs_parentheses(Op op, const Expr& arg, bool left) {
    // Only an `Operation` is weighed here; every other kind of expression is printed as it renders
    // itself.
    const auto* inner = std::get_if<Expr::Operation>(&arg.value);
    if (inner == nullptr) {
        return false;
    }
    const int outer_precedence = precedence(op);
    const int inner_precedence = precedence(inner->op);
    if (inner_precedence > outer_precedence) {
        return true;
    }
    // Equal levels against the grouping get parentheses. With Sub, the right operand keeps them,
    // as in a - (b - c), while the left operand prints bare, so (a - b) - c becomes a - b - c.
    if (inner_precedence == outer_precedence && left != groups_from_left(op)) {
        return true;
    }
    if (op == Op::Or && inner->op == Op::And) {
        return true;
    }
    // Mul with a Div, ExactDiv or Rem operand shares level 5 with it. Both a * (b / c) and (a / b)
    // * c keep their parentheses.
    if (op == Op::Mul && inner->op != Op::Mul && inner_precedence == outer_precedence) {
        return true;
    }
    // Only Div and Rem are affected, so a + b / c prints as a + (b / c). ExactDiv, though also
    // spelled "/", stays bare.
    if ((op == Op::Add || op == Op::Sub) && (inner->op == Op::Div || inner->op == Op::Rem)) {
        return true;
    }
    return false;
}

std::string operand(Op op, const Expr& arg, bool left) {
    return needs_parentheses(op, arg, left) ? "(" + arg.to_string() + ")" : arg.to_string();
}

std::string operation_text(const Expr::Operation& e) {
    const std::string name = spelling(e.op);
    // A single operand is written as a prefix. Neg of a - b prints as -(a - b), since Sub at level
    // 6 binds less tightly than Neg at level 3.
    if (e.args.size() == 1) {
        return name + operand(e.op, e.args[0], false);
    }
    // The operands of floord are call arguments, so they are written without any precedence check.
    if (e.op == Op::FloorDiv && e.args.size() == 2) {
        return name + "(" + e.args[0].to_string() + ", " + e.args[1].to_string() + ")";
    }
    if (e.op == Op::Max || e.op == Op::Min) {
        // max(max(a, b), c) for max(a, b, c).
        std::string out;
        // Opens one call per operand after the first, then closes one after each later operand. A
        // single operand prints bare.
        for (std::size_t i = 1; i < e.args.size(); ++i) {
            out += name + "(";
        }
        out += e.args.empty() ? std::string() : e.args[0].to_string();
        for (std::size_t i = 1; i < e.args.size(); ++i) {
            out += ", " + e.args[i].to_string() + ")";
        }
        return out;
    }
    if (e.op == Op::Cond && e.args.size() == 3) {
        return e.args[0].to_string() + " ? " + e.args[1].to_string() + " : " +
               e.args[2].to_string();
    }
    // The left operand is checked as the leftmost one, so the operator's grouping decides which
    // side of an equal-level operand gets parentheses.
    if (e.args.size() == 2) {
        return operand(e.op, e.args[0], true) + " " + name + " " + operand(e.op, e.args[1], false);
    }
    // No operation of the model takes another number of operands.
    return name + "(?)";
}

void indent(std::string& out, std::size_t depth) {
    out.append(depth, '\t');
}

// Every statement kind ends its text with a newline. Nested bodies are written one tab deeper
// through `write_stmts`, which calls back into this function.
void write_stmt(std::string& out, const Stmt& statement, std::size_t depth) {
    std::visit(Overloaded{
                   [&](const Stmt::Decl& s) {
                       indent(out, depth);
                       out += s.type.to_string() + " " + s.name;
                       if (s.init) {
                           out += " = " + s.init->to_string();
                       }
                       out += ";\n";
                   },
                   [&](const Stmt::Assign& s) {
                       indent(out, depth);
                       out += s.lhs.to_string() + " = " + s.rhs.to_string() + ";\n";
                   },
                   [&](const Stmt::If& s) {
                       indent(out, depth);
                       out += "if (" + s.cond.to_string() + ") {\n";
                       write_stmts(out, s.then_body, depth + 1);
                       indent(out, depth);
                       out += "}\n";
                       // An else part is written only for a non-empty else body, on its own line
                       // after the closing brace of the then part.
                       if (!s.else_body.empty()) {
                           indent(out, depth);
                           out += "else {\n";
                           write_stmts(out, s.else_body, depth + 1);
                           indent(out, depth);
                           out += "}\n";
                       }
                   },
                   [&](const Stmt::For& s) {
                       if (!s.pragma.empty()) {
                           indent(out, depth);
                           out += s.pragma + "\n";
                       }
                       indent(out, depth);
                       // The header assigns the iterator rather than declaring it, so a
                       // declaration of it has to precede the loop. The step is always added with
                       // +=.
                       out += "for (" + s.iterator + " = " + s.init.to_string() + "; " +
                              s.cond.to_string() + "; " + s.iterator + " += " + s.step.to_string() +
                              ") {\n";
                       write_stmts(out, s.body, depth + 1);
                       indent(out, depth);
                       out += "}\n";
                   },
                   [&](const Stmt::Return& s) {
                       indent(out, depth);
                       out += s.value ? "return " + s.value->to_string() + ";\n" : "return;\n";
                   },
                   [&](const Stmt::ExprStmt& s) {
                       indent(out, depth);
                       out += s.expression.to_string() + ";\n";
                   },
                   [&](const Stmt::Raw& s) {
                       // An empty text writes a blank line with no indentation. Any other text is
                       // indented, and only a newline is appended to it.
                       if (!s.text.empty()) {
                           indent(out, depth);
                           out += s.text;
                       }
                       out += "\n";
                   },
                   [&](const Stmt::Block& s) {
                       indent(out, depth);
                       out += "{\n";
                       write_stmts(out, s.body, depth + 1);
                       indent(out, depth);
                       out += "}\n";
                   },
               },
               statement.value);
}

} // namespace

// Ternary, Cast and Prefix wrap each part in parentheses, so, unlike `Operation`, they need no
// precedence check.
std::string Expr::to_string() const {
    return std::visit(
        Overloaded{
            [](const Int& e) { return e.digits; },
            [](const Name& e) { return e.text; },
            [](const Operation& e) { return operation_text(e); },
            [](const Raw& e) { return e.text; },
            [](const Call& e) {
                std::string out = e.name + "(";
                for (std::size_t i = 0; i < e.args.size(); ++i) {
                    if (i > 0) {
                        out += ", ";
                    }
                    out += e.args[i].to_string();
                }
                return out + ")";
            },
            [](const Ternary& e) {
                return "(" + e.cond->to_string() + ") ? (" + e.then->to_string() + ") : (" +
                       e.else_->to_string() + ")";
            },
            [](const Literal& e) { return e.text; },
            [](const Cast& e) { return "((" + e.type + ")(" + e.operand->to_string() + "))"; },
            [](const Access& e) {
                // Prints as a call of the variable's name with its indices joined by bare commas,
                // for example A(i,j + 1).
                std::string out = e.variable + "(";
                for (std::size_t i = 0; i < e.indices.size(); ++i) {
                    out += (i > 0 ? "," : "") + e.indices[i].to_string();
                }
                return out + ")";
            },
            [](const ValueOperation& e) {
                // With `truths`, each side is compared with zero first, so the operator sees 0 or
                // 1. With "&&", a and b print as ((a) != 0) && ((b) != 0), wrapped in one more
                // pair unless `bare`.
                const auto operand = [&](const Expr& x) {
                    return e.truths ? "((" + x.to_string() + ") != 0)" : "(" + x.to_string() + ")";
                };
                const std::string text = operand(*e.lhs) + " " + e.op + " " + operand(*e.rhs);
                return e.bare ? text : "(" + text + ")";
            },
            [](const Prefix& e) { return "(" + e.op + "(" + e.operand->to_string() + "))"; },
        },
        value);
}

// A `Pointer` owns its pointee through a `unique_ptr`, so a copy rebuilds the pointee recursively.
// Every other alternative is copied as it is.
CType CType::clone() const {
    return std::visit(
        [](const auto& type) -> CType {
            if constexpr (std::is_same_v<std::decay_t<decltype(type)>, Pointer>) {
                return CType{Pointer{type.levels, std::make_unique<CType>(type.pointee->clone()),
                                     type.const_pointee, type.restrict_}};
            } else {
                return CType{type};
            }
        },
        value);
}

std::string CType::to_string() const {
    return std::visit(Overloaded{
                          [](const Float&) { return std::string("float"); },
                          [](const Double&) { return std::string("double"); },
                          [](const Int&) { return std::string("int"); },
                          [](const Long&) { return std::string("long"); },
                          [](const SizeT&) { return std::string("size_t"); },
                          [](const Char&) { return std::string("char"); },
                          [](const Void&) { return std::string("void"); },
                          [](const Pointer& p) {
                              // For example, a two-level, restricted pointer to const double
                              // prints as const double** restrict.
                              return (p.const_pointee ? "const " : "") + p.pointee->to_string() +
                                     std::string(p.levels, '*') + (p.restrict_ ? " restrict" : "");
                          },
                      },
                      value);
}

void write_stmts(std::string& out, const std::vector<Stmt>& statements, std::size_t depth) {
    for (const Stmt& statement : statements) {
        write_stmt(out, statement, depth);
    }
}

std::string Function::signature() const {
    // An empty parameter list prints as (void), which in C declares a function without parameters.
    std::string out = is_static ? "static " : "";
    out += return_type.to_string() + " " + name + "(";
    if (params.empty()) {
        out += "void";
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += params[i].first.to_string() + " " + params[i].second;
    }
    return out + ")";
}

// The body starts at depth one, so each top-level statement is indented by one tab inside the
// braces.
std::string Function::to_string() const {
    std::string out = signature() + " {\n";
    write_stmts(out, body, 1);
    return out + "}\n";
}

} // namespace kelvo_codegen::simplec

#include "kelvo/codegen/simplec.hpp"

namespace kelvo_codegen::simplec {

namespace {

template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17, used for fuzzing).
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

void indent(std::string& out, std::size_t depth) {
    out.append(depth, '\t');
}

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
                       out += "for (" + s.iterator + " = " + s.init + "; " + s.cond + "; " +
                              s.iterator + " += " + s.step + ") {\n";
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

std::string Expr::to_string() const {
    return std::visit(Overloaded{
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
                              return "(" + e.cond->to_string() + ") ? (" + e.then->to_string() +
                                     ") : (" + e.else_->to_string() + ")";
                          },
                      },
                      value);
}

std::string CType::to_string() const {
    return std::visit(
        Overloaded{
            [](const Float&) { return std::string("float"); },
            [](const Double&) { return std::string("double"); },
            [](const Int&) { return std::string("int"); },
            [](const Long&) { return std::string("long"); },
            [](const SizeT&) { return std::string("size_t"); },
            [](const Char&) { return std::string("char"); },
            [](const Void&) { return std::string("void"); },
            [](const Pointer& p) { return p.pointee->to_string() + std::string(p.levels, '*'); },
        },
        value);
}

void write_stmts(std::string& out, const std::vector<Stmt>& statements, std::size_t depth) {
    for (const Stmt& statement : statements) {
        write_stmt(out, statement, depth);
    }
}

std::string Function::signature() const {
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

std::string Function::to_string() const {
    std::string out = signature() + " {\n";
    write_stmts(out, body, 1);
    return out + "}\n";
}

} // namespace kelvo_codegen::simplec

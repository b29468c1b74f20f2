#pragma once

// The rules of the Kelvo grammar and the helpers they share. Only the grammar's own files
// include this header; everyone else enters through parse_top_level (grammar.hpp).
//
// Depth. Two bounds keep every input safe:
// - recursion: rules that can recur (full expressions, operands after `select ... from` and
//   `@`, calculator expressions, function-literal expressions, packages) enter a nesting level
//   of the Parser; when Parser::kMaxNesting levels are open the rule records an error and skips
//   the nested stretch instead of recursing;
// - tree height: operator chains are parsed by loops but nest in the tree, one level per
//   operator. The tree builder measures the height of every node it finishes, the rules ask
//   it for the height of what they just built, and a chain that would grow beyond kMaxHeight
//   records an error and keeps the rest of the chain flat inside an ERROR node. Later stages
//   that walk expressions recursively rely on it.

#include "kelvo/syntax/parser/parser.hpp"

#include <cstdint>
#include <optional>

namespace kelvo_syntax::grammar {

// Height of what a rule built, in node levels (Parser::height_since); 0 when it built nothing.
using Height = std::uint32_t;

inline constexpr Height kMaxHeight = 1024;
// A whole expression may stand a few levels above its longest chain (a restriction, a case and
// its branch around it); anything deeper is refused, whatever its shape.
inline constexpr Height kMaxExpressionHeight = kMaxHeight + 64;

inline constexpr const char* kNestingTooDeep = "nested too deeply (more than 256 levels)";
inline constexpr const char* kExpressionTooDeep =
    "expression nested too deeply (more than 1024 levels)";
inline constexpr const char* kExpectedDeclaration =
    "expected a constant, external function, package, or system declaration";

static_assert(Parser::kMaxNesting == 256, "kNestingTooDeep names the bound");

// Holds one nesting level of the parser for the lifetime of a rule.
class NestingGuard {
  public:
    explicit NestingGuard(Parser& p) : p_(p), entered_(p.enter_nesting()) {}
    ~NestingGuard() {
        if (entered_) {
            p_.leave_nesting();
        }
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    explicit operator bool() const { return entered_; }

  private:
    Parser& p_;
    bool entered_;
};

// The reduction and call operators.
bool is_call_operator(std::optional<TokenKind> kind);

// At the nesting bound: records kNestingTooDeep and wraps, in one ERROR node, the tokens up to
// the first one, outside brackets opened in the skipped stretch, that closes a bracket or
// continues an enclosing construct (`;`, `,`, `.`, `then`, `else`, `from`, a declaration
// keyword...). With `bump_first`, the first token is skipped whatever it is.
void skip_too_deep(Parser& p, bool bump_first = false);

// capture_balanced(kind, opener): a node of the kind holding the bracketed stretch that starts
// at the opener, or, without the opener, the error "expected {opener}" and an empty node.
void capture(Parser& p, SyntaxKind kind, TokenKind opener);

// A left-associative chain of one precedence level: `operand` (op `operand`)*, each operator
// wrapping everything since `start` in a node of `kind`.
template <class IsOperator, class Operand>
void binary_chain(Parser& p, SyntaxKind kind, IsOperator is_operator, Operand operand) {
    Parser::Checkpoint start = p.checkpoint();
    operand(p);
    while (is_operator(p.peek())) {
        p.spend_fuel();
        if (p.height_since(start) >= kMaxHeight) {
            // The rest of the chain stays flat: operators and operands side by side.
            p.error(kExpressionTooDeep);
            p.start_node(SyntaxKind::ERROR);
            while (is_operator(p.peek())) {
                p.spend_fuel();
                p.bump();
                operand(p);
            }
            p.finish_node();
            return;
        }
        p.bump();
        operand(p);
        p.start_node_at(start, kind);
        p.finish_node();
    }
}

// Declarations (top_level.cpp, system.cpp).
bool top_level_element(Parser& p);
void qualified_name(Parser& p);
bool at_qualified_name_call(const Parser& p);
void system_declaration(Parser& p);
void index_name_list(Parser& p);
void expr_list_until(Parser& p);

// Calculator language and function literals (calculator.cpp).
void param_domain(Parser& p);
void calculator_expr(Parser& p);
void calculator_terminal(Parser& p);
void function(Parser& p);
void fn_additive_expr(Parser& p);
void fn_terminal_expr(Parser& p);

// Expressions (expressions.cpp).
void kelvo_expr(Parser& p);
void relational_expr(Parser& p);
void multiplicative_expr(Parser& p);
void unary_or_terminal_expr(Parser& p);
void unary_terminal_expr(Parser& p);
void terminal_expr(Parser& p);
void index_expr(Parser& p);
void reduce_expr(Parser& p);
void multi_arg_expr(Parser& p);
void case_expr(Parser& p);

} // namespace kelvo_syntax::grammar

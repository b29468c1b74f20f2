#include "kelvo/codegen/program.hpp"

#include "kelvo/codegen/isl_expr.hpp"
#include "kelvo/codegen/scan.hpp"

#include "kelvo/codegen/layout.hpp"
#include "kelvo/codegen/mpi.hpp"
#include "kelvo/codegen/names.hpp"
#include "kelvo/internal_error.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/map.hpp"
#include "kelvo/isl/space.hpp"
#include "kelvo/isl/union_map.hpp"
#include "kelvo/schedule/auto_schedule.hpp"
#include "kelvo/schedule/contract.hpp"
#include "kelvo/schedule/coverage.hpp"
#include "kelvo/schedule/legality.hpp"
#include "kelvo/schedule/mapping.hpp"
#include "kelvo/support/text.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace kelvo_codegen {

// The pragma of a loop whose iterations run in parallel: the iterations are split into as many
// equal blocks as there are threads.
constexpr std::string_view parallel_loop_pragma = "#pragma omp parallel for schedule(static)";
// What the pragma becomes in a region that every thread enters (see `one_region_per_nest`).
constexpr std::string_view shared_loop_pragma = "#pragma omp for schedule(static)";

using kelvo_schedule::operation_budget_for;
using kelvo_schedule::ScheduledProgram;
using kelvo_schedule::storage_contractions;

namespace {

using kelvo_transform::Expr;
using kelvo_transform::ExprKind;
using kelvo_transform::Operator;
using kelvo_transform::StandardEquation;
using kelvo_transform::System;
using kelvo_transform::Variable;

constexpr std::string_view use_equation_message = "UseEquation has no codegen backend";

Result<std::vector<simplec::Stmt>> failure(CodegenError error) {
    return std::unexpected(std::move(error));
}

// The annotation of a loop that carries no dependence.
constexpr std::string_view parallel_annotation = "parallel";

Result<std::vector<simplec::Stmt>> walk_user(Gen& gen, const isl::AstNode& node) {
    auto call = lift(node.user_expr());
    if (!call) {
        return failure(std::move(call.error()));
    }
    auto args = lift(call->op_args());
    if (!args) {
        return failure(std::move(args.error()));
    }
    if (args->empty()) {
        throw kelvo::InternalError("a statement instance in the loop nest names no statement");
    }
    auto tag = lift(args->front().tag());
    if (!tag) {
        return failure(std::move(tag.error()));
    }
    if (*tag == nullptr) {
        throw kelvo::InternalError("a statement instance in the loop nest carries no statement");
    }
    const auto& scanned = *static_cast<const ScannedStatement*>(*tag);
    std::vector<simplec::Expr> coordinates;
    for (std::size_t i = 1; i < args->size(); ++i) {
        auto coordinate = from_ast_expr((*args)[i]);
        if (!coordinate) {
            return failure(std::move(coordinate.error()));
        }
        coordinates.push_back(std::move(*coordinate));
    }
    if (scanned.action != nullptr) {
        return (*scanned.action)(std::move(coordinates));
    }
    auto body = gen_statement_body(gen, *scanned.statement, std::move(coordinates), scanned.branch);
    if (!body) {
        return body;
    }
    std::vector<simplec::Stmt> block;
    block.push_back(simplec::Stmt{simplec::Stmt::Block{std::move(*body)}});
    return block;
}

// Each external function in `expr` with its number of arguments, appended to `uses`.
void collect_externals(const Expr& expr, std::vector<std::pair<std::string, std::size_t>>& uses) {
    std::vector<const Expr*> pending{&expr};
    while (!pending.empty()) {
        const Expr* e = pending.back();
        pending.pop_back();
        if (const auto* multi = e->as<ExprKind::MultiArg>()) {
            // A built-in math function is the C library's own, declared by <math.h>.
            const auto* f = std::get_if<Operator::External>(&multi->operator_.value);
            if (f != nullptr && kelvo_transform::find_math_function(f->name) == nullptr) {
                uses.emplace_back(f->name, multi->args.size());
            }
        } else if (const auto* reduce = e->as<ExprKind::Reduce>()) {
            if (const auto* f = std::get_if<Operator::External>(&reduce->operator_.value)) {
                uses.emplace_back(f->name, 2);
            }
        }
        const std::vector<const Expr*> children =
            kelvo_transform::child_exprs(static_cast<const ExprKind&>(*e->kind));
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

std::string prototype_params(std::size_t arity, ElementType type) {
    if (arity == 0) {
        return "void";
    }
    std::string out;
    for (std::size_t i = 0; i < arity; ++i) {
        out += (i > 0 ? ", " : "") + std::string(c_type_name(type));
    }
    return out;
}

std::uint32_t dims_of(const Variable& variable) {
    return variable.domain.dim(isl::DimType::Out);
}

// The schedule with every parameter renamed to its C name.
Result<isl::UnionMap> schedule_with_c_params(const Gen& gen, isl::UnionMap schedule) {
    if (!gen.names().params_renamed()) {
        return schedule;
    }
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(gen.context()));
    if (!none) {
        return none;
    }
    isl::UnionMap renamed = std::move(*none);
    std::optional<CodegenError> error;
    auto visited = lift(schedule.for_each_map([&](isl::Map map) {
        if (error) {
            return;
        }
        auto named = gen.with_c_params(std::move(map));
        if (!named) {
            error = std::move(named.error());
            return;
        }
        auto joined = lift(std::move(renamed).add_map(std::move(*named)));
        if (!joined) {
            // `renamed` is spent; with the error set, nothing reads it again. (No isl call here:
            // after an exhausted budget, even an empty union map cannot be made.)
            error = std::move(joined.error());
            return;
        }
        renamed = std::move(*joined);
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    if (error) {
        return std::unexpected(std::move(*error));
    }
    return renamed;
}

// The header line that says whose order the loops follow.
std::string schedule_header_line(kelvo_schedule::ScheduleOrigin origin) {
    switch (origin) {
    case kelvo_schedule::ScheduleOrigin::Mapping:
        return "// C backend — a user-supplied target mapping controls loop order.\n";
    case kelvo_schedule::ScheduleOrigin::Identity:
        return "// C backend — the identity schedule (no target mapping given) controls loop "
               "order.\n";
    case kelvo_schedule::ScheduleOrigin::Automatic:
        return "// C backend — Kelvo's automatic schedule controls loop order.\n";
    }
    throw kelvo::InternalError("unknown schedule origin");
}

} // namespace

std::vector<std::string> param_names_of(const isl::Set& set) {
    std::vector<std::string> names;
    const isl::Space space = set.space();
    const unsigned n = space.dim(isl::DimType::Param);
    for (unsigned i = 0; i < n; ++i) {
        names.push_back(space.dim_name(isl::DimType::Param, i).value_or("P" + std::to_string(i)));
    }
    return names;
}

Result<isl::Set> params_only_domain(const isl::Context& context,
                                    const std::vector<Statement>& statements) {
    if (statements.empty()) {
        return lift(isl::Set::read_from_str(context, "{ : }"));
    }
    std::optional<isl::Set> result;
    for (const Statement& statement : statements) {
        auto params = lift(statement.domain.copy().params());
        if (!params) {
            return params;
        }
        if (!result) {
            result = std::move(*params);
            continue;
        }
        auto joined = lift(std::move(*result).union_(std::move(*params)));
        if (!joined) {
            return joined;
        }
        result = std::move(*joined);
    }
    return std::move(*result);
}

Result<std::vector<simplec::Stmt>> walk_node(Gen& gen, const isl::AstNode& node,
                                             std::set<std::string>& iterators) {
    switch (node.kind().tag) {
    case isl::AstNodeKind::For: {
        auto iterator = lift(node.for_iterator());
        auto init = lift(node.for_init());
        auto cond = lift(node.for_cond());
        auto inc = lift(node.for_inc());
        auto inner = lift(node.for_body());
        if (!iterator || !init || !cond || !inc || !inner) {
            return failure(!iterator ? iterator.error()
                           : !init   ? init.error()
                           : !cond   ? cond.error()
                           : !inc    ? inc.error()
                                     : inner.error());
        }
        auto named = lift(iterator->id_name());
        auto first = from_ast_expr(*init);
        auto test = from_ast_expr(*cond);
        auto step = from_ast_expr(*inc);
        if (!named || !first || !test || !step) {
            return failure(!named   ? named.error()
                           : !first ? first.error()
                           : !test  ? test.error()
                                    : step.error());
        }
        const std::string name = std::move(*named);
        iterators.insert(name);
        auto body = walk_node(gen, *inner, iterators);
        if (!body) {
            return body;
        }
        // A loop that carries no dependence is marked; `mark_parallel_loops` keeps the mark on
        // the outermost of nested ones.
        std::string pragma = node.annotation() == parallel_annotation
                                 ? std::string(parallel_loop_pragma)
                                 : std::string();
        std::vector<simplec::Stmt> result;
        result.push_back(simplec::Stmt{simplec::Stmt::For{name, std::move(*first), std::move(*test),
                                                          std::move(*step), std::move(*body),
                                                          std::move(pragma)}});
        return result;
    }
    case isl::AstNodeKind::If: {
        auto cond = lift(node.if_cond());
        if (!cond) {
            return failure(std::move(cond.error()));
        }
        auto then_node = lift(node.if_then());
        if (!then_node) {
            return failure(std::move(then_node.error()));
        }
        auto then_body = walk_node(gen, *then_node, iterators);
        if (!then_body) {
            return then_body;
        }
        std::vector<simplec::Stmt> else_body;
        if (std::optional<isl::AstNode> else_node = node.if_else()) {
            auto walked = walk_node(gen, *else_node, iterators);
            if (!walked) {
                return walked;
            }
            else_body = std::move(*walked);
        }
        std::vector<simplec::Stmt> result;
        auto test = from_ast_expr(*cond);
        if (!test) {
            return failure(std::move(test.error()));
        }
        result.push_back(simplec::Stmt{
            simplec::Stmt::If{std::move(*then_body), std::move(else_body), std::move(*test)}});
        return result;
    }
    case isl::AstNodeKind::Block: {
        auto children = lift(node.block_children());
        if (!children) {
            return failure(std::move(children.error()));
        }
        std::vector<simplec::Stmt> result;
        for (const isl::AstNode& child : *children) {
            auto walked = walk_node(gen, child, iterators);
            if (!walked) {
                return walked;
            }
            std::move(walked->begin(), walked->end(), std::back_inserter(result));
        }
        return result;
    }
    case isl::AstNodeKind::User:
        return walk_user(gen, node);
    case isl::AstNodeKind::Other:
        break;
    }
    return failure(CodegenError::not_supported(
        "the loop nest holds a kind of node that code generation does not handle"));
}

Result<std::map<std::string, std::size_t>> external_functions(const System& system) {
    std::vector<std::pair<std::string, std::size_t>> uses;
    for (const kelvo_transform::SystemBody& body : system.bodies) {
        for (const kelvo_transform::Equation& equation : body.equations) {
            if (const auto* standard = std::get_if<StandardEquation>(&equation.value)) {
                collect_externals(standard->expr, uses);
            }
        }
    }
    std::map<std::string, std::size_t> arity;
    for (const auto& [name, count] : uses) {
        if (std::optional<std::string> reason = unusable_function_name(name)) {
            return std::unexpected(CodegenError::not_supported(
                "external function '" + name + "' cannot be called from C: " + *reason));
        }
        if (name == system.name) {
            return std::unexpected(CodegenError::not_supported(
                "external function '" + name +
                "' cannot be called from C: it is the name of the generated function"));
        }
        auto [entry, inserted] = arity.emplace(name, count);
        if (!inserted && entry->second != count) {
            return std::unexpected(CodegenError::not_supported(
                "external function '" + name + "' is called with " + std::to_string(entry->second) +
                " and with " + std::to_string(count) +
                " arguments; its C declaration can take only one number of arguments"));
        }
    }
    return arity;
}

bool identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether `text` holds the name `name` (not as part of a longer name).
bool mentions(std::string_view text, std::string_view name) {
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !identifier_char(text[at - 1])) &&
            (end == text.size() || !identifier_char(text[end]))) {
            return true;
        }
    }
    return false;
}

// Whether `text` calls the function or macro `name` (a call not part of a longer name).
bool calls(std::string_view text, std::string_view name) {
    const std::string call = std::string(name) + "(";
    for (std::size_t at = text.find(call); at != std::string_view::npos;
         at = text.find(call, at + 1)) {
        if (at == 0 || !identifier_char(text[at - 1])) {
            return true;
        }
    }
    return false;
}

namespace {

// The iterators of every loop inside `statements`.
void nested_iterators(const std::vector<simplec::Stmt>& statements, std::set<std::string>& out) {
    for (const simplec::Stmt& statement : statements) {
        if (const auto* loop = std::get_if<simplec::Stmt::For>(&statement.value)) {
            out.insert(loop->iterator);
            nested_iterators(loop->body, out);
        } else if (const auto* branch = std::get_if<simplec::Stmt::If>(&statement.value)) {
            nested_iterators(branch->then_body, out);
            nested_iterators(branch->else_body, out);
        } else if (const auto* block = std::get_if<simplec::Stmt::Block>(&statement.value)) {
            nested_iterators(block->body, out);
        }
    }
}

// Moves the body of every loop that OpenMP runs in parallel and that holds loops into a static
// function of its own, which takes the iterators of that loop and of the loops around it
// (`enclosing`) and the function state the loops may use (`state`), and is called in the loop.
// Inside an OpenMP region a C compiler no longer sees that the arrays are separate buffers: it
// tests at run time that every pair of them does not overlap, or does not vectorize the loops at
// all. A function whose arrays are restrict parameters tells it. Each function is named `prefix`
// and a number, longer if a name in `taken` has it; the functions are appended to `out`.
void outline_parallel_loops(std::vector<simplec::Stmt>& statements,
                            const std::vector<std::pair<simplec::CType, std::string>>& state,
                            std::vector<std::string>& enclosing, const std::string& prefix,
                            std::set<std::string>& taken, std::vector<simplec::Function>& out) {
    for (simplec::Stmt& statement : statements) {
        if (auto* loop = std::get_if<simplec::Stmt::For>(&statement.value)) {
            enclosing.push_back(loop->iterator);
            std::set<std::string> inner;
            nested_iterators(loop->body, inner);
            if (loop->pragma.empty() || inner.empty()) {
                // A parallel loop that holds no loop stays as it is: it is the loop to vectorize,
                // and a call in it would run once for every point.
                outline_parallel_loops(loop->body, state, enclosing, prefix, taken, out);
                enclosing.pop_back();
                continue;
            }
            std::string name = prefix + std::to_string(out.size());
            while (taken.contains(name)) {
                name += "_";
            }
            taken.insert(name);
            simplec::Function function{name, {}, {}, simplec::CType::void_(), true};
            std::vector<std::string> arguments;
            for (const std::string& iterator : enclosing) {
                function.params.emplace_back(simplec::CType::long_(), iterator);
                arguments.push_back(iterator);
            }
            for (const auto& [type, variable] : state) {
                function.params.emplace_back(type.clone(), variable);
                arguments.push_back(variable);
            }
            // Every argument is marked used: the loops read most of them only through the access
            // macros.
            std::string unused;
            for (const auto& [type, variable] : function.params) {
                unused += (unused.empty() ? "(void)" : " (void)") + variable + ";";
            }
            function.body.push_back(simplec::Stmt::raw(std::move(unused)));
            for (const std::string& iterator : inner) {
                function.body.push_back(simplec::Stmt{
                    simplec::Stmt::Decl{simplec::CType::long_(), std::nullopt, iterator}});
            }
            std::move(loop->body.begin(), loop->body.end(), std::back_inserter(function.body));
            loop->body.clear();
            loop->body.push_back(
                simplec::Stmt::raw(name + "(" + kelvo::text::join(arguments, ", ") + ");"));
            // The iterators of the loops inside are the function's own.
            loop->pragma = loop->pragma.substr(0, loop->pragma.find(" private("));
            out.push_back(std::move(function));
            enclosing.pop_back();
        } else if (auto* branch = std::get_if<simplec::Stmt::If>(&statement.value)) {
            outline_parallel_loops(branch->then_body, state, enclosing, prefix, taken, out);
            outline_parallel_loops(branch->else_body, state, enclosing, prefix, taken, out);
        } else if (auto* block = std::get_if<simplec::Stmt::Block>(&statement.value)) {
            outline_parallel_loops(block->body, state, enclosing, prefix, taken, out);
        }
    }
}

} // namespace

Result<GeneratedProgram> render_program(const System& system, const Gen& gen,
                                        const std::map<std::string, std::size_t>& externs,
                                        std::vector<simplec::Stmt> body,
                                        const std::map<std::string, Contraction>& contractions,
                                        bool status, ArrayLayout array_layout,
                                        kelvo_schedule::ScheduleOrigin origin,
                                        MpiGeneration* mpi = nullptr) {
    const ProgramNames& names = gen.names();
    const std::string element = c_type_name(gen.element_type());
    auto interface = program_interface(system, gen, status, array_layout);
    if (!interface) {
        return std::unexpected(std::move(interface.error()));
    }
    status = interface->returns == ReturnConvention::Status;
    for (const std::string& name : gen.externs()) {
        auto found = externs.find(name);
        const std::size_t arity = found != externs.end() ? found->second : 0;
        interface->externals.push_back({name, "extern " + std::string(element) + " " + name + "(" +
                                                  prototype_params(arity, gen.element_type()) +
                                                  ");"});
    }
    const LayoutInput layout_input{system, gen, *interface, contractions,
                                   mpi != nullptr ? &mpi->footprints() : nullptr};
    const std::unique_ptr<Layout> layout = make_layout(layout_input);

    simplec::Function function{interface->function,
                               {},
                               {},
                               status ? simplec::CType::int_() : simplec::CType::void_(),
                               false};
    std::vector<simplec::Stmt>& code = function.body;
    if (Result<void> taken = layout->take_arguments(function); !taken) {
        return std::unexpected(std::move(taken.error()));
    }
    if (mpi != nullptr) {
        auto setup = mpi->setup();
        if (!setup) {
            return std::unexpected(std::move(setup.error()));
        }
        code.push_back(simplec::Stmt::raw(""));
        std::move(setup->begin(), setup->end(), std::back_inserter(code));
    }
    code.push_back(simplec::Stmt::raw(""));
    code.push_back(simplec::Stmt::raw(
        mpi != nullptr ? "// Allocate the part of each variable this rank touches."
                       : "// Allocate memory for local storage."));
    auto allocation = layout->allocate(status);
    if (!allocation) {
        return std::unexpected(std::move(allocation.error()));
    }
    std::move(allocation->begin(), allocation->end(), std::back_inserter(code));
    if (mpi != nullptr) {
        for (simplec::Stmt& load : mpi->load(*interface)) {
            code.push_back(std::move(load));
        }
    }
    code.push_back(simplec::Stmt::raw(""));
    code.push_back(simplec::Stmt::raw("// Evaluate every statement, in schedule order."));
    // The bodies of the parallel loops become functions of their own (see
    // `outline_parallel_loops`), when the function keeps its state in itself.
    std::vector<simplec::Function> outlined;
    if (const auto state = layout->loop_state(); !state.empty()) {
        std::set<std::string> taken{interface->function};
        for (const auto* group : {&system.inputs, &system.outputs, &system.locals}) {
            for (const Variable& variable : *group) {
                taken.insert(names.variable(variable.name));
            }
        }
        taken.insert(gen.params().begin(), gen.params().end());
        taken.insert(gen.externs().begin(), gen.externs().end());
        std::vector<std::string> enclosing;
        outline_parallel_loops(body, state, enclosing, interface->function + "_loop", taken,
                               outlined);
        // The iterators of the loops that moved are declared where they went.
        std::set<std::string> still_here;
        nested_iterators(body, still_here);
        std::erase_if(body, [&](const simplec::Stmt& statement) {
            const auto* decl = std::get_if<simplec::Stmt::Decl>(&statement.value);
            return decl != nullptr && !decl->init && !still_here.contains(decl->name);
        });
    }
    std::move(body.begin(), body.end(), std::back_inserter(code));
    code.push_back(simplec::Stmt::raw(""));
    if (mpi != nullptr) {
        auto finish = mpi->finish(*interface);
        if (!finish) {
            return std::unexpected(std::move(finish.error()));
        }
        std::move(finish->begin(), finish->end(), std::back_inserter(code));
        code.push_back(simplec::Stmt::raw(""));
    }
    code.push_back(simplec::Stmt::raw("// Free all allocated memory."));
    for (simplec::Stmt& release : layout->release()) {
        code.push_back(std::move(release));
    }
    if (status) {
        code.push_back(simplec::Stmt{simplec::Stmt::Return{
            simplec::Expr::raw(std::to_string(static_cast<int>(RunStatus::Ok)))}});
    }
    if (array_layout == ArrayLayout::Flat) {
        // An argument the program never reads (an input no equation uses, a parameter no bound
        // needs) is marked as such, so that -Wextra has nothing to say.
        std::string body_text;
        simplec::write_stmts(body_text, code, 1);
        std::vector<simplec::Stmt> unused;
        for (const auto& [type, name] : function.params) {
            if (!mentions(body_text, name)) {
                unused.push_back(simplec::Stmt::raw("(void)" + name + ";"));
            }
        }
        code.insert(code.begin(), std::make_move_iterator(unused.begin()),
                    std::make_move_iterator(unused.end()));
        // So is the extent of an array no statement reaches, right after its declaration.
        for (const InterfaceArray& array : interface->arrays) {
            if (calls(body_text, array.c_name) ||
                calls(body_text, boxed_output_array_macro(array.c_name))) {
                continue;
            }
            for (auto at = code.begin(); at != code.end(); ++at) {
                const auto* decl = std::get_if<simplec::Stmt::Decl>(&at->value);
                const std::string prefix = array.c_name + "_size";
                if (decl != nullptr && decl->name.size() > prefix.size() &&
                    decl->name.starts_with(prefix) &&
                    std::all_of(
                        decl->name.begin() + static_cast<long>(prefix.size()), decl->name.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
                    at = code.insert(at + 1, simplec::Stmt::raw("(void)" + decl->name + ";"));
                }
            }
        }
    }
    std::string function_text;
    for (const simplec::Function& part : outlined) {
        function_text += part.to_string() + "\n";
    }
    function_text += function.to_string();
    const std::vector<std::string> macros = layout->access_macros();
    std::string main_text;
    if (mpi != nullptr) {
        auto made = mpi->main_function(*interface);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        main_text = std::move(*made);
    }

    // The design's row-pointer programs keep the whole prelude; programs of other layouts define
    // only the macros they use.
    struct Macro {
        const char* name;
        const char* definition;
    };
    static constexpr Macro prelude[] = {
        {"ceild", "#define ceild(n,d) (((n) / (d)) + ((((n) % (d)) > 0) ? 1 : 0))"},
        {"floord", "#define floord(n,d) (((n) / (d)) - ((((n) % (d)) < 0) ? 1 : 0))"},
        {"max", "#define max(a,b) (((a)>(b))?(a):(b))"},
        {"min", "#define min(a,b) (((a)<(b))?(a):(b))"},
    };
    std::vector<const Macro*> used;
    for (const Macro& macro : prelude) {
        const bool in_macros = std::any_of(macros.begin(), macros.end(), [&](const std::string& m) {
            return calls(m, macro.name);
        });
        if (array_layout == ArrayLayout::Rows || in_macros || calls(function_text, macro.name) ||
            calls(main_text, macro.name)) {
            used.push_back(&macro);
        }
    }

    std::string out;
    out += "// This code was generated by Kelvo.\n";
    out += schedule_header_line(origin);
    out += "\n";
    for (const char* header :
         {"float.h", "limits.h", "math.h", "stdbool.h", "stdio.h", "stdlib.h", "string.h"}) {
        out += std::string("#include <") + header + ">\n";
    }
    if (mpi != nullptr) {
        out += "#include <errno.h>\n#include <mpi.h>\n";
    }
    out += "\n";
    if (!used.empty() || !status) {
        out += "// Function Macros\n";
        for (const Macro* macro : used) {
            out += std::string(macro->definition) + "\n";
        }
        if (!status) {
            out += "#define mallocCheck(v,s) if ((v) == NULL) { printf(\"Failed to allocate memory "
                   "for variable: %s\\n\", (s)); exit(-1); }\n";
        }
        out += "\n";
    }
    if (status) {
        out += "// Status Codes\n";
        out += "// The function returns " + std::to_string(static_cast<int>(RunStatus::Ok)) +
               " when it has evaluated the system, " +
               std::to_string(static_cast<int>(RunStatus::AllocationFailed)) +
               " when the storage of a local\n// cannot be allocated and " +
               std::to_string(static_cast<int>(RunStatus::SizeOverflow)) +
               " when a local's size overflows; it frees what it allocated.\n";
        if (array_layout == ArrayLayout::Flat) {
            out += "// It returns " +
                   std::to_string(static_cast<int>(RunStatus::ParametersOutside)) +
                   " without touching an array when the parameter values lie outside the\n"
                   "// system's parameter domain.\n";
        }
        out += "\n";
    }
    if (array_layout == ArrayLayout::Flat) {
        out += "// Arrays\n";
        out += "// Each input and output is one contiguous row-major buffer, indexed with the\n"
               "// variable's own indices from 0 up to its largest index in each dimension. The\n"
               "// function keeps all its state in itself: several threads may call it at once.\n";
        out += "\n";
    }
    if (mpi != nullptr) {
        out += mpi->runtime() + "\n";
    }
    if (!interface->externals.empty()) {
        out += "// External Function Declarations\n";
        for (const InterfaceExternal& external : interface->externals) {
            out += external.declaration + "\n";
        }
        out += "\n";
    }

    const std::vector<std::string> declarations = layout->declarations();
    if (!declarations.empty()) {
        out += "// Global Variables\n";
        for (const std::string& declaration : declarations) {
            out += declaration + "\n";
        }
        out += "\n";
    }

    out += "// Memory Macros\n";
    for (const std::string& macro : macros) {
        out += macro + "\n";
    }
    out += "\n";

    out += "// Function Declarations\n";
    out += function.signature() + ";\n";
    out += "\n";
    out += function_text + "\n";
    out += "\n";
    if (!main_text.empty()) {
        out += main_text + "\n";
    }

    out += "// Undefine the Memory and Function Macros\n";
    for (const auto* group : {&system.inputs, &system.outputs, &system.locals}) {
        for (const Variable& variable : *group) {
            out += "#undef " + names.variable(variable.name) + "\n";
        }
    }
    for (const Macro* macro : used) {
        out += std::string("#undef ") + macro->name + "\n";
    }
    if (!status) {
        out += "#undef mallocCheck\n";
    }
    return GeneratedProgram{std::move(out), std::move(*interface), origin};
}

namespace {

// Keeps the OpenMP pragma of the outermost marked loops, making the iterators of the loops inside
// them private, and drops the marks of the loops inside.
void mark_parallel_loops(std::vector<simplec::Stmt>& statements, bool inside_parallel = false) {
    for (simplec::Stmt& statement : statements) {
        if (auto* loop = std::get_if<simplec::Stmt::For>(&statement.value)) {
            if (inside_parallel) {
                loop->pragma.clear();
                mark_parallel_loops(loop->body, true);
            } else if (!loop->pragma.empty()) {
                std::set<std::string> inner;
                nested_iterators(loop->body, inner);
                if (!inner.empty()) {
                    const std::vector<std::string> names(inner.begin(), inner.end());
                    loop->pragma += " private(" + kelvo::text::join(names, ", ") + ")";
                }
                mark_parallel_loops(loop->body, true);
            } else {
                mark_parallel_loops(loop->body, false);
            }
        } else if (auto* branch = std::get_if<simplec::Stmt::If>(&statement.value)) {
            mark_parallel_loops(branch->then_body, inside_parallel);
            mark_parallel_loops(branch->else_body, inside_parallel);
        } else if (auto* block = std::get_if<simplec::Stmt::Block>(&statement.value)) {
            mark_parallel_loops(block->body, inside_parallel);
        }
    }
}

// Whether the parallel loops inside `statements` have only loops and tests around them, so that
// every thread may run all of it, and whether one of them lies in a sequential loop (`inside`:
// `statements` are in one).
bool only_loops_around_parallel(const std::vector<simplec::Stmt>& statements, bool inside,
                                bool& parallel_inside_sequential) {
    for (const simplec::Stmt& statement : statements) {
        if (const auto* loop = std::get_if<simplec::Stmt::For>(&statement.value)) {
            if (!loop->pragma.empty()) {
                parallel_inside_sequential = parallel_inside_sequential || inside;
            } else if (!only_loops_around_parallel(loop->body, true, parallel_inside_sequential)) {
                return false;
            }
        } else if (const auto* branch = std::get_if<simplec::Stmt::If>(&statement.value)) {
            if (!only_loops_around_parallel(branch->then_body, inside,
                                            parallel_inside_sequential) ||
                !only_loops_around_parallel(branch->else_body, inside,
                                            parallel_inside_sequential)) {
                return false;
            }
        } else if (const auto* block = std::get_if<simplec::Stmt::Block>(&statement.value)) {
            if (!only_loops_around_parallel(block->body, inside, parallel_inside_sequential)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// The iterators of the sequential loops in `statements` that are not inside a parallel one; the
// parallel loops become loops shared by the threads of the region around them.
void share_parallel_loops(std::vector<simplec::Stmt>& statements,
                          std::set<std::string>& sequential) {
    for (simplec::Stmt& statement : statements) {
        if (auto* loop = std::get_if<simplec::Stmt::For>(&statement.value)) {
            if (!loop->pragma.empty()) {
                loop->pragma = std::string(shared_loop_pragma) +
                               loop->pragma.substr(parallel_loop_pragma.size());
            } else {
                sequential.insert(loop->iterator);
                share_parallel_loops(loop->body, sequential);
            }
        } else if (auto* branch = std::get_if<simplec::Stmt::If>(&statement.value)) {
            share_parallel_loops(branch->then_body, sequential);
            share_parallel_loops(branch->else_body, sequential);
        } else if (auto* block = std::get_if<simplec::Stmt::Block>(&statement.value)) {
            share_parallel_loops(block->body, sequential);
        }
    }
}

// Gives a nest whose parallel loops lie in sequential loops (a wavefront over tiles, the points of
// each time step) one OpenMP region, instead of one for every iteration of the loops around them:
// every thread runs the sequential loops, and the threads share each parallel loop's iterations,
// waiting for each other at its end. Only a nest with nothing but loops and tests around its
// parallel loops is given one; a statement there would be run by every thread.
std::vector<simplec::Stmt> one_region_per_nest(std::vector<simplec::Stmt> statements) {
    std::vector<simplec::Stmt> out;
    for (simplec::Stmt& statement : statements) {
        bool nested = false;
        const bool whole = std::holds_alternative<simplec::Stmt::For>(statement.value) ||
                           std::holds_alternative<simplec::Stmt::If>(statement.value);
        std::vector<simplec::Stmt> nest;
        nest.push_back(std::move(statement));
        if (!whole || !only_loops_around_parallel(nest, false, nested) || !nested) {
            std::move(nest.begin(), nest.end(), std::back_inserter(out));
            continue;
        }
        std::set<std::string> sequential;
        share_parallel_loops(nest, sequential);
        const std::vector<std::string> names(sequential.begin(), sequential.end());
        out.push_back(simplec::Stmt::raw("#pragma omp parallel private(" +
                                         kelvo::text::join(names, ", ") + ")"));
        out.push_back(simplec::Stmt{simplec::Stmt::Block{std::move(nest)}});
    }
    return out;
}

// The case that is `value`, when its branches' contexts are all known over `dims` dimensions and
// its points can be split by branch; null otherwise.
const ExprKind::Case* splittable_case(const Expr& value, unsigned dims) {
    const auto* case_ = value.as<ExprKind::Case>();
    if (case_ == nullptr || case_->branches.size() < 2) {
        return nullptr;
    }
    for (const Expr& branch : case_->branches) {
        if (!branch.context_domain || branch.context_domain->dim(isl::DimType::Out) != dims) {
            return nullptr;
        }
    }
    return case_;
}

// The map of a statement in the schedule split by the value the statement computes at each
// point (a reduction's update by the value of its body): by the body whose definition holds there
// (several bodies' definitions are tested in body order, the last one taking every other point),
// then by the branch of the case that is the value (a branch holds where its context does and no
// earlier branch's; the last branch wherever no earlier one holds), and so on into a case that is
// itself a branch, `depth` levels deep. Each piece is the map on those points, paired with the
// expression computed there; pieces that take no point are left out. The points are those of
// parameter values in `parameters`: the contexts hold only inside the parameter domain, so a last
// branch would otherwise get every point outside it, and loops of its own for parameter values the
// program never runs with.
class SplitByValue {
  public:
    struct Piece {
        isl::Map map;
        const Expr* value;
    };

    SplitByValue(const isl::Map& map, const Statement& statement, unsigned depth)
        : map_(map), statement_(statement), depth_(depth),
          dims_(statement.domain.dim(isl::DimType::Out)) {}

    // The pieces, or an empty list when the statement's value is one expression everywhere.
    Result<std::vector<Piece>> pieces(const isl::Set& parameters) {
        const auto* plain = statement_.kind.as<StatementKind::Plain>();
        const auto* update = statement_.kind.as<StatementKind::ReductionUpdate>();
        if ((plain == nullptr || plain->definitions.empty()) && update == nullptr) {
            return std::vector<Piece>{};
        }
        Result<isl::Set> region = named(statement_.domain);
        if (region) {
            region = lift(std::move(*region).intersect_params(parameters.copy()));
        }
        if (!region) {
            return std::unexpected(std::move(region.error()));
        }
        // One expression everywhere (a reduction's body, a single definition) splits only when
        // it is a case.
        const Expr* whole = update != nullptr ? update->body
                            : plain->definitions.size() == 1
                                ? &plain->definitions.front().equation->expr
                                : nullptr;
        if (whole != nullptr) {
            if (splittable_case(*whole, dims_) == nullptr) {
                return std::vector<Piece>{};
            }
            Result<void> split = value(std::move(*region), *whole, 0);
            if (!split) {
                return std::unexpected(std::move(split.error()));
            }
            return std::move(pieces_);
        }
        const auto& definitions = plain->definitions;
        std::optional<isl::Set> earlier;
        for (std::size_t d = 0; d < definitions.size(); ++d) {
            const bool last = d + 1 == definitions.size();
            Result<isl::Set> applies =
                last ? Result<isl::Set>(region->copy())
                     : lift(region->copy().intersect_params(definitions[d].body_domain->copy()));
            Result<void> split = applies ? branch(std::move(*applies), earlier, last,
                                                  definitions[d].equation->expr, 0)
                                         : Result<void>(std::unexpected(applies.error()));
            if (!split) {
                return std::unexpected(std::move(split.error()));
            }
        }
        return std::move(pieces_);
    }

  private:
    Result<isl::Set> named(const isl::Set& set) const {
        return lift(set.copy().set_tuple_name(statement_.name));
    }

    // Splits the points `applies` (less those of `earlier`, to which they are then added unless
    // they are the `last` of their case) by `value`.
    Result<void> branch(isl::Set applies, std::optional<isl::Set>& earlier, bool last,
                        const Expr& value_at, unsigned level) {
        Result<isl::Set> points = earlier ? lift(applies.copy().subtract(earlier->copy()))
                                          : Result<isl::Set>(applies.copy());
        if (!points) {
            return std::unexpected(std::move(points.error()));
        }
        if (!last) {
            Result<isl::Set> covered = earlier
                                           ? lift(std::move(*earlier).union_(std::move(applies)))
                                           : Result<isl::Set>(std::move(applies));
            if (!covered) {
                return std::unexpected(std::move(covered.error()));
            }
            earlier = std::move(*covered);
        }
        Result<bool> empty = lift(points->is_empty());
        if (!empty) {
            return std::unexpected(std::move(empty.error()));
        }
        return *empty ? Result<void>() : value(std::move(*points), value_at, level);
    }

    // Splits the points `region` by the branches of `value` when it is a case `depth_` allows to
    // enter; a piece of its own otherwise.
    Result<void> value(isl::Set region, const Expr& value_at, unsigned level) {
        const ExprKind::Case* case_ = level < depth_ ? splittable_case(value_at, dims_) : nullptr;
        if (case_ == nullptr) {
            Result<isl::Map> piece = lift(map_.copy().intersect_domain(std::move(region)));
            Result<bool> empty = piece ? lift(piece->is_empty()) : Result<bool>(true);
            if (!piece || !empty) {
                return std::unexpected(std::move(!piece ? piece.error() : empty.error()));
            }
            if (!*empty) {
                pieces_.push_back(Piece{std::move(*piece), &value_at});
            }
            return {};
        }
        std::optional<isl::Set> earlier;
        for (std::size_t b = 0; b < case_->branches.size(); ++b) {
            const bool last = b + 1 == case_->branches.size();
            Result<isl::Set> applies = Result<isl::Set>(region.copy());
            if (!last) {
                applies = named(*case_->branches[b].context_domain);
                if (applies) {
                    applies = lift(std::move(*applies).intersect(region.copy()));
                }
            }
            Result<void> split =
                applies ? branch(std::move(*applies), earlier, last, case_->branches[b], level + 1)
                        : Result<void>(std::unexpected(applies.error()));
            if (!split) {
                return split;
            }
        }
        return {};
    }

    const isl::Map& map_;
    const Statement& statement_;
    unsigned depth_;
    unsigned dims_;
    std::vector<Piece> pieces_;
};

// Whether `value` (past its restrictions) is the variable `variable` read one step back along the
// dimension `dimension` of its domain, at the same other indices.
Result<bool> reads_one_step_back(const isl::Context& context, const Expr& value,
                                 const std::string& variable, std::uint32_t dimension) {
    const Expr* at = &value;
    while (true) {
        if (const auto* restrict_ = at->as<ExprKind::Restrict>()) {
            at = &restrict_->expr;
        } else if (const auto* inferred = at->as<ExprKind::AutoRestrict>()) {
            at = &inferred->expr;
        } else {
            break;
        }
    }
    const auto* read = at->as<ExprKind::Dependence>();
    const auto* target = read != nullptr ? read->expr.as<ExprKind::Variable>() : nullptr;
    if (target == nullptr || target->name != variable) {
        return false;
    }
    const unsigned dims = read->function.dim(isl::DimType::Out);
    if (read->function.dim(isl::DimType::In) != dims || dimension >= dims) {
        return false;
    }
    Result<isl::Map> function = lift(read->function.copy().into_map());
    for (const isl::DimType type : {isl::DimType::In, isl::DimType::Out}) {
        if (function) {
            function = lift(std::move(*function).reset_tuple_name(type));
        }
    }
    Result<isl::Set> steps =
        function ? lift(std::move(*function).deltas()) : Result<isl::Set>(failed(function));
    std::vector<std::string> step(dims, "0");
    step[dimension] = "-1";
    Result<isl::Set> back =
        steps
            ? lift(isl::Set::read_from_str(context, "{ [" + kelvo::text::join(step, ", ") + "] }"))
            : Result<isl::Set>(failed(steps));
    Result<isl::Set> other =
        back ? lift(steps->copy().subtract(std::move(*back))) : Result<isl::Set>(failed(back));
    Result<bool> none = other ? lift(other->is_empty()) : Result<bool>(failed(other));
    Result<bool> some = none ? lift(steps->is_empty()) : Result<bool>(failed(none));
    if (!some) {
        return failed(some);
    }
    return *none && !*some;
}

// The instances of a statement that copy a contracted local's value from one step back and would
// store into the slot the value it already holds, so that they need not run. The piece `piece` of
// the statement `statement` (its schedule map: `map`) computes X[.., t, ..] = X[.., t - 1, ..],
// where X is stored modulo m along that dimension. An instance at step t whose m - 1 predecessors
// at the same indices are copies too, and whose step t - m exists, stores the value of step t - m,
// which the slot holds: the last store into it was that of step t - m, provided the schedule runs
// the steps at each point in their order (checked). Skipping such stores leaves the storage as it
// would be after each store, so every read finds what it found before.
Result<isl::Map> without_repeated_copies(isl::Map piece, const Expr& value, const isl::Map& map,
                                         const Statement& statement,
                                         const std::map<std::string, Contraction>& contractions) {
    const auto* plain = statement.kind.as<StatementKind::Plain>();
    if (plain == nullptr || plain->definitions.empty()) {
        return piece;
    }
    const std::string& variable = plain->definitions.front().equation->variable;
    const auto found = contractions.find(variable);
    if (found == contractions.end() || found->second.modulus < 1) {
        return piece;
    }
    const Contraction contraction = found->second;
    const isl::Context& context = statement.domain.context();
    Result<bool> copy = reads_one_step_back(context, value, variable, contraction.dimension);
    if (!copy || !*copy) {
        return copy ? Result<isl::Map>(std::move(piece)) : Result<isl::Map>(failed(copy));
    }
    const unsigned dims = statement.domain.dim(isl::DimType::Out);
    std::vector<std::string> x;
    std::vector<std::string> same;
    for (unsigned k = 0; k < dims; ++k) {
        x.push_back("x" + std::to_string(k));
        if (k != contraction.dimension) {
            same.push_back("y" + std::to_string(k) + " = x" + std::to_string(k));
        }
    }
    const std::string tuple = statement.name + "[" + kelvo::text::join(x, ", ") + "]";
    // Each point moved `k` steps along the dimension.
    auto shifted = [&](isl::Set points, long k) -> Result<isl::Set> {
        std::vector<std::string> y = x;
        y[contraction.dimension] += " + " + std::to_string(k);
        auto shift =
            lift(isl::Map::read_from_str(context, "{ " + tuple + " -> " + statement.name + "[" +
                                                      kelvo::text::join(y, ", ") + "] }"));
        return shift ? lift(std::move(points).apply(std::move(*shift)))
                     : Result<isl::Set>(failed(shift));
    };
    Result<isl::Set> copies = lift(piece.copy().domain());
    Result<isl::Set> skipped =
        copies ? Result<isl::Set>(copies->copy()) : Result<isl::Set>(failed(copies));
    for (long k = 1; k < contraction.modulus && skipped; ++k) {
        Result<isl::Set> later = shifted(copies->copy(), k);
        skipped = later ? lift(std::move(*skipped).intersect(std::move(*later)))
                        : Result<isl::Set>(failed(later));
    }
    if (skipped) {
        Result<isl::Set> domain = lift(statement.domain.copy().set_tuple_name(statement.name));
        Result<isl::Set> later = domain ? shifted(std::move(*domain), contraction.modulus)
                                        : Result<isl::Set>(failed(domain));
        skipped = later ? lift(std::move(*skipped).intersect(std::move(*later)))
                        : Result<isl::Set>(failed(later));
    }
    Result<bool> nothing = skipped ? lift(skipped->is_empty()) : Result<bool>(failed(skipped));
    if (!nothing || *nothing) {
        return nothing ? Result<isl::Map>(std::move(piece)) : Result<isl::Map>(failed(nothing));
    }
    // The schedule must run the steps at each point in order: no pair of a step and a later one
    // at the same indices the other way round.
    std::vector<std::string> y = x;
    for (unsigned k = 0; k < dims; ++k) {
        y[k] = "y" + std::to_string(k);
    }
    same.push_back("y" + std::to_string(contraction.dimension) + " > x" +
                   std::to_string(contraction.dimension));
    Result<isl::Map> later = lift(isl::Map::read_from_str(
        context, "{ " + tuple + " -> " + statement.name + "[" + kelvo::text::join(y, ", ") +
                     "] : " + kelvo::text::join(same, " and ") + " }"));
    Result<isl::Map> reversed =
        later ? lift(map.copy().lex_ge_map(map.copy())) : Result<isl::Map>(failed(later));
    if (reversed) {
        reversed = lift(std::move(*reversed).intersect(std::move(*later)));
    }
    Result<bool> in_order = reversed ? lift(reversed->is_empty()) : Result<bool>(failed(reversed));
    if (!in_order || !*in_order) {
        return in_order ? Result<isl::Map>(std::move(piece)) : Result<isl::Map>(failed(in_order));
    }
    Result<isl::Set> kept = copies ? lift(copies->copy().subtract(std::move(*skipped)))
                                   : Result<isl::Set>(failed(copies));
    return kept ? lift(std::move(piece).intersect_domain(std::move(*kept)))
                : Result<isl::Map>(failed(kept));
}

// The most pieces a statement's map is split into by the cases nested in its value; past them,
// only the outermost case (or the bodies) splits it, so that a deeply nested value does not
// multiply the loops isl builds.
constexpr std::size_t max_value_pieces = 12;

// What isl scans: every statement's schedule map, or, for a statement whose value differs by body
// or by the branch of a case (see `SplitByValue`), its maps per value. isl then scans the points of
// each branch in loops of their own, and the C computes a point's branch without testing the case's
// conditions: a first iteration that differs from the others is peeled off the loop, not tested in
// every iteration.
struct Scanned {
    // What each map computes; every map's domain tuple is tagged with its entry, which the loop
    // nest hands back at each statement instance. A deque, so that the tags stay valid.
    std::deque<ScannedStatement> statements;
    isl::UnionMap schedule;
};

Result<Scanned> split_cases(const isl::Context& context, const isl::UnionMap& schedule,
                            const std::vector<Statement>& statements, const isl::Set& parameters,
                            const std::map<std::string, Contraction>& contractions) {
    std::map<std::string, const Statement*> by_name;
    // The names of the maps: a branch's map is named apart from every statement (isl orders
    // instances that share a time by their tuples).
    std::set<std::string> taken;
    for (const Statement& statement : statements) {
        by_name.emplace(statement.name, &statement);
        taken.insert(statement.name);
    }
    Result<isl::UnionMap> none = lift(isl::UnionMap::empty(context));
    if (!none) {
        return failed(none);
    }
    Scanned scanned{{}, std::move(*none)};
    std::optional<CodegenError> error;
    // Adds `map`, which computes `what`, named `tuple` and tagged.
    auto add = [&](isl::Map map, ScannedStatement what, const std::string& tuple) {
        scanned.statements.push_back(what);
        Result<isl::Map> tagged =
            lift(std::move(map).set_tuple_tag(isl::DimType::In, tuple, &scanned.statements.back()));
        Result<isl::UnionMap> joined =
            tagged ? lift(std::move(scanned.schedule).add_map(std::move(*tagged)))
                   : Result<isl::UnionMap>(std::unexpected(tagged.error()));
        if (!joined) {
            // The schedule is spent; with the error set, nothing reads it again. (No isl call
            // here: after an exhausted budget, even an empty union map cannot be made.)
            error = std::move(joined.error());
            return;
        }
        scanned.schedule = std::move(*joined);
    };
    auto visited = lift(schedule.for_each_map([&](isl::Map map) {
        if (error) {
            return;
        }
        const std::optional<std::string> name = map.space().tuple_name(isl::DimType::In);
        const auto found = name ? by_name.find(*name) : by_name.end();
        if (found == by_name.end()) {
            throw kelvo::InternalError("a schedule map of no statement: " + map.to_string());
        }
        const Statement& statement = *found->second;
        auto pieces =
            SplitByValue(map, statement, std::numeric_limits<unsigned>::max()).pieces(parameters);
        if (pieces && pieces->size() > max_value_pieces) {
            pieces = SplitByValue(map, statement, 1).pieces(parameters);
        }
        if (!pieces) {
            error = std::move(pieces.error());
            return;
        }
        if (pieces->empty()) {
            add(std::move(map), ScannedStatement{&statement}, statement.name);
            return;
        }
        for (std::size_t k = 0; k < pieces->size() && !error; ++k) {
            std::string piece_name = statement.name + "__case" + std::to_string(k);
            while (taken.contains(piece_name)) {
                piece_name += "_";
            }
            taken.insert(piece_name);
            auto& piece = (*pieces)[k];
            // Skipping copies only saves time: where it cannot be worked out, every copy runs (an
            // exhausted budget is reported when generation ends).
            Result<isl::Map> runs = without_repeated_copies(piece.map.copy(), *piece.value, map,
                                                            statement, contractions);
            add(runs ? std::move(*runs) : std::move(piece.map),
                ScannedStatement{&statement, piece.value}, piece_name);
        }
    }));
    if (!visited) {
        return std::unexpected(std::move(visited.error()));
    }
    if (error) {
        return std::unexpected(std::move(*error));
    }
    return scanned;
}

// The pairs of schedule points that a parallel loop must not split between its iterations (a
// dependence, or two updates of one reduction result), asked about loop by loop while isl builds
// the loop nest. A loop is asked about with the schedule dimensions of the loops around it and
// itself (isl leaves out the loops that run once); the pairs are projected onto those dimensions
// once for each such list, so that a loop's question costs an intersection with the points it
// runs instead of a composition with its partial schedule. Leaving a dimension out only adds
// pairs, so a loop found free of them is free.
class LoopConflicts {
  public:
    static Result<LoopConflicts> make(const isl::UnionMap& times) {
        LoopConflicts made;
        auto visited =
            lift(times.for_each_map([&](isl::Map map) { made.times_.push_back(std::move(map)); }));
        if (!visited) {
            return std::unexpected(std::move(visited.error()));
        }
        return made;
    }

    // Whether the loop over the last of the schedule dimensions `dims`, whose partial schedule
    // over those dimensions is `partial`, runs the two points of a pair in different iterations
    // while the loops around it stay put.
    Result<bool> carried(const std::vector<unsigned>& dims, const isl::UnionMap& partial) {
        std::optional<isl::Set> reached;
        std::optional<CodegenError> error;
        auto visited = lift(partial.for_each_map([&](isl::Map map) {
            if (error) {
                return;
            }
            Result<isl::Set> range = lift(std::move(map).range());
            if (range) {
                range = lift(std::move(*range).reset_tuple_name());
            }
            if (range && reached) {
                range = lift(std::move(*reached).union_(std::move(*range)));
            }
            if (!range) {
                error = std::move(range.error());
                return;
            }
            reached = std::move(*range);
        }));
        if (!visited || error) {
            return std::unexpected(std::move(!visited ? visited.error() : *error));
        }
        if (!reached || dims.empty()) {
            return false;
        }
        if (reached->dim(isl::DimType::Out) != dims.size()) {
            throw kelvo::InternalError("a loop's partial schedule does not span its loops");
        }
        auto projected = onto(dims);
        if (!projected) {
            return std::unexpected(std::move(projected.error()));
        }
        for (const isl::Map& pairs_on_dims : **projected) {
            Result<isl::Map> pairs = lift(pairs_on_dims.copy().intersect_domain(reached->copy()));
            if (pairs) {
                pairs = lift(std::move(*pairs).intersect_range(reached->copy()));
            }
            Result<isl::UnionMap> all = pairs ? lift(isl::UnionMap::from_map(std::move(*pairs)))
                                              : Result<isl::UnionMap>(failed(pairs));
            Result<bool> found = all ? kelvo_schedule::carries_dependence(
                                           std::move(*all), static_cast<unsigned>(dims.size() - 1))
                                     : Result<bool>(failed(all));
            if (!found || *found) {
                return found;
            }
        }
        return false;
    }

  private:
    LoopConflicts() = default;

    // The pairs projected onto the dimensions `dims` (increasing), made on first use.
    Result<const std::vector<isl::Map>*> onto(const std::vector<unsigned>& dims) {
        if (auto found = projections_.find(dims); found != projections_.end()) {
            return &found->second;
        }
        std::vector<isl::Map> projected;
        for (const isl::Map& map : times_) {
            const unsigned width = map.dim(isl::DimType::Out);
            if (map.dim(isl::DimType::In) != width || dims.back() >= width) {
                throw kelvo::InternalError("a loop over a dimension its schedule does not have");
            }
            Result<isl::Map> kept = lift(map.copy().reset_tuple_name(isl::DimType::In));
            if (kept) {
                kept = lift(std::move(*kept).reset_tuple_name(isl::DimType::Out));
            }
            // From the last dimension down, so that the positions of those left stay put.
            for (unsigned d = width; kept && d-- > 0;) {
                if (std::find(dims.begin(), dims.end(), d) == dims.end()) {
                    kept = lift(std::move(*kept).project_out(isl::DimType::In, d, 1));
                    if (kept) {
                        kept = lift(std::move(*kept).project_out(isl::DimType::Out, d, 1));
                    }
                }
            }
            if (!kept) {
                return std::unexpected(std::move(kept.error()));
            }
            projected.push_back(std::move(*kept));
        }
        return &projections_.emplace(dims, std::move(projected)).first->second;
    }

    std::vector<isl::Map> times_;
    std::map<std::vector<unsigned>, std::vector<isl::Map>> projections_;
};

// `generate_program` within its operation budget.
Result<GeneratedProgram> generate_in_budget(const ScheduledProgram& program,
                                            const GenerateOptions& options) {
    const System& system = program.system();
    const isl::Context& context = system.bodies.front().domain.context();
    const std::vector<std::string> source_params = param_names_of(system.bodies.front().domain);

    std::map<std::string, VarInfo> vars;
    std::vector<NamedVariable> named;
    const std::vector<Variable>* groups[] = {&system.inputs, &system.outputs, &system.locals};
    for (std::uint32_t role = 0; role < 3; ++role) {
        for (const Variable& variable : *groups[role]) {
            vars.emplace(variable.name, VarInfo{dims_of(variable), role});
            named.push_back(NamedVariable{variable.name, dims_of(variable), role == 2});
        }
    }

    const std::vector<Statement>* statement_list = &program.statements();
    const isl::UnionMap* schedule = &program.schedule();
    // On one thread, the statements a schedule runs in one innermost loop get a loop each where
    // that keeps every dependence (see `statements_apart`); the loops themselves stay as the
    // schedule orders them. Not with OpenMP, where the loop of each statement would become a
    // parallel loop of a few iterations, nor for MPI, whose exchanges follow the schedule's own
    // dimensions.
    std::optional<isl::UnionMap> apart;
    if (!options.openmp && !options.mpi) {
        auto found = kelvo_schedule::statements_apart(context, *statement_list, *schedule,
                                                      system.parameter_domain);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        if (*found) {
            apart = std::move(**found);
            schedule = &*apart;
        }
    }

    if (std::optional<std::string> reason = unusable_function_name(system.name)) {
        return std::unexpected(
            CodegenError::not_supported("the system name '" + system.name +
                                        "' cannot name the generated C function: " + *reason));
    }
    auto externs = external_functions(system);
    if (!externs) {
        return std::unexpected(std::move(externs.error()));
    }
    std::set<std::string> extern_names;
    for (const auto& entry : *externs) {
        extern_names.insert(entry.first);
    }
    auto width = kelvo_schedule::schedule_width(*schedule);
    if (!width) {
        return std::unexpected(std::move(width.error()));
    }
    if (options.mpi && options.openmp) {
        return std::unexpected(CodegenError::invalid_option(
            "a program for MPI cannot use OpenMP as well: choose one of mpi and openmp"));
    }
    // A distributed program: its schedule gains a dimension for the exchanges (see
    // `MpiGeneration`).
    std::optional<kelvo_schedule::Distribution> distribution;
    if (options.mpi) {
        auto found = kelvo_schedule::distribute(context, *statement_list, *schedule);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        distribution = std::move(*found);
    }
    const std::uint32_t loop_width =
        *width +
        (distribution && distribution->dimension > 0 && !distribution->exchanged.empty() ? 1 : 0);
    const ProgramNames names(system.name, extern_names, loop_width, source_params, named);
    Gen gen(context, source_params, names, std::move(vars));
    gen.set_element_type(options.element_type);
    auto parameter_domain = lift(system.parameter_domain.copy().params());
    if (parameter_domain) {
        parameter_domain = gen.with_c_params(std::move(*parameter_domain));
    }
    if (!parameter_domain) {
        return std::unexpected(std::move(parameter_domain.error()));
    }
    gen.set_parameter_domain(std::move(*parameter_domain));

    auto params = params_only_domain(context, *statement_list);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    auto c_params = gen.with_c_params(std::move(*params));
    if (!c_params) {
        return std::unexpected(std::move(c_params.error()));
    }
    // The loops' iterators are c0, c1, ... by schedule dimension; the program's names avoid
    // them.
    std::vector<std::string> iterator_names;
    for (std::uint32_t d = 0; d < loop_width; ++d) {
        iterator_names.push_back("c" + std::to_string(d));
    }
    // The loop nest's builder, its loops over each dimension built as `kinds` says.
    auto builder = [&](const std::vector<isl::AstBuild::LoopKind>& kinds) -> Result<isl::AstBuild> {
        auto build = lift(isl::AstBuild::from_context(c_params->copy()));
        if (build) {
            build = lift(std::move(*build).with_iterators(iterator_names));
        }
        if (build) {
            build = lift(std::move(*build).with_loop_kinds(kinds));
        }
        return build;
    };
    // With OpenMP: the pairs of schedule points that must keep their order, and the dimensions
    // that no such pair crosses.
    std::vector<bool> parallel;
    std::optional<isl::UnionMap> times;
    if (options.openmp) {
        auto pairs = kelvo_schedule::conflict_times(context, *statement_list, *schedule);
        auto found = pairs ? kelvo_schedule::parallel_dimensions_of(context, *pairs, *width)
                           : Result<std::vector<bool>>(std::unexpected(pairs.error()));
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        parallel = std::move(*found);
        times = std::move(*pairs);
    }
    std::map<std::string, Contraction> contractions;
    if (options.contract) {
        // The proofs get a budget of their own, as large as the call's.
        auto found = storage_contractions(system, *statement_list, *schedule, parallel,
                                          context.max_operations());
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        contractions = std::move(*found);
        if (apart) {
            // Statements that shared a loop may have kept few planes of a local because of it:
            // then the schedule's own loops, which keep them, are worth more.
            auto kept = storage_contractions(system, *statement_list, program.schedule(), parallel,
                                             context.max_operations());
            if (!kept) {
                return std::unexpected(std::move(kept.error()));
            }
            if (*kept != contractions) {
                contractions = std::move(*kept);
                schedule = &program.schedule();
                apart.reset();
            }
        }
    }
    auto parameters = lift(system.parameter_domain.copy().params());
    if (!parameters) {
        return std::unexpected(std::move(parameters.error()));
    }
    // A distributed program's exchanges and gathering assume every instance stores its value on
    // the rank that runs it.
    const std::map<std::string, Contraction> kept_everywhere;
    auto split = split_cases(context, *schedule, *statement_list, *parameters,
                             options.mpi ? kept_everywhere : contractions);
    if (!split) {
        return std::unexpected(std::move(split.error()));
    }
    auto c_schedule = schedule_with_c_params(gen, std::move(split->schedule));
    if (!c_schedule) {
        return std::unexpected(std::move(c_schedule.error()));
    }
    std::optional<MpiGeneration> mpi;
    if (distribution) {
        auto made = MpiGeneration::make(gen, system, std::move(*distribution), c_params->copy());
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        mpi.emplace(std::move(*made));
        auto distributed = mpi->distribute(std::move(*c_schedule));
        if (!distributed) {
            return std::unexpected(std::move(distributed.error()));
        }
        c_schedule = std::move(*distributed);
    }
    // With OpenMP, every loop is annotated with whether it carries a dependence (or runs two
    // updates of one reduction result) between its iterations. Contracted storage is proven
    // safe for the dimensions that run in order, so a loop over another one stays in order.
    std::optional<LoopConflicts> loop_conflicts;
    if (times) {
        auto named = schedule_with_c_params(gen, std::move(*times));
        auto made = named ? LoopConflicts::make(*named)
                          : Result<LoopConflicts>(std::unexpected(named.error()));
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        loop_conflicts = std::move(*made);
    }
    const isl::AstBuild::Annotate annotate =
        [&](isl::UnionMap partial,
            const std::vector<std::string>& loops) -> isl::Result<std::string> {
        auto carried = [&]() -> Result<std::optional<bool>> {
            // The schedule dimension of each loop, from its iterator (c0, c1, ...).
            std::vector<unsigned> dims;
            for (const std::string& loop : loops) {
                const auto found = std::find(iterator_names.begin(), iterator_names.end(), loop);
                if (found == iterator_names.end()) {
                    throw kelvo::InternalError("isl built a loop over '" + loop +
                                               "', which is no iterator it was given");
                }
                dims.push_back(static_cast<unsigned>(found - iterator_names.begin()));
            }
            if (dims.empty()) {
                return Result<std::optional<bool>>(std::nullopt);
            }
            const unsigned d = dims.back();
            if (d < parallel.size() && parallel[d]) {
                // No dependence anywhere in the program is carried at this depth.
                return std::optional<bool>(false);
            }
            auto found = loop_conflicts->carried(dims, partial);
            if (!found) {
                return std::unexpected(std::move(found.error()));
            }
            return std::optional<bool>(*found || !contractions.empty());
        }();
        if (!carried) {
            const auto* failure = std::get_if<CodegenError::Isl>(&carried.error().value);
            return std::unexpected(failure != nullptr ? failure->error
                                                      : isl::IslError{carried.error().to_string()});
        }
        return std::string(carried->has_value() && !**carried ? parallel_annotation : "sequential");
    };
    // The two innermost loops (and the dimensions after them that order the statements of one
    // iteration) are separated into pieces wherever that spares a test inside them (the first
    // iteration of a tiled reduction, which initializes its result, gets loops of its own); outer
    // loops are left to isl's heuristics, since separating every level copies a deep nest for each
    // parameter case. On deep tilings (a stencil tiled in time and two or three dimensions of
    // space) the pieces can multiply past any budget all the same. So the nest is built in up to
    // three attempts, each with the whole budget: the innermost loops separated; then also the
    // loops over the outer half of the dimensions (the loops over tiles, in a tiling) atomic; then
    // every loop but the two innermost atomic. The first attempt is worth its cost: a tiled 3-D
    // stencil needs most of the budget to separate its pieces, and only then do its innermost
    // loops hold no tests and vectorize.
    using LoopKind = isl::AstBuild::LoopKind;
    // The first of the two innermost dimensions that are loops: those after them only order the
    // statements of one iteration (each has one value in every map).
    std::uint32_t innermost_loops = loop_width;
    {
        std::vector<bool> constant(loop_width, true);
        auto visited = lift(c_schedule->for_each_map([&](isl::Map map) {
            for (std::uint32_t d = 0; d < loop_width; ++d) {
                if (d >= map.dim(isl::DimType::Out) ||
                    !map.plain_fixed_value(isl::DimType::Out, d).has_value()) {
                    constant[d] = false;
                }
            }
        }));
        if (!visited) {
            return std::unexpected(std::move(visited.error()));
        }
        for (unsigned loops = 0; innermost_loops > 0 && loops < 2;) {
            --innermost_loops;
            loops += constant[innermost_loops] ? 0 : 1;
        }
    }
    auto scan = [&](const std::vector<LoopKind>& kinds) -> Result<std::vector<isl::AstNode>> {
        auto build = builder(kinds);
        if (!build) {
            return std::unexpected(std::move(build.error()));
        }
        return scan_schedule(*build, c_schedule->copy(), loop_conflicts ? &annotate : nullptr);
    };
    Result<std::vector<isl::AstNode>> roots = [&]() -> Result<std::vector<isl::AstNode>> {
        const unsigned long budget = context.max_operations();
        std::vector<LoopKind> kinds(loop_width, LoopKind::Default);
        for (std::uint32_t d = innermost_loops; d < loop_width; ++d) {
            kinds[d] = LoopKind::Separate;
        }
        for (const std::uint32_t atomic : {0U, loop_width / 2}) {
            for (std::uint32_t d = 0; d < atomic && d + 2 < loop_width; ++d) {
                kinds[d] = LoopKind::Atomic;
            }
            isl::OperationBudget attempt(context, budget);
            auto found = scan(kinds);
            if (!attempt.exhausted()) {
                return found;
            }
        }
        for (std::uint32_t d = 0; d < loop_width; ++d) {
            kinds[d] = d < innermost_loops ? LoopKind::Atomic : LoopKind::Default;
        }
        return scan(kinds);
    }();
    if (!roots) {
        return std::unexpected(std::move(roots.error()));
    }

    std::set<std::string> iterators;
    std::vector<simplec::Stmt> loops;
    for (const isl::AstNode& root : *roots) {
        auto walked = walk_node(gen, root, iterators);
        if (!walked) {
            return std::unexpected(std::move(walked.error()));
        }
        std::move(walked->begin(), walked->end(), std::back_inserter(loops));
    }
    std::vector<simplec::Stmt> body;
    for (const std::string& iterator : iterators) {
        if (std::find(iterator_names.begin(), iterator_names.end(), iterator) ==
            iterator_names.end()) {
            throw kelvo::InternalError("isl named a loop iterator '" + iterator +
                                       "' that it was not given");
        }
        body.push_back(
            simplec::Stmt{simplec::Stmt::Decl{simplec::CType::long_(), std::nullopt, iterator}});
    }
    mark_parallel_loops(loops);
    loops = one_region_per_nest(std::move(loops));
    std::move(loops.begin(), loops.end(), std::back_inserter(body));
    return render_program(
        system, gen, *externs, std::move(body), contractions, options.status || options.mpi,
        options.mpi ? ArrayLayout::Flat : options.layout, program.origin(), mpi ? &*mpi : nullptr);
}

} // namespace

Result<GeneratedProgram> generate_program(const ScheduledProgram& program,
                                          const GenerateOptions& options) {
    const System& system = program.system();
    isl::OperationBudget budget(system.bodies.front().domain.context(),
                                operation_budget_for(system, options.max_operations));
    Result<GeneratedProgram> generated = generate_in_budget(program, options);
    if (budget.exhausted()) {
        return std::unexpected(operation_budget_exceeded());
    }
    return generated;
}

Result<std::string> generate_scheduled_program(const ScheduledProgram& program,
                                               const GenerateOptions& options) {
    Result<GeneratedProgram> generated = generate_program(program, options);
    if (!generated) {
        return std::unexpected(std::move(generated.error()));
    }
    return std::move(generated->c_source);
}

Result<GeneratedProgram> generate_system_program(const System& system, std::string_view text,
                                                 const GenerateOptions& options) {
    Result<ScheduledProgram> program =
        ScheduledProgram::from_mapping(system.clone(), text, options.max_operations);
    if (!program) {
        return std::unexpected(std::move(program.error()));
    }
    return generate_program(*program, options);
}

Result<std::string> generate_scheduled_system(const System& system, std::string_view text,
                                              const GenerateOptions& options) {
    Result<GeneratedProgram> generated = generate_system_program(system, text, options);
    if (!generated) {
        return std::unexpected(std::move(generated.error()));
    }
    return std::move(generated->c_source);
}

} // namespace kelvo_codegen

#pragma once

// Expression and statement generation: the right-hand side of an equation becomes a C expression
// (`gen_value`), and each statement instance the loop nest reaches becomes a few C statements
// (`gen_statement_body`): declarations binding the statement's index names to the instance's
// coordinates, then one assignment. Every value is a C `float`; booleans are 1.0f and 0.0f;
// variables are read and written only through their access macros.

#include "kelvo/codegen/common.hpp"
#include "kelvo/codegen/names.hpp"
#include "kelvo/codegen/simplec.hpp"
#include "kelvo/isl/aff.hpp"
#include "kelvo/isl/ast.hpp"
#include "kelvo/isl/ctx.hpp"
#include "kelvo/isl/set.hpp"
#include "kelvo/transform/ir.hpp"
#include "kelvo/transform/operators.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_codegen {

struct VarInfo {
    // The number of dimensions of the variable's domain.
    std::uint32_t dims;
    // 0 for an input, 1 for an output, 2 for a local.
    std::uint32_t role;
};

// What `gen_value` needs from the backend.
class ExprGen {
  public:
    virtual ~ExprGen() = default;
    // Records an external function the program calls.
    virtual void add_extern(const std::string& name) = 0;
    // The read of variable `name` at the point whose coordinates are the C texts `indices`.
    virtual simplec::Expr render_read(const std::string& name, std::uint32_t role,
                                      std::span<const std::string> indices) const = 0;
    // The variable called `name`, if there is one.
    virtual std::optional<VarInfo> variable(const std::string& name) const = 0;
};

// The generator state of one program.
// The C type of every value of the generated program.
enum class ElementType { Float, Double };

// The C spelling of `type`: "float" or "double".
const char* c_type_name(ElementType type);
// The C constant 0.0 or 1.0 (`one`) of `type`: "0.0f" and "1.0f" for float.
std::string c_zero_or_one(ElementType type, bool one);

class Gen : public ExprGen {
  public:
    // `source_params` are the parameters as the isl objects of the system name them; `names`
    // holds the program's C names.
    Gen(isl::Context context, std::vector<std::string> source_params, const ProgramNames& names,
        std::map<std::string, VarInfo> vars);

    void add_extern(const std::string& name) override;
    simplec::Expr render_read(const std::string& name, std::uint32_t role,
                              std::span<const std::string> indices) const override;
    std::optional<VarInfo> variable(const std::string& name) const override;

    // The C names of the parameters.
    const std::vector<std::string>& params() const { return names_->params(); }
    const isl::Context& context() const { return context_; }
    const ProgramNames& names() const { return *names_; }
    const std::set<std::string>& externs() const { return externs_; }
    // The parameter set the generated function requires, with C parameter names.
    const std::optional<isl::Set>& parameter_domain() const { return parameter_domain_; }
    void set_parameter_domain(isl::Set set) { parameter_domain_ = std::move(set); }
    ElementType element_type() const { return element_type_; }
    void set_element_type(ElementType type) { element_type_ = type; }

    // The object with its parameters renamed to their C names (unchanged when no parameter was
    // renamed).
    Result<isl::Set> with_c_params(isl::Set&& set) const;
    Result<isl::MultiAff> with_c_params(isl::MultiAff&& function) const;
    Result<isl::Map> with_c_params(isl::Map&& map) const;

  private:
    template <typename T>
    Result<T> rename_params(T&& object) const;

    isl::Context context_;
    std::vector<std::string> source_params_;
    const ProgramNames* names_;
    std::map<std::string, VarInfo> vars_;
    std::set<std::string> externs_;
    std::optional<isl::Set> parameter_domain_;
    ElementType element_type_ = ElementType::Float;
};

// The C expression of `expr` at the point whose index names are `index_names`.
Result<simplec::Expr> gen_value(Gen& gen, std::span<const std::string> index_names,
                                const kelvo_transform::Expr& expr);

// The value of the single-output affine `function` of the indices, as a float.
Result<simplec::Expr> gen_index_function(const Gen& gen, std::span<const std::string> index_names,
                                         const isl::MultiAff& function);

// The statements of one instance of `statement` whose coordinates are `args`. A `branch` (the
// value of a plain statement, or the body of a reduction's update, where one of its bodies and one
// branch of each case met on the way in apply) is computed in place of the whole value: the
// instance lies where it applies.
Result<std::vector<simplec::Stmt>>
gen_statement_body(Gen& gen, const Statement& statement, std::vector<simplec::Expr> args,
                   const kelvo_transform::Expr* branch = nullptr);

// "long {name} = {arg};" for each position of the shorter list.
std::vector<simplec::Stmt> binding_prologue(std::span<const std::string> names,
                                            std::vector<simplec::Expr> args);

// The kind name of an expression ("Variable", "Bool", ...).
std::string_view other_kind_name(const kelvo_transform::ExprKind& kind);

// `function` with input dimension i named names[i].
Result<isl::MultiAff> rename_inputs(const isl::MultiAff& function,
                                    std::span<const std::string> names);

// The AST build over the parameters `params` and the index names, which turns sets over them
// into C conditions. With a `parameter_domain` (a parameter set), conditions are simplified under
// it: the generated function is only defined for parameters inside it, and conditions that repeat
// its constraints would keep C compilers from seeing which branches cannot run.
Result<isl::AstBuild> ambient_build(const isl::Context& context,
                                    std::span<const std::string> params,
                                    std::span<const std::string> index_names,
                                    const std::optional<isl::Set>& parameter_domain = std::nullopt);

} // namespace kelvo_codegen

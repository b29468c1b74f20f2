#pragma once

// A generated program's interface held apart from the system it was generated from. Its domains
// are copied into an isl context of their own, so that it answers questions about given
// parameter values (the shapes of the arrays, whether the values are allowed) from any thread,
// one call at a time, while the system stays confined to the thread that made it.

#include "kelvo/codegen/interface.hpp"
#include "kelvo/isl/point.hpp"
#include "kelvo/schedule/error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo_module {

class StandaloneInterface {
  public:
    // A copy of `interface` whose sets live in a new context.
    static kelvo_schedule::Result<StandaloneInterface>
    copy_of(const kelvo_codegen::ProgramInterface& interface);

    // The interface; its sets must only be used through the calls below.
    const kelvo_codegen::ProgramInterface& interface() const { return interface_; }
    // The parameter domain in isl notation.
    const std::string& parameter_domain_text() const { return parameter_domain_text_; }

    // `given` as the values of exactly the interface's parameters, in their order: a missing or an
    // unknown name is a message.
    std::expected<isl::ParamValues, std::string> ordered(const isl::ParamValues& given) const;

    // The shape of each array, in argument order, at the values `given` of the parameters (see
    // `kelvo_eval::interface_shape`; the values need not lie in the parameter domain). The first
    // array that cannot be laid out is a message.
    std::expected<std::vector<std::vector<std::int64_t>>, std::string>
    shapes(const isl::ParamValues& given) const;

    // Whether the values `given` lie in the parameter domain.
    std::expected<bool, std::string> accepts(const isl::ParamValues& given) const;

  private:
    StandaloneInterface(kelvo_codegen::ProgramInterface interface, isl::Context context);

    kelvo_codegen::ProgramInterface interface_;
    isl::Context context_;
    std::string parameter_domain_text_;
    // Serialises the calls that work in the context.
    std::unique_ptr<std::mutex> lock_;
};

// The most isl operations one call of `shapes` or `accepts` may take: the sets are fixed at
// given values first, which leaves little to do.
inline constexpr unsigned long interface_max_operations = 1'000'000;

} // namespace kelvo_module

#pragma once

// The names of the scheduling stage that code generation works with throughout.

#include "kelvo/schedule/contract.hpp"
#include "kelvo/schedule/error.hpp"
#include "kelvo/schedule/statement.hpp"

namespace kelvo_codegen {

using kelvo_schedule::codegen_max_operations;
using kelvo_schedule::CodegenError;
using kelvo_schedule::Contraction;
using kelvo_schedule::failed;
using kelvo_schedule::lift;
using kelvo_schedule::operation_budget_exceeded;
using kelvo_schedule::Result;
using kelvo_schedule::Statement;
using kelvo_schedule::StatementKind;

} // namespace kelvo_codegen

#pragma once

// The types of generation: GeneratedProgram and the records of its parameters and arrays.

#include "kelvo/module/python/module.hpp"

namespace kelvo_module::python {

// Creates GeneratedProgram and adds it to the module.
int add_generation_types(PyObject* module);
// Creates ProgramParameter and ProgramArray and adds them to the module.
int add_generation_records(PyObject* module);

} // namespace kelvo_module::python

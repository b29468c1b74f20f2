#pragma once

// The module's functions, each with its docstring (a text signature line first), defined where
// their concern lives and listed in the module's table by module.cpp.

#include "kelvo/module/python/module.hpp"

namespace kelvo_module::python {

// compile.cpp
PyObject* py_read(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_parse(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_system_names(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_normalize(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_print(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_show(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_ashow(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char read_doc[];
extern const char parse_doc[];
extern const char system_names_doc[];
extern const char normalize_doc[];
extern const char print_doc[];
extern const char show_doc[];
extern const char ashow_doc[];

// generation.cpp
PyObject* py_generate(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_generate_program(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char generate_doc[];
extern const char generate_program_doc[];

// evaluation.cpp
PyObject* py_evaluate(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char evaluate_doc[];

// picture.cpp
PyObject* py_picture(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char picture_doc[];

} // namespace kelvo_module::python

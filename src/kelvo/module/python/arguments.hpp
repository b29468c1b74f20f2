#pragma once

// Conversion between Python objects and the values the compiler takes and gives: arguments in,
// texts out. A conversion that fails sets a Python exception (a TypeError naming the argument, as
// Python's own functions word it) and returns nothing.

#include "kelvo/isl/point.hpp"
#include "kelvo/module/python/module.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kelvo_module::python {

// Parses exactly one required argument, by position or keyword.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name);

// A TypeError from argument conversion: "argument '{name}': '{type}' object cannot be converted
// to '{expected}'".
void raise_conversion_error(PyObject* argument, const char* name, const char* expected);

// A `str` argument as UTF-8; anything else (bytes, path-like objects) is a TypeError naming the
// parameter.
std::optional<std::string_view> str_argument(PyObject* argument, const char* name);

// The tile sizes of `tile`: None gives none, an int one, a sequence of ints those. Sets a Python
// exception and returns nothing on anything else.
std::optional<std::vector<long>> tile_sizes(PyObject* tile);

// The parameter values of a `params` argument, which must be a dict of names (str) to integers
// (int, or anything with `__index__` but bool) that fit a C long, the type of a generated
// function's parameters.
std::optional<isl::ParamValues> long_param_values(PyObject* params);

// A new `str` holding the UTF-8 text.
PyObject* new_text(std::string_view text);

} // namespace kelvo_module::python

/*
 * Converts Python call arguments into the C++ values the compiler takes, and compiler text back
 * into Python str objects. Each converter returns either a value or nullptr/an empty optional with
 * a Python exception already set, so a caller only checks the result and returns null itself.
 * long_param_values reuses str_argument for dict keys. The string views from str_argument borrow
 * the UTF-8 buffer cached inside the Python str, so they stay valid only while that object is
 * alive.
 */
#include "kelvo/module/python/arguments.hpp"

#include "kelvo/isl/schedule.hpp"

#include <cstdint>
#include <string>

namespace kelvo_module::python {

// The format must hold exactly one "O" unit, since only one output pointer is passed. The result
// is a borrowed reference from args or kwargs.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    char* keywords[] = {const_cast<char*>(name), nullptr};
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &argument)) {
        return nullptr;
    }
    return argument;
}

// The message is only formatted when the type's name is available. If PyType_GetName fails, the
// exception it raised is left set instead.
void raise_conversion_error(PyObject* argument, const char* name, const char* expected) {
    PyObject* type_name = PyType_GetName(Py_TYPE(argument));
    if (type_name != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to '%s'",
                     name, type_name, expected);
        Py_DECREF(type_name);
    }
}

std::optional<std::string_view> str_argument(PyObject* argument, const char* name) {
    if (!PyUnicode_Check(argument)) {
        raise_conversion_error(argument, name, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(argument, &size);
    if (data == nullptr) {
        return std::nullopt; // a lone surrogate: the codec's UnicodeEncodeError stands
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// None and False both mean no tiling and give an empty vector. True gives the single chosen size,
// an int gives one size, and a sequence gives its ints in order.
std::optional<std::vector<long>> tile_sizes(PyObject* tile) {
    std::vector<long> sizes;
    if (tile == Py_None || tile == Py_False) {
        return sizes;
    }
    // True is tested before the int path because bool is a subclass of int and would otherwise be
    // read as a size of 1.
    if (tile == Py_True) {
        sizes.push_back(isl::chosen_tile_size);
        return sizes;
    }
    // A bare int is wrapped in a one-item tuple so the loop treats it like a sequence: tile=32
    // becomes (32,) and yields {32}.
    PyObject* items = PyLong_Check(tile) ? PyTuple_Pack(1, tile)
                                         : PySequence_Fast(tile, "tile must be None, True, an int "
                                                                 "or a sequence of ints");
    if (items == nullptr) {
        // Only PySequence_Fast's own TypeError is reworded. Other failures, such as a MemoryError
        // or an error raised while iterating, are kept as they are.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_SetString(PyExc_TypeError,
                            "tile must be None, True, an int or a sequence of ints");
        }
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        // Bools inside a sequence are refused, so (True, 8) fails even though True alone is
        // accepted above.
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            Py_DECREF(items);
            PyErr_SetString(PyExc_TypeError, "tile sizes must be ints");
            return std::nullopt;
        }
        int overflow = 0;
        const long size = PyLong_AsLongAndOverflow(item, &overflow);
        // The range is inclusive: 0 and -4 fail, 1073741824 passes. Overflow sets no exception, so
        // the ValueError below supplies one, but an error the conversion itself raised is not
        // overwritten.
        if (overflow != 0 || size < 1 || size > (1L << 30)) {
            Py_DECREF(items);
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ValueError, "tile sizes must be between 1 and 2**30");
            }
            return std::nullopt;
        }
        sizes.push_back(size);
    }
    Py_DECREF(items);
    // An empty sequence such as () is an error, unlike None, which asks for no tiling.
    if (sizes.empty()) {
        PyErr_SetString(PyExc_ValueError, "tile must hold at least one size");
        return std::nullopt;
    }
    return sizes;
}

namespace {

// A TypeError whose message `format` takes the name of `object`'s type (after `name`, unless it
// is null).
void raise_type_error(PyObject* object, const char* format, PyObject* name) {
    PyObject* type_name = PyType_GetName(Py_TYPE(object));
    if (type_name == nullptr) {
        return;
    }
    if (name != nullptr) {
        PyErr_Format(PyExc_TypeError, format, name, type_name);
    } else {
        PyErr_Format(PyExc_TypeError, format, type_name);
    }
    Py_DECREF(type_name);
}

} // namespace

// Pairs are appended in the dict's iteration order. The first bad entry stops the loop with its
// exception left set.
std::optional<isl::ParamValues> long_param_values(PyObject* params) {
    if (!PyDict_Check(params)) {
        raise_conversion_error(params, "params", "dict");
        return std::nullopt;
    }
    // The items are copied first: `__index__` may run any code, the dict's change included.
    PyObject* items = PyDict_Items(params);
    if (items == nullptr) {
        return std::nullopt;
    }
    isl::ParamValues values;
    // This starts true so that an empty dict yields an empty vector. Each iteration clears it and
    // only a fully converted entry sets it again, so any break leaves it false.
    bool converted = true;
    for (Py_ssize_t k = 0; converted && k < PyList_GET_SIZE(items); ++k) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items, k), 0);
        PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items, k), 1);
        converted = false;
        if (!PyUnicode_Check(key)) {
            raise_type_error(key, "parameter names must be str, not %U", nullptr);
            break;
        }
        // The key is already a str, but this can still fail on text that has no UTF-8 form.
        const std::optional<std::string_view> name = str_argument(key, "params");
        if (!name) {
            break;
        }
        // bool is refused even though it has __index__, so {"N": True} is a TypeError rather than
        // N = 1.
        if (PyBool_Check(value) || !PyIndex_Check(value)) {
            raise_type_error(value, "parameter '%U' must be an integer, not %U", key);
            break;
        }
        PyObject* number = PyNumber_Index(value);
        if (number == nullptr) {
            break;
        }
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(number, &overflow);
        if (overflow != 0) {
            PyErr_Format(PyExc_ValueError, "parameter '%U' = %S does not fit a C long", key,
                         number);
        }
        Py_DECREF(number);
        // -1 is a legal value, so only a pending exception marks a failed conversion.
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            break;
        }
        values.emplace_back(std::string(*name), static_cast<std::int64_t>(v));
        converted = true;
    }
    Py_DECREF(items);
    if (!converted) {
        return std::nullopt;
    }
    return values;
}

PyObject* new_text(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

} // namespace kelvo_module::python

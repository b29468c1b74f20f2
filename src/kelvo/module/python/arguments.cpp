#include "kelvo/module/python/arguments.hpp"

namespace kelvo_module::python {

PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
    char* keywords[] = {const_cast<char*>(name), nullptr};
    PyObject* argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &argument)) {
        return nullptr;
    }
    return argument;
}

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

std::optional<std::vector<long>> tile_sizes(PyObject* tile) {
    std::vector<long> sizes;
    if (tile == Py_None) {
        return sizes;
    }
    PyObject* items = PyLong_Check(tile) ? PyTuple_Pack(1, tile)
                                         : PySequence_Fast(tile, "tile must be None, an int or a "
                                                                 "sequence of ints");
    if (items == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_SetString(PyExc_TypeError, "tile must be None, an int or a sequence of ints");
        }
        return std::nullopt;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        if (!PyLong_Check(item) || PyBool_Check(item)) {
            Py_DECREF(items);
            PyErr_SetString(PyExc_TypeError, "tile sizes must be ints");
            return std::nullopt;
        }
        int overflow = 0;
        const long size = PyLong_AsLongAndOverflow(item, &overflow);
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
    if (sizes.empty()) {
        PyErr_SetString(PyExc_ValueError, "tile must hold at least one size");
        return std::nullopt;
    }
    return sizes;
}

PyObject* new_text(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

} // namespace kelvo_module::python

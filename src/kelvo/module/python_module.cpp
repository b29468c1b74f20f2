#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef kelvo_module = {
    PyModuleDef_HEAD_INIT, "_kelvo", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit__kelvo() { return PyModuleDef_Init(&kelvo_module); }

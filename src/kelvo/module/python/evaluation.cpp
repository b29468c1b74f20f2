/*
 * Runs the reference evaluator on a compiled system and hands its outputs back to Python.
 * py_evaluate turns params into name/value pairs and each input buffer into a shape plus a float
 * span. It then runs kelvo_eval::evaluate inside run_stage and packs each output as a (shape
 * tuple, bytes) pair. The Py_buffer views gathered in BufferViews stay acquired until the function
 * returns, because the input spans point straight into the callers' memory while evaluation runs.
 */
#include "kelvo/module/python/arguments.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/functions.hpp"
#include "kelvo/module/python/systems.hpp"

#include "kelvo/eval/evaluate.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_module::python {

// ---------------------------------------------------------------------------------------------
// evaluate: the reference evaluator behind `kelvo.evaluate` (python/kelvo/evaluate.py, which
// checks the arguments and makes the numpy arrays). `params` maps names to ints; `inputs` maps
// names to C-contiguous float32 buffers. Returns {name: (shape, bytes)} for every output.

namespace {

// Releases the buffers it holds.
struct BufferViews {
    // Each view is pushed right after it is acquired, even before its format is checked, so every
    // acquired buffer is released on every return path.
    std::vector<Py_buffer> views;
    BufferViews() = default;
    // Copying is deleted so the same views cannot be released twice.
    BufferViews(const BufferViews&) = delete;
    BufferViews& operator=(const BufferViews&) = delete;
    ~BufferViews() {
        for (Py_buffer& view : views) {
            PyBuffer_Release(&view);
        }
    }
};

bool is_float32_format(const char* format) {
    // The buffer protocol reads a null format as unsigned bytes, so it falls back to "B" and is
    // refused. Only native, standard or little-endian single floats pass; ">f" and "d" do not.
    const std::string_view f = format == nullptr ? "B" : format;
    return f == "f" || f == "<f" || f == "=f" || f == "@f";
}

} // namespace

PyObject* py_evaluate(PyObject* module, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("system"), const_cast<char*>("params"),
                        const_cast<char*>("inputs"), nullptr};
    PyObject* system_arg = nullptr;
    PyObject* params_arg = nullptr;
    PyObject* inputs_arg = nullptr;
    // O! makes PyArg refuse params or inputs that are not dicts or dict subclasses.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!O!:_evaluate", keywords, &system_arg,
                                     &PyDict_Type, &params_arg, &PyDict_Type, &inputs_arg)) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    const kelvo_transform::System* ir = any_system_argument(state, system_arg);
    if (ir == nullptr) {
        return nullptr;
    }
    isl::ParamValues params;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // Unlike long_param_values, a value here must pass PyLong_Check rather than just having
    // __index__. It must also lie within -2**40..2**40 inclusive, so 2**40 passes and 2**40+1 is a
    // ValueError.
    while (PyDict_Next(params_arg, &pos, &key, &value)) {
        const std::optional<std::string_view> name = str_argument(key, "params");
        if (!name) {
            return nullptr;
        }
        if (!PyLong_Check(value)) {
            PyErr_Format(PyExc_TypeError, "parameter '%U' must be an int", key);
            return nullptr;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || v > (1LL << 40) || v < -(1LL << 40)) {
            PyErr_Format(PyExc_ValueError, "parameter '%U' is out of range", key);
            return nullptr;
        }
        // -1 is a legal value, so only a pending exception marks a failed conversion.
        if (v == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        params.emplace_back(std::string(*name), static_cast<std::int64_t>(v));
    }
    BufferViews buffers;
    std::vector<std::pair<std::string, kelvo_eval::InputArray>> inputs;
    pos = 0;
    while (PyDict_Next(inputs_arg, &pos, &key, &value)) {
        const std::optional<std::string_view> name = str_argument(key, "inputs");
        if (!name) {
            return nullptr;
        }
        Py_buffer view;
        // C-contiguity is required so the data can be read as one flat run of floats in row-major
        // order.
        if (PyObject_GetBuffer(value, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            return nullptr;
        }
        buffers.views.push_back(view);
        // A float64 array fails the itemsize test and an int32 array fails the format test; both
        // raise TypeError.
        if (view.itemsize != 4 || !is_float32_format(view.format)) {
            PyErr_Format(PyExc_TypeError, "input '%U' must hold float32 values", key);
            return nullptr;
        }
        kelvo_eval::InputArray input;
        for (int d = 0; d < view.ndim; ++d) {
            input.shape.push_back(view.shape[d]);
        }
        // The element count comes from the byte length: a 3x4 float32 array has len 48 and gives a
        // span of 12 floats.
        input.data = std::span<const float>(static_cast<const float*>(view.buf),
                                            static_cast<std::size_t>(view.len / 4));
        inputs.emplace_back(std::string(*name), std::move(input));
    }
    std::expected<std::vector<std::pair<std::string, kelvo_eval::Array>>, std::string> result =
        std::unexpected(std::string());
    if (!run_stage(state, [&] { result = kelvo_eval::evaluate(*ir, params, inputs); })) {
        return nullptr;
    }
    if (!result) {
        // A failure that evaluate reports as a value, rather than throws, becomes a ValueError
        // with its message.
        raise_text(PyExc_ValueError, result.error());
        return nullptr;
    }
    PyObject* outputs = PyDict_New();
    if (outputs == nullptr) {
        return nullptr;
    }
    for (const auto& [name, array] : *result) {
        PyObject* shape = PyTuple_New(static_cast<Py_ssize_t>(array.shape.size()));
        if (shape == nullptr) {
            Py_DECREF(outputs);
            return nullptr;
        }
        for (std::size_t d = 0; d < array.shape.size(); ++d) {
            PyObject* extent = PyLong_FromLongLong(array.shape[d]);
            if (extent == nullptr) {
                Py_DECREF(shape);
                Py_DECREF(outputs);
                return nullptr;
            }
            PyTuple_SET_ITEM(shape, static_cast<Py_ssize_t>(d), extent);
        }
        // N hands the shape tuple's reference to the pair, and y# copies the float bytes: a 2x3
        // output gives ((2, 3), 24 bytes). An empty output passes "" since its data() may be null.
        PyObject* entry = Py_BuildValue(
            "(Ny#)", shape,
            array.data.empty() ? "" : reinterpret_cast<const char*>(array.data.data()),
            static_cast<Py_ssize_t>(array.data.size() * sizeof(float)));
        PyObject* key_text = new_text(name);
        if (entry == nullptr || key_text == nullptr ||
            PyDict_SetItem(outputs, key_text, entry) < 0) {
            Py_XDECREF(entry);
            Py_XDECREF(key_text);
            Py_DECREF(outputs);
            return nullptr;
        }
        Py_DECREF(entry);
        Py_DECREF(key_text);
    }
    return outputs;
}

// ---------------------------------------------------------------------------------------------
// Docstrings

const char evaluate_doc[] =
    "_evaluate(system, params, inputs)\n--\n\n"
    "The reference evaluator behind `kelvo.evaluate`: every output as (shape, float32 bytes).";

} // namespace kelvo_module::python

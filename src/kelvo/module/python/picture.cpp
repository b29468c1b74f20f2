// _picture: the data `kelvo.plot` draws (python/kelvo/plot.py), as plain Python values.

#include "kelvo/module/python/arguments.hpp"
#include "kelvo/module/python/faults.hpp"
#include "kelvo/module/python/functions.hpp"
#include "kelvo/module/python/interrupts.hpp"
#include "kelvo/module/python/systems.hpp"

#include "kelvo/module/picture.hpp"
#include "kelvo/transform/normalize.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo_module::python {

namespace {

// Deleter for Owned, which drops the one reference held. Any early return in the builders below
// therefore releases a partly built tuple, list or dict.
struct Release {
    void operator()(PyObject* object) const { Py_DECREF(object); }
};
using Owned = std::unique_ptr<PyObject, Release>;

// Builds a tuple of Python ints, one per coordinate; a point {2, 5} becomes (2, 5). It returns
// null with the exception set when the tuple or a coordinate cannot be made, and Owned then
// releases the partly filled tuple.
Owned point_tuple(const PicturePoint& point) {
    Owned tuple(PyTuple_New(static_cast<Py_ssize_t>(point.size())));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t k = 0; k < point.size(); ++k) {
        PyObject* coordinate = PyLong_FromLongLong(point[k]);
        if (coordinate == nullptr) {
            return nullptr;
        }
        // PyTuple_SET_ITEM steals the new reference, so coordinate needs no release of its own.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), coordinate);
    }
    return tuple;
}

// A list of `items`, each made by `make` (null with an exception when one cannot be made).
template <typename Items, typename Make>
Owned list_of(const Items& items, Make make) {
    // The list is created at its full length and filled by index, so a successful result has
    // exactly items.size() entries.
    Owned list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) {
        return nullptr;
    }
    Py_ssize_t k = 0;
    for (const auto& item : items) {
        Owned made = make(item);
        if (!made) {
            return nullptr;
        }
        // release() hands the reference to the list, which SET_ITEM steals. If Owned kept it, the
        // item would be released twice.
        PyList_SET_ITEM(list.get(), k++, made.release());
    }
    return list;
}

Owned points_list(const std::vector<PicturePoint>& points) {
    return list_of(points, point_tuple);
}

// The same as point_tuple for strings, converting each one with new_text.
Owned text_tuple(const std::vector<std::string>& texts) {
    Owned tuple(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t k = 0; k < texts.size(); ++k) {
        PyObject* text = new_text(texts[k]);
        if (text == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), text);
    }
    return tuple;
}

// Each vector<bool> entry becomes True or False at the same index, e.g. {true, false} becomes
// (True, False).
Owned flags_tuple(const std::vector<bool>& flags) {
    Owned tuple(PyTuple_New(static_cast<Py_ssize_t>(flags.size())));
    if (!tuple) {
        return nullptr;
    }
    for (std::size_t k = 0; k < flags.size(); ++k) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), PyBool_FromLong(flags[k]));
    }
    return tuple;
}

// A dict of the named values, which it takes; null when any is null.
Owned record(std::initializer_list<std::pair<const char*, PyObject*>> fields) {
    Owned dict(PyDict_New());
    // complete starts false if PyDict_New failed. The loop still runs so that every value passed
    // in is released and none leaks.
    bool complete = static_cast<bool>(dict);
    for (const auto& [key, value] : fields) {
        // A null value comes from a builder that failed and set its exception. The record is then
        // abandoned, but the loop continues to release the remaining values.
        if (value == nullptr) {
            complete = false;
            continue;
        }
        if (complete && PyDict_SetItemString(dict.get(), key, value) < 0) {
            complete = false;
        }
        Py_DECREF(value);
    }
    // Any failure discards the dict and returns null. Because all field values are arguments to
    // record, every one is built before this function runs.
    return complete ? std::move(dict) : nullptr;
}

const char* role_name(PictureRole role) {
    switch (role) {
    case PictureRole::Input:
        return "input";
    case PictureRole::Output:
        return "output";
    case PictureRole::Local:
        return "local";
    }
    // Reached only by a value outside the three enumerators, which is then drawn as "local".
    return "local";
}

const char* kind_name(InstanceKind kind) {
    switch (kind) {
    case InstanceKind::Value:
        return "value";
    case InstanceKind::Init:
        return "init";
    case InstanceKind::Update:
        return "update";
    }
    // Reached only by a value outside the three enumerators, which is then named "value".
    return "value";
}

Owned variable_record(const PictureVariable& variable) {
    // The keys are name, role, indices, points and branches. Each branch is a dict of its
    // condition text and its points. Every released builder result is taken over by record, so a
    // null from any builder nulls the whole variable.
    return record({
        {"name", new_text(variable.name)},
        {"role", PyUnicode_FromString(role_name(variable.role))},
        {"indices", text_tuple(variable.indices).release()},
        {"points", points_list(variable.points).release()},
        {"branches", list_of(variable.branches,
                             [](const PictureBranch& branch) {
                                 return record({{"condition", new_text(branch.condition)},
                                                {"points", points_list(branch.points).release()}});
                             })
                         .release()},
    });
}

Owned reduction_record(const PictureReduction& reduction) {
    // The body points and the result points are separate lists of coordinate tuples. The operator
    // text is copied as it stands.
    return record({
        {"variable", new_text(reduction.variable)},
        {"operator", new_text(reduction.operator_)},
        {"indices", text_tuple(reduction.indices).release()},
        {"body", points_list(reduction.body).release()},
        {"results", points_list(reduction.results).release()},
    });
}

Owned read_record(const PictureRead& read) {
    // Each entry of pairs is a (producer point, consumer point) tuple of tuples, e.g. ((0,),
    // (1,)).
    return record({
        {"producer", new_text(read.producer)},
        {"consumer", new_text(read.consumer)},
        {"in_reduction_body", PyBool_FromLong(read.in_reduction_body)},
        {"pairs", list_of(read.pairs,
                          [](const std::pair<PicturePoint, PicturePoint>& pair) -> Owned {
                              Owned from = point_tuple(pair.first);
                              Owned to = point_tuple(pair.second);
                              if (!from || !to) {
                                  return nullptr;
                              }
                              // PyTuple_Pack adds its own references, so from and to are still
                              // released by their Owned when the lambda returns.
                              return Owned(PyTuple_Pack(2, from.get(), to.get()));
                          })
                      .release()},
    });
}

Owned schedule_record(const PictureSchedule& schedule) {
    return record({
        {"mapping", new_text(schedule.mapping)},
        {"instances", list_of(schedule.instances,
                              [](const PictureInstance& instance) -> Owned {
                                  // Each instance becomes a 4-tuple (variable, kind, point, time).
                                  // "N" takes over the references from new_text and point_tuple,
                                  // and "s" copies the static kind name.
                                  return Owned(Py_BuildValue("(NsNN)", new_text(instance.variable),
                                                             kind_name(instance.kind),
                                                             point_tuple(instance.point).release(),
                                                             point_tuple(instance.time).release()));
                              })
                          .release()},
        {"parallel", flags_tuple(schedule.parallel).release()},
        {"tiled", flags_tuple(schedule.tiled).release()},
        {"illegal", schedule.illegal.empty() ? Py_NewRef(Py_None) : new_text(schedule.illegal)},
        {"violations", list_of(schedule.violations,
                               [](const std::pair<std::size_t, std::size_t>& pair) {
                                   return Owned(
                                       Py_BuildValue("(nn)", static_cast<Py_ssize_t>(pair.first),
                                                     static_cast<Py_ssize_t>(pair.second)));
                               })
                           .release()},
    });
}

PyObject* picture_object(const Picture& picture) {
    // A picture without a schedule gets None under "schedule". The returned dict is a new
    // reference for the caller, or null with an exception.
    return record({
                      {"name", new_text(picture.name)},
                      {"variables", list_of(picture.variables, variable_record).release()},
                      {"reductions", list_of(picture.reductions, reduction_record).release()},
                      {"reads", list_of(picture.reads, read_record).release()},
                      {"schedule", picture.schedule ? schedule_record(*picture.schedule).release()
                                                    : Py_NewRef(Py_None)},
                  })
        .release();
}

} // namespace

PyObject* py_picture(PyObject* module, PyObject* args, PyObject* kwargs) {
    char* keywords[] = {const_cast<char*>("system"), const_cast<char*>("params"),
                        const_cast<char*>("mapping"), nullptr};
    PyObject* system_arg = nullptr;
    PyObject* params_arg = nullptr;
    // system and params are required, positionally or by keyword. mapping is keyword-only because
    // of "$" and defaults to None.
    PyObject* mapping_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$O:_picture", keywords, &system_arg,
                                     &params_arg, &mapping_arg)) {
        return nullptr;
    }
    ModuleState* state = module_state(module);
    // Accepts any of the three system types, checked by exact type and owning thread. Null means
    // an exception is already set.
    const kelvo_transform::System* ir = any_system_argument(state, system_arg);
    if (ir == nullptr) {
        return nullptr;
    }
    // The parameter values are converted before any mapping check, so a bad params argument is
    // reported first.
    const std::optional<isl::ParamValues> params = long_param_values(params_arg);
    if (!params) {
        return nullptr;
    }
    const bool scheduled = Py_IS_TYPE(system_arg, state->scheduled_system_type);
    std::optional<std::string_view> mapping;
    // A ScheduledSystem already carries its program, so a mapping given alongside one is rejected
    // instead of being ignored.
    if (mapping_arg != Py_None) {
        if (scheduled) {
            PyErr_SetString(PyExc_TypeError,
                            "a ScheduledSystem is drawn under its own mapping: give the mapping "
                            "with a NormalizedSystem instead");
            return nullptr;
        }
        mapping = str_argument(mapping_arg, "mapping");
        if (!mapping) {
            return nullptr;
        }
    }
    // picture stays empty unless the lambda ran. A false return from run_interruptible, after an
    // interrupt or failure, leaves it unread.
    std::optional<std::expected<Picture, PictureFault>> picture;
    const bool ran = run_interruptible(state, ir->parameter_domain.context(), [&] {
        // The plain choice is the default. A ScheduledSystem contributes its program, and a
        // mapping text applies only to the other two types, because the combination with a
        // ScheduledSystem was rejected above.
        PictureScheduleChoice choice = PictureSchedulePlain{};
        if (scheduled) {
            choice = reinterpret_cast<const SystemObject*>(system_arg)->program;
        } else if (mapping) {
            choice = *mapping;
        }
        // A bare System is normalized from a clone, so the held IR is untouched and picture_of
        // receives both forms. For the other two types the held IR is passed as both.
        if (Py_IS_TYPE(system_arg, state->system_type)) {
            const kelvo_transform::System normalized =
                kelvo_transform::normalize_system(ir->clone());
            picture = picture_of(*ir, normalized, *params, choice);
        } else {
            picture = picture_of(*ir, *ir, *params, choice);
        }
    });
    if (!ran) {
        return nullptr;
    }
    // The error is a variant. A plain message becomes a ValueError, and a CodegenError goes
    // through the module's usual translation.
    if (!*picture) {
        if (const auto* message = std::get_if<std::string>(&picture->error())) {
            raise_text(PyExc_ValueError, *message);
        } else {
            codegen_err_to_py(state, std::get<kelvo_schedule::CodegenError>(picture->error()));
        }
        return nullptr;
    }
    return picture_object(**picture);
}

// The "--" line after the signature follows CPython's text-signature convention, which lets
// introspection read the parameters.
const char picture_doc[] =
    "_picture(system, params, *, mapping=None)\n--\n\n"
    "What `kelvo.plot` draws, at the parameter values `params`: a dict of the variables (their\n"
    "points and the points of each case branch), the reductions (body points and the result\n"
    "each adds into), the reads (pairs of producer and consumer points) and, for a scheduled\n"
    "system or under `mapping`, the schedule (every instance with its time, the parallel and\n"
    "tiled dimensions, and the dependences an illegal mapping breaks).";

} // namespace kelvo_module::python

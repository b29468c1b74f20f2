"""The reference evaluator: ``kelvo.evaluate(system, params, inputs)``.

It computes every output of a ``System`` or ``NormalizedSystem`` straight from the equations,
point by point and on demand, with no schedule and no generated code, for checking a program
(and the code Kelvo generates for it) on small parameter values.
"""

from __future__ import annotations

import operator

from . import _kelvo

__all__ = ["evaluate"]


def _numpy():
    try:
        import numpy
    except ImportError:
        raise ImportError(
            "evaluate needs numpy, which is not installed (install it with: python -m pip install numpy)"
        ) from None
    return numpy


def evaluate(system, params, inputs):
    """Computes every output of ``system`` from its equations.

    ``params`` maps each parameter name to an int; ``inputs`` maps each input name to a numpy
    array. Arrays are laid out as ``kelvo.build``'s programs take and return them: indexed with
    the domain's indices as they are, from 0 up to the largest index in each dimension (a scalar
    is a 0-d array), so an input must have exactly that shape. Inputs are converted to float32 and
    every value is computed in float32, as the generated C computes it.

    Returns a dict mapping each output's name to a float32 array; elements outside the output's
    domain are 0.

    Raises ``ValueError`` for a parameter value outside the parameter domain, a missing or
    misshapen input, a read of a point where a variable is undefined, a cyclic dependence, or a
    construct the evaluator does not handle (external functions, ``argreduce``, convolutions,
    ``select`` and ``use`` equations); ``TypeError`` for arguments of the wrong type.
    """
    np = _numpy()
    if not isinstance(params, dict):
        raise TypeError(f"params must be a dict of parameter names to ints, not {type(params).__name__}")
    if not isinstance(inputs, dict):
        raise TypeError(f"inputs must be a dict of input names to arrays, not {type(inputs).__name__}")
    checked_params = {}
    for name, value in params.items():
        if not isinstance(name, str):
            raise TypeError(f"parameter names must be str, not {type(name).__name__}")
        if isinstance(value, bool) or not hasattr(value, "__index__"):
            raise TypeError(f"parameter {name!r} must be an integer, not {type(value).__name__}")
        checked_params[name] = operator.index(value)
    arrays = {}
    for name, value in inputs.items():
        if not isinstance(name, str):
            raise TypeError(f"input names must be str, not {type(name).__name__}")
        try:
            # Not ascontiguousarray: it makes a 0-d array (a scalar input) 1-d.
            arrays[name] = np.array(value, dtype=np.float32, order="C")
        except (TypeError, ValueError) as error:
            raise TypeError(f"input {name!r} cannot be converted to a float32 array: {error}") from None
    result = _kelvo._evaluate(system, checked_params, arrays)
    return {
        name: np.frombuffer(data, dtype=np.float32).reshape(shape).copy()
        for name, (shape, data) in result.items()
    }

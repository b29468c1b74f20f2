"""kelvo.evaluate: outputs computed from the equations, against results worked out with numpy."""

import numpy as np
import pytest

import kelvo
from conftest import EXAMPLES, NEGATIVE_INDICES


def example(name):
    return kelvo.read(str(EXAMPLES / f"{name}.kelvo"))


def f32(values):
    return np.asarray(values, dtype=np.float32)


def jacobi_reference(a0, steps):
    x = f32(a0).copy()
    third = np.float32(0.33333)
    for _ in range(steps):
        nxt = x.copy()
        for i in range(1, len(x) - 1):
            nxt[i] = np.float32(np.float32(x[i - 1] + x[i]) + x[i + 1]) * third
        x = nxt
    return x


def test_matmul():
    a = np.arange(12, dtype=np.float32).reshape(4, 3)[:3, :3] - 4
    b = np.arange(9, 18, dtype=np.float32).reshape(3, 3)
    out = kelvo.evaluate(example("matmul"), {"N": 3}, {"A": a, "B": b})
    assert list(out) == ["C"]
    assert out["C"].dtype == np.float32
    np.testing.assert_array_equal(out["C"], a @ b)


def test_prefix_sum_and_piecewise_bodies():
    x = f32([3, -1, 4, 1, 5])
    np.testing.assert_array_equal(
        kelvo.evaluate(example("prefix_sum"), {"N": 5}, {"X": x})["S"], np.cumsum(x)
    )
    piecewise = example("piecewise")
    np.testing.assert_array_equal(kelvo.evaluate(piecewise, {"N": 5}, {"X": x})["Y"], x * 2)
    big = np.arange(100, dtype=np.float32)
    np.testing.assert_array_equal(kelvo.evaluate(piecewise, {"N": 100}, {"X": big})["Y"], big + 1)
    # No points: every array is empty.
    assert kelvo.evaluate(piecewise, {"N": 0}, {"X": f32([])})["Y"].shape == (0,)


def test_jacobi_and_smooth_with_auto():
    a0 = f32([1, 5, 2, 8, 3, 9])
    out = kelvo.evaluate(example("jacobi1d"), {"T": 4, "N": 6}, {"A0": a0})
    np.testing.assert_allclose(out["A"], jacobi_reference(a0, 4), rtol=1e-6)
    y = kelvo.evaluate(example("smooth"), {"N": 6}, {"X": a0})["Y"]
    np.testing.assert_array_equal(y, np.concatenate([a0[:1], a0[:-2] + a0[2:], a0[-1:]]))


HEADER = """affine t [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
"""
X4 = f32([3, 1, 0, 2])


@pytest.mark.parametrize(
    "equation, expected",
    [
        ("Y[i] = reduce(max, [j], {: 0 <= j <= i} : X[j]);", np.maximum.accumulate(X4)),
        ("Y[i] = reduce(min, [j], {: j >= i} : X[j] * 2[]);", np.minimum.accumulate(X4[::-1])[::-1] * 2),
        ("Y[i] = reduce(*, [j], {: j <= i} : X[j] + 1[]);", np.cumprod(X4 + 1)),
        ("Y[i] = reduce(or, [j], {: j <= i} : X[j] = 0[]);", f32([0, 0, 1, 1])),
        ("Y[i] = reduce(and, [j], {: j <= i} : X[j] > 0[]);", f32([1, 1, 0, 0])),
        ("Y[i] = if (X[i] > 1[]) then -(X[i]) else (not (X[i]));", f32([-3, 0, 1, -2])),
        ("Y[i] = val (i -> 2i + 1) + max(X[i], 2[], 1.5[]);", f32([4, 5, 7, 9])),
        ("Y[i] = val {i * i : i < 2; 2 * i : i >= 2};", f32([0, 1, 4, 6])),
        ("Y[i] = X[i] / 2[] - (X[i] xor 0[]) + (X[i] min 1[]);", f32([1.5, 0.5, 0, 1])),
        ("Y[i] = case { {: i < 2} : X[i]; auto : Y[i - 2] * 10[]; };", f32([3, 1, 30, 10])),
        # An `auto` branch holds only what the other branches leave, wherever it is written.
        ("Y[i] = case { auto : X[i] / 2[]; {: i >= 1} : X[i] + Y[i - 1]; };", f32([1.5, 2.5, 2.5, 4.5])),
        ("Y[i] = X[N - 1 - i];", X4[::-1]),
    ],
)
def test_expression_kinds(equation, expected):
    system = kelvo.parse(HEADER + "    " + equation + "\n.\n")
    np.testing.assert_array_equal(kelvo.evaluate(system, {"N": 4}, {"X": X4})["Y"], expected)


def test_two_dimensional_reductions_scalar_output_and_layout():
    system = kelvo.parse(
        """affine t [N] -> { : N > 1 }
  inputs
    X : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    Y : {[j] : 1 <= j < N};
    Z : {};
  let
    Y[j] = reduce(+, [i], X[i, j]);
    Z = reduce(max, [i, j], X[i, j] - val [i + j]);
.
"""
    )
    x = np.arange(9, dtype=np.float32).reshape(3, 3)
    out = kelvo.evaluate(system, {"N": 3}, {"X": x})
    # Indexed from 0: Y[0] lies outside Y's domain and stays 0.
    np.testing.assert_array_equal(out["Y"], [0, x[:, 1].sum(), x[:, 2].sum()])
    assert out["Z"].shape == ()
    assert out["Z"] == (x - np.add.outer(np.arange(3), np.arange(3))).max()


@pytest.mark.parametrize("alpha", [np.array(1.5, dtype=np.float32), np.float32(1.5), 1.5, np.array(1.5)])
def test_a_scalar_input_may_be_a_0d_array_or_a_number(alpha):
    system = kelvo.parse(
        """affine s [N] -> { : N > 0 }
  inputs
    alpha : {};
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = alpha[] * X[i];
.
"""
    )
    x = np.arange(3, dtype=np.float32)
    np.testing.assert_array_equal(kelvo.evaluate(system, {"N": 3}, {"alpha": alpha, "X": x})["Y"], 1.5 * x)


def test_normalized_system_gives_the_same_outputs():
    if not hasattr(kelvo, "normalize"):
        pytest.skip("normalize is not available in this build")
    a0 = f32([1, 5, 2, 8, 3])
    system = example("jacobi1d")
    expected = kelvo.evaluate(system, {"T": 3, "N": 5}, {"A0": a0})
    got = kelvo.evaluate(kelvo.normalize(system), {"T": 3, "N": 5}, {"A0": a0})
    np.testing.assert_array_equal(got["A"], expected["A"])


def test_deep_recurrence_does_not_exhaust_the_stack():
    n = 30000
    x = np.ones(n, dtype=np.float32)
    s = kelvo.evaluate(example("prefix_sum"), {"N": n}, {"X": x})["S"]
    assert s[-1] == n and s[n // 2] == n // 2 + 1


CYCLES = """affine t [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    A, B : {[i] : 0 <= i < N};
  let
    A[i] = B[i] + X[i];
    B[i] = A[i];
    Y[i] = A[i];
.
"""
SELF_CYCLE = HEADER + "    Y[i] = case { {: i = 0} : X[i]; {: i > 0} : Y[i - 1] + Y[N - 1]; };\n.\n"


@pytest.mark.parametrize(
    "source, message",
    [
        (CYCLES, "cyclic dependence: B[0] depends on A[0], which depends on B[0]"),
        (SELF_CYCLE, "cyclic dependence: Y[3] depends on itself"),
    ],
)
def test_cycles_are_reported(source, message):
    with pytest.raises(ValueError, match=r"^" + __import__("re").escape(message) + r"$"):
        kelvo.evaluate(kelvo.parse(source), {"N": 4}, {"X": X4})


@pytest.mark.parametrize(
    "equation, message",
    [
        ("Y[i] = lib.f(X[i]);", "computing Y[0]: evaluate cannot call the external function 'lib.f'"),
        ("Y[i] = argreduce(max, [j], {: j <= i} : X[j]);", "computing Y[0]: evaluate does not support argreduce"),
    ],
)
def test_unsupported_constructs(equation, message):
    system = kelvo.parse(HEADER + "    " + equation + "\n.\n")
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        kelvo.evaluate(system, {"N": 4}, {"X": X4})


@pytest.mark.parametrize(
    "source, params, inputs, error, message",
    [
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 0}, {"X": f32([])}, ValueError,
         "the parameters N=0 are outside the parameter domain [N] -> {  : N > 0 }"),
        (HEADER + "    Y[i] = X[i];\n.\n", {}, {"X": X4}, ValueError, "missing value for parameter 'N'"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 4, "M": 1}, {"X": X4}, ValueError,
         "'M' is not a parameter of the system"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 4}, {}, ValueError, "missing input 'X'"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 4}, {"X": X4, "Y": X4}, ValueError,
         "'Y' is not an input of the system"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 4}, {"X": X4[:3]}, ValueError,
         "input 'X' must have shape (4,) at N=4, not (3,)"),
        (NEGATIVE_INDICES, {"N": 2}, {"X": f32([1, 2, 3])}, ValueError,
         "'X' has negative indices in dimension 0 (from -1) at these parameters; only domains "
         "with indices from 0 up can be laid out as arrays"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 2.0}, {"X": X4}, TypeError, "parameter 'N' must be an integer, not float"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": True}, {"X": X4}, TypeError, "parameter 'N' must be an integer, not bool"),
        (HEADER + "    Y[i] = X[i];\n.\n", [("N", 4)], {"X": X4}, TypeError,
         "params must be a dict of parameter names to ints, not list"),
        (HEADER + "    Y[i] = X[i];\n.\n", {"N": 4}, {"X": "abc"}, TypeError,
         "input 'X' cannot be converted to a float32 array"),
    ],
)
def test_argument_faults(source, params, inputs, error, message):
    system = kelvo.parse(source)
    with pytest.raises(error) as caught:
        kelvo.evaluate(system, params, inputs)
    assert str(caught.value).startswith(message)


def test_inputs_accept_lists_and_other_dtypes():
    out = kelvo.evaluate(example("prefix_sum"), {"N": 3}, {"X": [1, 2, 3]})
    np.testing.assert_array_equal(out["S"], f32([1, 3, 6]))
    out = kelvo.evaluate(example("prefix_sum"), {"N": 3}, {"X": np.array([1, 2, 3], dtype=np.int64)})
    np.testing.assert_array_equal(out["S"], f32([1, 3, 6]))


def test_too_large_parameters_are_refused_not_hung():
    with pytest.raises(ValueError, match="more than"):
        kelvo.evaluate(example("matmul"), {"N": 100000}, {"A": f32([]), "B": f32([])})


def test_system_argument_type():
    with pytest.raises(TypeError):
        kelvo.evaluate("not a system", {"N": 1}, {})

"""A variable defined by a case is computed branch by branch: the loops visit the points of each
branch on their own and compute that branch's value there, without testing the case's
conditions, and the programs still compute what the equations say."""

import shutil

import pytest

import kelvo
from conftest import EXAMPLES
from test_contract import JACOBI2D, scheduled

np = pytest.importorskip("numpy")

pytestmark = [
    pytest.mark.skipif(not shutil.which("gcc") and not shutil.which("cc"), reason="needs a C compiler"),
    pytest.mark.usefixtures("private_cache"),
]

PREFIX_SUM = (EXAMPLES / "prefix_sum.kelvo").read_text(encoding="utf-8")
SMOOTH = (EXAMPLES / "smooth.kelvo").read_text(encoding="utf-8")


# The names a branch statement would take internally are already taken by a variable.
TAKEN_NAMES = """affine taken [N] -> { : N > 1 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
    S__case0 : {[i] : 0 <= i < N};
  let
    S[i] = case {
      {: i = 0} : X[i];
      {: i > 0} : S[i - 1] + X[i];
    };
    S__case0[i] = case {
      {: i = 0} : S[i];
      {: i > 0} : S__case0[i - 1] * 0.5[];
    };
.
"""

# Which branch a point takes depends on a parameter; for some values a branch takes no point.
BY_PARAMETER = """affine split [N, M] -> { : N > 0 and M >= 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = case {
      {: i < M} : X[i] * 2[];
      {: i >= M} : X[i] + 1[];
    };
.
"""

# A case inside a reduction's body stays one expression of the update.
IN_A_REDUCTION = """affine rowsum [N] -> { : N > 1 }
  inputs
    A : {[i, k] : 0 <= i < N and 0 <= k < N};
  outputs
    R : {[i] : 0 <= i < N};
  let
    R[i] = reduce(+, [k], case {
      {: k = 0} : A[i, k] * 2[];
      {: k > 0} : A[i, k];
    });
.
"""

REDUCTION_NATURAL = "{ R__init[i] -> [i, 0]; R__reduce[i, k] -> [i, 1 + k] }"
# An automatic branch holds what the other branches leave, wherever it is written.
AUTOMATIC_FIRST = PREFIX_SUM.replace("{: i = 0} : X[i];", "auto : X[i];")

JACOBI_NATURAL = "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [T + 1, i, j] }"

# (label, source, mapping text or schedule_auto's arguments, parameter values to run)
CASES = [
    ("prefix sum", PREFIX_SUM, "", [{"N": 1}, {"N": 2}, {"N": 9}]),
    ("automatic branch first", AUTOMATIC_FIRST, "", [{"N": 1}, {"N": 6}]),
    ("automatic branch", SMOOTH, "{ Z[i] -> [0, i]; Y[i] -> [1, i] }", [{"N": 3}, {"N": 8}]),
    ("jacobi2d", JACOBI2D, JACOBI_NATURAL, [{"T": 1, "N": 3}, {"T": 3, "N": 6}]),
    ("jacobi2d tiled", JACOBI2D, {"tile": 4}, [{"T": 5, "N": 9}]),
    ("taken names", TAKEN_NAMES, "{ S[i] -> [0, i]; S__case0[i] -> [1, i] }", [{"N": 2}, {"N": 7}]),
    ("branch by parameter", BY_PARAMETER, "", [{"N": 5, "M": 0}, {"N": 5, "M": 3}, {"N": 5, "M": 9}]),
    ("case in a reduction", IN_A_REDUCTION, REDUCTION_NATURAL, [{"N": 2}, {"N": 6}]),
]


@pytest.mark.parametrize("label, source, how, runs", CASES, ids=[c[0] for c in CASES])
def test_programs_agree_with_the_evaluator(label, source, how, runs):
    program = kelvo.build(scheduled(source, how), flags=("-O1",))
    for params in runs:
        inputs = program.random_inputs(seed=5, **params)
        expected = kelvo.evaluate(kelvo.parse(source), params, inputs)
        result = program(**params, **inputs)
        outputs = dict(zip(program.outputs, result if isinstance(result, tuple) else (result,)))
        assert outputs.keys() == expected.keys()
        for name, value in expected.items():
            np.testing.assert_allclose(outputs[name], value, rtol=1e-6, atol=1e-6, err_msg=f"{name} {params}")


def loop_body(text):
    return text[text.index("// Evaluate every statement") : text.index("// Free all allocated memory")]


def test_the_prefix_sum_peels_its_first_point_and_tests_nothing_in_the_loop():
    body = loop_body(kelvo.generate(scheduled(PREFIX_SUM, "")))
    assert "?" not in body and "if" not in body
    assert "S(i) = X(i);" in body
    assert "for (c0 = 1; c0 < N; c0 += 1)" in body


def test_a_case_inside_a_reduction_keeps_its_conditions():
    body = loop_body(kelvo.generate(scheduled(IN_A_REDUCTION, REDUCTION_NATURAL)))
    assert "k == 0) ?" in body

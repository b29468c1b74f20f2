"""A variable defined by a case is computed branch by branch: the loops visit the points of each
branch on their own and compute that branch's value there, without testing the case's
conditions, and the programs still compute what the equations say. The same holds for cases
inside branches, for the bodies of a system and for a case that is a reduction's body."""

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

# Cases inside branches, three deep, with automatic branches: each innermost value holds where its
# own context and those of the branches around it do.
NESTED = """affine nest3 [N] -> { : N > 1 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = case {
      {: i < 2} : case {
        {: N > 4} : X[i] * 2[];
        auto : case { {: i = 0} : 1[]; auto : X[0]; };
      };
      auto : Y[i - 2] + X[i];
    };
.
"""

# Two bodies, the first with a case of its own.
BODIES = """affine bodies [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  when {: N >= 4} let
    Y[i] = case { {: i = 0} : X[i]; auto : Y[i - 1] + X[i]; };
  else let
    Y[i] = X[i] * 2[];
.
"""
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
    ("nested cases", NESTED, "", [{"N": 2}, {"N": 3}, {"N": 5}, {"N": 8}]),
    ("nested cases tiled", NESTED, {"tile": 2}, [{"N": 3}, {"N": 8}]),
    ("several bodies", BODIES, "", [{"N": 1}, {"N": 3}, {"N": 4}, {"N": 7}]),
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


@pytest.mark.parametrize(
    "source, how",
    [(IN_A_REDUCTION, REDUCTION_NATURAL), (NESTED, ""), (BODIES, "")],
    ids=["case in a reduction", "nested cases", "several bodies"],
)
def test_values_by_body_and_nested_branch_are_computed_without_tests(source, how):
    # A reduction's body, the cases inside branches and the bodies are split too: every value is
    # computed on the points where it holds, with no conditional expression left.
    body = loop_body(kelvo.generate(scheduled(source, how)))
    assert "?" not in body, body

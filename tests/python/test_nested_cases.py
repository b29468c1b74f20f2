"""Cases nested in cases, with `auto` branches anywhere: an automatic branch takes what its own
siblings leave, so normalization must keep that meaning when it merges an inner case into an outer
one, pushes a restriction into a case, or combines two cases under an operator. The programs are
checked against the evaluator on the source itself, before any rewrite."""

import shutil

import pytest

import kelvo

np = pytest.importorskip("numpy")

pytestmark = [
    pytest.mark.skipif(not shutil.which("gcc") and not shutil.which("cc"), reason="needs a C compiler"),
    pytest.mark.usefixtures("private_cache"),
]

HEAD = """affine nest [K] -> {{ : K > 1 }}
  inputs
    E : {{[i] : 0 <= i < K}};
    F : {{[i, j] : 0 <= i < K and 0 <= j < K}};
  outputs
    C : {{[i] : 1 <= i < K}};
  let
    C[i0] = {};
.
"""

INNER = "case { {: K - 1 <= i0} : 0[]; auto : 0.5[]; }"

BODIES = {
    "inner auto last": f"case {{ auto : E[i0]; {{[i0] : i0 = 1}} : {INNER}; }}",
    "inner auto first": "case { auto : E[i0]; {[i0] : i0 = 1} : case { auto : 0.5[]; {: K - 1 <= i0} : 0[]; }; }",
    "outer auto last": f"case {{ {{[i0] : i0 = 1}} : {INNER}; auto : E[i0]; }}",
    "both autos first": "case { {[i0] : i0 <= 2} : case { auto : 0.5[]; {[i0] : i0 = 2} : E[i0 - 1]; }; auto : E[i0]; }",
    "three deep": "case { auto : E[i0]; {[i0] : i0 <= 2} : case { {[i0] : i0 = 1} : "
    "case { auto : 7[]; {: K = 3} : 4[]; }; auto : 0.5[]; }; }",
    "case under an operator": f"E[i0] + case {{ auto : E[i0]; {{[i0] : i0 = 1}} : {INNER}; }}",
    "case under a negation": f"-case {{ auto : E[i0]; {{[i0] : i0 = 1}} : {INNER}; }}",
    "operator inside a branch": f"case {{ auto : E[i0]; {{[i0] : i0 = 1}} : 2[] * {INNER}; }}",
    "beside a reduction": f"case {{ auto : reduce(+, [j], F[i0, j]); {{[i0] : i0 = 1}} : {INNER}; }}",
    "inside a reduction": "reduce(+, [j], case { auto : F[i0, j]; {[i0, j] : j = 0} : "
    "case { {: K - 2 <= i0} : 1[]; auto : 3[]; }; })",
    "restriction under auto": "case { {[i0] : i0 = 1} : 9[]; auto : {[i0] : i0 >= 2} : E[i0]; }",
    "case under auto": "case { {[i0] : i0 = 1} : 9[]; auto : case { {[i0] : i0 = 2} : 1[]; auto : E[i0 - 1]; }; }",
    "case under a condition": f"if E[i0] > 11[] then case {{ auto : E[i0]; {{[i0] : i0 = 1}} : {INNER}; }} else 2[]",
    "two cases combined": "case { auto : E[i0]; {[i0] : i0 = 1} : 1[]; } + "
    "case { {[i0] : i0 = 2} : case { {: K = 3} : 5[]; auto : 6[]; }; auto : 0.25[]; }",
}

SIZES = (2, 3, 4, 5)


def _inputs(k):
    return {
        "E": np.arange(k, dtype=np.float32) + 10,
        "F": np.arange(k * k, dtype=np.float32).reshape(k, k),
    }


@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
def test_nested_cases_keep_their_meaning(body):
    system = kelvo.parse(HEAD.format(body))
    normalized = kelvo.normalize(system)
    scheduled = [normalized.schedule_auto(), normalized.schedule_auto(tile=2)]
    try:
        scheduled.append(normalized.schedule(""))
    except kelvo.ScheduleError:
        pass  # the identity is not legal for a reduction
    programs = [kelvo.build(s) for s in scheduled]
    for k in SIZES:
        inputs = _inputs(k)
        expected = kelvo.evaluate(system, {"K": k}, inputs)["C"]
        np.testing.assert_array_equal(kelvo.evaluate(normalized, {"K": k}, inputs)["C"], expected, f"K={k}")
        for program in programs:
            np.testing.assert_array_equal(program(k, inputs["E"], inputs["F"]), expected, f"K={k}")


def test_the_inner_case_keeps_each_of_its_branches():
    normalized = kelvo.normalize(kelvo.parse(HEAD.format(BODIES["inner auto last"])))
    shown = kelvo.ashow(normalized)
    # The outer automatic branch, and both inner branches, each restricted to where it applies.
    assert "auto : E[i0]" in shown
    assert "0[]" in shown and "0.5[]" in shown


# A reduction in a branch that takes no point: its index s is bounded nowhere, which does not
# matter where the reduction is not needed. Its hoisted local holds it only where it is needed.
DEAD_BRANCH = """affine f [N] -> { : N >= 3 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = case { {: i >= N} : reduce(+, [r, s], X[r]); auto : X[i]; };
.
"""


def test_a_reduction_in_a_dead_branch_needs_no_bound():
    system = kelvo.parse(DEAD_BRANCH)
    normalized = kelvo.normalize(system)
    x = np.arange(4, dtype=np.float32) + 1
    expected = kelvo.evaluate(system, {"N": 4}, {"X": x})["Y"]
    for scheduled in (normalized.schedule_auto(), normalized.schedule_auto(tile=2)):
        np.testing.assert_array_equal(kelvo.build(scheduled)(4, x), expected)

"""generate(..., element_type="double") and kelvo.build(..., element_type="double")."""

import os
import re

import pytest

import kelvo
from conftest import EXAMPLES, REPO

np = pytest.importorskip("numpy")

pytestmark = pytest.mark.usefixtures("private_cache")

CODEGEN = REPO / "tests" / "data" / "codegen"


def scheduled_case(name):
    system = kelvo.normalize(kelvo.read(str(CODEGEN / f"{name}.kelvo")))
    mapping = CODEGEN / f"{name}.mapping"
    return system.schedule(mapping.read_text() if mapping.exists() else "")


@pytest.mark.parametrize("name", sorted(p.stem for p in CODEGEN.glob("*.kelvo")))
def test_double_programs_hold_no_float(name):
    system = scheduled_case(name)
    single = kelvo.generate(system)
    assert kelvo.generate(system, element_type="float") == single
    double = kelvo.generate(system, element_type="double")
    # Only the header's name keeps the word; no constant keeps its float suffix.
    assert re.findall(r"\bfloat\b", double) == ["float"] * double.count("<float.h>")
    assert not re.search(r"\b\d+\.\d*f\b", double)
    # Nothing else changes: the double program is the float one with the type swapped.
    assert double.replace("double", "float") == re.sub(r"(\d\.\d)f\b", r"\1", single)


def test_externals_take_and_return_double():
    double = kelvo.generate(scheduled_case("externals"), element_type="double")
    assert "extern double f(double, double);" in double
    assert "extern double g(double, double);" in double


@pytest.mark.parametrize(
    "value, error", [("int", ValueError), ("Double", ValueError), ("", ValueError), (64, TypeError)]
)
def test_other_element_types_are_refused(value, error):
    system = scheduled_case("matmul")
    with pytest.raises(error, match="element_type" if error is ValueError else None):
        kelvo.generate(system, element_type=value)
    if error is ValueError:
        with pytest.raises(ValueError, match="element_type"):
            kelvo.build(system, element_type=value)


def test_element_type_is_keyword_only():
    with pytest.raises(TypeError):
        kelvo.generate(scheduled_case("matmul"), "double")


def test_double_programs_compute_in_double():
    n = 3000
    program = kelvo.build(kelvo.normalize(kelvo.read(str(EXAMPLES / "prefix_sum.kelvo"))),
                          element_type="double", flags=("-O1",))
    inputs = program.random_inputs(seed=5, N=n)
    assert inputs["X"].dtype == np.float64
    result = program(N=n, **inputs)
    assert result.dtype == np.float64
    expected = np.cumsum(inputs["X"])
    # float accumulation drifts by about 1e-4 here; double stays at rounding level.
    np.testing.assert_allclose(result, expected, rtol=1e-12)
    with pytest.raises(TypeError, match="float64"):
        program(N=n, X=inputs["X"].astype(np.float32))


def test_double_matmul_agrees_with_numpy():
    system = kelvo.normalize(kelvo.read(str(EXAMPLES / "matmul.kelvo"))).schedule(
        "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"
    )
    program = kelvo.build(system, element_type="double", flags=("-O1",))
    inputs = program.random_inputs(seed=2, N=9)
    np.testing.assert_allclose(program(N=9, **inputs), inputs["A"] @ inputs["B"], rtol=1e-13)

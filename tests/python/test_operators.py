"""Every built-in operator, as the operator table lists it, computes the same values in the
evaluator and in generated C: as a binary operator, as a call on several operands and as a
reduction, wherever the table says it may be written; and so does every built-in math function."""

import re
import shutil

import pytest

import kelvo
from conftest import REPO

np = pytest.importorskip("numpy")

pytestmark = [
    pytest.mark.skipif(not shutil.which("gcc") and not shutil.which("cc"), reason="needs a C compiler"),
    pytest.mark.usefixtures("private_cache"),
]

TABLE = (REPO / "src" / "kelvo" / "transform" / "operator.def").read_text(encoding="utf-8")
ROWS = re.findall(r'^KELVO_OPERATOR\(\w+, "([^"]+)", ([\w |]+), \w+, "[^"]*", (\w+),', TABLE, re.MULTILINE)
UNARY = re.findall(r'^KELVO_UNARY_OPERATOR\(\w+, "([^"]+)",', TABLE, re.MULTILINE)
MATH = re.findall(r'^KELVO_MATH_FUNCTION\(\w+, "([^"]+)", (\d),', TABLE, re.MULTILINE)

BINARY = [spelling for spelling, uses, _ in ROWS if "Binary" in uses]
CALLS = [spelling for spelling, uses, _ in ROWS if "Call" in uses]
REDUCTIONS = [spelling for spelling, uses, identity in ROWS if "Call" in uses and identity != "None"]

SOURCE = """affine ops [N] -> {{ : N > 0 }}
  inputs
    A : {{[i] : 0 <= i < N}};
    B : {{[i] : 0 <= i < N}};
    C : {{[i] : 0 <= i < N}};
    M : {{[i, j] : 0 <= i < N and 0 <= j < 4}};
  outputs
    Y : {{[i] : 0 <= i < N}};
  let
    Y[i] = {};
.
"""

# Zeros for the logical operators, negatives and halves for the others; B holds powers of two, so
# that a quotient is exact in float and in double.
INPUTS = {
    "A": np.array([0, 1, -2, 3.5, 0, 2], np.float32),
    "B": np.array([4, 1, 2, -0.5, 2, 0.5], np.float32),
    "C": np.array([1, 0, -1, 2, 0, 3], np.float32),
    "M": np.array([[0, 1, 2, 0], [1, 1, 1, 1], [-1, 0, 3, 2], [0, 0, 0, 0], [2, -3, 0, 1], [1, 2, 3, 4]], np.float32),
}


def test_the_table_is_read():
    # Guards the expressions above: an empty match would make every other test vacuous.
    assert {"+", "-", "*", "/", "min", "max", "xor", "and", "or", "sum", "prod"} <= {s for s, _, _ in ROWS}
    assert set(UNARY) == {"-", "not"}
    assert {"sqrt", "exp", "log", "pow", "abs", "floor", "ceil", "sin", "cos", "tanh"} <= {s for s, _ in MATH}


def _expression_cases():
    for op in BINARY:
        yield f"binary {op}", f"A[i] {op} B[i]"
    for op in CALLS:
        yield f"call {op}", f"{op}(A[i], C[i], B[i])"
    for op in REDUCTIONS:
        yield f"reduce {op}", f"reduce({op}, [j], M[i, j])"
    for op in UNARY:
        yield f"unary {op}", f"{op}(A[i])"


CASES = dict(_expression_cases())


def evaluated_and_run(expression, element_type):
    """Y by the evaluator and by the generated program of `element_type`, in its dtype, and the
    program."""
    system = kelvo.parse(SOURCE.format(expression))
    expected = kelvo.evaluate(system, {"N": 6}, INPUTS)["Y"]
    program = kelvo.build(kelvo.normalize(system).schedule_auto(), element_type=element_type)
    dtype = np.float32 if element_type == "float" else np.float64
    got = program(6, *(INPUTS[n].astype(dtype) for n in "ABCM"))
    return expected.astype(dtype), got, program


@pytest.mark.parametrize("expression", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("element_type", ["float", "double"])
def test_operator_agrees_in_evaluator_and_generated_code(expression, element_type):
    expected, got, _ = evaluated_and_run(expression, element_type)
    np.testing.assert_array_equal(got, expected)


MATH_CASES = {name: f"{name}(A[i]{', B[i]' if arity == '2' else ''})" for name, arity in MATH}


@pytest.mark.parametrize("expression", MATH_CASES.values(), ids=MATH_CASES.keys())
@pytest.mark.parametrize("element_type", ["float", "double"])
def test_math_function_agrees_in_evaluator_and_generated_code(expression, element_type):
    # The inputs reach every edge: sqrt and log of negatives and of zero give NaN and -inf.
    expected, got, program = evaluated_and_run(expression, element_type)
    # The evaluator computes in float, as the float program does; the double program differs
    # from it by float rounding only.
    np.testing.assert_allclose(got, expected, rtol=0 if element_type == "float" else 1e-6, equal_nan=True)
    c_name = {"abs": "fabs"}.get(expression.split("(")[0], expression.split("(")[0])
    assert f"{c_name}{'f' if element_type == 'float' else ''}(" in program.c_source
    assert "extern" not in program.c_source


@pytest.mark.parametrize("stage", ["evaluate", "generate"])
def test_a_math_function_with_the_wrong_number_of_arguments_is_named(stage):
    system = kelvo.parse(SOURCE.format("sqrt(A[i], B[i]) + pow(A[i])"))
    with pytest.raises(ValueError, match=r"'(sqrt|pow)' takes (1 argument|2 arguments) but is given"):
        if stage == "evaluate":
            kelvo.evaluate(system, {"N": 6}, INPUTS)
        else:
            kelvo.generate(kelvo.normalize(system).schedule_auto())

"""What Kelvo says about the faults a newcomer makes first: each one at its place, in words.

The messages the compiler has always given stay as they are; the specifics come beside them, as
the fault's hint (compile faults) or as a sentence after the message (schedule refusals).
"""

import re

import pytest

import kelvo
from conftest import EXAMPLES
from test_cli import run_cli

SYSTEM = """affine s [N] -> {{ : N > 0 }}
  inputs
    X : {{[i] : 0 <= i < N}};
  outputs
    Y : {{[i] : 0 <= i < N}};{more}
  let
{equations}
.
"""


def source(equations, more=""):
    return SYSTEM.format(equations=equations, more=more)


# Each row: the source, the fault's message, the source text the fault covers, its line and
# column, and the text of its hint (None: no hint).
COMPILE_FAULTS = [
    pytest.param(
        source("    Y[i] = X[i, i];"),
        "the context domain and expression domain are incompatible",
        "X[i, i]", 7, 12,
        "'X' has 1 index, but X[i, i] gives 2 indices",
        id="too-many-indices",
    ),
    pytest.param(
        source("    Y[i] = X[i + 1];"),
        "equation for Y is not defined with parameters [N] -> {  :  } for [N] -> { [i = -1 + N] }",
        "X[i + 1]", 7, 12,
        "X[i + 1] reads 'X' outside its domain at i = N - 1",
        id="read-past-the-domain",
    ),
    pytest.param(
        source("    Y[i] = X[i];\n    D[i] = X[i];"),
        "'D' is not defined",
        "D", 8, 5,
        "'D' has an equation but no declaration: declare it under outputs or locals with its "
        "domain (D : {[i] : ...};)",
        id="equation-for-an-undeclared-variable",
    ),
    pytest.param(
        source("    Y[i] = X[i];", more="\n    Z : {[i] : 0 <= i < N};"),
        "'Z' is used but not defined in this SystemBody",
        "Z", 6, 5,
        "output 'Z' has no equation: every output needs one, such as Z[...] = ...; after let",
        id="output-without-equation",
    ),
    pytest.param(
        source("    Y[i] = X[i * i];"),
        "syntax error: 'i * i' is not affine: indices and parameters may only be added, "
        "subtracted and multiplied by constants",
        "i * i", 7, 14, None,
        id="product-of-indices",
    ),
    pytest.param(
        source("    Y[i] = X[N % i];"),
        "syntax error: 'N % i' is not affine: indices and parameters may only be added, "
        "subtracted and multiplied by constants",
        "N % i", 7, 14, None,
        id="remainder-by-an-index",
    ),
    pytest.param(
        source("    Y[i] = X[i];").replace("< N};\n  outputs", "< N and};\n  outputs"),
        "syntax error: a constraint is missing after 'and'",
        "and", 3, 27, None,
        id="constraint-missing-after-and",
    ),
    pytest.param(
        source("    Y[i] = X[i];").replace("< N};\n  let", "<};\n  let"),
        "syntax error: an expression is missing after '<'",
        "<", 5, 23, None,
        id="bound-missing-after-comparison",
    ),
    pytest.param(
        source("    Y[i] = case { {: i == 0} : X[i]; {: i > 0} : X[i - 1]; };"),
        "syntax error: '==' is no comparison here: equality is written '='",
        "==", 7, 24, None,
        id="double-equals",
    ),
    pytest.param(
        source("    Y[i] = X[i]"),
        "expected Semicolon, found Dot",
        ".", 8, 1,
        "expected ';', found '.'",
        id="missing-semicolon",
    ),
    pytest.param(
        source("    Y[i] = X[i];").replace("\n.\n", "\n"),
        "expected Dot, found <eof>",
        "", 8, 1,
        "expected '.', found the end of the text",
        id="missing-final-dot",
    ),
    pytest.param(
        source("    Y[i] = Y[i] + X[i];"),
        "'Y' reads itself at the point it defines (Y[i]): no order of evaluation can compute a "
        "value that needs itself",
        "Y[i]", 7, 12, None,
        id="reads-itself",
    ),
]


@pytest.mark.parametrize("text, message, covered, line, column, hint", COMPILE_FAULTS)
def test_a_compile_fault_is_placed_and_explained(text, message, covered, line, column, hint):
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(text)
    first = caught.value.errors[0]
    assert first.message == message
    assert text.encode()[first.start:first.end].decode() == covered
    assert (first.line, first.column) == (line, column)
    assert first.hint == hint


# A variable read at the very point it defines has no order of evaluation; a read anywhere else
# is a recurrence, and a read of a reduction is not the variable itself.
SELF_READS = [
    pytest.param("    Y[i] = Y[i + 0] * 2[];", "Y[i + 0]", id="identity-written-another-way"),
    pytest.param("    Y[i] = -Y;", "Y", id="bare-variable"),
    pytest.param(
        "    Y[i] = case { {: i = 0} : X[i]; {: i > 0} : (Y[i] + X[i]); };",
        "Y[i]",
        id="in-a-case-branch",
    ),
]


@pytest.mark.parametrize("equation, covered", SELF_READS)
def test_a_read_of_the_same_point_is_refused_at_the_read(equation, covered):
    text = source(equation)
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(text)
    [fault] = caught.value.errors
    assert fault.message.startswith("'Y' reads itself at the point it defines")
    assert text.encode()[fault.start:fault.end].decode() == covered


RECURRENCES = [
    pytest.param(
        "    Y[i] = case { {: i = 0} : X[i]; {: i > 0} : Y[i - 1] + X[i]; };", id="prefix-sum"
    ),
    pytest.param(
        "    Y[i] = case { {: i = N - 1} : X[i]; {: i < N - 1} : Y[i + 1]; };", id="backwards"
    ),
    pytest.param(
        "    Y[i] = reduce(+, [j], {: 0 <= j <= i} : X[j]);", id="reduction"
    ),
    pytest.param(
        "    Y[i] = case { {: i = 0} : X[i]; {: i > 0} : reduce(+, [j], {: 0 <= j < i} : Y[j]); };",
        id="reduction-over-earlier-points",
    ),
]


@pytest.mark.parametrize("equation", RECURRENCES)
def test_reads_at_other_points_stay_accepted(equation):
    normalized = kelvo.normalize(kelvo.parse(source(equation)))
    normalized.schedule_auto()


MATMUL = (EXAMPLES / "matmul.kelvo").read_text(encoding="utf-8")


@pytest.fixture(scope="module")
def matmul():
    return kelvo.normalize(kelvo.parse(MATMUL))


# Each row: a mapping of the matrix product and the whole message of its refusal.
MAPPING_FAULTS = [
    pytest.param(
        "{ C__init[i] -> [i, 0, 0]; C__reduce[i, j, k] -> [i, j, k + 1] }",
        "target mapping gives statement 'C__init' 1 index, but C__init has 2 dimensions: write "
        "C__init[i0, i1] -> [...]",
        id="too-few-indices",
    ),
    pytest.param(
        "{ C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k, l] -> [i, j, k + 1] }",
        "target mapping gives statement 'C__reduce' 4 indices, but C__reduce has 3 dimensions: "
        "write C__reduce[i0, i1, i2] -> [...]",
        id="too-many-indices",
    ),
    pytest.param(
        "{ C__init[i, j] -> [i, j, 0; C__reduce[i, j, k] -> [i, j, k + 1] }",
        "target mapping failed to parse: syntax error at line 1, column 28 of the mapping, "
        "near ';'",
        id="unclosed-bracket",
    ),
    pytest.param(
        "[N] -> { C__init[i, j] -> [i, j, 0];\n  C__reduce[i, j, k] -> [i, j, k + ] }",
        "target mapping failed to parse: syntax error at line 2, column 36 of the mapping, "
        "near ']'",
        id="missing-operand-on-the-second-line",
    ),
]


@pytest.mark.parametrize("mapping, message", MAPPING_FAULTS)
def test_a_mapping_fault_names_its_place(matmul, mapping, message):
    with pytest.raises(kelvo.ScheduleError) as caught:
        matmul.schedule(mapping)
    assert str(caught.value) == message


LEGALITY_HEAD = (
    "'C__reduce' reads 'C__init' but the schedule doesn't guarantee the producer instance runs "
    "strictly before the consumer instance that reads it. For instance, "
)


@pytest.mark.parametrize(
    "mapping, tail",
    [
        pytest.param("", "; the identity schedule cannot run this system: give a target mapping, "
                     "or use schedule_auto()", id="identity"),
        pytest.param("{ C__init[i, j] -> [i, j, 1]; C__reduce[i, j, k] -> [i, j, k] }", "",
                     id="init-after-the-first-update"),
    ],
)
def test_an_illegal_schedule_names_one_violating_pair(matmul, mapping, tail):
    with pytest.raises(kelvo.ScheduleError) as caught:
        matmul.schedule(mapping)
    message = str(caught.value)
    assert message.startswith(LEGALITY_HEAD)
    example = message[len(LEGALITY_HEAD):len(message) - len(tail)]
    assert message.endswith(tail)
    # Under both mappings only the updates with k <= 1 (k = 0 under the identity) run no later
    # than the init of their point.
    match = re.fullmatch(
        r"C__reduce\[(\d+), (\d+), (\d+)\] reads C__init\[(\d+), (\d+)\], which the schedule "
        r"runs at the same time or later \(at N = (\d+)\)",
        example,
    )
    assert match, example
    i, j, k, init_i, init_j, n = map(int, match.groups())
    assert (i, j) == (init_i, init_j)
    assert max(i, j, k) < n
    assert k <= (0 if mapping == "" else 1)


def test_a_pair_without_parameters_has_no_parameter_values():
    text = """affine p { : }
  inputs X : {[i] : 0 <= i < 4};
  outputs Y : {[i] : 0 <= i < 4};
  locals T : {[i] : 0 <= i < 4};
  let T[i] = X[i];
  Y[i] = T[i];
."""
    with pytest.raises(kelvo.ScheduleError) as caught:
        kelvo.normalize(kelvo.parse(text)).schedule("{ T[i] -> [i, 1]; Y[i] -> [i, 0] }")
    assert re.fullmatch(
        r"'Y' reads 'T' but the schedule doesn't guarantee the producer instance runs strictly "
        r"before the consumer instance that reads it\. For instance, Y\[([0-3])\] reads T\[\1\], "
        r"which the schedule runs at the same time or later",
        str(caught.value),
    ), str(caught.value)


def test_the_command_line_shows_the_place_and_the_hint():
    done = run_cli("check", "-", stdin=source("    Y[i] = X[i, i];"))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0] == "<stdin>:7:12: the context domain and expression domain are incompatible"
    assert lines[3] == "  hint: 'X' has 1 index, but X[i, i] gives 2 indices"
    done = run_cli("compile", str(EXAMPLES / "matmul.kelvo"), "--mapping",
                   "{ C__init[i, j] -> [i, j, 0; C__reduce[i, j, k] -> [i, j, k + 1] }")
    assert done.returncode == 1
    assert "syntax error at line 1, column 28 of the mapping, near ';'" in done.stderr

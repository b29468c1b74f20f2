"""The `%%kelvopy` cell magic and the displays of systems, in a real IPython shell."""

import pytest

import kelvo
from conftest import EXAMPLES, UNDEFINED_READ
from kelvo import _kelvo


@pytest.fixture(scope="module")
def shell():
    interactive = pytest.importorskip("IPython.core.interactiveshell")
    shell = interactive.InteractiveShell.instance()
    shell.run_line_magic("load_ext", "kelvo")
    return shell


def test_cell_magic_returns_the_system(shell, matmul_source, system):
    result = shell.run_cell("%%kelvopy\n" + matmul_source)
    assert result.success
    assert type(result.result) is _kelvo.System
    assert _kelvo.show(result.result) == _kelvo.show(system)
    assert shell.run_cell_magic("kelvopy", "", matmul_source) is not None


@pytest.mark.parametrize(
    "cell, message",
    [("// nothing\n", "no systems found in source"), (UNDEFINED_READ, "1 diagnostic(s):")],
)
def test_cell_magic_raises_the_pipeline_error(shell, cell, message):
    result = shell.run_cell("%%kelvopy\n" + cell)
    assert not result.success
    assert type(result.error_in_exec) is kelvo.CompileError
    assert str(result.error_in_exec).startswith(message)
    with pytest.raises(ValueError):
        shell.run_cell_magic("kelvopy", "", cell)


def test_cell_magic_binds_the_system_to_a_name(shell, matmul_source, system):
    shell.user_ns.pop("mm", None)
    result = shell.run_cell("%%kelvopy mm\n" + matmul_source)
    assert result.success
    assert result.result is None
    assert type(shell.user_ns["mm"]) is _kelvo.System
    assert _kelvo.ashow(shell.user_ns["mm"]) == _kelvo.ashow(system)


def test_a_bad_name_is_a_usage_error(shell, matmul_source, capsys):
    result = shell.run_cell("%%kelvopy 2x\n" + matmul_source)
    assert not result.success
    assert "takes one optional name" in capsys.readouterr().err


def test_systems_display_as_source_with_their_stage(shell, system):
    normalized = kelvo.normalize(system)
    scheduled = normalized.schedule("{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }")
    for shown, first in [
        (system, "// kelvo.System: parsed and analysed; kelvo.normalize() comes next"),
        (normalized, "// kelvo.NormalizedSystem: normalized; .schedule(mapping), kelvo.generate() or kelvo.build() come next"),
        (scheduled, "// kelvo.ScheduledSystem: scheduled; kelvo.generate() or kelvo.build() come next\n"
         f"// schedule: {scheduled!r}"),
    ]:
        text = shell.display_formatter.format(shown)[0]["text/plain"]
        assert text == first + "\n" + _kelvo.ashow(shown).rstrip("\n")
        assert " at 0x" not in text


def test_a_fault_shows_located_in_the_cell_without_a_traceback(shell, capsys):
    cell = "// a comment\n" + UNDEFINED_READ.replace("Z[i];", "Z[i] +;")
    result = shell.run_cell("%%kelvopy broken\n" + cell)
    assert not result.success
    assert isinstance(result.error_in_exec, ValueError)
    assert str(result.error_in_exec).startswith("1 syntax error(s):")
    shown = capsys.readouterr()
    text = shown.out + shown.err
    # Line 9 of the cell as the notebook numbers it (the %%kelvopy line is line 1).
    assert "9:18: expected an expression\n    9 |     S[i] = Z[i] +;\n      |                  ^\n" in text
    assert text.rstrip().endswith("CompileError: 1 syntax error(s)")
    assert "Traceback" not in text and "_magic.py" not in text and "run_cell_magic" not in text
    assert "broken" not in shell.user_ns


def test_a_diagnostic_shows_located_in_the_cell(shell, capsys):
    result = shell.run_cell("%%kelvopy\n" + UNDEFINED_READ)
    assert isinstance(result.error_in_exec, kelvo.CompileError)
    shown = capsys.readouterr()
    assert shown.out + shown.err == (
        "8:12: 'Z' is not defined\n"
        "    8 |     S[i] = Z[i];\n"
        "      |            ^\n"
        "CompileError: 1 diagnostic(s)\n"
    )


# Cells with a fault on a known line: (the magic line, the cell's body, the text at the fault).
FAULT_LINES = [
    ("%%kelvopy", UNDEFINED_READ, "Z[i]"),
    ("%%kelvopy named", "\n\n" + UNDEFINED_READ.replace("Z[i];", "Z[i] +;"), "+;"),
    ("%%kelvopy", "affine 1bad [N] -> { : N > 0 }\n.\n", "1bad"),
    ("%%kelvopy", "// first\n" + UNDEFINED_READ.replace("S[i] = Z[i];", "S[i] = X[i];\n    S[i] = X[i];"), "S[i] = X[i];\n    S"),
]


@pytest.mark.parametrize("magic, body, marker", FAULT_LINES)
def test_a_fault_is_on_the_line_the_notebook_numbers(shell, capsys, magic, body, marker):
    cell = magic + "\n" + body
    # The editor counts the cell's lines from the magic line, as line 1.
    line = cell[: cell.index(marker)].count("\n") + 1
    result = shell.run_cell(cell)
    error = result.error_in_exec
    assert isinstance(error, kelvo.CompileError)
    assert error.errors[0].line == line
    shown = capsys.readouterr()
    first, source_line = (shown.out + shown.err).split("\n")[:2]
    assert first.startswith(f"{line}:")
    assert source_line == f"{line:5d} | " + cell.split("\n")[line - 1]


def test_a_cell_with_several_systems_takes_the_one_named(shell, capsys):
    matmul = (EXAMPLES / "matmul.kelvo").read_text()
    jacobi = (EXAMPLES / "jacobi1d.kelvo").read_text()
    shell.user_ns.pop("jj", None)
    assert shell.run_cell("%%kelvopy jj --system jacobi1d\n" + matmul + jacobi).success
    assert _kelvo.ashow(shell.user_ns["jj"]) == _kelvo.ashow(kelvo.parse(jacobi))
    result = shell.run_cell("%%kelvopy --system jacobi1d --plot T=2 N=4\n" + matmul + jacobi)
    assert result.success and _kelvo.ashow(result.result) == _kelvo.ashow(kelvo.parse(jacobi))
    # Without --system, the first, as kelvo.parse takes it.
    result = shell.run_cell("%%kelvopy\n" + matmul + jacobi)
    assert result.success and _kelvo.ashow(result.result) == _kelvo.ashow(kelvo.parse(matmul))
    capsys.readouterr()
    shown = "no system named 'nope'; the source holds matmul, jacobi1d"
    result = shell.run_cell("%%kelvopy --system nope\n" + matmul + jacobi)
    assert isinstance(result.error_in_exec, kelvo.CompileError)
    captured = capsys.readouterr()
    assert captured.out + captured.err == f"{shown}\nCompileError: {shown}\n"


USAGE = "%%kelvopy [NAME] [--system SYSTEM] [--plot NAME=VALUE ...]"


@pytest.mark.parametrize(
    "line, message",
    [
        ("%%kelvopy --system", f"{USAGE}: --system takes the name of a system of the cell"),
        ("%%kelvopy mm --system --plot N=2", f"{USAGE}: --system takes the name of a system of the cell"),
        ("%%kelvopy mm --system matmul extra", f"{USAGE}: unexpected 'extra'"),
        ("%%kelvopy --plot N=2 --system mm", "%%kelvopy --plot takes parameter values as NAME=VALUE, not '--system'"),
    ],
)
def test_a_bad_system_option_is_a_usage_error(shell, matmul_source, capsys, line, message):
    shell.user_ns.pop("mm", None)
    result = shell.run_cell(line + "\n" + matmul_source)
    assert not result.success
    assert capsys.readouterr().err == f"UsageError: {message}\n"
    assert "mm" not in shell.user_ns

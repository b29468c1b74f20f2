"""The `%%kelvopy` cell magic in a real IPython shell, and `python -m kelvo`."""

import subprocess
import sys

import pytest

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
    assert type(result.error_in_exec) is ValueError
    assert str(result.error_in_exec).startswith(message)
    with pytest.raises(ValueError):
        shell.run_cell_magic("kelvopy", "", cell)


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "kelvo", *args], capture_output=True, text=True)


def test_cli_prints_show_ashow_and_print(system):
    done = run_cli(str(EXAMPLES / "matmul.kelvo"))
    assert done.returncode == 0, done.stderr
    expected = "\n".join([_kelvo.show(system), _kelvo.ashow(system), _kelvo.print(system)])
    assert done.stdout == expected
    assert done.stderr == ""


@pytest.mark.parametrize(
    "args, code, stderr",
    [
        (["/nonexistent.kelvo"], 1, 'reading "/nonexistent.kelvo": No such file or directory (os error 2)\n'),
        ([], 2, "usage: python -m kelvo FILE.kelvo\n"),
    ],
)
def test_cli_failures(args, code, stderr):
    done = run_cli(*args)
    assert (done.returncode, done.stdout, done.stderr) == (code, "", stderr)

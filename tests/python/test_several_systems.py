"""A source with several systems: `read`, `parse` and the command line take the one named;
without a name `read` and `parse` take the first, and the command line refuses to guess."""

import subprocess
import sys

import pytest

import kelvo
from conftest import EXAMPLES, UNDEFINED_READ

MATMUL = (EXAMPLES / "matmul.kelvo").read_text(encoding="utf-8")
JACOBI = (EXAMPLES / "jacobi1d.kelvo").read_text(encoding="utf-8")
BOTH = MATMUL + JACOBI


@pytest.fixture
def both_file(tmp_path):
    path = tmp_path / "both.kelvo"
    path.write_text(BOTH, encoding="utf-8")
    return path


def run_cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "kelvo", *args], capture_output=True, text=True, input=stdin)


@pytest.mark.parametrize("name, alone", [("matmul", MATMUL), ("jacobi1d", JACOBI)])
def test_the_named_system_is_the_one_compiled(both_file, name, alone):
    expected = kelvo.ashow(kelvo.parse(alone))
    assert kelvo.ashow(kelvo.parse(BOTH, name=name)) == expected
    assert kelvo.ashow(kelvo.parse(BOTH, name)) == expected
    assert kelvo.ashow(kelvo.read(str(both_file), name=name)) == expected
    # The second system compiles whatever comes before it.
    assert kelvo.ashow(kelvo.parse(JACOBI + MATMUL, name=name)) == expected


@pytest.mark.parametrize(
    "source, name, message",
    [
        (BOTH, "nope", "no system named 'nope'; the source holds matmul, jacobi1d"),
        (MATMUL, "jacobi1d", "no system named 'jacobi1d'; the source holds matmul"),
        (MATMUL + MATMUL, "matmul", "2 systems are named 'matmul'"),
        ("// nothing\n", "matmul", "no systems found in source"),
        # A system inside a package is not a choice.
        (MATMUL + "package p {\n" + JACOBI + "}\n", "jacobi1d", "no system named 'jacobi1d'; the source holds matmul"),
    ],
)
def test_no_unknown_name(both_file, source, name, message):
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(source, name=name)
    assert str(caught.value) == message
    assert caught.value.errors == []


def test_without_a_name_read_and_parse_take_the_first(both_file):
    first = kelvo.ashow(kelvo.parse(MATMUL))
    assert kelvo.ashow(kelvo.read(str(both_file))) == first
    assert kelvo.ashow(kelvo.parse(BOTH)) == first
    assert kelvo.ashow(kelvo.parse(JACOBI + MATMUL)) == kelvo.ashow(kelvo.parse(JACOBI))


def test_a_fault_in_the_system_not_taken_still_fails_to_parse_but_not_to_analyse():
    # Syntax errors fail the whole source, whichever system is named.
    with pytest.raises(kelvo.CompileError, match="^1 syntax error"):
        kelvo.parse(MATMUL + "affine broken [N] -> { : N > 0 }\n", name="matmul")
    # Faults of analysis belong to the system that has them.
    assert kelvo.parse(MATMUL + UNDEFINED_READ, name="matmul")
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(MATMUL + UNDEFINED_READ, name="bad")
    assert caught.value.errors[0].message == "'Z' is not defined"
    assert caught.value.errors[0].line == MATMUL.count("\n") + 7


@pytest.mark.parametrize("name", [3, b"matmul"])
def test_the_name_is_a_str(name):
    with pytest.raises(TypeError, match="argument 'name'"):
        kelvo.parse(BOTH, name=name)


def test_check_names_every_system_and_reports_each_fault(tmp_path):
    path = tmp_path / "three.kelvo"
    path.write_text(MATMUL + UNDEFINED_READ + JACOBI, encoding="utf-8")
    done = run_cli("check", str(path))
    assert done.returncode == 1
    assert done.stdout == f"{path}: matmul: ok\n{path}: jacobi1d: ok\n"
    line = MATMUL.count("\n") + 7
    assert done.stderr.startswith(f"{path}:{line}:12: 'Z' is not defined\n")


def test_check_reports_a_syntax_error_once(tmp_path):
    path = tmp_path / "broken.kelvo"
    path.write_text(BOTH + "affine broken [N] -> { : N > 0 }\n", encoding="utf-8")
    done = run_cli("check", str(path))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.count("expected Dot, found") == 1, done.stderr


@pytest.mark.parametrize(
    "command",
    [
        ["show"],
        ["ashow"],
        ["compile", "-o", "-"],
        ["schedule-auto"],
        ["run", "-p", "N=3", "-p", "T=2"],
        ["plot", "-p", "N=3", "-p", "T=2", "-o", "picture.png"],
    ],
    ids=lambda command: command[0],
)
def test_commands_refuse_to_guess_and_take_system(both_file, tmp_path, command):
    done = run_cli(*command, str(both_file), "--system", "nope")
    assert done.returncode == 1
    assert done.stderr == f"{both_file}: no system named 'nope'; the source holds matmul, jacobi1d\n"
    done = run_cli(*command, str(both_file))
    assert done.returncode == 1
    assert done.stderr == (
        f"{both_file}: the source holds 2 systems: matmul, jacobi1d; pass --system NAME to choose one\n"
    )
    command = [str(tmp_path / "picture.png") if word == "picture.png" else word for word in command]
    done = run_cli(*command, str(both_file), "--system", "jacobi1d")
    assert done.returncode == 0, done.stderr
    alone = run_cli(*command, str(EXAMPLES / "jacobi1d.kelvo"))
    if command[0] == "run":
        # The same program on the same inputs: the same shapes and sums, the times aside.
        assert done.stdout.splitlines()[1:-1] == alone.stdout.splitlines()[1:-1]
        assert "  output A: shape (3,)" in done.stdout
    elif command[0] == "plot":
        assert (tmp_path / "picture.png").stat().st_size > 0
    else:
        assert done.stdout == alone.stdout

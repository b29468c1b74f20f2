"""The `kelvo` command line, run as a user runs it: through a subprocess."""

import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

import kelvo
from conftest import EXAMPLE_PATHS, EXAMPLES, REPO, UNDEFINED_READ

MATMUL = str(EXAMPLES / "matmul.kelvo")
SUBCOMMANDS = ["check", "show", "ashow", "print", "schedule-auto", "compile", "run", "cache"]


def run_cli(*args, stdin=None, env=None):
    return subprocess.run(
        [sys.executable, "-m", "kelvo", *args], capture_output=True, text=True, input=stdin, env=env
    )


def test_version_matches_the_project_and_every_subcommand_has_it():
    declared = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    assert kelvo.__version__ == declared
    for args in [["--version"]] + [[sub, "--version"] for sub in SUBCOMMANDS]:
        done = run_cli(*args)
        assert (done.returncode, done.stdout) == (0, f"kelvo {declared}\n"), args


def test_console_script_is_installed():
    script = pathlib.Path(sys.executable).parent / "kelvo"
    done = subprocess.run([str(script), "check", MATMUL], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, f"{MATMUL}: matmul: ok\n")


@pytest.mark.parametrize("sub", [None] + SUBCOMMANDS)
def test_help_is_help_not_a_file_name(sub):
    done = run_cli(*([sub] if sub else []), "--help")
    assert done.returncode == 0
    assert done.stdout.startswith(f"usage: kelvo {sub}" if sub else "usage: kelvo ")
    assert done.stderr == ""


@pytest.mark.parametrize("name", ["show", "ashow", "print"])
def test_printers_from_a_file_and_from_standard_input(name, system, matmul_source):
    expected = getattr(kelvo, name)(system)
    expected += "" if expected.endswith("\n") else "\n"
    for args, stdin in [([name, MATMUL], None), ([name, "-"], matmul_source)]:
        done = run_cli(*args, stdin=stdin)
        assert (done.returncode, done.stdout, done.stderr) == (0, expected, "")


def test_check_passes_every_example():
    done = run_cli("check", *map(str, EXAMPLE_PATHS))
    assert done.returncode == 0, done.stderr
    names = [re.search(r"^affine (\w+)", path.read_text(), re.M).group(1) for path in EXAMPLE_PATHS]
    assert done.stdout == "".join(f"{path}: {name}: ok\n" for path, name in zip(EXAMPLE_PATHS, names))
    assert run_cli("check", "-q", MATMUL).stdout == ""


# Each fault is `FILE:line:col: message`, then the source line and a caret under its range.
SYNTAX_ERROR = "affine a [N] -> { : N > 0 }\n  outputs\n    S : {[i] : 0 <= i < N};\n  let\n    S[i] = 1[] +;\n.\n"


def test_check_shows_syntax_errors_located_with_a_caret(tmp_path):
    path = tmp_path / "bad.kelvo"
    path.write_text(SYNTAX_ERROR, encoding="utf-8")
    done = run_cli("check", str(path))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"{path}:5:17: expected an expression\n"
        "    5 |     S[i] = 1[] +;\n"
        "      |                 ^\n"
    )


def test_check_counts_columns_in_characters_and_keeps_tabs(tmp_path):
    source = "// été\naffine a [N] -> { : N > 0 }\n  outputs\n    S : {[i] : 0 <= i < N};\n  let\n\tS[i] = 1[] +;  // é\n.\n"
    path = tmp_path / "bad.kelvo"
    path.write_text(source, encoding="utf-8")
    done = run_cli("check", str(path))
    assert done.returncode == 1
    first = done.stderr.split("\n")[:3]
    assert first[0] == f"{path}:6:14: expected an expression"
    assert first[1] == "    6 | \tS[i] = 1[] +;  // é"
    assert first[2] == "      | \t" + " " * 12 + "^"


def test_check_shows_the_hint_of_a_fault():
    source = (EXAMPLES / "matmul.kelvo").read_text().replace("B[k, j]);", "B[k, j]) * 2;")
    done = run_cli("check", "-", stdin=source)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0].startswith("<stdin>:9:15: ")
    assert lines[2] == "      |               ^" + "~" * 36
    assert lines[3].startswith("  hint: a constant is a value without indices: write it in array form, as 1[]")


def test_check_reports_each_file_and_fails_if_any_fails(tmp_path):
    bad = tmp_path / "bad.kelvo"
    bad.write_text(UNDEFINED_READ, encoding="utf-8")
    done = run_cli("check", MATMUL, str(bad))
    assert done.returncode == 1
    assert done.stdout == f"{MATMUL}: matmul: ok\n"
    assert done.stderr == f"{bad}:7:12: 'Z' is not defined\n    7 |     S[i] = Z[i];\n      |            ^\n"


@pytest.mark.parametrize(
    "args, stdin, status, stderr",
    [
        (["check", "/nonexistent.kelvo"], None, 2, "kelvo: cannot read input /nonexistent.kelvo: No such file or directory\n"),
        (["show", "/"], None, 2, "kelvo: cannot read input /: Is a directory\n"),
        (["show", "-"], "// nothing\n", 1, "<stdin>: no systems found in source\n"),
        (["compile", MATMUL, "--mapping-file", "/nonexistent"], None, 2,
         "kelvo: cannot read mapping file /nonexistent: No such file or directory\n"),
        (["run", MATMUL, "-p", "N"], None, 2, "kelvo: error: -p takes NAME=VALUE, not 'N'\n"),
        (["run", MATMUL, "-p", "N=ten"], None, 2, "kelvo: error: -p N: 'ten' is not an integer\n"),
    ],
)
def test_failures_are_messages_with_exit_codes(args, stdin, status, stderr):
    done = run_cli(*args, stdin=stdin)
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr == stderr
    assert "Traceback" not in done.stderr


def test_input_that_is_not_utf8_is_located():
    done = subprocess.run([sys.executable, "-m", "kelvo", "show", "-"], capture_output=True, input=b"ok\n\xff")
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode() == "<stdin>:2:1: not valid UTF-8 text\n"


@pytest.mark.parametrize(
    "args",
    [[], ["frobnicate"], ["show"], ["show", "a", "b"], ["check"], ["compile", MATMUL, "--mapping", "x", "--mapping-file", "y"],
     ["run", MATMUL, "--repeat", "0"]],
)
def test_usage_errors_exit_with_2(args):
    done = run_cli(*args)
    assert done.returncode == 2
    assert done.stdout == ""
    assert re.search(r"^kelvo( \w+)?: error: ", done.stderr, re.MULTILINE), done.stderr
    assert "Traceback" not in done.stderr


MATMUL_MAPPING = "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"


def test_compile_writes_the_generated_c(tmp_path, system):
    expected = kelvo.generate(kelvo.normalize(system).schedule(MATMUL_MAPPING))
    done = run_cli("compile", MATMUL, "--mapping", MATMUL_MAPPING)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.rstrip("\n") == expected.rstrip("\n")
    mapping = tmp_path / "tiled.map"
    mapping.write_text(MATMUL_MAPPING)
    out = tmp_path / "matmul.c"
    done = run_cli("compile", MATMUL, "--mapping-file", str(mapping), "-o", str(out))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert out.read_text() == expected


@pytest.mark.parametrize(
    "mapping, message",
    [
        ("", "identity schedule rejected: "),  # the empty mapping is the identity, not legal here
        ("{ Q[i] -> [i] }", "mapping rejected: target mapping mentions unknown statement 'Q'"),
        ("{ C__init[i,j] -> [ }", "mapping rejected: target mapping failed to parse"),
    ],
)
def test_compile_reports_a_rejected_mapping(mapping, message):
    done = run_cli("compile", MATMUL, "--mapping", mapping)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"{MATMUL}: {message}"), done.stderr
    assert "Traceback" not in done.stderr


def test_run_builds_and_times_the_program(tmp_path):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path))
    done = run_cli("run", MATMUL, "-p", "N=20", "--mapping", MATMUL_MAPPING, "--repeat", "2", env=env)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("matmul(N=20): built in ")
    again = run_cli("run", MATMUL, "-p", "N=20", "--mapping", MATMUL_MAPPING, env=env)
    assert again.stdout.startswith("matmul(N=20): found in the cache in ")
    assert lines[1:4] == [
        "  input  A: shape (20, 20), random in [0, 1)",
        "  input  B: shape (20, 20), random in [0, 1)",
        lines[3],
    ]
    assert re.fullmatch(r"  output C: shape \(20, 20\), sum [0-9.e+]+", lines[3])
    assert re.fullmatch(r"time: [0-9.]+ s \(best of 2 runs\)", lines[4])


@pytest.mark.parametrize(
    "args, env, status, message",
    [
        ([], {}, 2, "kelvo: error: missing value for N (prefix needs -p N=VALUE)\n"),
        (["-p", "N=3", "-p", "M=2"], {}, 2, "kelvo: error: no parameter M (prefix needs -p N=VALUE)\n"),
        (["-p", "M=3"], {}, 2, "kelvo: error: no parameter M; missing value for N (prefix needs -p N=VALUE)\n"),
        (["-p", "N=3", "-p", "N=4"], {}, 2, "kelvo: error: -p N is given twice\n"),
        (["-p", "N=3", "--tile", "4", "--identity"], {}, 2,
         "kelvo: error: --tile tiles the automatic schedule; it cannot go with --identity\n"),
        (["-p", "N=0"], {}, 2, "kelvo: error: parameters N=0 lie outside the system's parameter domain\n"),
        (["-p", "N=3", "--cc", "no-such-cc"], {}, 3, "kelvo: C compiler 'no-such-cc' not found\n"),
        (["-p", "N=3"], {"CC": "no-such-cc"}, 3, "kelvo: C compiler 'no-such-cc' (from $CC) not found\n"),
    ],
)
def test_run_failures(tmp_path, args, env, status, message):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path), **env)
    done = run_cli("run", str(EXAMPLES / "prefix_sum.kelvo"), *args, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", message)


JACOBI_MAPPING = "[T,N] -> { X[t,i] -> [t,i]; A[i] -> [T+1,i] }"


@pytest.mark.parametrize(
    "t_steps, status, message",
    [
        (2**45, 3, "kelvo: jacobi1d(T=35184372088832, N=10): cannot allocate the storage of local X\n"),
        (2**61, 2, "kelvo: error: jacobi1d(T=2305843009213693952, N=10): the storage of local X is too large: "
         "its size in bytes overflows (it cannot be allocated on any machine)\n"),
    ],
)
def test_run_reports_storage_that_cannot_be_had(tmp_path, t_steps, status, message):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path))
    args = ["-p", f"T={t_steps}", "-p", "N=10", "--mapping", JACOBI_MAPPING, "--flags=-O1"]
    done = run_cli("run", str(EXAMPLES / "jacobi1d.kelvo"), *args, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", message)


def test_compile_status_writes_the_function_that_returns_a_status(tmp_path):
    scheduled = kelvo.normalize(kelvo.read(str(EXAMPLES / "jacobi1d.kelvo"))).schedule(JACOBI_MAPPING)
    done = run_cli("compile", str(EXAMPLES / "jacobi1d.kelvo"), "--mapping", JACOBI_MAPPING, "--status")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.rstrip("\n") == kelvo.generate(scheduled, status=True).rstrip("\n")
    assert "int jacobi1d(" in done.stdout


def test_schedule_auto_prints_a_mapping_that_compile_accepts(tmp_path):
    done = run_cli("schedule-auto", MATMUL, "--tile", "4,4")
    assert done.returncode == 0, done.stderr
    assert "4o2 <= k" in done.stdout and "C__reduce" in done.stdout
    mapping = tmp_path / "matmul.map"
    mapping.write_text(done.stdout)
    compiled = run_cli("compile", MATMUL, "--mapping-file", str(mapping))
    assert compiled.returncode == 0, compiled.stderr
    assert compiled.stdout.startswith("// This code was generated by Kelvo.")


@pytest.mark.parametrize("tile", ["0", "4,x", ""])
def test_schedule_auto_refuses_bad_tile_sizes(tile):
    done = run_cli("schedule-auto", MATMUL, "--tile", tile)
    assert done.returncode == 2 and "tile" in done.stderr


# Options of compile on an example, and the Python call whose C it must write.
GENERATION_OPTIONS = [
    ("jacobi1d", ["--tile", "4"], lambda n: kelvo.generate(n.schedule_auto(tile=4))),
    ("jacobi1d", ["--auto", "--openmp"], lambda n: kelvo.generate(n.schedule_auto(), openmp=True)),
    ("jacobi1d", ["--contract"], lambda n: kelvo.generate(n.schedule_auto(), contract=True)),
    ("jacobi1d", ["--double", "--status"],
     lambda n: kelvo.generate(n.schedule_auto(), element_type="double", status=True)),
    ("prefix_sum", ["--identity"], lambda n: kelvo.generate(n)),
]


@pytest.mark.parametrize("example, args, expected", GENERATION_OPTIONS,
                         ids=[" ".join(args) for _, args, _ in GENERATION_OPTIONS])
def test_compile_options_are_those_of_the_python_api(example, args, expected):
    path = str(EXAMPLES / f"{example}.kelvo")
    done = run_cli("compile", path, *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip("\n") == expected(kelvo.normalize(kelvo.read(path))).rstrip("\n")


@pytest.mark.parametrize("flags", [["--flags", "-O2"], ["--flags", "-O2 -g"], ["--flags=-O2"]])
def test_run_takes_its_options_and_flags_as_written(tmp_path, flags):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path))
    path = str(EXAMPLES / "jacobi1d.kelvo")
    done = run_cli("run", path, "-p", "T=3", "-p", "N=12", "--double", "--openmp", "--tile", "4", "--contract",
                   "-v", *flags, env=env)
    assert done.returncode == 0, done.stderr
    schedule, mapping, compiled = done.stderr.splitlines()
    assert schedule == f"kelvo: {path}: schedule: automatic (no mapping given; --identity keeps the identity schedule)"
    assert mapping.startswith("kelvo: mapping: [T, N] -> {") and "4o0" in mapping
    assert compiled.startswith("kelvo: compiled with ")
    words = compiled.split()
    assert "-O2" in words and "-fopenmp" in words
    assert ("-g" in words) == ("-g" in flags[-1])
    assert "  output A: shape (12,), sum " in done.stdout


def test_the_cache_is_shown_and_cleared(tmp_path):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path))
    directory = tmp_path / "kelvo"
    assert run_cli("cache", env=env).stdout == f"{directory}: 0 programs, 0 bytes\n"
    assert run_cli("run", str(EXAMPLES / "prefix_sum.kelvo"), "-p", "N=5", "--flags=-O0", env=env).returncode == 0
    size = sum(p.stat().st_size for p in directory.iterdir())
    (directory / "notes.txt").write_text("not a program")
    info = run_cli("cache", "info", env=env).stdout
    assert re.fullmatch(rf"{re.escape(str(directory))}: 1 program, [0-9.]+ (bytes|KB)\n", info), info
    version = run_cli("--version", "-v", env=env)
    assert version.returncode == 0
    assert version.stdout.startswith(f"kelvo {kelvo.__version__}\n")
    assert f"  cache:      {directory}: 1 program, " in version.stdout
    assert "kelvo cache clear" in version.stdout
    cleared = run_cli("cache", "clear", env=env)
    assert (cleared.returncode, cleared.stderr) == (0, "")
    assert cleared.stdout.startswith(f"removed 1 program (") and cleared.stdout.endswith(f") from {directory}\n")
    assert [p.name for p in directory.iterdir()] == ["notes.txt"]
    assert size > 0
    again = run_cli("run", str(EXAMPLES / "prefix_sum.kelvo"), "-p", "N=5", "--flags=-O0", env=env)
    assert again.stdout.startswith("prefix(N=5): built in ")

"""External functions: `kelvo.build(..., externals=...)` and `kelvo run --externals` compile or
link the definitions a caller gives. The evaluator cannot call external functions, so the results
are checked against numpy."""

import pathlib
import re
import subprocess
import sys

import pytest

import kelvo
from conftest import REPO
from kelvo.build import find_compiler

np = pytest.importorskip("numpy")

STATS = REPO / "tests" / "data" / "codegen" / "externals.kelvo"
F = "float f(float a, float b) { return a * b + 1.0f; }\n"
G = "float g(float acc, float x) { return acc + x * x; }\n"


def expected(x, f=lambda a, b: a * b + 1):
    """What stats computes: total = sum x, G = sum x², Y = f(x, total) + f(G, 1)."""
    x = x.astype(np.float64)
    total, g = x.sum(), (x * x).sum()
    return total, g, f(x, total) + f(g, 1.0)


def check(program, n=7, f=lambda a, b: a * b + 1):
    x = np.random.default_rng(1).random(n, dtype=program.dtype)
    for got, want in zip(program(N=n, X=x), expected(x, f)):
        np.testing.assert_allclose(got, want, rtol=1e-5)


@pytest.fixture(autouse=True)
def cache(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    try:
        find_compiler()
    except kelvo.BuildError:
        pytest.skip("needs a C compiler")


@pytest.fixture
def stats():
    return kelvo.normalize(kelvo.read(str(STATS)))


@pytest.fixture
def files(tmp_path):
    """f.c, g.c, and g compiled into g.o, libg.a and libg.so."""
    (tmp_path / "f.c").write_text(F)
    (tmp_path / "g.c").write_text(G)
    cc = find_compiler()
    subprocess.run([cc, "-fPIC", "-c", "-o", tmp_path / "g.o", tmp_path / "g.c"], check=True)
    subprocess.run(["ar", "rcs", tmp_path / "libg.a", tmp_path / "g.o"], check=True)
    subprocess.run([cc, "-shared", "-fPIC", "-o", tmp_path / "libg.so", tmp_path / "g.c"], check=True)
    return tmp_path


# Every shape `externals` takes: (label, the argument from the files' directory).
SHAPES = [
    ("one source text", lambda d: F + G),
    ("a .c file", lambda d: pathlib.Path(_joined(d))),
    ("texts in a list", lambda d: [F, G]),
    ("a .c file and an object", lambda d: [d / "f.c", d / "g.o"]),
    ("text and a static library", lambda d: (F, d / "libg.a")),
    ("text and a shared library", lambda d: [F, d / "libg.so"]),
]


def _joined(directory):
    path = directory / "both.c"
    path.write_text(F + G)
    return path


@pytest.mark.parametrize("label, given", SHAPES, ids=[s[0] for s in SHAPES])
def test_externals_in_every_shape_compute_what_numpy_does(stats, files, label, given):
    program = kelvo.build(stats, externals=given(files), flags=("-O1",))
    assert dict(program.generated.externals) == {
        "f": "extern float f(float, float);",
        "g": "extern float g(float, float);",
    }
    check(program)


def test_externals_in_double(stats):
    program = kelvo.build(stats, element_type="double", externals=(F + G).replace("float", "double"))
    assert program.generated.externals == (
        ("f", "extern double f(double, double);"),
        ("g", "extern double g(double, double);"),
    )
    check(program)


def test_a_program_without_its_definitions_is_refused_by_name(stats, files):
    with pytest.raises(kelvo.BuildError) as caught:
        kelvo.build(stats)
    assert str(caught.value) == (
        "stats calls the external functions f, g, declared as\n"
        "  extern float f(float, float);\n"
        "  extern float g(float, float);\n"
        "pass their definitions with externals= (C source text, or a .c, .o, .a or .so file)"
    )
    for given in [F, [files / "f.c"], [F, "float unrelated(void) { return 0; }"]]:
        with pytest.raises(kelvo.BuildError) as caught:
            kelvo.build(stats, externals=given)
        # The names first, not a linker's dump.
        assert str(caught.value) == (
            "the externals define no function g; stats calls it, declared as\n  extern float g(float, float);"
        )
    assert not list((files / "cache" / "kelvo").glob("*.so"))


@pytest.mark.parametrize(
    "definitions, where, fault",
    [
        (F + G.replace("float g", "double g"), "<externals 1>:2:", "conflicting types for .g."),
        (F + "float g(float acc) { return acc; }\n", "<externals 1>:2:", "conflicting types for .g."),
        (F + "float g(float acc, float x) { return acc +; }\n", "<externals 1>:2:", "expected expression"),
    ],
)
def test_a_definition_that_disagrees_shows_the_compilers_error(stats, definitions, where, fault):
    with pytest.raises(kelvo.BuildError) as caught:
        kelvo.build(stats, externals=definitions)
    message = str(caught.value)
    assert message.startswith(
        "the external functions in <externals 1> do not compile (exit status 1); their definitions must "
        "match the program's declarations:\n  extern float f(float, float);\n  extern float g(float, float);\n"
    )
    # The compiler's error, placed in the definitions as given.
    assert re.search(re.escape(where) + r"\d+: error: " + fault, message), message


def test_a_definition_in_a_file_is_placed_in_the_file(stats, tmp_path):
    path = tmp_path / "wrong.c"
    path.write_text("\n" + F + G.replace("float x)", "int x)"))
    with pytest.raises(kelvo.BuildError, match=rf"{re.escape(str(path))}:3:\d+: error: conflicting types"):
        kelvo.build(stats, externals=path)


def test_the_cache_knows_the_externals_content(stats, tmp_path):
    first = kelvo.build(stats, externals=F + G)
    assert not first.from_cache
    check(first)
    assert kelvo.build(stats, externals=[F + G]).from_cache
    # Another definition of f, as text and then in a file edited in place: another program.
    other = F.replace("a * b + 1.0f", "a - b")
    changed = kelvo.build(stats, externals=other + G)
    assert not changed.from_cache and changed.library != first.library
    check(changed, f=lambda a, b: a - b)
    path = tmp_path / "defs.c"
    path.write_text(F + G)
    check(kelvo.build(stats, externals=path))
    path.write_text(other + G)
    edited = kelvo.build(stats, externals=path)
    assert not edited.from_cache
    check(edited, f=lambda a, b: a - b)


@pytest.mark.parametrize(
    "given, error, message",
    [
        (b"float f(float a, float b);", TypeError, "externals must be C source text (str), a file"),
        ([F, 3], TypeError, "not int"),
        (pathlib.Path("defs.txt"), ValueError, "externals file 'defs.txt': give a .c file to compile, or a .o, .a or .so"),
        (pathlib.Path("/nonexistent/defs.c"), kelvo.BuildError, "cannot read the externals file /nonexistent/defs.c"),
    ],
)
def test_what_externals_refuses(stats, given, error, message):
    with pytest.raises(error, match=re.escape(message)):
        kelvo.build(stats, externals=given)


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "kelvo", *args], capture_output=True, text=True)


def test_run_takes_externals_files(files):
    done = run_cli("run", str(STATS), "-p", "N=5", "--externals", str(files / "f.c"), "--externals", str(files / "libg.a"))
    assert done.returncode == 0, done.stderr
    # The inputs are random with seed 0, as Program.random_inputs makes them.
    x = np.random.default_rng(0).random(5, dtype=np.float32)
    sums = [float(np.asarray(value).sum()) for value in expected(x)]
    shown = [float(v) for v in re.findall(r"output \w+: shape \S+, sum (\S+)", done.stdout)]
    np.testing.assert_allclose(shown, sums, rtol=1e-5)


@pytest.mark.parametrize(
    "externals, status, message",
    [
        ([], 2, "kelvo: error: stats calls the external functions f, g, declared as\n"
                "  extern float f(float, float);\n  extern float g(float, float);\n"
                "give their definitions with --externals FILE (a .c, .o, .a or .so file)\n"),
        (["f.c"], 3, "kelvo: the externals define no function g; stats calls it, declared as\n"
                     "  extern float g(float, float);\n"),
        (["f.c", "missing.c"], 2, "kelvo: cannot read externals file {d}/missing.c: No such file or directory\n"),
        (["f.c", "g.h"], 2, "kelvo: error: --externals {d}/g.h: give a .c, .o, .a or .so file\n"),
    ],
)
def test_run_says_what_is_missing(files, externals, status, message):
    arguments = [word for name in externals for word in ("--externals", str(files / name))]
    done = run_cli("run", str(STATS), "-p", "N=5", *arguments)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", message.format(d=files))

"""generate(..., openmp=True): loops without loop-carried dependences run in parallel."""

import ctypes
import ctypes.util
import re
import shutil
import subprocess

import pytest

import kelvo
from conftest import EXAMPLES, REPO
from test_build import MAPPINGS, jacobi

np = pytest.importorskip("numpy")


def normalized(example):
    return kelvo.normalize(kelvo.read(str(EXAMPLES / f"{example}.kelvo")))


# Three fields over time, each step reading the others: a stencil whose tiles run in parallel over
# a wavefront.
FDTD_SOURCE = kelvo.read(str(REPO / "bench" / "codegen" / "fdtd-2d.kelvo"))
FDTD = kelvo.normalize(FDTD_SOURCE)


def pragmas(text):
    """(pragma, the loop line after it) for every OpenMP pragma of a program."""
    lines = [line.strip() for line in text.splitlines()]
    return [(line, lines[k + 1]) for k, line in enumerate(lines) if line.startswith("#pragma")]


FOR = "#pragma omp parallel for schedule(static)"
SHARED_FOR = "#pragma omp for schedule(static)"


@pytest.mark.parametrize(
    "example, mapping, expected",
    [
        # i and j are free; k adds into one C[i, j] from every iteration.
        ("matmul", MAPPINGS["matmul"], [(FOR + " private(c1, c2)", "c0")]),
        # With k outermost, only the loops inside it are free: the k loop runs in every thread of
        # one region, and the threads share each of its iterations' loops over i.
        (
            "matmul",
            "{ C__init[i,j] -> [0,i,j]; C__reduce[i,j,k] -> [k+1,i,j] }",
            [(FOR + " private(c2)", "c1"), ("#pragma omp parallel private(c0)", "{"), (SHARED_FOR + " private(c2)", "c1")],
        ),
        # Each time step reads the previous one; the points of one step are free. The first step
        # (its own case branch) is a loop of its own, before the other steps and the copy to A.
        # The steps' border points are statements around the parallel loop: every thread would run
        # them in one region, so each step's loop is a region of its own.
        ("jacobi1d", MAPPINGS["jacobi1d"], [(FOR, "c1")] * 3),
        ("prefix_sum", "", []),
    ],
)
def test_pragmas_go_on_the_outermost_loops_without_carried_dependences(example, mapping, expected):
    system = normalized(example).schedule(mapping)
    plain = kelvo.generate(system)
    assert kelvo.generate(system, openmp=False) == plain
    assert "#pragma" not in plain
    text = kelvo.generate(system, openmp=True)
    found = pragmas(text)
    assert len(found) == len(expected), found
    for (pragma, line), (wanted, iterator) in zip(found, expected):
        assert pragma == wanted, found
        assert line.startswith(f"for ({iterator} = ") or line == iterator, found
    if not any(pragma.startswith("#pragma omp parallel private") for pragma, _ in found):
        # Apart from the pragmas the program is the plain one.
        assert "\n".join(l for l in text.splitlines() if not l.strip().startswith("#pragma")) + "\n" == plain


@pytest.fixture
def two_threads(private_cache, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "2")


# (example, auto-schedule tile sizes, parameters, reference)
RUNS = [
    ("matmul", None, {"N": 37}, lambda A, B: A.astype(np.float64) @ B.astype(np.float64)),
    ("matmul", 8, {"N": 37}, lambda A, B: A.astype(np.float64) @ B.astype(np.float64)),
    ("jacobi1d", None, {"T": 6, "N": 50}, lambda A0: jacobi(A0, 6)),
    ("jacobi1d", 8, {"T": 6, "N": 50}, lambda A0: jacobi(A0, 6)),
    ("smooth", 16, {"N": 100}, lambda X: np.concatenate([X[:1], X[:-2] + X[2:], X[-1:]])),
]


@pytest.mark.parametrize("example, tile, params, reference", RUNS)
def test_parallel_programs_agree_with_numpy(two_threads, example, tile, params, reference):
    source = normalized(example)
    system = source.schedule_auto(tile=tile)
    program = kelvo.build(system, openmp=True, flags=("-O1",))
    assert FOR in program.c_source or SHARED_FOR in program.c_source
    gomp = ctypes.util.find_library("gomp")
    if gomp is not None:
        assert ctypes.CDLL(gomp).omp_get_max_threads() == 2
    inputs = program.random_inputs(seed=4, **params)
    [(_, evaluated)] = kelvo.evaluate(source, params, inputs).items()
    for _ in range(3):
        computed = program(**params, **inputs)
        np.testing.assert_allclose(computed, reference(**inputs), rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(computed, evaluated, rtol=1e-5, atol=1e-5)


def test_openmp_is_keyword_only():
    with pytest.raises(TypeError):
        kelvo.generate(normalized("matmul"), "float", True)


def compile_object(text, tmp_path, compiler, *flags):
    source = tmp_path / "program.c"
    source.write_text(text, encoding="utf-8")
    command = [compiler, "-O3", "-fopenmp", "-Wall", "-Wextra", "-Werror", *flags]
    command += ["-c", str(source), "-o", str(tmp_path / "program.o")]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stderr


@pytest.mark.skipif(not shutil.which("gcc"), reason="needs gcc")
def test_parallel_loops_over_loops_call_functions_that_take_restrict_arrays(tmp_path):
    # Inside an OpenMP region gcc no longer sees that the arrays are separate buffers, and leaves
    # a tiled stencil's point loops unvectorized. So the body of a parallel loop that holds loops
    # is a function of its own whose arrays are restrict parameters; a parallel loop that holds
    # no loop stays as it is.
    # Full storage: with contraction, the border copies that need not run leave statements beside
    # the wavefront, and the nest takes a region per wavefront instead.
    text = kelvo.generate(FDTD.schedule_auto(tile=(4, 8, 16)), openmp=True, contract=False, layout="flat")
    functions = re.findall(r"^static void (kernel_fdtd_2d_loop\d+)\((.*)\) \{$", text, re.M)
    assert functions, text
    for name, params in functions:
        for array in ("fict", "ex0", "ey0", "hz0"):
            assert f"const float* restrict {array}," in params, params
        for array in ("ex", "ey", "hz", "EX", "EY", "HZ"):
            assert f"float* restrict {array}," in params, params
    body = text[text.index("// Evaluate every statement") :]
    found = pragmas(body)
    # The wavefront over the tiles is one region: its threads share the tiles of each wavefront.
    assert found == [("#pragma omp parallel private(c0)", "{"), (SHARED_FOR, found[1][1])], found
    called = re.findall(r"#pragma omp (?:parallel )?for schedule\(static\)\n\s*for \([^\n]*\{\n\s*(\w+)\(", body)
    assert sorted(called) == sorted(name for name, _ in functions)
    # The stencil's point loops vectorize in the functions.
    flags = ("-march=native", "-fno-tree-loop-distribution", "-fopt-info-vec-optimized")
    report = compile_object(text, tmp_path, "gcc", *flags)
    first = text[: text.index("static void kernel_fdtd_2d_loop")].count("\n") + 1
    last = text[: text.rindex("int kernel_fdtd_2d(long")].count("\n") + 1
    lines = {int(m) for m in re.findall(r"program\.c:(\d+):\d+: optimized: loop vectorized", report)}
    assert any(first <= line < last for line in lines), report
    if shutil.which("clang-16"):
        compile_object(text, tmp_path, "clang-16")


def test_parallel_programs_split_into_functions_agree_with_the_evaluator(two_threads):
    system = FDTD.schedule_auto(tile=(4, 8, 16))
    program = kelvo.build(system, openmp=True, contract=True)
    assert "static void kernel_fdtd_2d_loop0(" in program.c_source
    params = {"T": 9, "NX": 21, "NY": 30}
    inputs = program.random_inputs(seed=7, **params)
    expected = kelvo.evaluate(FDTD_SOURCE, params, inputs)
    outputs = dict(zip(program.outputs, program(**params, **inputs)))
    for name, value in expected.items():
        np.testing.assert_allclose(outputs[name], value, rtol=1e-5, atol=1e-5, err_msg=name)

"""gcc 12's loop distribution miscompiles Kelvo's loop nests at -O3 -march=native, so kelvo.build
compiles with -fno-tree-loop-distribution when the compiler is gcc (and only then: clang refuses
the flag). The canary in tests/data/run shows the fault with no Kelvo code; a tiled heat stencil
shows it on a real program. gcc also gets -falign-loops=64, unless the flags align loops
themselves."""

import importlib
import shutil
import stat
import subprocess

import pytest

import kelvo
from conftest import REPO

np = pytest.importorskip("numpy")

pytestmark = pytest.mark.usefixtures("private_cache")

CANARY = REPO / "tests" / "data" / "run" / "loop_distribution.c"
WORKAROUND = "-fno-tree-loop-distribution"
ALIGNED = "-falign-loops=64"

TINY = """affine tiny [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = X[i] * 2[];
.
"""

# Five-point heat stencil whose case tests the interior first and leaves the border to `auto`.
# isl's schedules put the border and interior stores to X in one innermost loop, in the branches
# of an `if`, right before A reads X back: the shape of the canary.
HEAT = """affine heat [T, N] -> { : T > 0 and N > 2 }
  inputs
    A0 : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  locals
    X : {[t, i, j] : 0 <= t <= T and 0 <= i < N and 0 <= j < N};
  let
    X[t, i, j] = case {
      {: t > 0 and 0 < i < N - 1 and 0 < j < N - 1} :
        X[t - 1, i, j] + (X[t - 1, i - 1, j] + X[t - 1, i + 1, j] + X[t - 1, i, j - 1]
                          + X[t - 1, i, j + 1] - 4[] * X[t - 1, i, j]) * 0.125[];
      {: t = 0} : A0[i, j];
      auto : X[t - 1, i, j];
    };
    A[i, j] = X[T, i, j];
.
"""
# Sizes at which gcc 12.2 -O3 -march=native without the workaround computes wrong values, tiled
# or not, with or without contraction.
HEAT_SIZES = [{"T": 1, "N": 3}, {"T": 1, "N": 4}, {"T": 1, "N": 10}, {"T": 2, "N": 3}]


def run_canary(compiler, flags, directory):
    """What the canary prints when compiled with `flags`."""
    executable = directory / "canary"
    subprocess.run([compiler, *flags, str(CANARY), "-o", str(executable)], check=True, capture_output=True)
    return subprocess.run([str(executable)], capture_output=True, text=True, timeout=60).stdout.strip()


@pytest.fixture
def default_build():
    """The compiler and the flags kelvo.build uses when given none."""
    program = kelvo.build(kelvo.normalize(kelvo.parse(TINY)))
    return program.compiler, program.flags


def test_the_canary_computes_7_under_the_flags_kelvo_build_uses(default_build, tmp_path):
    compiler, flags = default_build
    assert run_canary(compiler, flags, tmp_path) == "7"


def test_the_system_gcc_still_has_the_fault_the_workaround_avoids(default_build, tmp_path):
    compiler, flags = default_build
    if importlib.import_module("kelvo.build")._compiler_identity(compiler)[0] != "gcc":
        pytest.skip(f"the C compiler {compiler} is not gcc")
    printed = run_canary(compiler, [f for f in flags if f != WORKAROUND], tmp_path)
    if printed == "7":
        pytest.skip("gcc no longer has the loop-distribution fault; the workaround may go")
    assert printed == "0"


@pytest.mark.parametrize("contract", [False, True], ids=["full", "contracted"])
@pytest.mark.parametrize("tile", [4, None], ids=["tiled", "untiled"])
def test_the_heat_stencil_built_with_the_default_flags_agrees_with_the_evaluator(tile, contract):
    system = kelvo.parse(HEAT)
    scheduled = kelvo.normalize(system).schedule_auto(tile=tile)
    program = kelvo.build(scheduled, contract=contract)
    assert ("/* Kelvo: local X stores dimension t modulo" in program.c_source) == contract
    for params in HEAT_SIZES:
        inputs = program.random_inputs(seed=5, **params)
        expected = kelvo.evaluate(system, params, inputs)["A"]
        np.testing.assert_allclose(program(**params, **inputs), expected, rtol=1e-5, atol=1e-6, err_msg=str(params))


def fake_compiler(path, predefined):
    """A compiler that predefines the macros `predefined` and compiles with the system's cc."""
    lines = "".join(f"echo '#define {macro}'\n" for macro in predefined)
    path.write_text(f'#!/bin/sh\necho "$@" >> {path}.log\nif [ "$1" = -dM ]; then\n{lines}exit 0\nfi\nexec cc "$@"\n')
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return str(path)


GCC = ["__GNUC__ 12", '__VERSION__ "12.2.0"']
CLANG = ["__clang__ 1", "__GNUC__ 4", '__VERSION__ "Clang 16.0.6"']
INTEL = ["__INTEL_LLVM_COMPILER 20240000", "__GNUC__ 4", '__VERSION__ "Intel oneAPI"']

# (compiler's macros, flags given, openmp, the flags it compiles with); None: the default flags.
FLAG_CASES = [
    ("gcc, default flags", GCC, None, False, ("-O3", "-march=native", ALIGNED, WORKAROUND)),
    ("gcc, own flags", GCC, ("-O2",), False, ("-O2", ALIGNED, WORKAROUND)),
    ("gcc, asks for the pass", GCC, ("-O3", "-ftree-loop-distribution"), False,
     ("-O3", "-ftree-loop-distribution", ALIGNED, WORKAROUND)),
    ("gcc, already has the workaround", GCC, ("-O3", WORKAROUND), False, ("-O3", WORKAROUND, ALIGNED)),
    ("gcc, openmp", GCC, ("-O2",), True, ("-O2", "-fopenmp", ALIGNED, WORKAROUND)),
    ("gcc, workaround given, openmp", GCC, ("-O2", WORKAROUND), True, ("-O2", WORKAROUND, "-fopenmp", ALIGNED)),
    ("gcc, own alignment", GCC, ("-O2", "-falign-loops=16"), False, ("-O2", "-falign-loops=16", WORKAROUND)),
    ("gcc, no alignment", GCC, ("-O2", "-fno-align-loops"), False, ("-O2", "-fno-align-loops", WORKAROUND)),
    ("clang", CLANG, None, False, ("-O3", "-march=native")),
    ("intel", INTEL, ("-O2",), False, ("-O2",)),
    ("unknown", [], ("-O2",), False, ("-O2",)),
]


@pytest.mark.parametrize("label, predefined, flags, openmp, expected", FLAG_CASES, ids=[c[0] for c in FLAG_CASES])
def test_only_gcc_gets_the_workaround_last(tmp_path, label, predefined, flags, openmp, expected):
    cc = fake_compiler(tmp_path / "cc", predefined)
    extra = {} if flags is None else {"flags": flags}
    program = kelvo.build(kelvo.normalize(kelvo.parse(TINY)), cc=cc, openmp=openmp, **extra)
    assert program.flags == expected
    [compilation] = [line for line in (tmp_path / "cc.log").read_text().splitlines() if " -shared " in line]
    assert compilation.startswith(" ".join(expected) + " -shared ")
    x = np.arange(4, dtype=np.float32)
    assert program(N=4, X=x).tolist() == [0, 2, 4, 6]


@pytest.mark.skipif(not (shutil.which("clang") or shutil.which("clang-16")), reason="clang is not installed")
def test_a_real_clang_builds_without_the_gcc_flag():
    clang = shutil.which("clang") or shutil.which("clang-16")
    program = kelvo.build(kelvo.normalize(kelvo.parse(TINY)), cc=clang)
    assert program.flags == ("-O3", "-march=native")
    assert program(N=3, X=np.ones(3, np.float32)).tolist() == [2, 2, 2]


def test_a_compiler_changed_in_place_compiles_again(tmp_path):
    system = kelvo.normalize(kelvo.parse(TINY))
    cc = fake_compiler(tmp_path / "cc", ["__GNUC__ 12", '__VERSION__ "12.2.0"'])
    first = kelvo.build(system, cc=cc)
    assert kelvo.build(system, cc=cc).from_cache
    fake_compiler(tmp_path / "cc", ["__GNUC__ 13", '__VERSION__ "13.1.0 upgraded"'])
    upgraded = kelvo.build(system, cc=cc)
    assert not upgraded.from_cache
    assert upgraded.library != first.library

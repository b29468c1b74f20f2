"""generate(..., contract=True): locals whose values die in time keep a few planes of a dimension,
where the schedule proves it, and the programs still compute what the equations say."""

import re
import shutil

import pytest

import cbuild
import differential
import kelvo
from conftest import EXAMPLES

np = pytest.importorskip("numpy")

pytestmark = pytest.mark.usefixtures("private_cache")

JACOBI2D = """// Five-point averaging over T time steps; the border stays fixed.
affine jacobi2d [T, N] -> { : T > 0 and N > 2 }
  inputs
    A0 : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  locals
    X : {[t, i, j] : 0 <= t <= T and 0 <= i < N and 0 <= j < N};
  let
    X[t, i, j] = case {
      {: t = 0} : A0[i, j];
      {: t > 0 and (i = 0 or i = N - 1 or j = 0 or j = N - 1)} : X[t - 1, i, j];
      {: t > 0 and 0 < i < N - 1 and 0 < j < N - 1} :
        (X[t - 1, i, j] + X[t - 1, i - 1, j] + X[t - 1, i + 1, j] + X[t - 1, i, j - 1]
         + X[t - 1, i, j + 1]) * 0.2[];
    };
    A[i, j] = X[T, i, j];
.
"""

# X[0, i, j] is read again at the very end, so no plane of X may be dropped.
KEEPS_FIRST = JACOBI2D.replace("A[i, j] = X[T, i, j];", "A[i, j] = X[T, i, j] + X[0, i, j];")

# A running sum reads only its own previous point: one slot suffices.
RUNNING = """affine running [N] -> { : N > 1 }
  inputs
    V : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    S : {[i] : 0 <= i < N};
  let
    S[i] = case {
      {: i = 0} : V[i];
      {: i > 0} : S[i - 1] + V[i];
    };
    Y[i] = S[i] * 2[];
.
"""

COMMENT = re.compile(r"/\* Kelvo: local (\w+) stores dimension (\w+) modulo (\d+) \*/")


def normalized(source):
    return kelvo.normalize(kelvo.parse(source))


def contractions(text):
    return [(m.group(1), m.group(2), int(m.group(3))) for m in COMMENT.finditer(text)]


JACOBI_IDENTITY = "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [T + 1, i, j] }"
RUNNING_FUSED = "{ S[i] -> [i, 0]; Y[i] -> [i, 1] }"

# (source, how to schedule it, the contractions the program must name, parameters)
CASES = [
    ("jacobi2d", JACOBI2D, JACOBI_IDENTITY, {("X", "t", 2)}, {"T": 5, "N": 11}),
    ("jacobi2d auto", JACOBI2D, {}, {("X", "t", 2)}, {"T": 5, "N": 11}),
    ("jacobi2d tiled", JACOBI2D, {"tile": 4}, {("X", "t", 2), ("X", "t", 3)}, {"T": 7, "N": 13}),
    ("running sum fused", RUNNING, RUNNING_FUSED, {("S", "i", 1)}, {"N": 9}),
    # Statement-major order: every S is written before any Y reads it.
    ("running sum apart", RUNNING, "{ S[i] -> [0, i]; Y[i] -> [1, i] }", set(), {"N": 9}),
    ("jacobi2d read at the end", KEEPS_FIRST, JACOBI_IDENTITY, set(), {"T": 5, "N": 11}),
]


def scheduled(source, how):
    system = normalized(source)
    return system.schedule_auto(**how) if isinstance(how, dict) else system.schedule(how)


@pytest.mark.skipif(not shutil.which("gcc") and not shutil.which("cc"), reason="needs a C compiler")
@pytest.mark.parametrize("label, source, how, allowed, params", CASES, ids=[c[0] for c in CASES])
def test_contracted_programs_agree_with_the_evaluator(label, source, how, allowed, params):
    system = scheduled(source, how)
    plain = kelvo.generate(system)
    assert kelvo.generate(system, contract=False) == plain
    text = kelvo.generate(system, contract=True)
    found = contractions(text)
    if allowed:
        assert len(found) == 1 and found[0] in allowed, found
        name, _, planes = found[0]
        # The buffer holds that many planes, and the access macro wraps around them.
        assert f"{name}_size0 = min({planes}, " in text
        assert f"(((i0) - ({name}_min0)) % ({planes}))" in text
    else:
        # Where the proof fails the program is the plain one, byte for byte.
        assert found == []
        assert text == plain
    program = kelvo.build(system, contract=True, flags=("-O1",))
    assert program.c_source == kelvo.generate(system, contract=True, layout="flat")
    inputs = program.random_inputs(seed=3, **params)
    expected = kelvo.evaluate(kelvo.parse(source), params, inputs)
    [(name, value)] = expected.items()
    np.testing.assert_allclose(program(**params, **inputs), value, rtol=1e-6, atol=1e-6)


# A local that is the result of a reduction is written once per term.
ROW_SUMS = """affine rows [N] -> { : N > 1 }
  inputs
    M : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    S : {[i] : 0 <= i < N};
  let
    S[i] = reduce(+, [j], M[i, j]);
    Y[i] = S[i] * 2[];
.
"""


def test_a_reduction_result_keeps_full_storage():
    system = normalized(ROW_SUMS).schedule_auto()
    assert kelvo.generate(system, contract=True) == kelvo.generate(system)


@pytest.mark.parametrize(
    "padding, contracted",
    [
        # Time dimensions fixed to one constant order nothing and are left out of the proofs.
        (", 0" * 38, True),
        # A proof relates a value's 2 coordinates and 2 * 40 coordinates of two times: wider than
        # isl texts may be, so the local keeps its storage.
        (", t, i" * 19, False),
    ],
    ids=["constant", "too-wide"],
)
def test_wide_schedules(padding, contracted):
    after = padding.replace("t", "T + 1")
    mapping = f"[T] -> {{ X[t, i] -> [t, i{padding}]; A[i] -> [T + 1, i{after}] }}"
    system = kelvo.normalize(kelvo.read(str(EXAMPLES / "jacobi1d.kelvo"))).schedule(mapping)
    text = kelvo.generate(system, contract=True)
    assert ("stores dimension t modulo 2" in text) == contracted
    if not contracted:
        assert text == kelvo.generate(system)


def test_contract_is_keyword_only_and_reaches_the_command_line(tmp_path, capsys):
    with pytest.raises(TypeError):
        kelvo.generate(normalized(RUNNING), "float", False, True)
    path = tmp_path / "running.kelvo"
    path.write_text(RUNNING, encoding="utf-8")
    from kelvo import cli

    assert cli.main(["compile", str(path), "--mapping", RUNNING_FUSED, "--contract"]) == 0
    assert contractions(capsys.readouterr().out) == [("S", "i", 1)]
    assert cli.main(["compile", str(path), "--mapping", RUNNING_FUSED]) == 0
    assert contractions(capsys.readouterr().out) == []


@pytest.mark.skipif(not shutil.which("gcc"), reason="needs a C compiler")
def test_random_programs_compute_the_same_with_contracted_storage(tmp_path):
    # isl's fused schedules read buffers in orders gcc cannot follow: its "may be used
    # uninitialized" is a guess there, and the comparison with the evaluator is the real check.
    flags = cbuild.WARNING_FLAGS + ("-Wno-maybe-uninitialized",)
    report = differential.run(range(80), mappings=3, directory=tmp_path, contract=True, flags=flags,
                              generator="box", kinds=("plain", "auto"), runs=1, clang_share=0,
                              o0_share=0, openmp="off")
    print(report.summary())
    assert not report.findings, "\n\n".join(str(f) for f in report.findings[:5])
    assert report.runs >= 80, report.summary()
    # The proof must succeed often enough for the comparison to mean something.
    assert report.contracted >= 10, report.summary()


# (how to schedule JACOBI2D, the stores of the border's copy the program makes at T = 5, N = 11):
# stored modulo 2, a border point's copy at step t puts into its slot the value of step t - 2,
# which the slot holds from then on, so only the first step copies (40 border points).
COPY_CASES = [
    ("plain loops", JACOBI_IDENTITY, 40),
    ("tiled", {"tile": 4}, None),
    ("automatic", {}, 40),
]


@pytest.mark.skipif(not shutil.which("gcc"), reason="needs gcc")
@pytest.mark.parametrize("label, how, stores", COPY_CASES, ids=[c[0] for c in COPY_CASES])
def test_a_copy_into_the_slot_that_holds_its_value_does_not_run(tmp_path, label, how, stores):
    import ctypes

    system = scheduled(JACOBI2D, how)
    text = kelvo.generate(system, contract=True, layout="flat")
    planes = contractions(text)[0][2]
    copy = "X(t,i,j) = X(-1 + t,i,j);"
    assert copy in text
    counted = "int kelvo_copies;\n" + text.replace(copy, "{ ++kelvo_copies; " + copy + " }")
    library = ctypes.CDLL(str(cbuild.compile_library(counted, tmp_path, flags=("-O1",))))
    params = {"T": 5, "N": 11}
    a0 = np.random.default_rng(5).random((11, 11), dtype=np.float32)
    a = np.full((11, 11), np.nan, dtype=np.float32)
    pointer = ctypes.POINTER(ctypes.c_float)
    status = library.jacobi2d(ctypes.c_long(5), ctypes.c_long(11), a0.ctypes.data_as(pointer), a.ctypes.data_as(pointer))
    assert status == 0
    np.testing.assert_allclose(a, kelvo.evaluate(kelvo.parse(JACOBI2D), params, {"A0": a0})["A"], rtol=1e-6)
    # Without the elimination every step would copy the 40 border points.
    done = ctypes.c_int.in_dll(library, "kelvo_copies").value
    assert done == (stores if stores is not None else 40 * (planes - 1)), (planes, done)
    assert done < 40 * params["T"]

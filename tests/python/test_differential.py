"""Generated C against the reference evaluator on random valid systems and legal mappings."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import cbuild
import differential
import kelvo
import widegen

np = pytest.importorskip("numpy")

needs_gcc = pytest.mark.skipif(not shutil.which("gcc"), reason="needs a C compiler")

# Each seed gives one system, run at two parameter values under a plain, a tiled, an automatic
# and a tiled automatic mapping; two processes share the seeds.
SEEDS = range(40)

# What the short run must reach, with the least number of programs (or runs) that show it.
PROGRAM_FEATURES = {
    "box": 3,  # progen's programs are still among them
    "triangular": 5,
    "parametric": 5,
    "two-parameter": 3,
    "nested case": 5,
    "case nested three deep": 2,
    "auto in nested case": 5,
    "auto-first": 3,
    "auto-last": 3,
    "reduction in a branch": 3,
    "case in reduction": 2,
    "case under operator": 3,
    "parameter condition": 3,
    "offset read": 5,
    "transposed read": 3,
    "recurrence": 5,
    "when": 1,
    "if": 2,
}
RUN_VARIANTS = {
    "kind plain": 40,
    "kind tiled": 10,
    "kind auto": 20,
    "kind auto-tiled": 20,
    "contracted": 20,
    "full storage": 20,
    "openmp": 20,
    "sequential": 20,
    "flat layout": 20,
    "rows layout": 20,
    "-O0": 5,
    "kelvo.build flags": 40,
}


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    result = differential.run(SEEDS, directory=tmp_path_factory.mktemp("differential"), workers=2)
    print(result.details())
    return result


@needs_gcc
def test_generated_programs_compute_what_the_equations_say(report):
    assert not report.findings, "\n\n".join(str(f) for f in report.findings[:5])
    assert report.refused == 0, report.details()
    # Most programs must get as far as running, or the test proves nothing.
    assert report.runs >= 4 * len(SEEDS), report.summary()


# Programs of the long runs whose C gcc refused under -Werror: a case branch (in a reduction's
# body, inside another case's branch, in one of several bodies) read outside its array at points
# where it cannot run, and -Warray-bounds saw that read in the conditional expression that held
# every branch. Each is run under every mapping kind, with and without contraction and OpenMP.
FORMER_FAILURES = (600138, 620293)


@needs_gcc
def test_programs_that_gcc_once_refused_compile_and_agree(tmp_path):
    options = differential.Options(contract="all", openmp="all", clang_share=0.0, o0_share=0.0)
    result = differential.run(FORMER_FAILURES, options=options, directory=tmp_path)
    assert not result.findings, "\n\n".join(str(f) for f in result.findings[:3])
    assert result.runs >= 40, result.summary()


@needs_gcc
@pytest.mark.parametrize("feature, least", PROGRAM_FEATURES.items())
def test_the_run_reaches_every_shape(report, feature, least):
    assert report.features[feature] >= least, report.details()


@needs_gcc
@pytest.mark.parametrize("variant, least", RUN_VARIANTS.items())
def test_the_run_reaches_every_mapping_kind_and_build(report, variant, least):
    assert report.variants[variant] >= least, report.details()


@needs_gcc
def test_clang_runs_or_says_why_not(report):
    if shutil.which("clang-16"):
        assert report.variants["compiler clang-16"] >= 10, report.details()
    else:
        assert any("clang-16 is not installed" in n for n in report.notes), report.details()


@needs_gcc
def test_openmp_runs_have_two_threads_and_locals_are_poisoned(report):
    assert set(report.openmp_threads) == {2}, report.details()
    assert report.openmp_threads[2] == report.variants["openmp"]
    assert report.poisoned >= report.runs // 4, report.details()


def test_generated_systems_pass_analysis():
    refused = []
    for seed in range(1000, 1100):
        program = widegen.generate(seed, f"w{seed}")
        try:
            kelvo.parse(program.source)
        except ValueError as error:
            refused.append(f"seed {seed}: {error}\n{program.source}")
    assert not refused, "\n".join(refused[:3])


def test_the_same_seed_gives_the_same_system():
    assert widegen.generate(7).source == widegen.generate(7).source
    assert widegen.generate(7).source != widegen.generate(8).source


# A local that holds zeros: a program that never writes it reads whatever its storage held.
ZEROS = """affine zeros [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    L : {[i] : 0 <= i < N};
  let
    L[i] = X[i] * 0[];
    Y[i] = L[i] + X[i];
.
"""


def drop_local_writes(c_text):
    """The generated C without its assignments to locals (the storage it mallocs)."""
    names = re.findall(r"\b(\w+) = \(float\*\)\(malloc\(", c_text)
    for name in names:
        c_text = re.sub(rf"(?m)^(\s*){name}\([^\n]*\) = [^\n]*;$", r"\1;", c_text)
    return c_text


@needs_gcc
@pytest.mark.parametrize("compiler", cbuild.compilers())
def test_a_read_of_a_local_never_written_is_a_nan(compiler, tmp_path):
    scheduled = kelvo.normalize(kelvo.parse(ZEROS)).schedule("{ L[i] -> [0, i]; Y[i] -> [1, i] }")
    text = drop_local_writes(kelvo.generate(scheduled))
    assert "L(i) = " not in text and "malloc(" in text
    library = cbuild.compile_library(text, tmp_path, compiler, [cbuild.POISON_SOURCE],
                                     ("-O0", *cbuild.POISON_FLAGS), cbuild.LIBRARY_FLAGS)
    program = cbuild.Program(library, "zeros")
    x = np.arange(6, dtype=np.float32)
    y = np.zeros(6, dtype=np.float32)
    program.call([6], [x, y])
    assert np.isnan(y).all()
    assert program.library.kelvo_harness_poisoned_bytes() >= 6 * 4


@needs_gcc
def test_the_harness_reports_programs_that_read_unwritten_locals(tmp_path):
    planted = differential.run(range(6), directory=tmp_path, mutate=drop_local_writes,
                               clang_share=0, generator="wide", contract="off", openmp="off")
    runs = [f for f in planted.findings if f.stage == "run"]
    assert runs, planted.details()
    assert all("got nan" in f.message for f in runs), runs[0]


def test_the_build_flags_follow_kelvo_build(monkeypatch):
    defaults = dict(kelvo.build.__kwdefaults__)
    monkeypatch.setattr(kelvo.build, "__kwdefaults__", {**defaults, "flags": ("-O1", "-fno-tree-loop-distribution")})
    cbuild.kelvo_build_flags.cache_clear()
    try:
        assert cbuild.kelvo_build_flags("gcc") == ("-O1", "-fno-tree-loop-distribution", "-falign-loops=64")
        assert cbuild.kelvo_build_flags("gcc", openmp=True) == (
            "-O1", "-fno-tree-loop-distribution", "-fopenmp", "-falign-loops=64")
    finally:
        cbuild.kelvo_build_flags.cache_clear()


def test_a_mapping_over_the_operation_budget_is_not_generated_again(monkeypatch, tmp_path):
    calls = []

    def refuse(scheduled, **variant):
        calls.append((scheduled.mapping, variant["contract"], variant["openmp"]))
        raise ValueError("unsupported: the polyhedral computations for this schedule exceed the "
                         "operation budget of one call")

    monkeypatch.setattr(kelvo, "generate", refuse)
    report = differential.run(range(2), directory=tmp_path, clang_share=0, contract="all",
                              openmp="all", kinds=("plain", "auto"))
    mappings = {mapping for mapping, _, _ in calls}
    # One refusal per mapping and build, sequential and parallel; the variant with the other
    # storage is counted, not generated.
    assert len(mappings) >= 2
    assert sorted(calls) == sorted((m, False, openmp) for m in mappings for openmp in (False, True))
    skipped = report.unsupported["not generated again after exceeding the operation budget"]
    assert skipped == 2 * len(mappings)
    assert not report.findings, report.details()


def test_the_time_limit_stops_a_long_call_and_leaves_no_process_behind():
    script = ("import sys, time; sys.path[:0] = sys.argv[1:]; import differential\n"
              "try:\n"
              "    with differential._time_limit(1):\n"
              "        while True: pass\n"
              "except differential._TooSlow:\n"
              "    print('stopped')\n"
              "with differential._time_limit(300):\n"
              "    time.sleep(0.5)\n")
    here = str(pathlib.Path(__file__).parent)
    # The pipe closes when the interpreter and everything it started have ended.
    done = subprocess.run([sys.executable, "-c", script, here, *sys.path], capture_output=True,
                          text=True, timeout=60)
    assert done.stdout == "stopped\n", done.stderr

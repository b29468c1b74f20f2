"""Programs for MPI: kelvo.build(..., mpi=N) and kelvo run --ranks N, checked against
kelvo.evaluate on 1, 2 and 3 ranks of this machine."""
import os
import pathlib
import random
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import kelvo
import progen
import widegen
from conftest import EXAMPLES

pytestmark = pytest.mark.skipif(
    shutil.which("mpicc") is None or shutil.which("mpirun") is None,
    reason="MPI (mpicc and mpirun) is not installed",
)

# Generated programs must compile without a warning.
STRICT = ("-O2", "-Wall", "-Wextra", "-Werror")

JACOBI_2D = """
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
      {: t > 0 and 0 < i < N - 1 and 0 < j < N - 1} :
        (X[t - 1, i, j] + X[t - 1, i - 1, j] + X[t - 1, i + 1, j] + X[t - 1, i, j - 1]
         + X[t - 1, i, j + 1]) * 0.2[];
      auto : X[t - 1, i, j];
    };
    A[i, j] = X[T, i, j];
.
"""

HEAT_3D = """
affine heat3d [T, N] -> { : T > 0 and N > 2 }
  inputs
    U0 : {[i, j, k] : 0 <= i < N and 0 <= j < N and 0 <= k < N};
  outputs
    U : {[i, j, k] : 0 <= i < N and 0 <= j < N and 0 <= k < N};
  locals
    H : {[t, i, j, k] : 0 <= t <= T and 0 <= i < N and 0 <= j < N and 0 <= k < N};
  let
    H[t, i, j, k] = case {
      {: t = 0} : U0[i, j, k];
      {: t > 0 and 0 < i < N - 1 and 0 < j < N - 1 and 0 < k < N - 1} :
        H[t - 1, i, j, k] + 0.125[] * (H[t - 1, i - 1, j, k] + H[t - 1, i + 1, j, k]
          + H[t - 1, i, j - 1, k] + H[t - 1, i, j + 1, k] + H[t - 1, i, j, k - 1]
          + H[t - 1, i, j, k + 1] - 6[] * H[t - 1, i, j, k]);
      auto : H[t - 1, i, j, k];
    };
    U[i, j, k] = H[T, i, j, k];
.
"""


def _example(name):
    return (EXAMPLES / f"{name}.kelvo").read_text(encoding="utf-8")


# Each case: a source, how to schedule it ("auto", "tile" for the tiled wavefront, a tile size,
# or a mapping), whether to contract, and small parameter values. Time-stepped stencils distribute
# space under the time loop and exchange halos; the others distribute an outer loop and only
# gather.
CASES = {
    "matmul": (_example("matmul"), "auto", False, {"N": 11}),
    "matmul tiled": (_example("matmul"), "tile", False, {"N": 23}),
    "matmul k outermost": (
        _example("matmul"),
        "[N] -> { C__init[i, j] -> [0, i, j]; C__reduce[i, j, k] -> [k + 1, i, j] }",
        False,
        {"N": 9},
    ),
    "smooth": (_example("smooth"), "auto", False, {"N": 13}),
    "piecewise": (_example("piecewise"), "auto", False, {"N": 10}),
    "jacobi1d skewed": (_example("jacobi1d"), "auto", True, {"T": 7, "N": 20}),
    "jacobi1d wavefront": (_example("jacobi1d"), "tile", False, {"T": 9, "N": 40}),
    "jacobi1d time outside": (
        _example("jacobi1d"),
        "[T, N] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }",
        True,
        {"T": 6, "N": 17},
    ),
    "jacobi2d time outside": (
        JACOBI_2D,
        "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [T + 1, i, j] }",
        True,
        {"T": 4, "N": 10},
    ),
    "jacobi2d skewed": (JACOBI_2D, "auto", True, {"T": 3, "N": 9}),
    "jacobi2d wavefront of 4x4x4 tiles": (JACOBI_2D, 4, False, {"T": 6, "N": 13}),
    "heat3d": (HEAT_3D, "auto", True, {"T": 3, "N": 6}),
    "no inputs": (
        "affine z [N] -> { : N > 0 }\n  outputs\n    Y : {[i] : 0 <= i < N};\n  let\n    Y[i] = 1[] + 2[];\n.\n",
        "auto",
        False,
        {"N": 5},
    ),
}


def _scheduled(source, how):
    normalized = kelvo.normalize(kelvo.parse(source))
    if how == "auto":
        return normalized.schedule_auto()
    if how == "tile":
        return normalized.schedule_auto(tile=True)
    if isinstance(how, int):
        return normalized.schedule_auto(tile=how)
    return normalized.schedule(how)


@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("case", sorted(CASES))
def test_matches_the_evaluator(case, ranks):
    source, how, contract, params = CASES[case]
    program = kelvo.build(_scheduled(source, how), mpi=ranks, contract=contract, flags=STRICT, timeout=60)
    assert isinstance(program, kelvo.MpiProgram) and program.ranks == ranks
    if contract:
        assert "stores dimension" in program.c_source  # the stencil's local is contracted
    inputs = program.random_inputs(seed=ranks, **params)
    got = program(**params, **inputs)
    got = got if isinstance(got, tuple) else (got,)
    expected = kelvo.evaluate(kelvo.parse(source), params, inputs)
    for name, array in zip(program.outputs, got):
        assert array.shape == expected[name].shape
        np.testing.assert_array_equal(array, expected[name], err_msg=f"{case}: {name} on {ranks} ranks")


# Outputs left on the ranks: rows of a product (boxes), a 2-D Jacobi whose wavefront gives each
# rank a staircase of tiles (not a box), a 3-D stencil, and a system without inputs.
@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("case", ["matmul", "jacobi2d wavefront of 4x4x4 tiles", "heat3d", "no inputs"])
def test_outputs_left_distributed(case, ranks):
    source, how, contract, params = CASES[case]
    program = kelvo.build(_scheduled(source, how), mpi=ranks, contract=contract, flags=STRICT, timeout=60, gather=False)
    inputs = program.random_inputs(seed=ranks, **params)
    got = program(**params, **inputs)
    got = got if isinstance(got, tuple) else (got,)
    expected = kelvo.evaluate(kelvo.parse(source), params, inputs)
    for name, output in zip(program.outputs, got):
        assert isinstance(output, kelvo.DistributedArray) and output.shape == expected[name].shape
        assert [part.rank for part in output.parts] == list(range(ranks))
        # Every point is held by exactly one rank, with its value.
        count = np.zeros(output.shape, dtype=int)
        for part in output.parts:
            box = tuple(slice(o, o + n) for o, n in zip(part.origin, part.values.shape))
            count[box] += part.held
            np.testing.assert_array_equal(part.values[part.held], expected[name][box][part.held])
            assert not part.values[~part.held].any()
        assert (count == 1).all(), f"{case}: points held {count.min()} to {count.max()} times"
        np.testing.assert_array_equal(output.gather(), expected[name])
        np.testing.assert_array_equal(np.asarray(output), expected[name])
    if case == "matmul" and ranks > 1:
        # No rank keeps more than its rows.
        assert max(part.values.shape[0] for part in got[0].parts) <= -(-params["N"] // ranks)


def test_more_ranks_than_iterations():
    # Three iterations of the distributed dimension on four ranks: the last rank's block holds
    # none, and it still takes part in every exchange and in the gathering.
    source, how, contract, _ = CASES["jacobi1d time outside"]
    program = kelvo.build(_scheduled(source, how), mpi=4, contract=contract, flags=STRICT, timeout=60)
    program.statistics = True
    params = {"T": 3, "N": 3}
    inputs = program.random_inputs(seed=0, **params)
    expected = kelvo.evaluate(kelvo.parse(source), params, inputs)["A"]
    np.testing.assert_array_equal(program(**params, **inputs), expected)
    assert program.last_statistics["storage"][3] == {"A0": 0, "X": 0, "A": 0}
    assert len([e for e in program.last_statistics["exchanges"] if e["rank"] == 3]) == params["T"] + 2


@pytest.mark.parametrize(
    "source, mapping, says",
    [
        (_example("prefix_sum"), None, "schedule dimension 0 carries a dependence ('S' reads 'S')"),
        (
            _example("matmul"),
            "[N] -> { C__init[i, j] -> [0, i, j]; C__reduce[i, j, k] -> [k + 1, i + k, j] }",
            "the updates of the reduction 'C__reduce' into one result run at different values of schedule dimension 1",
        ),
    ],
)
def test_a_schedule_that_cannot_be_distributed_is_refused(source, mapping, says):
    normalized = kelvo.normalize(kelvo.parse(source))
    scheduled = normalized.schedule_auto() if mapping is None else normalized.schedule(mapping)
    with pytest.raises(kelvo.ScheduleError) as refused:
        kelvo.generate(scheduled, mpi=True)
    assert says in str(refused.value).replace("Schedule dimension", "schedule dimension")
    # The plain program of the same schedule is fine.
    assert kelvo.generate(scheduled)
    with pytest.raises(kelvo.ScheduleError):
        kelvo.build(scheduled, mpi=2)


@pytest.mark.parametrize(
    "options, error, says",
    [
        (dict(mpi=0), ValueError, "at least 1 rank"),
        (dict(mpi=True), TypeError, "number of ranks"),
        (dict(mpi=2, openmp=True), ValueError, "cannot use OpenMP as well"),
        (dict(mpi=2, timeout=0), ValueError, "timeout must be a positive number"),
        (dict(hostfile="hosts"), TypeError, "hostfile= goes with mpi=N"),
        (dict(gather=False), TypeError, "gather= goes with mpi=N"),
        (dict(mpi=2, gather=0), TypeError, "gather must be True or False"),
    ],
)
def test_options_are_checked(options, error, says):
    scheduled = kelvo.normalize(kelvo.parse(_example("matmul"))).schedule_auto()
    with pytest.raises(error, match=says):
        kelvo.build(scheduled, **options)


def test_a_missing_mpi_compiler_is_a_build_error(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    scheduled = kelvo.normalize(kelvo.parse(_example("matmul"))).schedule_auto()
    with pytest.raises(kelvo.BuildError, match="mpicc not found"):
        kelvo.build(scheduled, mpi=2)


# An external function that ends the process, or never returns, at the value 2.
FAILING = """
#include <stdlib.h>
#include <unistd.h>
float f(float x) {
    if (x == 2.0f) {
        if (FAIL) {
            fprintf(stderr, "f refuses 2\\n");
            exit(5);
        }
        for (;;) {
            sleep(1);
        }
    }
    return x;
}
"""

EXTERNAL = """
affine ext [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = f(X[i]);
.
"""


def test_a_failing_rank_raises_and_a_hung_run_is_stopped(tmp_path):
    scheduled = kelvo.normalize(kelvo.parse(EXTERNAL)).schedule_auto()
    x = np.arange(6, dtype=np.float32)
    failing = kelvo.build(scheduled, mpi=2, externals="#include <stdio.h>\n#define FAIL 1\n" + FAILING, timeout=60)
    np.testing.assert_array_equal(failing(6, x * 0 + 1), x * 0 + 1)  # runs when no value is 2
    with pytest.raises(RuntimeError, match=r"failed \(exit status [1-9]"):
        failing(6, x)
    hanging = kelvo.build(scheduled, mpi=2, externals="#include <stdio.h>\n#define FAIL 0\n" + FAILING, timeout=3)
    started = time.monotonic()
    with pytest.raises(TimeoutError, match="did not finish within 3 s"):
        hanging(6, x)
    assert time.monotonic() - started < 30
    # Every rank was stopped with the run.
    time.sleep(0.5)
    running = subprocess.run(["pgrep", "-f", str(hanging.executable)], capture_output=True, text=True)
    assert running.stdout.strip() == ""


def test_run_and_compile_on_the_command_line(tmp_path):
    jacobi = str(EXAMPLES / "jacobi1d.kelvo")
    command = [sys.executable, "-m", "kelvo", "run", jacobi, "-p", "T=5", "-p", "N=50", "--contract", "--flags", "-O2"]
    plain = subprocess.run(command, capture_output=True, text=True, timeout=120)
    distributed = subprocess.run(
        command + ["--ranks", "3", "--statistics"], capture_output=True, text=True, timeout=120
    )
    assert plain.returncode == 0 and distributed.returncode == 0, distributed.stderr
    # The same random inputs give the same output.
    sums = [next(line for line in run.stdout.splitlines() if "output A" in line) for run in (plain, distributed)]
    assert sums[0] == sums[1]
    assert distributed.stdout.split("(")[2].split(")")[0].endswith(".mpi")
    # Each rank reports what it exchanged and stored.
    reported = [line for line in distributed.stdout.splitlines() if line.startswith("rank ")]
    assert [line.split(":")[0] for line in reported] == ["rank 0", "rank 1", "rank 2"]
    assert all("exchanges; stores A " in line and " A0 " in line and " X " in line for line in reported)
    # Left on the ranks, the output is the same, and each rank says how many points it holds.
    kept = subprocess.run(command + ["--ranks", "3", "--distributed"], capture_output=True, text=True, timeout=120)
    assert kept.returncode == 0, kept.stderr
    line = next(line for line in kept.stdout.splitlines() if "output A" in line)
    assert line.startswith(sums[0] + ", points held by rank 0 ")
    assert sum(int(held.split()[-1]) for held in line.split("points held by ")[1].split(", ")) == 50
    alone = subprocess.run(command + ["--distributed"], capture_output=True, text=True, timeout=120)
    assert alone.returncode == 2 and "--distributed goes with --ranks N" in alone.stderr

    refused = subprocess.run(
        [sys.executable, "-m", "kelvo", "run", str(EXAMPLES / "prefix_sum.kelvo"), "-p", "N=5", "--ranks", "2"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert refused.returncode == 1 and "cannot be distributed" in refused.stderr

    # A standalone program: parameters, then raw files.
    c_file = tmp_path / "matmul.c"
    subprocess.run(
        [sys.executable, "-m", "kelvo", "compile", str(EXAMPLES / "matmul.kelvo"), "--mpi", "-o", str(c_file)],
        check=True,
        timeout=120,
    )
    subprocess.run(["mpicc", *STRICT, "-o", str(tmp_path / "matmul"), str(c_file), "-lm"], check=True, timeout=120)
    a = np.arange(16, dtype=np.float32).reshape(4, 4)
    b = np.arange(16, 32, dtype=np.float32).reshape(4, 4)
    a.tofile(tmp_path / "a.raw")
    b.tofile(tmp_path / "b.raw")
    # mpirun as kelvo.build launches it.
    launcher = kelvo.build(kelvo.normalize(kelvo.parse(_example("matmul"))), mpi=2).command()[:-1]
    files = [str(tmp_path / name) for name in ("a.raw", "b.raw", "c.raw")]
    run = subprocess.run(launcher + [str(tmp_path / "matmul"), "4", *files], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.fromfile(files[2], dtype=np.float32).reshape(4, 4), a @ b)
    # With --distributed, each rank writes its rows of the product, the mask of what it holds and
    # its box.
    kept = subprocess.run(launcher + [str(tmp_path / "matmul"), "--distributed", "4", *files[:2], files[2] + "d"],
                          capture_output=True, text=True, timeout=120)
    assert kept.returncode == 0, kept.stderr
    assert not os.path.exists(files[2] + "d")
    for rank, rows in enumerate([(0, 2), (2, 2)]):
        stem = f"{files[2]}d.{rank}"
        box = pathlib.Path(stem + ".box").read_text().splitlines()[1:]
        assert box == [f"min {rows[0]} 0", f"size {rows[1]} 4"]
        values = np.fromfile(stem, dtype=np.float32).reshape(rows[1], 4)
        np.testing.assert_array_equal(values, (a @ b)[rows[0]:rows[0] + rows[1]])
        assert np.fromfile(stem + ".held", dtype=np.uint8).tolist() == [1] * 8
    # A wrong input file is refused with its name, not read past its end.
    (tmp_path / "short.raw").write_bytes(b"\0" * 12)
    files[0] = str(tmp_path / "short.raw")
    short = subprocess.run(launcher + [str(tmp_path / "matmul"), "4", *files], capture_output=True, text=True, timeout=120)
    assert short.returncode != 0 and "short.raw must hold exactly 16 values" in short.stderr


@pytest.mark.parametrize("ranks, blocks", [(1, [(0, 9)]), (2, [(0, 4), (5, 9)]), (3, [(0, 3), (4, 7), (8, 9)])])
def test_halo_volume_and_storage_per_rank(ranks, blocks):
    # The 2-D Jacobi with time outside splits its rows in blocks. After each step a rank sends the
    # N - 2 interior values of its first and last row to each neighbour, which reads them in the
    # next step, and receives as many; it stores two time planes of its rows and of one halo row
    # for each neighbour, and its rows of the input and of the output, never the whole grid.
    T, N = 4, 10
    source, how, _, _ = CASES["jacobi2d time outside"]
    program = kelvo.build(_scheduled(source, how), mpi=ranks, contract=True, flags=STRICT, timeout=60)
    program.statistics = True
    inputs = program.random_inputs(seed=5, T=T, N=N)
    np.testing.assert_array_equal(
        program(T=T, N=N, **inputs), kelvo.evaluate(kelvo.parse(source), {"T": T, "N": N}, inputs)["A"]
    )
    statistics = program.last_statistics
    for rank, (lo, hi) in enumerate(blocks):
        neighbours = (lo > 0) + (hi < N - 1)
        mine = [e for e in statistics["exchanges"] if e["rank"] == rank]
        # One exchange after each step t = 0 .. T and after the output (step T + 1), in order.
        assert [e["step"] for e in mine] == [(t,) for t in range(T + 2)]
        for exchange in mine:
            halo = neighbours * (N - 2) if exchange["step"][0] < T else 0
            assert (exchange["sent"], exchange["received"]) == (halo, halo), exchange
        rows = (hi - lo + 1) * N
        assert statistics["storage"][rank] == {"X": 2 * (rows + neighbours * N), "A0": rows, "A": rows}
    assert sorted(statistics["exchange_seconds"]) == list(range(ranks))
    assert all(0 <= seconds < 60 for seconds in statistics["exchange_seconds"].values())
    program.statistics = False
    program(T=T, N=N, **inputs)
    assert program.last_statistics is None


def test_random_systems_match_the_evaluator():
    # Random valid systems (the differential generators') under their automatic schedules, plain
    # and tiled: every one that can be distributed computes what the evaluator computes on 3
    # ranks. Among them: an input no equation reads still compiles without a warning (progen 17),
    # and a nested reduction whose local is empty for every parameter value is skipped (widegen
    # 18).
    distributed = 0
    for generator, seed in [(progen, s) for s in (3, 5, 12, 17, 21, 30)] + [(widegen, s) for s in (7, 18)]:
        subject = generator.generate(seed)
        system = kelvo.parse(subject.source)
        params = subject.sample_params(random.Random(seed))
        params = params[0] if isinstance(params, list) else params
        inputs = subject.inputs(params, np.random.default_rng(seed))
        expected = kelvo.evaluate(system, params, inputs)
        normalized = kelvo.normalize(system)
        # The tiled programs leave their outputs on the ranks.
        for scheduled, gather in ((normalized.schedule_auto(), True), (normalized.schedule_auto(tile=2), False)):
            try:
                program = kelvo.build(scheduled, mpi=3, contract=seed % 2 == 1, flags=STRICT, timeout=60, gather=gather)
            except kelvo.ScheduleError as error:
                assert "cannot be distributed" in str(error)
                continue
            distributed += 1
            got = program(**params, **inputs)
            got = got if isinstance(got, tuple) else (got,)
            for name, array in zip(program.outputs, got):
                if not gather:
                    held = np.zeros(array.shape, dtype=int)
                    for part in array.parts:
                        held[tuple(slice(o, o + n) for o, n in zip(part.origin, part.held.shape))] += part.held
                    assert held.max(initial=0) <= 1, f"seed {seed}: a point held by two ranks"
                    array = array.gather()
                np.testing.assert_array_equal(array, expected[name], err_msg=f"seed {seed}, {scheduled.mapping}")
    assert distributed >= 8


def test_a_host_file_names_where_the_ranks_run(tmp_path):
    hosts = tmp_path / "hosts"
    hosts.write_text("localhost slots=2\n")
    scheduled = kelvo.normalize(kelvo.parse(_example("matmul"))).schedule_auto()
    program = kelvo.build(scheduled, mpi=2, hostfile=hosts, flags=STRICT, timeout=60)
    assert program.command()[-3:-1] == ["--hostfile", str(hosts)]
    a, b = (np.random.default_rng(seed).random((6, 6), dtype=np.float32) for seed in (1, 2))
    np.testing.assert_array_equal(program(6, a, b), kelvo.evaluate(scheduled, {"N": 6}, {"A": a, "B": b})["C"])
    # A host file that does not exist is MPI's error, raised with what mpirun said.
    missing = kelvo.build(scheduled, mpi=2, hostfile=tmp_path / "none", timeout=60)
    with pytest.raises(RuntimeError, match="failed"):
        missing(6, a, b)

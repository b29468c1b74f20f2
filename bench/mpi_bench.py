"""The 2-D Jacobi stencil on MPI ranks against one process and OpenMP.

    .venv/bin/python bench/mpi_bench.py [--steps 1000] [--size 4000] [--rounds 3]

The stencil runs with time outside and rows distributed (`X[t, i, j] -> [t, i, j]`), contracted
to two time planes. Variants: the plain program, the OpenMP program on 2 threads, and the MPI
program on 1 and 2 ranks, in turn for each round; each figure is the median over the rounds of the
wall time of one call (for MPI, from the start of mpirun to its end: starting the ranks and reading
and writing the array files included). For MPI the share of each rank's time spent in exchanges
(packing, waiting, unpacking) and the values sent per step are reported too. Every result is
checked against the plain program's.
"""
import argparse
import os
import statistics
import time

import numpy as np

import kelvo

SOURCE = """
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    scheduled = kelvo.normalize(kelvo.parse(SOURCE)).schedule(
        "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [T + 1, i, j] }"
    )
    variants = {
        "plain": kelvo.build(scheduled, contract=True),
        "OpenMP, 2 threads": kelvo.build(scheduled, contract=True, openmp=True),
        "MPI, 1 rank": kelvo.build(scheduled, contract=True, mpi=1, timeout=3600),
        "MPI, 2 ranks": kelvo.build(scheduled, contract=True, mpi=2, timeout=3600),
    }
    for program in variants.values():
        program.statistics = isinstance(program, kelvo.MpiProgram)
    os.environ["OMP_NUM_THREADS"] = "2"
    a0 = np.random.default_rng(0).random((args.size, args.size), dtype=np.float32)
    times = {name: [] for name in variants}
    shares = {name: [] for name in variants}
    expected = None
    for _ in range(args.rounds):
        for name, program in variants.items():
            started = time.perf_counter()
            result = program(args.steps, args.size, a0)
            elapsed = time.perf_counter() - started
            times[name].append(elapsed)
            if expected is None:
                expected = result
            assert np.array_equal(result, expected), name
            if program.statistics:
                seen = program.last_statistics
                shares[name].append(max(seen["exchange_seconds"].values()) / elapsed)
                per_step = max(e["sent"] for e in seen["exchanges"])
    print(f"2-D Jacobi, {args.steps} steps of {args.size}^2, median of {args.rounds} rounds")
    plain = statistics.median(times["plain"])
    for name in variants:
        median = statistics.median(times[name])
        line = f"{name:18} {median:8.3f} s  speed-up over plain {plain / median:5.2f}"
        if shares[name]:
            line += f"  exchanges {100 * statistics.median(shares[name]):5.1f} % of the run"
        print(line)
    print(f"values sent per step by the busiest rank on 2 ranks: {per_step}")


if __name__ == "__main__":
    main()

"""Run by hand: the automatic schedule against hand-written loops compiled with the system compiler.

    .venv/bin/python bench/auto_schedule_bench.py [N]

Times the matrix product (N x N) as Kelvo generates it under a hand-written schedule and under
schedule_auto (untiled, tiled, tiled with OpenMP threads), and as plain C loops, all with -O3
-march=native; prints the best of three runs.
"""

import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

import kelvo
from kelvo.build import find_compiler

REPO = pathlib.Path(__file__).resolve().parents[1]

HAND_MATMUL = """
void hand(long N, float **A, float **B, float **C) {
    for (long i = 0; i < N; i++) for (long j = 0; j < N; j++) C[i][j] = 0.0f;
    for (long i = 0; i < N; i++) for (long k = 0; k < N; k++) for (long j = 0; j < N; j++)
        C[i][j] += A[i][k] * B[k][j];
}
"""


def best(function, repeat=3):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def hand_matmul(n, a, b):
    with tempfile.TemporaryDirectory() as directory:
        source = pathlib.Path(directory) / "hand.c"
        source.write_text(HAND_MATMUL)
        library = pathlib.Path(directory) / "hand.so"
        subprocess.run([find_compiler(), "-O3", "-march=native", "-shared",
                        "-fPIC", "-o", str(library), str(source)], check=True)
        hand = ctypes.CDLL(str(library))
    c = np.zeros((n, n), dtype=np.float32)
    rows = lambda m: (ctypes.c_void_p * n)(*[m.ctypes.data + i * m.strides[0] for i in range(n)])
    pa, pb, pc = rows(a), rows(b), rows(c)
    hand.hand.argtypes = [ctypes.c_long] + [ctypes.c_void_p] * 3
    return best(lambda: hand.hand(n, pa, pb, pc))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    system = kelvo.normalize(kelvo.read(str(REPO / "examples" / "matmul.kelvo")))
    variants = {
        "hand-written schedule (i, j, k)": (system.schedule("{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"), False),
        "schedule_auto()": (system.schedule_auto(), False),
        "schedule_auto(tile=32)": (system.schedule_auto(tile=32), False),
        "schedule_auto(tile=32), openmp": (system.schedule_auto(tile=32), True),
    }
    a = np.random.default_rng(0).random((n, n), dtype=np.float32)
    b = np.random.default_rng(1).random((n, n), dtype=np.float32)
    print(f"matmul N={n}")
    print(f"  {'plain C loops i,k,j (-O3)':40s} {hand_matmul(n, a, b):8.3f} s")
    for name, (scheduled, openmp) in variants.items():
        program = kelvo.build(scheduled, openmp=openmp)
        seconds = best(lambda: program(N=n, A=a, B=b))
        print(f"  {name:40s} {seconds:8.3f} s")


if __name__ == "__main__":
    main()

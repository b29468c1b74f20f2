"""``make demo``: the matrix product from source to a tiled C program, run and checked.

Run as ``python examples/demo.py [N]`` with the kelvo package installed (``make demo`` does).
"""

from __future__ import annotations

import pathlib
import sys
import time

import kelvo
from kelvo import _located

EXAMPLE = pathlib.Path(__file__).resolve().parent / "matmul.kelvo"
TILE = 32
# The product C = A B: each C[i, j] starts at 0 (C__init) and adds A[i, k] * B[k, j] for every k
# (C__reduce). The mapping runs 32 x 32 tiles of C, and inside a tile the k loop outside the j loop.
MAPPING = (
    "[N] -> {{ C__init[i, j] -> [floor(i/{t}), floor(j/{t}), 0, i, j, 0]; "
    "C__reduce[i, j, k] -> [floor(i/{t}), floor(j/{t}), 1 + floor(k/{t}), i, k, j] }}"
).format(t=TILE)
# Twice the product, with a newcomer's slip: the constant 2 is written without indices.
FAULTY = EXAMPLE.read_text(encoding="utf-8").replace("A[i, k] * B[k, j]);", "A[i, k] * B[k, j]) * 2;")


def heading(text: str) -> None:
    print(f"\n== {text}")


def indent(text: str, limit: int | None = None) -> str:
    lines = text.rstrip("\n").split("\n")
    shown = lines if limit is None or len(lines) <= limit else lines[:limit] + [f"... ({len(lines) - limit} more lines)"]
    return "\n".join("   " + line for line in shown)


def main(argv: list[str]) -> int:
    n = int(argv[0]) if argv else 512
    print(f"Kelvo {kelvo.__version__} demo: the matrix product C = A B for N = {n}")

    started = time.perf_counter()
    heading(f"1. Source ({EXAMPLE.name})")
    source = EXAMPLE.read_text(encoding="utf-8")
    print(indent(source))

    heading("2. Parsed and checked (kelvo.read), shown in array notation (kelvo.ashow)")
    system = kelvo.read(str(EXAMPLE))
    print(indent(kelvo.ashow(system)))

    heading("3. Normalized (kelvo.normalize): its statements at their identity schedule")
    normalized = kelvo.normalize(system)
    print(indent(repr(normalized)))

    heading(f"4. Scheduled with a tiled mapping ({TILE} x {TILE} tiles)")
    print(indent(MAPPING))
    scheduled = normalized.schedule(MAPPING)
    print("   schedule accepted (covers every instance, injective, respects every dependence)")

    heading("5. Generated C (kelvo.generate): the loop nest")
    c_text = kelvo.generate(scheduled)
    start = c_text.find("// Evaluate every statement")
    end = c_text.find("// Free all allocated memory")
    body = c_text[start:end] if start >= 0 and end > start else c_text
    print(indent(body.replace("\t", "  ").rstrip(), limit=40))
    print(f"   ({len(c_text.splitlines())} lines in all)")
    compiled_at = time.perf_counter()
    print(f"   source to C: {compiled_at - started:.2f} s")

    heading("6. Built with the system C compiler (kelvo.build), run on random inputs")
    try:
        import numpy as np
    except ImportError:
        print("   numpy is not installed: skipping the run (python -m pip install numpy)")
        return 1
    try:
        program = kelvo.build(scheduled)
    except kelvo.BuildError as error:
        print(f"   cannot build: {error}")
        return 1
    how = "found in the cache" if program.from_cache else "compiled"
    print(f"   {how} in {time.perf_counter() - compiled_at:.2f} s: {program.library}")
    rng = np.random.default_rng(0)
    shapes = program.shapes(N=n)
    a = rng.random(shapes["A"], dtype=np.float32)
    b = rng.random(shapes["B"], dtype=np.float32)
    c = program(N=n, A=a, B=b)
    best = program.last_seconds
    for _ in range(2):
        program(N=n, A=a, B=b)
        best = min(best, program.last_seconds)
    gflops = 2 * n**3 / best / 1e9
    print(f"   A, B: random {a.shape} float32; C: {c.shape} {c.dtype}")
    print(f"   time of the generated code: {best * 1000:.1f} ms (best of 3), {gflops:.2f} GFLOP/s")

    heading("7. Checked against numpy")
    numpy_started = time.perf_counter()
    expected = a.astype(np.float64) @ b.astype(np.float64)
    numpy_seconds = time.perf_counter() - numpy_started
    error = float(np.max(np.abs(c - expected) / np.maximum(1.0, np.abs(expected))))
    ok = np.allclose(c, expected, rtol=1e-4, atol=1e-3)
    print(f"   largest relative difference: {error:.2e}  ->  {'OK' if ok else 'MISMATCH'}")
    print(f"   (numpy's float64 product took {numpy_seconds * 1000:.1f} ms)")

    heading("8. A deliberate fault, as `kelvo check` shows it")
    try:
        kelvo.parse(FAULTY)
        print("   the faulty source compiled?!")
        return 1
    except ValueError as fault:
        print(indent(_located.render_all(fault, FAULTY, "matmul_typo.kelvo")))
    print(f"\ndone in {time.perf_counter() - started:.2f} s")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Speed of the C that Kelvo generates, side by side with the same loops written by hand.

    .venv/bin/python bench/codegen_bench.py [--rounds 5] [--only matmul,chain,jacobi2d,prefix]
                                            [--emit build/release/pipeline_bench] [--quick]

For each kernel (the matrix product, a two-product chain, a 2-D Jacobi stencil over time, the
prefix sum) it builds one program per variant: Kelvo's C under the natural mapping (and, for the
matrix product, a tiled mapping written with floor divisions), and the hand-written loops of
bench/codegen/hand.c with gcc -O3 -march=native, clang-16 -O3 and clang-16 -O3 -mllvm -polly,
over flat arrays and over row pointers. Kelvo's C comes in both of its layouts: nested rows
(`float**`, the default of `generate`) and flat (`layout="flat"`: contiguous restrict buffers,
what `kelvo.build` uses). For the
matrix product, the chain and the stencil it also builds Kelvo's automatic schedule
(`schedule_auto` with the kernel's tile sizes, contracted storage) with gcc, once plain and once
with OpenMP, run on one and on two threads. Every program runs once per round, all variants in
turn, so that the noise of this shared machine hits them alike; the figures are the medians over
the rounds of the kernel's thread CPU time and of its wall-clock time (the one that counts for
threads). Outputs are checked against the hand-written flat version (a checksum, relative
tolerance 1e-3).

The generated C comes from `pipeline_bench emit` of the Release build when it exists (see
bench/README.md), otherwise from the kelvo package of the interpreter running this script.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = ROOT / "bench" / "codegen"

GCC = ["gcc", "-O3", "-march=native"]
# Kelvo's C under gcc is compiled as kelvo.build compiles it (gcc 12's loop distribution
# miscompiles some of its loop nests).
KELVO_GCC = GCC + ["-fno-tree-loop-distribution"]
CLANG = ["clang-16", "-O3"]
POLLY = ["clang-16", "-O3", "-mllvm", "-polly"]

# name: source, parameters (name, value, quick value), arrays (name, dimensions, is output),
# mappings by label. Array shapes are N x N (2-D) or N (1-D).
KERNELS = {
    "matmul": {
        "source": ROOT / "examples" / "matmul.kelvo",
        "params": [("N", 1200, 300)],
        "arrays": [("A", 2, False), ("B", 2, False), ("C", 2, True)],
        "mappings": {
            "natural": "{ C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, j, 1 + k] }",
            "tiled": "{ C__init[i, j] -> [0, i, j, 0, 0, 0, 0]; "
            "C__reduce[i, j, k] -> [1, floor(i / 32), floor(j / 256), floor(k / 32), i, k, j] }",
        },
        "auto": {"tile": (32, 256, 32)},
    },
    "chain": {
        "source": HERE / "chain.kelvo",
        "params": [("N", 1000, 250)],
        "arrays": [("A", 2, False), ("B", 2, False), ("C", 2, False), ("D", 2, True)],
        "mappings": {
            "natural": "{ P__init[i, j] -> [0, i, j, 0]; P__reduce[i, j, k] -> [0, i, j, 1 + k]; "
            "D__init[i, j] -> [1, i, j, 0]; D__reduce[i, j, k] -> [1, i, j, 1 + k] }",
        },
        "auto": {"tile": (32, 256, 32)},
    },
    "jacobi2d": {
        "source": HERE / "jacobi2d.kelvo",
        "params": [("T", 20, 4), ("N", 1500, 300)],
        "arrays": [("A0", 2, False), ("A", 2, True)],
        "mappings": {
            "natural": "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [T + 1, i, j] }",
        },
        "auto": {"tile": (8, 32, 512)},
        # The stencil as one writes it by hand: two planes used in turn.
        "hand_planes": True,
    },
    "prefix": {
        "source": ROOT / "examples" / "prefix_sum.kelvo",
        "params": [("N", 30_000_000, 100_000)],
        "arrays": [("X", 1, False), ("S", 1, True)],
        "mappings": {"natural": ""},
    },
}


def harness(name: str, kernel: dict) -> str:
    """A main() that allocates the arrays, fills the inputs, times one call of `name` and prints
    the time and a checksum of the outputs. -DFLAT passes 2-D arrays as flat blocks."""
    params = [p for p, _, _ in kernel["params"]]
    lines = [
        "#include <stdio.h>",
        "#include <stdlib.h>",
        "#include <time.h>",
        "#ifdef FLAT",
        "typedef float* mat;",
        "#else",
        "typedef float** mat;",
        "#endif",
    ]
    formals = [f"long {p}" for p in params]
    formals += [("mat " if dims == 2 else "float* ") + a for a, dims, _ in kernel["arrays"]]
    lines.append(f"void {name}({', '.join(formals)});")
    lines += [
        "static double cpu(void) {",
        "    struct timespec ts;",
        "    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);",
        "    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;",
        "}",
        "static double wall(void) {",
        "    struct timespec ts;",
        "    clock_gettime(CLOCK_MONOTONIC, &ts);",
        "    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;",
        "}",
        "int main(int argc, char** argv) {",
        "    (void)argc;",
    ]
    for position, p in enumerate(params):
        lines.append(f"    long {p} = atol(argv[{position + 1}]);")
    for a, dims, _ in kernel["arrays"]:
        size = "N * N" if dims == 2 else "N"
        lines += [
            f"    float* {a}_data = malloc(sizeof(float) * {size});",
            f"    for (long x = 0; x < {size}; x++) {a}_data[x] = (float)((x * 7919) % 1000) / 1000.0f;",
        ]
        if dims == 2:
            lines += [
                "#ifdef FLAT",
                f"    mat {a} = {a}_data;",
                "#else",
                f"    mat {a} = malloc(sizeof(float*) * N);",
                f"    for (long r = 0; r < N; r++) {a}[r] = {a}_data + r * N;",
                "#endif",
            ]
        else:
            lines.append(f"    float* {a} = {a}_data;")
    actuals = params + [a for a, _, _ in kernel["arrays"]]
    lines += [
        "    double start = cpu();",
        "    double start_wall = wall();",
        f"    {name}({', '.join(actuals)});",
        "    double seconds = cpu() - start;",
        "    double seconds_wall = wall() - start_wall;",
        "    double sum = 0;",
    ]
    for a, dims, out in kernel["arrays"]:
        if out:
            size = "N * N" if dims == 2 else "N"
            lines.append(f"    for (long x = 0; x < {size}; x++) sum += {a}_data[x] * (double)(x % 13);")
    lines += ['    printf("%.6f %.6f %.9g\\n", seconds, seconds_wall, sum);', "    return 0;", "}"]
    return "\n".join(lines) + "\n"


def emit(emitter: pathlib.Path, source: pathlib.Path, mapping: str) -> str:
    if not emitter.exists():
        import kelvo

        return kelvo.generate(kelvo.normalize(kelvo.read(str(source))).schedule(mapping))
    result = subprocess.run(
        [str(emitter), "emit", str(source), mapping], capture_output=True, text=True
    )
    if result.returncode != 0:
        sys.exit(f"generating C for {source.name} failed:\n{result.stderr}")
    return result.stdout


def emit_flat(source: pathlib.Path, mapping: str) -> str:
    import kelvo

    return kelvo.generate(kelvo.normalize(kelvo.read(str(source))).schedule(mapping), layout="flat")


def emit_auto(source: pathlib.Path, tile, openmp: bool, layout: str = "rows") -> tuple[str, str]:
    """The C of the automatic schedule with contracted storage, and the mapping it used."""
    import kelvo

    scheduled = kelvo.normalize(kelvo.read(str(source))).schedule_auto(tile=tile)
    return kelvo.generate(scheduled, openmp=openmp, contract=True, layout=layout), scheduled.mapping


def compile_program(command: list[str], sources: list[pathlib.Path], output: pathlib.Path, flat: bool):
    full = command + (["-DFLAT"] if flat else []) + [str(s) for s in sources] + ["-o", str(output), "-lm"]
    result = subprocess.run(full, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"compiling failed: {' '.join(full)}\n{result.stderr}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default=",".join(KERNELS))
    parser.add_argument("--emit", type=pathlib.Path, default=ROOT / "build" / "release" / "pipeline_bench")
    parser.add_argument("--quick", action="store_true", help="small sizes, to check the setup")
    parser.add_argument("--keep", type=pathlib.Path, help="keep the programs in this directory")
    parser.add_argument("--hand-only", action="store_true", help="only the hand-written loops")
    args = parser.parse_args()

    work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="kelvo-codegen-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    hand = HERE / "hand.c"
    for name in args.only.split(","):
        kernel = KERNELS[name]
        values = [str(quick if args.quick else full) for _, full, quick in kernel["params"]]
        directory = work / name
        directory.mkdir(exist_ok=True)
        main_c = directory / "main.c"
        main_c.write_text(harness(name, kernel))

        # label -> program
        variants: dict[str, tuple[pathlib.Path, dict]] = {}

        def build(label: str, command: list[str], sources: list[pathlib.Path], flat: bool, threads=None) -> None:
            program = directory / label.replace(" ", "_").replace("/", "_")
            compile_program(command, sources + [main_c], program, flat)
            variants[label] = (program, {} if threads is None else {"OMP_NUM_THREADS": str(threads)})

        build("hand flat gcc", GCC, [hand], True)
        build("hand flat clang", CLANG, [hand], True)
        build("hand flat polly", POLLY, [hand], True)
        build("hand rows gcc", GCC, [hand], False)
        build("hand rows polly", POLLY, [hand], False)
        if kernel.get("hand_planes"):
            build("hand 2 planes gcc", GCC + ["-DTWO_PLANES"], [hand], True)
            build("hand 2 planes clang", CLANG + ["-DTWO_PLANES"], [hand], True)
            build("hand 2 planes polly", POLLY + ["-DTWO_PLANES"], [hand], True)
        for label, mapping in ({} if args.hand_only else kernel["mappings"]).items():
            generated = directory / f"kelvo_{label}.c"
            generated.write_text(emit(args.emit, kernel["source"], mapping))
            build(f"kelvo {label} gcc", KELVO_GCC, [generated], False)
            build(f"kelvo {label} clang", CLANG, [generated], False)
            build(f"kelvo {label} polly", POLLY, [generated], False)
            flat = directory / f"kelvo_{label}_flat.c"
            flat.write_text(emit_flat(kernel["source"], mapping))
            build(f"kelvo {label} flat gcc", KELVO_GCC, [flat], True)
            build(f"kelvo {label} flat clang", CLANG, [flat], True)
            build(f"kelvo {label} flat polly", POLLY, [flat], True)
        if "auto" in kernel and not args.hand_only:
            tile = kernel["auto"]["tile"]
            text, mapping = emit_auto(kernel["source"], tile, False)
            plain = directory / "kelvo_auto.c"
            plain.write_text(text)
            build("kelvo auto gcc", KELVO_GCC, [plain], False)
            text, _ = emit_auto(kernel["source"], tile, False, "flat")
            plain_flat = directory / "kelvo_auto_flat.c"
            plain_flat.write_text(text)
            build("kelvo auto flat gcc", KELVO_GCC, [plain_flat], True)
            text, _ = emit_auto(kernel["source"], tile, True)
            threaded = directory / "kelvo_auto_omp.c"
            threaded.write_text(text)
            build("kelvo auto omp 1t", KELVO_GCC + ["-fopenmp"], [threaded], False, threads=1)
            build("kelvo auto omp 2t", KELVO_GCC + ["-fopenmp"], [threaded], False, threads=2)
            contracted = [line.strip() for line in text.splitlines() if line.strip().startswith("/* Kelvo:")]
            print(f"{name}: schedule_auto(tile={tile}): {mapping}")
            print(f"{name}: {'; '.join(contracted) or 'no local contracted'}")
            text, mapping = emit_auto(kernel["source"], None, False)
            untiled = directory / "kelvo_auto_untiled.c"
            untiled.write_text(text)
            build("kelvo auto untiled gcc", KELVO_GCC, [untiled], False)
            print(f"{name}: schedule_auto(): {mapping}")

        times: dict[str, list[float]] = {label: [] for label in variants}
        walls: dict[str, list[float]] = {label: [] for label in variants}
        sums: dict[str, float] = {}
        for _ in range(args.rounds):
            for label, (program, environment) in variants.items():
                out = subprocess.run(
                    [str(program), *values], capture_output=True, text=True, check=True,
                    env={**os.environ, **environment},
                )
                seconds, seconds_wall, checksum = out.stdout.split()
                times[label].append(float(seconds))
                walls[label].append(float(seconds_wall))
                sums[label] = float(checksum)

        reference = sums["hand flat gcc"]
        base = statistics.median(times["hand flat gcc"])
        rows_gcc = statistics.median(times["hand rows gcc"])
        print(f"\n{name} ({', '.join(f'{p}={v}' for (p, _, _), v in zip(kernel['params'], values))}),"
              f" median of {args.rounds} rounds; ratios to hand flat gcc and to hand rows gcc")
        for label, samples in times.items():
            median = statistics.median(samples)
            spread = (max(samples) - min(samples)) / median if median > 0 else 0.0
            ok = abs(sums[label] - reference) <= 1e-3 * max(abs(reference), 1.0)
            wall = statistics.median(walls[label])
            print(f"  {label:22s} {median:9.4f} s  x{median / base:5.2f}  x{median / rows_gcc:5.2f}"
                  f"  wall {wall:9.4f} s  (spread {100 * spread:4.1f} %){'' if ok else '  CHECKSUM DIFFERS'}")
        if "kelvo auto gcc" in walls:
            # The automatic schedule against the best hand-written loops, in wall-clock time.
            hands = [label for label in walls if label.startswith("hand flat") or label.startswith("hand 2 planes")]
            for auto in ("kelvo auto gcc", "kelvo auto flat gcc", "kelvo auto omp 1t", "kelvo auto omp 2t",
                         "kelvo auto untiled gcc"):
                mine = statistics.median(walls[auto])
                ratios = ", ".join(f"{h.removeprefix('hand ')} x{mine / statistics.median(walls[h]):.2f}" for h in hands)
                print(f"  {auto} (wall) against {ratios}")
            one = statistics.median(walls["kelvo auto omp 1t"])
            two = statistics.median(walls["kelvo auto omp 2t"])
            print(f"  speed-up on 2 threads: {one / two:.2f}")
        if "kelvo tiled gcc" in times:
            tiled = statistics.median(times["kelvo tiled gcc"])
            natural = statistics.median(times["kelvo natural gcc"])
            print(f"  tiled / natural (gcc): {tiled / natural:.2f}")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

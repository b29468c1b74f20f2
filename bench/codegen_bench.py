#!/usr/bin/env python3
"""Speed of the C that Kelvo generates, side by side with the same loops written by hand.

    .venv/bin/python bench/codegen_bench.py [--rounds 5] [--only gemm,2mm,...] [--quick]
                                            [--timeout 1800] [--emit build/release/pipeline_bench]
                                            [--keep DIR] [--hand-only]

Kernels: the matrix product, a two-product chain, a 2-D Jacobi stencil keeping its whole
history and the prefix sum (the first four), and six PolyBench-style kernels at PolyBench's
LARGE sizes: gemm, 2mm, syrk, jacobi-2d, heat-3d and fdtd-2d (bench/codegen/<name>.kelvo).

For each kernel it builds one program per variant: the hand-written loops of
bench/codegen/hand.c with gcc -O3 -march=native, clang-16 -O3 and clang-16 -O3 -mllvm -polly
over flat arrays; Kelvo's C under the kernel's hand mappings (the textbook loop order); Kelvo's
automatic schedule (`schedule_auto` with the kernel's tile sizes, contracted storage) with gcc,
once plain and once with OpenMP, run on one and on two threads; and, when the package accepts
it, `schedule_auto(tile=True)` (its own tile sizes). Kelvo's C is compiled with kelvo.build's
gcc flags (KELVO_GCC). The first four kernels also build the design's row-pointer interface
(`float**`): the hand loops over row pointers and Kelvo's nested-rows layout (the default of
`generate`), Kelvo's hand mappings under clang and Polly too, and the untiled automatic
schedule; the six PolyBench kernels use the flat layout only (contiguous restrict buffers, what
`kelvo.build` uses), with contracted storage under their hand mappings as well (their locals
over time would otherwise hold every step: gigabytes at the full sizes).

Every program runs once per round, all variants in turn, so that the noise of this shared
machine hits them alike; the figures are the medians over the rounds of the kernel's thread CPU
time and of its wall-clock time (the one that counts for threads), with their ratios to the
best hand-written build. Every variant's outputs are checked against the hand-written loops
over flat arrays under gcc: a checksum (relative tolerance 1e-3) on every round and, on the
first round, every element (numpy.allclose, relative tolerance 1e-3). A variant that computes
wrong values, cannot be generated, compiled or run, or runs longer than --timeout, is reported in
the table and in a summary at the end; the run goes on with the other variants, and ends with
status 1 when a variant computed wrong values, failed to compile or failed to run.

The generated C in the nested-rows layout comes from `pipeline_bench emit` of the Release build
when it exists (see bench/README.md); everything else from the kelvo package of the interpreter
running this script.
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
import time
from typing import NamedTuple

ROOT = pathlib.Path(__file__).resolve().parent.parent
HERE = ROOT / "bench" / "codegen"

GCC = ["gcc", "-O3", "-march=native"]
# Kelvo's C under gcc is compiled as kelvo.build compiles it (gcc 12's loop distribution
# miscompiles some of its loop nests).
KELVO_GCC = GCC + ["-falign-loops=64", "-fno-tree-loop-distribution"]
CLANG = ["clang-16", "-O3"]
POLLY = ["clang-16", "-O3", "-mllvm", "-polly"]

# The reference every variant is checked against.
REFERENCE = "hand flat gcc"
# Tolerances of the checks: relative on the checksum, and relative and absolute (scaled by the
# largest magnitude of the reference) on every element.
CHECKSUM_RTOL = 1e-3
ELEMENT_RTOL = 1e-3
ELEMENT_ATOL = 1e-5


class Array(NamedTuple):
    """An argument of the kernel's function: its extents (C expressions over the parameters,
    row-major; () for a scalar), whether it is an output, and, for a scalar input, its value."""

    name: str
    shape: tuple[str, ...]
    output: bool = False
    value: float | None = None


def square(name: str, output: bool = False) -> Array:
    return Array(name, ("N", "N"), output)


def vector(name: str, output: bool = False) -> Array:
    return Array(name, ("N",), output)


ALPHA_BETA = [Array("alpha", (), value=1.5), Array("beta", (), value=1.2)]

# name: source, C function (the kernel's name when absent), parameters (name, value, quick
# value), arrays in the order of the function's arguments after the parameters (inputs first),
# hand mappings by label, automatic schedule's tile sizes, "rows" for the variants over row
# pointers (2-D arrays at most), "contract" for contracted storage under the hand mappings.
KERNELS = {
    "matmul": {
        "source": ROOT / "examples" / "matmul.kelvo",
        "params": [("N", 1200, 300)],
        "arrays": [square("A"), square("B"), square("C", True)],
        "mappings": {
            "natural": "{ C__init[i, j] -> [i, j, 0]; C__reduce[i, j, k] -> [i, j, 1 + k] }",
            "tiled": "{ C__init[i, j] -> [0, i, j, 0, 0, 0, 0]; "
            "C__reduce[i, j, k] -> [1, floor(i / 32), floor(j / 256), floor(k / 32), i, k, j] }",
        },
        "auto": {"tile": (32, 256, 32)},
        "rows": True,
    },
    "chain": {
        "source": HERE / "chain.kelvo",
        "params": [("N", 1000, 250)],
        "arrays": [square("A"), square("B"), square("C"), square("D", True)],
        "mappings": {
            "natural": "{ P__init[i, j] -> [0, i, j, 0]; P__reduce[i, j, k] -> [0, i, j, 1 + k]; "
            "D__init[i, j] -> [1, i, j, 0]; D__reduce[i, j, k] -> [1, i, j, 1 + k] }",
        },
        "auto": {"tile": (32, 256, 32)},
        "rows": True,
    },
    "jacobi2d": {
        "source": HERE / "jacobi2d.kelvo",
        "params": [("T", 20, 4), ("N", 1500, 300)],
        "arrays": [square("A0"), square("A", True)],
        "mappings": {
            "natural": "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [T + 1, i, j] }",
        },
        "auto": {"tile": (8, 32, 512)},
        "rows": True,
        # The stencil as one writes it by hand: two planes used in turn.
        "hand_planes": True,
    },
    "prefix": {
        "source": ROOT / "examples" / "prefix_sum.kelvo",
        "params": [("N", 30_000_000, 100_000)],
        "arrays": [vector("X"), vector("S", True)],
        "mappings": {"natural": ""},
        "rows": True,
    },
    # PolyBench-style kernels, PolyBench/C 4.2's LARGE sizes, in float. The hand mappings give
    # the loop order of PolyBench's code (hand.c): i, then k, then j for gemm and syrk; i, j, k
    # for both products of 2mm; time outermost, then the rows for the stencils.
    "gemm": {
        "source": HERE / "gemm.kelvo",
        "function": "kernel_gemm",
        "params": [("NI", 1000, 100), ("NJ", 1100, 110), ("NK", 1200, 120)],
        "arrays": ALPHA_BETA + [Array("Cin", ("NI", "NJ")), Array("A", ("NI", "NK")), Array("B", ("NK", "NJ")),
                                Array("C", ("NI", "NJ"), True)],
        "mappings": {
            "textbook": "{ C_NR__init[i, j] -> [i, 0, 0, j]; C_NR__reduce[i, j, k] -> [i, 1, k, j]; "
            "C[i, j] -> [i, 2, 0, j] }",
        },
        "auto": {"tile": (32, 256, 32)},
        "contract": True,
    },
    "2mm": {
        "source": HERE / "2mm.kelvo",
        "function": "kernel_2mm",
        "params": [("NI", 800, 80), ("NJ", 900, 90), ("NK", 1100, 110), ("NL", 1200, 120)],
        "arrays": ALPHA_BETA + [Array("A", ("NI", "NK")), Array("B", ("NK", "NJ")), Array("C", ("NJ", "NL")),
                                Array("Din", ("NI", "NL")), Array("D", ("NI", "NL"), True)],
        "mappings": {
            "textbook": "[NI, NJ, NK, NL] -> { tmp__init[i, j] -> [0, i, j, 0]; "
            "tmp__reduce[i, j, k] -> [0, i, j, 1 + k]; D_NR__init[i, l] -> [1, i, l, 0]; "
            "D_NR__reduce[i, l, j] -> [1, i, l, 1 + j]; D[i, l] -> [1, i, l, 1 + NJ] }",
        },
        "auto": {"tile": (32, 256, 32)},
        "contract": True,
    },
    "syrk": {
        "source": HERE / "syrk.kelvo",
        "function": "kernel_syrk",
        "params": [("N", 1200, 120), ("M", 1000, 100)],
        "arrays": ALPHA_BETA + [Array("Cin", ("N", "N")), Array("A", ("N", "M")), Array("C", ("N", "N"), True)],
        "mappings": {
            "textbook": "{ C_NR__init[i, j] -> [i, 0, 0, j]; C_NR__reduce[i, j, k] -> [i, 1, k, j]; "
            "C[i, j] -> [i, 2, 0, j] }",
        },
        "auto": {"tile": (32, 256, 32)},
        "contract": True,
    },
    # A time step of jacobi-2d and heat-3d is PolyBench's: two sweeps (A to B, then B to A).
    "jacobi-2d": {
        "source": HERE / "jacobi-2d.kelvo",
        "function": "kernel_jacobi_2d",
        "params": [("T", 500, 10), ("N", 1300, 130)],
        "arrays": [Array("A0", ("N", "N")), Array("A", ("N", "N"), True)],
        "mappings": {"textbook": "[T, N] -> { X[t, i, j] -> [t, i, j]; A[i, j] -> [2T + 1, i, j] }"},
        "auto": {"tile": (8, 32, 512)},
        "contract": True,
    },
    "heat-3d": {
        "source": HERE / "heat-3d.kelvo",
        "function": "kernel_heat_3d",
        "params": [("T", 500, 10), ("N", 120, 20)],
        "arrays": [Array("A0", ("N", "N", "N")), Array("A", ("N", "N", "N"), True)],
        "mappings": {
            "textbook": "[T, N] -> { X[t, i, j, k] -> [t, i, j, k]; A[i, j, k] -> [2T + 1, i, j, k] }",
        },
        "auto": {"tile": (4, 8, 8, 128)},
        "contract": True,
    },
    "fdtd-2d": {
        "source": HERE / "fdtd-2d.kelvo",
        "function": "kernel_fdtd_2d",
        "params": [("T", 500, 10), ("NX", 1000, 100), ("NY", 1200, 120)],
        "arrays": [Array("fict", ("T",))]
        + [Array(a, ("NX", "NY")) for a in ("ex0", "ey0", "hz0")]
        + [Array(a, ("NX", "NY"), True) for a in ("ex", "ey", "hz")],
        "mappings": {
            "textbook": "[T, NX, NY] -> { EY[t, i, j] -> [t, 0, i, j]; EX[t, i, j] -> [t, 1, i, j]; "
            "HZ[t, i, j] -> [t, 2, i, j]; ex[i, j] -> [T + 1, 0, i, j]; ey[i, j] -> [T + 1, 1, i, j]; "
            "hz[i, j] -> [T + 1, 2, i, j] }",
        },
        "auto": {"tile": (8, 32, 512)},
        "contract": True,
    },
}


def size(array: Array) -> str:
    return " * ".join(f"({extent})" for extent in array.shape) or "1"


def harness(function: str, kernel: dict) -> str:
    """A main() that allocates the arrays, fills them, times one call of `function` and prints
    the time and a checksum of the outputs; with $KELVO_BENCH_DUMP set, it also writes the
    outputs there (raw floats, one after the other). -DFLAT passes every array as one flat block;
    without it, 2-D arrays go as tables of row pointers."""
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
    formals += [("mat " if len(a.shape) == 2 else "float* ") + a.name for a in kernel["arrays"]]
    lines.append(f"void {function}({', '.join(formals)});")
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
    for index, a in enumerate(kernel["arrays"]):
        lines.append(f"    float* {a.name}_data = malloc(sizeof(float) * {size(a)});")
        if a.value is not None:
            lines.append(f"    {a.name}_data[0] = {float(a.value)!r}f;")
        else:
            # The same pseudo-random values in [0, 1) for every variant, other ones per array.
            lines.append(
                f"    for (long x = 0; x < {size(a)}; x++) "
                f"{a.name}_data[x] = (float)(((x + {101 * index}) * 7919) % 1000) / 1000.0f;"
            )
        if len(a.shape) == 2:
            lines += [
                "#ifdef FLAT",
                f"    mat {a.name} = {a.name}_data;",
                "#else",
                f"    mat {a.name} = malloc(sizeof(float*) * ({a.shape[0]}));",
                f"    for (long r = 0; r < {a.shape[0]}; r++) {a.name}[r] = {a.name}_data + r * ({a.shape[1]});",
                "#endif",
            ]
        else:
            lines.append(f"    float* {a.name} = {a.name}_data;")
    actuals = params + [a.name for a in kernel["arrays"]]
    lines += [
        "    double start = cpu();",
        "    double start_wall = wall();",
        f"    {function}({', '.join(actuals)});",
        "    double seconds = cpu() - start;",
        "    double seconds_wall = wall() - start_wall;",
        "    double sum = 0;",
        '    const char* dump_path = getenv("KELVO_BENCH_DUMP");',
        '    FILE* dump = dump_path ? fopen(dump_path, "wb") : NULL;',
    ]
    for a in kernel["arrays"]:
        if a.output:
            lines += [
                f"    for (long x = 0; x < {size(a)}; x++) sum += {a.name}_data[x] * (double)(1 + x % 13);",
                f"    if (dump) fwrite({a.name}_data, sizeof(float), {size(a)}, dump);",
            ]
    lines += [
        "    if (dump) fclose(dump);",
        '    printf("%.6f %.6f %.9g\\n", seconds, seconds_wall, sum);',
        "    return 0;",
        "}",
    ]
    return "\n".join(lines) + "\n"


class Generator:
    """Kelvo's C for one kernel's source: normalized once, each automatic schedule computed once."""

    def __init__(self, source: pathlib.Path, emitter: pathlib.Path):
        self.source = source
        self.emitter = emitter
        self._normalized = None
        self._auto: dict = {}

    def normalized(self):
        import kelvo

        if self._normalized is None:
            self._normalized = kelvo.normalize(kelvo.read(str(self.source)))
        return self._normalized

    def mapped(self, mapping: str, layout: str, contract: bool) -> str:
        """The C under a hand mapping. The nested-rows layout comes from `pipeline_bench emit`
        when the Release build exists (it has no contraction)."""
        import kelvo

        if layout == "rows" and not contract and self.emitter.exists():
            result = subprocess.run(
                [str(self.emitter), "emit", str(self.source), mapping], capture_output=True, text=True
            )
            if result.returncode != 0:
                raise RuntimeError(f"pipeline_bench emit failed: {result.stderr.strip()}")
            return result.stdout
        scheduled = self.normalized().schedule(mapping)
        if layout == "rows":  # also with a package that predates the layout argument
            return kelvo.generate(scheduled, contract=contract)
        return kelvo.generate(scheduled, contract=contract, layout="flat")

    def scheduled_auto(self, tile):
        key = repr(tile)
        if key not in self._auto:
            try:
                self._auto[key] = self.normalized().schedule_auto(tile=tile)
            except Exception as error:  # remembered, so that every variant of it says so
                self._auto[key] = error
        if isinstance(self._auto[key], Exception):
            raise self._auto[key]
        return self._auto[key]

    def auto(self, tile, layout: str, openmp: bool) -> tuple[str, str]:
        """The C of the automatic schedule with contracted storage, and the mapping it used."""
        import kelvo

        scheduled = self.scheduled_auto(tile)
        if layout == "rows":
            return kelvo.generate(scheduled, openmp=openmp, contract=True), scheduled.mapping
        return kelvo.generate(scheduled, openmp=openmp, contract=True, layout="flat"), scheduled.mapping


_TILE_TRUE: list[str | None] = []


def tile_true_unsupported() -> str | None:
    """None when the kelvo package accepts `schedule_auto(tile=True)` (the scheduler picks the
    tile sizes), else what it said. Asked once, of the matrix product."""
    if not _TILE_TRUE:
        import kelvo

        try:
            kelvo.normalize(kelvo.read(str(ROOT / "examples" / "matmul.kelvo"))).schedule_auto(tile=True)
            _TILE_TRUE.append(None)
        except (TypeError, ValueError) as error:
            _TILE_TRUE.append(f"{type(error).__name__}: {error}")
    return _TILE_TRUE[0]


def contracted(path: pathlib.Path) -> str:
    """The locals a generated program says it contracted."""
    notes = [line.strip() for line in path.read_text().splitlines() if line.strip().startswith("/* Kelvo:")]
    return "; ".join(notes) or "no local contracted"


def one_line(error: BaseException | str, limit: int = 300) -> str:
    text = error if isinstance(error, str) else f"{type(error).__name__}: {error}"
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 3] + "..."


class Variant:
    def __init__(self, label: str):
        self.label = label
        self.program: pathlib.Path | None = None
        self.environment: dict[str, str] = {}
        self.failure: str | None = None  # generation, compilation or run failure
        self.failure_kind: str = ""
        self.times: list[float] = []
        self.walls: list[float] = []
        self.sums: list[float] = []
        self.element_check: str | None = None  # "ok", or what differs; None when not checked

    def fail(self, kind: str, message: str) -> None:
        self.failure_kind = kind
        self.failure = message


def run_kernel(name: str, kernel: dict, args, work: pathlib.Path, problems: list[str]) -> bool:
    """Builds, runs and reports one kernel. Returns False when a variant computed wrong values or
    failed to compile or run."""
    function = kernel.get("function", name)
    values = [str(quick if args.quick else full) for _, full, quick in kernel["params"]]
    rows = kernel.get("rows", False)
    contract = kernel.get("contract", False)
    directory = work / name
    directory.mkdir(exist_ok=True)
    main_c = directory / "main.c"
    main_c.write_text(harness(function, kernel))
    hand = HERE / "hand.c"
    # Only this kernel's function of hand.c (Polly takes a minute over all of them).
    one = ["-DONE_KERNEL", f"-DKERNEL_{function}"]
    generator = Generator(kernel["source"], args.emit)

    variants: list[Variant] = []

    def build(label: str, command: list[str], sources: list[pathlib.Path], flat: bool, threads=None) -> None:
        variant = Variant(label)
        variants.append(variant)
        program = directory / label.replace(" ", "_").replace("/", "_").replace("=", "_")
        full = command + (["-DFLAT"] if flat else []) + [str(s) for s in sources]
        full += [str(main_c), "-o", str(program), "-lm"]
        result = subprocess.run(full, capture_output=True, text=True)
        if result.returncode != 0:
            variant.fail("COMPILATION FAILED", f"{' '.join(full)}: {result.stderr.strip()}")
            return
        variant.program = program
        if threads is not None:
            variant.environment = {"OMP_NUM_THREADS": str(threads)}

    def generated(labels: list[str], file_name: str, make) -> pathlib.Path | None:
        """Writes the C that `make()` returns; if it raises, every variant in `labels` fails."""
        try:
            text = make()
        except Exception as error:
            for label in labels:
                variant = Variant(label)
                variant.fail("GENERATION FAILED", one_line(error))
                variants.append(variant)
            return None
        path = directory / file_name
        path.write_text(text)
        return path

    def skipped(label: str, why: str) -> None:
        variant = Variant(label)
        variant.fail("SKIPPED", why)
        variants.append(variant)

    build("hand flat gcc", GCC + one, [hand], True)
    build("hand flat clang", CLANG + one, [hand], True)
    build("hand flat polly", POLLY + one, [hand], True)
    if rows:
        build("hand rows gcc", GCC + one, [hand], False)
        build("hand rows polly", POLLY + one, [hand], False)
    if kernel.get("hand_planes"):
        build("hand 2 planes gcc", GCC + one + ["-DTWO_PLANES"], [hand], True)
        build("hand 2 planes clang", CLANG + one + ["-DTWO_PLANES"], [hand], True)
        build("hand 2 planes polly", POLLY + one + ["-DTWO_PLANES"], [hand], True)
    for label, mapping in ({} if args.hand_only else kernel["mappings"]).items():
        if rows:
            labels = [f"kelvo {label} gcc", f"kelvo {label} clang", f"kelvo {label} polly"]
            path = generated(labels, f"kelvo_{label}.c", lambda: generator.mapped(mapping, "rows", contract))
            if path:
                for variant_label, command in zip(labels, (KELVO_GCC, CLANG, POLLY)):
                    build(variant_label, command, [path], False)
        compilers = (KELVO_GCC, CLANG, POLLY) if rows else (KELVO_GCC,)
        labels = [f"kelvo {label} flat {c}" for c in ("gcc", "clang", "polly")[: len(compilers)]]
        path = generated(labels, f"kelvo_{label}_flat.c", lambda: generator.mapped(mapping, "flat", contract))
        if path:
            for variant_label, command in zip(labels, compilers):
                build(variant_label, command, [path], True)
            if contract:
                print(f"{name}: {label}: {contracted(path)}")
    if "auto" in kernel and not args.hand_only:
        tile = kernel["auto"]["tile"]
        # The automatic schedule's interface: row pointers for the first kernels, as before.
        layout = "rows" if rows else "flat"
        mappings: dict[str, str] = {}

        def auto(tile_sizes, layout_name: str, openmp: bool) -> str:
            text, mappings[repr(tile_sizes)] = generator.auto(tile_sizes, layout_name, openmp)
            return text

        if rows:
            path = generated(["kelvo auto gcc"], "kelvo_auto.c", lambda: auto(tile, "rows", False))
            if path:
                build("kelvo auto gcc", KELVO_GCC, [path], False)
        path = generated(["kelvo auto flat gcc"], "kelvo_auto_flat.c", lambda: auto(tile, "flat", False))
        if path:
            build("kelvo auto flat gcc", KELVO_GCC, [path], True)
        labels = ["kelvo auto omp 1t", "kelvo auto omp 2t"]
        path = generated(labels, "kelvo_auto_omp.c", lambda: auto(tile, layout, True))
        if path:
            build("kelvo auto omp 1t", KELVO_GCC + ["-fopenmp"], [path], layout == "flat", threads=1)
            build("kelvo auto omp 2t", KELVO_GCC + ["-fopenmp"], [path], layout == "flat", threads=2)
            print(f"{name}: {contracted(path)}")
        if repr(tile) in mappings:
            print(f"{name}: schedule_auto(tile={tile}): {mappings[repr(tile)]}")
        if rows:
            path = generated(["kelvo auto untiled gcc"], "kelvo_auto_untiled.c", lambda: auto(None, "rows", False))
            if path:
                build("kelvo auto untiled gcc", KELVO_GCC, [path], False)
                print(f"{name}: schedule_auto(): {mappings[repr(None)]}")
        unsupported = tile_true_unsupported()
        if unsupported:
            skipped("kelvo auto tile=True flat gcc",
                    f"schedule_auto(tile=True) is not accepted by this kelvo ({unsupported})")
        else:
            path = generated(["kelvo auto tile=True flat gcc"], "kelvo_auto_tile_true_flat.c",
                             lambda: auto(True, "flat", False))
            if path:
                build("kelvo auto tile=True flat gcc", KELVO_GCC, [path], True)
                print(f"{name}: schedule_auto(tile=True): {mappings[repr(True)]}")

    by_label = {variant.label: variant for variant in variants}
    reference = by_label[REFERENCE]
    for round_number in range(args.rounds):
        for variant in variants:
            if variant.program is None or variant.failure:
                continue
            environment = {**os.environ, **variant.environment}
            dump = directory / f"{variant.program.name}.out"
            if round_number == 0:
                environment["KELVO_BENCH_DUMP"] = str(dump)
            try:
                out = subprocess.run([str(variant.program), *values], capture_output=True, text=True,
                                     env=environment, timeout=args.timeout)
            except subprocess.TimeoutExpired:
                variant.fail("TIMED OUT", f"no result after {args.timeout:g} s (--timeout)")
                continue
            if out.returncode != 0:
                said = (out.stderr or out.stdout).strip()[-300:]
                variant.fail("RUN FAILED", f"exit status {out.returncode}: {said}")
                continue
            seconds, seconds_wall, checksum = out.stdout.split()
            variant.times.append(float(seconds))
            variant.walls.append(float(seconds_wall))
            variant.sums.append(float(checksum))
    if reference.failure or not reference.times:
        message = f"{name}: the reference ({REFERENCE}) has no result: {reference.failure_kind}: " + str(reference.failure)
        print(message)
        problems.append(message)
        return False
    check_elements(variants, reference, directory)

    healthy = True
    expected = reference.sums[0]
    for variant in variants:
        if variant.failure:
            if variant.failure_kind != "SKIPPED":
                problems.append(f"{name}: {variant.label}: {variant.failure_kind}: {variant.failure}")
            if variant.failure_kind in ("COMPILATION FAILED", "RUN FAILED"):
                healthy = False
            continue
        wrong = [s for s in variant.sums if abs(s - expected) > CHECKSUM_RTOL * max(abs(expected), 1.0)]
        if wrong:
            variant.fail("WRONG VALUES", f"checksum {wrong[0]:.9g}, expected {expected:.9g}")
        elif variant.element_check not in (None, "ok"):
            variant.fail("WRONG VALUES", variant.element_check)
        if variant.failure:
            problems.append(f"{name}: {variant.label}: {variant.failure_kind}: {variant.failure}")
            healthy = False
    report(name, kernel, values, variants, args.rounds)
    return healthy


def check_elements(variants: list[Variant], reference: Variant, directory: pathlib.Path) -> None:
    """Compares the outputs the first round dumped, element by element, with the reference's."""
    try:
        import numpy as np
    except ImportError:
        return
    if reference.program is None:
        return
    expected_path = directory / f"{reference.program.name}.out"
    if not expected_path.exists():
        return
    expected = np.fromfile(expected_path, dtype=np.float32)
    scale = max(1.0, float(np.max(np.abs(expected)))) if expected.size else 1.0
    for variant in variants:
        if variant.program is None or variant.failure or not variant.times:
            continue
        path = directory / f"{variant.program.name}.out"
        if not path.exists():
            variant.element_check = "wrote no outputs"
            continue
        got = np.fromfile(path, dtype=np.float32)
        if got.shape != expected.shape:
            variant.element_check = f"{got.size} output values, expected {expected.size}"
        elif np.allclose(got, expected, rtol=ELEMENT_RTOL, atol=ELEMENT_ATOL * scale):
            variant.element_check = "ok"
        else:
            bad = ~np.isclose(got, expected, rtol=ELEMENT_RTOL, atol=ELEMENT_ATOL * scale)
            first = int(np.argmax(bad))
            variant.element_check = (f"{int(bad.sum())} of {expected.size} output values differ, the first at "
                                     f"flat index {first}: {float(got[first]):.7g}, "
                                     f"expected {float(expected[first]):.7g}")
        path.unlink()


def report(name: str, kernel: dict, values: list[str], variants: list[Variant], rounds: int) -> None:
    def median(samples: list[float]) -> float:
        return statistics.median(samples)

    measured = {v.label: v for v in variants if not v.failure and v.times}
    hands = [v for label, v in measured.items() if label.startswith("hand ")]
    best_cpu = min(hands, key=lambda v: median(v.times))
    best_wall = min(hands, key=lambda v: median(v.walls))
    base = median(measured[REFERENCE].times)
    rows_gcc = median(measured["hand rows gcc"].times) if "hand rows gcc" in measured else None
    sizes = ", ".join(f"{p}={v}" for (p, _, _), v in zip(kernel["params"], values))
    print(f"\n{name} ({sizes}), median of {rounds} rounds; best hand build: {best_cpu.label} "
          f"{median(best_cpu.times):.4f} s (thread CPU), {best_wall.label} {median(best_wall.walls):.4f} s (wall)")
    header = f"  {'variant':30s} {'CPU':>9s}   x best  x flat gcc" + ("  x rows gcc" if rows_gcc else "")
    print(header + f"  {'wall':>9s}   x best  spread  check")
    for variant in variants:
        if not variant.times:  # not generated, compiled or run, or skipped
            print(f"  {variant.label:30s} {variant.failure_kind}: {variant.failure}")
            continue
        cpu = median(variant.times)
        wall = median(variant.walls)
        spread = (max(variant.times) - min(variant.times)) / cpu if cpu > 0 else 0.0
        line = f"  {variant.label:30s} {cpu:9.4f} s x{cpu / median(best_cpu.times):6.2f}  x{cpu / base:9.2f}"
        if rows_gcc:
            line += f"  x{cpu / rows_gcc:10.2f}"
        line += f"  {wall:9.4f} s x{wall / median(best_wall.walls):6.2f}  {100 * spread:4.1f} %"
        if variant.failure:
            line += f"  <<< {variant.failure_kind}: {variant.failure} >>>"
        else:
            line += "  ok" if variant.element_check == "ok" else "  ok (checksum)"
        print(line)
    autos = [label for label in measured if label.startswith("kelvo auto")]
    if autos:
        # The automatic schedule against the hand-written loops, in wall-clock time.
        hand_labels = [label for label in measured if label.startswith(("hand flat", "hand 2 planes"))]
        for auto in autos:
            mine = median(measured[auto].walls)
            ratios = ", ".join(f"{h.removeprefix('hand ')} x{mine / median(measured[h].walls):.2f}"
                               for h in hand_labels)
            print(f"  {auto} (wall) against {ratios}")
    if "kelvo auto omp 1t" in measured and "kelvo auto omp 2t" in measured:
        one = median(measured["kelvo auto omp 1t"].walls)
        two = median(measured["kelvo auto omp 2t"].walls)
        print(f"  speed-up on 2 threads (wall): {one / two:.2f}")
    if "kelvo tiled gcc" in measured and "kelvo natural gcc" in measured:
        tiled = median(measured["kelvo tiled gcc"].times)
        natural = median(measured["kelvo natural gcc"].times)
        print(f"  tiled / natural (gcc): {tiled / natural:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", default=",".join(KERNELS), help=f"kernels, of {', '.join(KERNELS)}")
    parser.add_argument("--emit", type=pathlib.Path, default=ROOT / "build" / "release" / "pipeline_bench")
    parser.add_argument("--quick", action="store_true", help="small sizes, to check the setup")
    parser.add_argument("--keep", type=pathlib.Path, help="keep the programs in this directory")
    parser.add_argument("--hand-only", action="store_true", help="only the hand-written loops")
    parser.add_argument("--timeout", type=float, default=1800,
                        help="seconds one run of one program may take; a variant that takes longer is "
                        "reported and not run again")
    args = parser.parse_args()
    names = [name for name in args.only.split(",") if name]
    unknown = [name for name in names if name not in KERNELS]
    if unknown:
        parser.error(f"unknown kernel(s) {', '.join(unknown)}; the kernels are {', '.join(KERNELS)}")

    if not args.hand_only:
        import kelvo

        library = next(pathlib.Path(kelvo.__file__).parent.glob("_kelvo*.so"), None)
        built = ""
        if library:
            when = time.strftime("%Y-%m-%d %H:%M", time.localtime(library.stat().st_mtime))
            built = f", {library.name} of {when}"
        print(f"kelvo package: {pathlib.Path(kelvo.__file__).parent}{built}")
    work = args.keep or pathlib.Path(tempfile.mkdtemp(prefix="kelvo-codegen-bench-"))
    work.mkdir(parents=True, exist_ok=True)
    problems: list[str] = []
    healthy = True
    for name in names:
        healthy = run_kernel(name, KERNELS[name], args, work, problems) and healthy
    if problems:
        print("\nProblems:")
        for problem in problems:
            print(f"  {problem}")
    if not args.keep:
        shutil.rmtree(work)
    if not healthy:
        sys.exit("some variants computed wrong values or failed to compile or run (see above)")


if __name__ == "__main__":
    main()

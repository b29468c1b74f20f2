#!/usr/bin/env python3
"""Long runs of the differential test: random valid systems and legal mappings, their generated C
compiled as kelvo.build compiles it and run, outputs compared with kelvo.evaluate.

    .venv/bin/python scripts/differential.py --count 5000 [--start 100000] [--workers 2]
        [--generator mixed|wide|box] [--kinds plain,tiled,auto,auto-tiled]
        [--contract mixed|all|on|off] [--openmp mixed|all|on|off] [--layout mixed|all|flat|rows]
        [--clang clang-16] [--clang-share 0.25] [--o0-share 0.2] [--opt -O2]
        [--out build/differential]

Every system is tried under one mapping of each kind that is legal for it (a plain one, a tiled
one written by hand, isl's automatic schedule, the automatic schedule tiled). `--contract all`
and `--openmp all` generate each mapping both ways (four programs per mapping with both);
`mixed` takes one way per mapping, alternating; `--layout` does the same for the array layout
(flat, as kelvo.build generates, or the nested rows). `--opt` replaces kelvo.build's flags by one
optimisation flag. Prints progress with the counts per category, a summary at the end, and
writes every finding (with the system's source, the mapping and the build) to
<out>/findings.txt and every compiler call stopped at the --slow limit to <out>/slow.txt; exits 1
when there is a finding.
"""

import argparse
import pathlib
import shutil
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import differential  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, required=True, help="number of random systems")
    parser.add_argument("--start", type=int, default=100_000, help="first seed")
    parser.add_argument("--generator", choices=("mixed", "wide", "box"), default="mixed")
    parser.add_argument("--box-share", type=float, default=0.25,
                        help="share of progen's box programs under --generator mixed")
    parser.add_argument("--kinds", default=",".join(differential.KINDS),
                        help="mapping kinds, comma-separated")
    parser.add_argument("--mappings", type=int, default=2,
                        help="plain mappings tried per system (the first legal one and others)")
    parser.add_argument("--contract", choices=("mixed", "all", "on", "off"), default="mixed")
    parser.add_argument("--openmp", choices=("mixed", "all", "on", "off"), default="mixed")
    parser.add_argument("--layout", choices=("mixed", "all", "flat", "rows"), default="mixed")
    parser.add_argument("--compiler", default="gcc")
    parser.add_argument("--clang", default="clang-16", help="the clang for a share of the seeds ('' for none)")
    parser.add_argument("--clang-share", type=float, default=0.25)
    parser.add_argument("--o0-share", type=float, default=0.2)
    parser.add_argument("--opt", default=None,
                        help="an optimisation flag instead of kelvo.build's flags")
    parser.add_argument("--no-poison", action="store_true",
                        help="leave allocated storage as malloc returns it")
    parser.add_argument("--runs", type=int, default=2, help="parameter values per system")
    parser.add_argument("--workers", type=int, default=1, help="processes sharing the seeds")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds one program may run")
    parser.add_argument("--slow", type=float, default=60.0,
                        help="seconds one compiler call may take before it is stopped and noted")
    parser.add_argument("--chunk", type=int, default=100, help="systems per progress line")
    parser.add_argument("--out", default=str(ROOT / "build" / "differential"))
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    kinds = tuple(k for k in args.kinds.split(",") if k)
    unknown = set(kinds) - set(differential.KINDS)
    if unknown:
        parser.error(f"unknown mapping kinds {sorted(unknown)}; known: {', '.join(differential.KINDS)}")
    options = differential.Options(
        generator=args.generator, box_share=args.box_share, kinds=kinds,
        extra_plain=max(0, args.mappings - 1), compiler=args.compiler, clang=args.clang or None,
        clang_share=args.clang_share, o0_share=args.o0_share, contract=args.contract,
        openmp=args.openmp, layout=args.layout, flags=(args.opt,) if args.opt else None, poison=not args.no_poison,
        runs=args.runs, workers=args.workers, timeout=args.timeout, slow=args.slow,
    )
    total = differential.Report()
    started = time.time()
    end = args.start + args.count
    for first in range(args.start, end, args.chunk):
        seeds = range(first, min(first + args.chunk, end))
        report = differential.run(seeds, options=options, directory=out / f"work{first}")
        total.merge(report)
        print(f"[{time.time() - started:7.1f}s] seeds {seeds.start}..{seeds.stop - 1}: {report.summary()}",
              flush=True)
        if report.slow:
            with open(out / "slow.txt", "a", encoding="utf-8") as log:
                for seed, what, seconds, source in report.slow:
                    log.write(f"seed {seed}: {what} stopped after {seconds:.1f} s\n{source}\n")
        if not report.findings:
            shutil.rmtree(out / f"work{first}", ignore_errors=True)
        else:
            with open(out / "findings.txt", "a", encoding="utf-8") as log:
                for finding in report.findings:
                    log.write(str(finding) + "\n\n")
    print(total.details())
    return 1 if total.findings else 0


if __name__ == "__main__":
    sys.exit(main())

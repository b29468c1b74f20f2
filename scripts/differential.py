#!/usr/bin/env python3
"""Long runs of the differential test: random valid systems and legal mappings, their generated C
compiled and run, outputs compared with kelvo.evaluate.

    .venv/bin/python scripts/differential.py --count 5000 [--start 100000] [--mappings 4]
        [--compiler gcc] [--opt -O2] [--out build/differential]

Prints a summary and writes every finding (with the system's source and the mapping) to
<out>/findings.txt; exits 1 when there is one.
"""

import argparse
import pathlib
import shutil
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import cbuild  # noqa: E402
import differential  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, required=True, help="number of random systems")
    parser.add_argument("--start", type=int, default=100_000, help="first seed")
    parser.add_argument("--mappings", type=int, default=4, help="mappings tried per system")
    parser.add_argument("--compiler", default="gcc")
    parser.add_argument("--opt", default="-O2", help="optimisation flag for the generated C")
    parser.add_argument("--chunk", type=int, default=200, help="systems per progress line")
    parser.add_argument("--out", default=str(ROOT / "build" / "differential"))
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    # With optimisation gcc warns about reads of local storage it cannot prove initialised (a
    # legal schedule writes every point before it is read; the comparison checks the values).
    flags = (*cbuild.WARNING_FLAGS, "-Wno-maybe-uninitialized", args.opt)
    total = differential.Report()
    started = time.time()
    for first in range(args.start, args.start + args.count, args.chunk):
        seeds = range(first, min(first + args.chunk, args.start + args.count))
        report = differential.run(
            seeds, mappings=args.mappings, compiler=args.compiler, flags=flags,
            directory=out / f"work{first}",
        )
        for field in ("programs", "mappings_tried", "mappings_rejected", "runs"):
            setattr(total, field, getattr(total, field) + getattr(report, field))
        total.findings.extend(report.findings)
        print(f"[{time.time() - started:7.1f}s] seeds {seeds.start}..{seeds.stop - 1}: {report.summary()}",
              flush=True)
        if not report.findings:
            shutil.rmtree(out / f"work{first}", ignore_errors=True)
        else:
            with open(out / "findings.txt", "a", encoding="utf-8") as log:
                for finding in report.findings:
                    log.write(str(finding) + "\n\n")
    print(total.summary())
    return 1 if total.findings else 0


if __name__ == "__main__":
    sys.exit(main())

"""Differential testing of generated code against the reference evaluator.

For each seed: a random valid system (progen), its reference outputs from `kelvo.evaluate` on the
lowered system, the same from the normalized system (a check of normalization), then for a few
target mappings that the legality check accepts, the generated C program compiled with the
system C compiler and run on the same inputs. Outputs must equal the reference exactly (the data
are small integers, so float32 computes them exactly).

Many programs are compiled into one shared library per batch, one C file each, to keep the
compiler start-up cost low.
"""

from __future__ import annotations

import dataclasses
import pathlib
import random
import re
import tempfile
import traceback

import numpy as np

import cbuild
import kelvo
import progen


@dataclasses.dataclass
class Finding:
    seed: int
    stage: str  # "parse", "normalize", "evaluate", "schedule", "generate", "compile", "run"
    mapping: str
    message: str
    source: str

    def __str__(self):
        mapping = f" with mapping {self.mapping!r}" if self.mapping else ""
        return f"seed {self.seed}: {self.stage}{mapping}: {self.message}\n{self.source}"


@dataclasses.dataclass
class Report:
    programs: int = 0
    mappings_tried: int = 0
    mappings_rejected: int = 0
    runs: int = 0
    # Generated programs in which at least one local stores a dimension modulo a number.
    contracted: int = 0
    findings: list[Finding] = dataclasses.field(default_factory=list)

    def summary(self) -> str:
        return (
            f"{self.programs} programs, {self.mappings_tried} mappings tried, "
            f"{self.mappings_rejected} rejected as illegal, {self.runs} generated programs run, "
            f"{self.contracted} with contracted storage, {len(self.findings)} findings"
        )


@dataclasses.dataclass
class _Job:
    seed: int
    label: str
    text: str
    function: str
    c_source: str
    program: progen.Program
    params: dict
    inputs: dict
    expected: dict


def _same(expected: np.ndarray, got: np.ndarray) -> bool:
    if expected.shape != got.shape:
        return False
    return bool(np.array_equal(expected, got, equal_nan=True))


def _mismatch_text(expected: dict, got: dict) -> str:
    lines = []
    for name in expected:
        e, g = expected[name], got[name]
        if not _same(e, g):
            where = np.argwhere(~np.isclose(e, g, equal_nan=True))
            first = tuple(int(x) for x in where[0]) if len(where) else ()
            lines.append(
                f"{name}: {len(where)} of {e.size} elements differ; first at {first}: "
                f"expected {e[first] if first else e}, got {g[first] if first else g}"
            )
    return "; ".join(lines)


def _prepare(seed: int, mappings: int, report: Report, contract: bool = False) -> list[_Job]:
    name = f"p{seed}"
    program = progen.generate(seed, name)
    report.programs += 1
    rng = random.Random(seed * 7919 + 1)
    try:
        system = kelvo.parse(program.source)
    except ValueError as error:
        report.findings.append(Finding(seed, "parse", "", str(error), program.source))
        return []
    params = program.sample_params(rng)
    inputs = program.inputs(params, np.random.default_rng(seed))
    try:
        expected = kelvo.evaluate(system, params, inputs)
    except ValueError as error:
        report.findings.append(Finding(seed, "evaluate", "", str(error), program.source))
        return []
    try:
        normalized = kelvo.normalize(system)
        from_normalized = kelvo.evaluate(normalized, params, inputs)
    except (ValueError, TypeError) as error:
        report.findings.append(Finding(seed, "normalize", "", str(error), program.source))
        return []
    except BaseException as error:  # the internal-error exception derives from BaseException
        if isinstance(error, KeyboardInterrupt):
            raise
        report.findings.append(Finding(seed, "normalize", "", repr(error), program.source))
        return []
    if not all(_same(expected[n], from_normalized[n]) for n in expected):
        report.findings.append(
            Finding(seed, "normalize", "", "evaluating the normalized system differs: "
                    + _mismatch_text(expected, from_normalized), program.source)
        )
    candidates = program.mappings(rng, kelvo.show(normalized))
    chosen = [candidates[0]] + rng.sample(candidates[1:], min(mappings - 1, len(candidates) - 1))
    if contract:
        # isl's schedules fuse producers with their consumers, where contraction pays.
        try:
            chosen.append(("auto", normalized.schedule_auto().mapping))
        except (kelvo.ScheduleError, ValueError):
            pass
    jobs = []
    for number, (label, text) in enumerate(chosen):
        report.mappings_tried += 1
        try:
            scheduled = normalized.schedule(text)
        except kelvo.ScheduleError:
            report.mappings_rejected += 1
            continue
        except BaseException as error:
            if isinstance(error, KeyboardInterrupt):
                raise
            report.findings.append(Finding(seed, "schedule", text, repr(error), program.source))
            continue
        try:
            c_source = kelvo.generate(scheduled, contract=contract)
            if contract and "/* Kelvo: local " in c_source:
                report.contracted += 1
        except BaseException as error:
            if isinstance(error, KeyboardInterrupt):
                raise
            report.findings.append(Finding(seed, "generate", text, repr(error), program.source))
            continue
        function = f"{name}_m{number}"
        c_source = re.sub(rf"\bvoid {name}\(", f"void {function}(", c_source)
        jobs.append(_Job(seed, label, text, function, c_source, program, params, inputs, expected))
    return jobs


def _compile(jobs: list[_Job], directory: pathlib.Path, compiler: str, flags, report: Report):
    """Compiles the jobs into one library; on failure, finds the culprits one by one."""
    if not jobs:
        return []
    try:
        library = cbuild.compile_library(
            jobs[0].c_source, directory, compiler, [j.c_source for j in jobs[1:]], flags
        )
        return [(job, library) for job in jobs]
    except cbuild.CompileError:
        pass
    compiled = []
    for number, job in enumerate(jobs):
        try:
            library = cbuild.compile_library(job.c_source, directory / f"single{number}", compiler, (), flags)
            compiled.append((job, library))
        except cbuild.CompileError as error:
            report.findings.append(
                Finding(job.seed, "compile", job.text, str(error)[-2000:], job.program.source)
            )
    return compiled


def _run(job: _Job, library: pathlib.Path, report: Report):
    program = cbuild.Program(library, job.function)
    outputs = {}
    for v in job.program.variables:
        if v.role == "output":
            shape = tuple(job.params[job.program.bound(m)] for m in range(v.dims))
            outputs[v.name] = np.zeros(shape, dtype=np.float32)
    arrays = [job.inputs[v.name] for v in job.program.variables if v.role == "input"]
    program.call([job.params[p] for p in job.program.params], arrays + list(outputs.values()))
    report.runs += 1
    if not all(_same(job.expected[n], outputs[n]) for n in job.expected):
        report.findings.append(
            Finding(
                job.seed,
                "run",
                job.text,
                f"params {job.params}: " + _mismatch_text(job.expected, outputs),
                job.program.source,
            )
        )


def run(
    seeds,
    mappings: int = 3,
    compiler: str = "gcc",
    flags=cbuild.WARNING_FLAGS,
    batch: int = 60,
    directory: pathlib.Path | None = None,
    contract: bool = False,
) -> Report:
    """Runs the differential test over `seeds` with up to `mappings` mappings per program (the
    identity and random others). With `contract`, the programs are generated with contracted
    storage and isl's automatic schedule is tried as one more mapping."""
    report = Report()
    work = pathlib.Path(directory or tempfile.mkdtemp(prefix="kelvo-differential-"))
    pending: list[_Job] = []
    batch_number = 0

    def flush():
        nonlocal pending, batch_number
        for job, library in _compile(pending, work / f"batch{batch_number}", compiler, flags, report):
            try:
                _run(job, library, report)
            except Exception:  # a load failure: report it with the case
                report.findings.append(
                    Finding(job.seed, "run", job.text, traceback.format_exc(), job.program.source)
                )
        batch_number += 1
        pending = []

    for seed in seeds:
        pending.extend(_prepare(seed, mappings, report, contract))
        if len(pending) >= batch:
            flush()
    flush()
    return report

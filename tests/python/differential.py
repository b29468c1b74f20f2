"""Differential testing of generated code against the reference evaluator.

For each seed: a random valid system (from progen's boxes or widegen's wider shapes), its
reference outputs from `kelvo.evaluate` on the lowered system at one or two parameter values, the
same from the normalized system (a check of normalization), then target mappings of four kinds
that the legality check accepts: a plain one (the identity, or a reordering), a tiled one written
by hand, isl's automatic schedule and the automatic schedule tiled. Each is generated as C and
compiled as `kelvo.build` compiles it for users (its flags, read from it, plus warnings as
errors), a part of the seeds with clang and a part at -O0, with and without contracted storage
and OpenMP, then run on the same inputs. Outputs must equal the reference exactly (the data are
small integers, so float32 computes them exactly).

Memory the program allocates starts as NaN (see cbuild.POISON_FLAGS), outputs start as NaN, and
inputs hold NaN outside their domains: a read of a value never written, or from outside a domain,
cannot pass as a correct zero, and a write outside an output's domain shows too.

Many programs are compiled into one shared library per batch, one C file each, to keep the
compiler start-up cost low; each batch runs in a child process (OpenMP with two threads there), so
that a crash or a hang of a generated program is a finding, not the end of the run.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import dataclasses
import hashlib
import multiprocessing
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import traceback

import numpy as np

import cbuild
import kelvo
import progen
import widegen

KINDS = ("plain", "tiled", "auto", "auto-tiled")
# Messages of code generation's documented limits: counted, not findings.
UNSUPPORTED = ("unsupported", "cannot be generated", "cannot bound")
OVER_BUDGET = "exceed the operation budget"


@dataclasses.dataclass
class Finding:
    seed: int
    stage: str  # "parse", "normalize", "evaluate", "schedule", "generate", "compile", "run"
    mapping: str
    message: str
    source: str
    variant: str = ""

    def __str__(self):
        mapping = f" with mapping {self.mapping!r}" if self.mapping else ""
        variant = f" [{self.variant}]" if self.variant else ""
        return f"seed {self.seed}: {self.stage}{mapping}{variant}: {self.message}\n{self.source}"


@dataclasses.dataclass
class Report:
    programs: int = 0
    # Generated programs that analysis refused: the generator's fault, or analysis's.
    refused: int = 0
    mappings_tried: int = 0
    mappings_rejected: int = 0
    runs: int = 0
    # Generated programs in which at least one local stores a dimension modulo a number.
    contracted: int = 0
    # Runs whose program allocated local storage and got it poisoned.
    poisoned: int = 0
    # OpenMP runs, and those whose parallel loops had two threads.
    openmp_threads: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    features: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    # Runs by mapping kind, compiler, optimisation, contraction and OpenMP.
    variants: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    unsupported: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    # Compiler calls stopped at the time limit: (seed, what, seconds, source).
    slow: list = dataclasses.field(default_factory=list)
    notes: list = dataclasses.field(default_factory=list)
    findings: list[Finding] = dataclasses.field(default_factory=list)

    def summary(self) -> str:
        return (
            f"{self.programs} programs ({self.refused} refused by analysis), "
            f"{self.mappings_tried} mappings tried, "
            f"{self.mappings_rejected} rejected as illegal, {self.runs} generated programs run, "
            f"{self.contracted} with contracted storage, {self.poisoned} with poisoned locals, "
            f"{len(self.slow)} compiler calls stopped as too slow, {len(self.findings)} findings"
        )

    def details(self) -> str:
        lines = [self.summary()]
        for title, counter in (("programs with", self.features), ("runs", self.variants),
                               ("unsupported", self.unsupported),
                               ("findings by stage", collections.Counter(f.stage for f in self.findings))):
            if counter:
                lines.append(f"{title}: " + ", ".join(f"{k} {v}" for k, v in sorted(counter.items())))
        if self.openmp_threads:
            lines.append("OpenMP runs by thread count: "
                         + ", ".join(f"{k}: {v}" for k, v in sorted(self.openmp_threads.items())))
        for seed, what, seconds, _ in self.slow:
            lines.append(f"slow: seed {seed}: {what} stopped after {seconds:.1f} s")
        lines.extend(self.notes)
        return "\n".join(lines)

    def merge(self, other: "Report") -> None:
        for field in dataclasses.fields(self):
            mine, theirs = getattr(self, field.name), getattr(other, field.name)
            if isinstance(mine, int):
                setattr(self, field.name, mine + theirs)
            elif isinstance(mine, collections.Counter):
                mine.update(theirs)
            elif field.name == "notes":
                mine.extend(n for n in theirs if n not in mine)
            else:
                mine.extend(theirs)


@dataclasses.dataclass
class Options:
    """What a run covers. The defaults are the short run of the test suite."""

    # "box" (progen), "wide" (widegen) or "mixed": a share `box_share` of the seeds from progen.
    generator: str = "mixed"
    box_share: float = 0.25
    kinds: tuple = KINDS
    # Further plain mappings tried besides the first legal one.
    extra_plain: int = 1
    compiler: str = "gcc"
    # A share of the seeds is compiled with `clang` (None: never), a share at -O0.
    clang: str | None = "clang-16"
    clang_share: float = 0.25
    o0_share: float = 0.2
    # "off", "on", "mixed" (each generated program one way, alternating) or "all" (both ways).
    contract: str = "mixed"
    openmp: str = "mixed"
    # The same for the array layout: "flat" (what kelvo.build uses) or "rows" ("on" is flat).
    layout: str = "mixed"
    # None: the flags kelvo.build uses; otherwise exactly these optimisation flags.
    flags: tuple | None = None
    poison: bool = True
    # Parameter values each program runs at.
    runs: int = 2
    # Processes that share the seeds (each prepares, compiles and runs its own).
    workers: int = 1
    batch: int = 60
    timeout: float = 120.0
    # A change made to every generated C text before it is compiled; tests plant faults with it.
    mutate: object = None
    # Seconds one compiler call (compile, normalize, schedule, generate) may take before it is
    # stopped (as Ctrl-C stops it) and reported as slow; None for no limit.
    slow: float | None = 60.0


@dataclasses.dataclass
class _Subject:
    """One generated system, whichever generator made it."""

    seed: int
    generator: str
    source: str
    params: list
    outputs: list  # names in declaration order
    inputs_of: object  # (params, numpy generator) -> inputs
    masks_of: object  # params -> {output: where it is defined}
    features: set
    order: list  # defined variables in definition order
    box: progen.Program | None = None
    wide: widegen.Program | None = None


@dataclasses.dataclass
class _Run:
    params: dict
    inputs: dict
    expected: dict
    masks: dict


@dataclasses.dataclass
class _Job:
    seed: int
    kind: str
    text: str
    function: str
    c_source: str
    subject: _Subject
    runs: list
    compiler: str
    optimisation: str  # "user" or "O0"
    contract: bool
    openmp: bool
    flat: bool = False

    @property
    def variant(self):
        return (f"{self.compiler}, {'-O0' if self.optimisation == 'O0' else 'kelvo.build flags'}"
                f"{', contract' if self.contract else ''}{', openmp' if self.openmp else ''}"
                f", {'flat' if self.flat else 'rows'} layout")


def _same(expected: np.ndarray, got: np.ndarray) -> bool:
    if expected.shape != got.shape:
        return False
    return bool(np.array_equal(expected, got, equal_nan=True))


def _mismatch_text(expected: dict, got: dict, masks: dict | None = None, outside: bool = True) -> str:
    lines = []
    for name in expected:
        e, g = expected[name], got[name]
        if e.shape != g.shape:
            lines.append(f"{name}: shape {g.shape}, expected {e.shape}")
            continue
        mask = masks[name] if masks else np.ones(e.shape, dtype=bool)
        wrong = mask & ~((e == g) | (np.isnan(e) & np.isnan(g)))
        written = ~mask & ~np.isnan(g) if outside else np.zeros(e.shape, dtype=bool)
        where = np.argwhere(wrong)
        if len(where):
            first = tuple(int(x) for x in where[0])
            lines.append(f"{name}: {len(where)} of {int(mask.sum())} elements differ; first at "
                         f"{first}: expected {e[first]}, got {g[first]}")
        if written.any():
            first = tuple(int(x) for x in np.argwhere(written)[0])
            lines.append(f"{name}: written outside its domain at {int(written.sum())} elements, "
                         f"first {first} = {g[first]}")
    return "; ".join(lines)


def _agrees(expected: dict, got: dict, masks: dict) -> bool:
    for name, e in expected.items():
        g = got[name]
        if e.shape != g.shape:
            return False
        mask = masks[name]
        if not np.array_equal(e[mask], g[mask]):
            return False
        if not np.isnan(g[~mask]).all():
            return False
    return True


def _fraction(seed: int, what: str) -> float:
    digest = hashlib.sha256(f"{what}:{seed}".encode()).digest()
    return int.from_bytes(digest[:8], "big") / 2.0**64


# -- the systems -----------------------------------------------------------------------------

def _box_features(source: str) -> set:
    features = {"box"}
    if "case" in source:
        features.add("case")
    if "auto" in source:
        features.add("auto")
    if "reduce(" in source:
        features.add("reduction")
    return features


def _subject(seed: int, options: Options) -> _Subject:
    name = f"p{seed}"
    generator = options.generator
    if generator == "mixed":
        generator = "box" if _fraction(seed, "generator") < options.box_share else "wide"
    if generator == "box":
        program = progen.generate(seed, name)

        def inputs_of(params, rng):
            return program.inputs(params, rng)

        def masks_of(params):
            return {
                v.name: np.ones(tuple(params[program.bound(m)] for m in range(v.dims)), dtype=bool)
                for v in program.variables if v.role == "output"
            }

        return _Subject(seed, "box", program.source, program.params,
                        [v.name for v in program.variables if v.role == "output"],
                        inputs_of, masks_of, _box_features(program.source),
                        [v.name for v in program.variables if v.role != "input"], program)
    program = widegen.generate(seed, name)

    def masks_of(params):
        masks = program.masks(params)
        return {v.name: masks[v.name] for v in program.variables if v.role == "output"}

    return _Subject(seed, "wide", program.source, program.params,
                    [v.name for v in program.variables if v.role == "output"],
                    program.inputs, masks_of, set(program.features) | {"wide"},
                    program.definition_order(), None, program)


# -- mappings --------------------------------------------------------------------------------

_STATEMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\[([^\]]*)\]\s*->")


def statements_of(normalized) -> dict[str, int]:
    """Every statement of a normalized system with its number of dimensions, read from the
    identity schedule its repr shows."""
    found = {}
    for name, args in _STATEMENT.findall(repr(normalized)):
        found.setdefault(name, len([a for a in args.split(",") if a.strip()]))
    return found


def statement_order(statements: dict[str, int], order: list[str]) -> list[str]:
    """The statements in an order that respects every dependence between different statements:
    variables in definition order, the reductions normalization hoisted out of a variable just
    before it, a reduction's initialisation before its updates."""
    def base(name):
        return re.sub(r"__(init|reduce)$", "", name)

    ranked = []
    for var in order:
        hoisted = sorted(s for s in statements if base(s).startswith(f"{var}_NR"))
        own = [s for s in statements if base(s) == var]
        for group in (hoisted, own):
            ranked.extend(sorted(group, key=lambda s: (base(s), s.endswith("__reduce"))))
    ranked.extend(s for s in statements if s not in ranked)
    return ranked


def _mapping(params, statements, ranked, make) -> str:
    width = max(statements.values(), default=0)
    entries = []
    for rank, name in enumerate(ranked):
        xs = [f"x{m}" for m in range(statements[name])]
        padded = xs + ["0"] * (width - len(xs))
        entries.append(f"{name}[{', '.join(xs)}] -> [{', '.join(make(padded, rank))}]")
    return "[" + ", ".join(params) + "] -> { " + "; ".join(entries) + " }"


def candidate_mappings(params, statements, ranked, rng) -> dict[str, list[tuple[str, str]]]:
    """Hand-written mappings by kind: "plain" (the identity first) and "tiled" (2x2 tiles)."""
    width = max(statements.values(), default=0)
    make = lambda f: _mapping(params, statements, ranked, f)  # noqa: E731
    plain = [("identity", ""),
             ("statement-major", make(lambda x, c: [str(c), *x])),
             ("rank-last", make(lambda x, c: [*x, str(c)]))]
    tiled = [("tiled", make(lambda x, c: [*[f"floor(({e})/2)" for e in x], *x, str(c)])),
             ("statement-major-tiled", make(lambda x, c: [str(c), *[f"floor(({e})/2)" for e in x], *x]))]
    if width >= 2:
        perm = list(range(width))
        while perm == list(range(width)):
            rng.shuffle(perm)
        plain.append(("permuted", make(lambda x, c: [*[x[p] for p in perm], str(c)])))
        plain.append(("skewed", make(lambda x, c: [x[0], f"{x[0]} + {x[1]}", *x[2:], str(c)])))
        plain.append(("statement-major-permuted", make(lambda x, c: [str(c), *[x[p] for p in perm]])))
    return {"plain": plain, "tiled": tiled}


# -- preparing jobs --------------------------------------------------------------------------

class _TooSlow(BaseException):
    """A compiler call ran past the time limit."""


@contextlib.contextmanager
def _time_limit(seconds):
    """Stops the compiler call inside after `seconds` with _TooSlow: another process sends the
    Ctrl-C that the extension listens to while isl holds the interpreter."""
    if seconds is None or threading.current_thread() is not threading.main_thread():
        yield
        return
    fired = []

    def stop(signum, frame):
        raise _TooSlow()

    previous = signal.signal(signal.SIGINT, stop)
    sender = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"],
                              start_new_session=True)
    try:
        yield
    finally:
        # A Ctrl-C that comes after the call is only noted.
        signal.signal(signal.SIGINT, lambda signum, frame: fired.append(signum))
        # The whole group: a `sleep` left behind would keep our standard output open.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(sender.pid, signal.SIGKILL)
        sender.wait()
        signal.signal(signal.SIGINT, previous)


def _internal(error: BaseException) -> bool:
    return not isinstance(error, (KeyboardInterrupt, SystemExit, _TooSlow))


def _limited(options, report, subject, what, call, *args, **kwargs):
    """`call(*args, **kwargs)` under the time limit; a call stopped there is noted in the report
    and raises _TooSlow."""
    started = time.monotonic()
    try:
        with _time_limit(options.slow):
            return call(*args, **kwargs)
    except _TooSlow:
        report.slow.append((subject.seed, what, time.monotonic() - started, subject.source))
        raise


def _prepare(seed: int, options: Options, report: Report, clang: str | None) -> list[_Job]:
    subject = _subject(seed, options)
    try:
        return _prepare_subject(subject, options, report, clang)
    except _TooSlow:
        return []


def _prepare_subject(subject, options: Options, report: Report, clang: str | None) -> list[_Job]:
    seed = subject.seed
    report.programs += 1
    rng = random.Random(seed * 7919 + 1)
    source = subject.source
    try:
        system = _limited(options, report, subject, "parse", kelvo.parse, source)
    except ValueError as error:
        report.refused += 1
        report.findings.append(Finding(seed, "parse", "", str(error), source))
        return []
    except BaseException as error:
        if not _internal(error):
            raise
        report.findings.append(Finding(seed, "parse", "", repr(error), source))
        return []
    report.features.update(subject.features)
    if subject.box is not None:
        params_list = [subject.box.sample_params(rng)]
        while len(params_list) < options.runs:
            other = subject.box.sample_params(rng)
            if other in params_list:
                break
            params_list.append(other)
    else:
        params_list = subject.wide.sample_params(rng, options.runs)
    runs = []
    for params in params_list:
        inputs = subject.inputs_of(params, np.random.default_rng(seed + len(runs)))
        try:
            expected = kelvo.evaluate(system, params, inputs)
        except ValueError as error:
            report.findings.append(Finding(seed, "evaluate", "", f"params {params}: {error}", source))
            return []
        runs.append(_Run(params, inputs, expected, subject.masks_of(params)))
    try:
        normalized = _limited(options, report, subject, "normalize", kelvo.normalize, system)
    except BaseException as error:
        if not _internal(error):
            raise
        report.findings.append(Finding(seed, "normalize", "", repr(error), source))
        return []
    # Generated code computes what the normalized system says; where that differs from the
    # system, the difference is one finding and the code is compared with the normalized system.
    for run in runs:
        try:
            from_normalized = kelvo.evaluate(normalized, run.params, run.inputs)
        except BaseException as error:
            if not _internal(error):
                raise
            report.findings.append(Finding(
                seed, "normalize", "", f"params {run.params}: evaluating the normalized system "
                f"fails: {error!r}", source))
            return []
        if not all(_same(run.expected[n], from_normalized[n]) for n in run.expected):
            report.findings.append(Finding(
                seed, "normalize", "", f"params {run.params}: evaluating the normalized system "
                "differs: " + _mismatch_text(run.expected, from_normalized, run.masks, False), source))
            run.expected = from_normalized
    chosen = _choose_mappings(subject, normalized, options, rng, report)
    compiler = options.compiler
    if clang and _fraction(seed, "clang") < options.clang_share:
        compiler = clang
    optimisation = "O0" if _fraction(seed, "O0") < options.o0_share else "user"
    jobs = []
    number = 0
    for position, (kind, label, text, scheduled) in enumerate(chosen):
        over_budget = set()
        for contract, openmp, flat in _variants(options, seed + position):
            layout = "flat" if flat else "rows"
            if openmp in over_budget:
                # The same loops, with or without contraction, would spend the same seconds to be
                # refused again. (A sequential and a parallel program differ in the work done
                # on their loops: both are tried.)
                report.unsupported["not generated again after exceeding the operation budget"] += 1
                continue
            try:
                c_source = _limited(options, report, subject,
                                    f"generate ({label}, contract={contract}, openmp={openmp}, "
                                    f"layout={layout}): {text}",
                                    kelvo.generate, scheduled, contract=contract, openmp=openmp,
                                    layout=layout)
            except _TooSlow:
                over_budget.add(openmp)
                continue
            except ValueError as error:
                if any(word in str(error) for word in UNSUPPORTED):
                    report.unsupported[str(error)[:80]] += 1
                    if OVER_BUDGET in str(error):
                        over_budget.add(openmp)
                    continue
                report.findings.append(Finding(seed, "generate", text, str(error), source,
                                               f"contract={contract}, openmp={openmp}, "
                                               f"layout={layout}"))
                continue
            except BaseException as error:
                if not _internal(error):
                    raise
                report.findings.append(Finding(seed, "generate", text, repr(error), source,
                                               f"contract={contract}, openmp={openmp}, "
                                               f"layout={layout}"))
                continue
            if contract and "/* Kelvo: local " in c_source:
                report.contracted += 1
            if options.mutate is not None:
                c_source = options.mutate(c_source)
            name = f"p{seed}"
            function = f"{name}_m{number}"
            number += 1
            c_source = re.sub(rf"\b(void|int) {name}\(", rf"\1 {function}(", c_source)
            jobs.append(_Job(seed, kind, text, function, c_source, subject, runs, compiler,
                             optimisation, contract, openmp, flat))
    return jobs


def _variants(options: Options, salt: int) -> list[tuple[bool, bool, bool]]:
    def ways(mode, bit):
        if mode == "off":
            return [False]
        if mode == "on":
            return [True]
        if mode == "all":
            return [False, True]
        return [bool((salt >> bit) & 1)]

    layout = {"flat": "on", "rows": "off"}.get(options.layout, options.layout)
    return [(c, o, f) for c in ways(options.contract, 0) for o in ways(options.openmp, 1)
            for f in ways(layout, 2)]


def _choose_mappings(subject, normalized, options, rng, report):
    """(kind, label, text, scheduled system) for each kind of mapping that is legal here."""
    if subject.box is not None:
        candidates = {"plain": [], "tiled": []}
        for label, text in subject.box.mappings(rng, kelvo.show(normalized)):
            candidates["tiled" if label == "tiled" else "plain"].append((label, text))
    else:
        statements = statements_of(normalized)
        ranked = statement_order(statements, subject.order)
        candidates = candidate_mappings(subject.params, statements, ranked, rng)
    chosen = []

    def schedule(kind, label, how):
        report.mappings_tried += 1
        try:
            if isinstance(how, str):
                scheduled = _limited(options, report, subject, f"schedule: {how}",
                                     normalized.schedule, how)
                text = how
            else:
                scheduled = _limited(options, report, subject, f"schedule_auto({how})",
                                     normalized.schedule_auto, **how)
                text = scheduled.mapping
        except _TooSlow:
            return False
        except kelvo.ScheduleError:
            report.mappings_rejected += 1
            return False
        except ValueError as error:
            if isinstance(how, dict) and isinstance(how.get("tile"), tuple) and " tile size" in str(error):
                # More sizes than the widest band has loops: the first size tiles every band.
                return schedule(kind, f"auto tile={how['tile'][0]}", {**how, "tile": how["tile"][0]})
            # schedule_auto's documented refusal of statements of many dimensions.
            report.mappings_rejected += 1
            report.unsupported[f"schedule_auto: {str(error)[:60]}"] += 1
            return False
        except BaseException as error:
            if not _internal(error):
                raise
            report.findings.append(Finding(subject.seed, "schedule", str(how), repr(error),
                                           subject.source))
            return False
        chosen.append((kind, label, text, scheduled))
        return True

    for kind in options.kinds:
        if kind in ("plain", "tiled"):
            pool = list(candidates[kind])
            first, rest = (pool[:1], pool[1:]) if kind == "plain" else ([], pool)
            rng.shuffle(rest)
            tries = first + rest
            taken = 0
            for label, text in tries:
                if schedule(kind, label, text):
                    taken += 1
                    if taken > (options.extra_plain if kind == "plain" else 0):
                        break
        elif kind == "auto":
            schedule("auto", "auto", {})
        elif kind == "auto-tiled":
            tile = rng.choice([2, 3, 4, (2, 4), (4, 2)])
            schedule("auto-tiled", f"auto tile={tile}", {"tile": tile})
    return chosen


# -- compiling and running -------------------------------------------------------------------

def _flags(options: Options, compiler: str, optimisation: str, openmp: bool) -> tuple[str, ...]:
    if options.flags is None:
        flags = cbuild.kelvo_build_flags(compiler, openmp)
    else:
        flags = tuple(options.flags)
        if not any(f.startswith("-O") for f in flags):
            flags += ("-O2",)
        if openmp and "-fopenmp" not in flags:
            flags += ("-fopenmp",)
    if optimisation == "O0":
        flags = tuple(f for f in flags if not f.startswith("-O")) + ("-O0",)
    # With optimisation gcc guesses "may be used uninitialized" about buffers read in an order it
    # cannot follow; the poisoned comparison is the real check.
    warnings = cbuild.WARNING_FLAGS + (("-Wno-maybe-uninitialized",) if "clang" not in compiler else ())
    return flags + warnings + (cbuild.POISON_FLAGS if options.poison else ())


def _compile(jobs: list[_Job], directory: pathlib.Path, flags, report: Report, extra):
    """Compiles the jobs into one library; on failure, finds the culprits one by one."""
    if not jobs:
        return []
    compiler = jobs[0].compiler
    try:
        library = cbuild.compile_library(jobs[0].c_source, directory, compiler,
                                         [j.c_source for j in jobs[1:]] + extra, flags,
                                         cbuild.LIBRARY_FLAGS)
        return [(job, library) for job in jobs]
    except cbuild.CompileError:
        pass
    compiled = []
    for number, job in enumerate(jobs):
        try:
            library = cbuild.compile_library(job.c_source, directory / f"single{number}", compiler,
                                             extra, flags, cbuild.LIBRARY_FLAGS)
            compiled.append((job, library))
        except cbuild.CompileError as error:
            report.findings.append(Finding(job.seed, "compile", job.text, str(error)[-2000:],
                                           job.subject.source, job.variant))
    return compiled


def _call(library_handle, job: _Job, run: _Run):
    program = cbuild.Program.__new__(cbuild.Program)
    program._library = library_handle
    program._function = getattr(library_handle, job.function)
    program.layout = "flat" if job.flat else "rows"
    program._function.restype = ctypes.c_int if job.flat else None
    outputs = {name: np.full(run.masks[name].shape, np.nan, dtype=np.float32)
               for name in job.subject.outputs}
    arrays = [run.inputs[name] for name in run.inputs]
    status = program.call([run.params[p] for p in job.subject.params],
                          arrays + list(outputs.values()))
    if status:
        raise RuntimeError(f"the program returned status {status}")
    return outputs


def _child(items, pending, connection):
    os.environ["OMP_NUM_THREADS"] = "2"
    handles = {}
    for index in pending:
        job, library = items[index]
        connection.send(("start", index))
        try:
            if library not in handles:
                handles[library] = ctypes.CDLL(str(library))
            handle = handles[library]
            probe = getattr(handle, "kelvo_harness_poisoned_bytes", None)
            threads = getattr(handle, "kelvo_harness_threads", None)
            results = []
            for run in job.runs:
                before = probe() if probe else 0
                outputs = _call(handle, job, run)
                poisoned = (probe() - before) if probe else 0
                results.append((outputs, poisoned, threads() if threads else 0))
            connection.send(("done", index, results))
        except Exception:
            connection.send(("error", index, traceback.format_exc()))
    connection.send(("end",))
    connection.close()


def _run_batch(compiled, report: Report, timeout: float):
    """Runs every compiled job in a child process; a crash or a hang there is a finding for the
    job that was running, and the rest go on in a new child."""
    context = multiprocessing.get_context("fork")
    results = {}
    pending = list(range(len(compiled)))
    while pending:
        receiver, sender = context.Pipe(duplex=False)
        process = context.Process(target=_child, args=(compiled, pending, sender))
        process.start()
        sender.close()
        current, finished = None, False
        while True:
            if not receiver.poll(timeout):
                process.kill()
                problem = f"no answer within {timeout:.0f} s"
                break
            try:
                message = receiver.recv()
            except EOFError:
                process.join()
                problem = f"the program crashed (exit status {process.exitcode})"
                break
            if message[0] == "start":
                current = message[1]
            elif message[0] == "done":
                results[message[1]] = message[2]
            elif message[0] == "error":
                results[message[1]] = message[2]
            else:
                finished = True
                break
        process.join()
        receiver.close()
        if finished:
            break
        if current is None:
            report.notes.append(f"a runner process ended before running anything: {problem}")
            break
        job = compiled[current][0]
        report.findings.append(Finding(job.seed, "run", job.text, problem, job.subject.source,
                                       job.variant))
        results[current] = None
        pending = pending[pending.index(current) + 1:]
    return results


def _check(job: _Job, result, report: Report):
    if result is None:
        return
    if isinstance(result, str):
        report.findings.append(Finding(job.seed, "run", job.text, result, job.subject.source,
                                       job.variant))
        return
    for run, (outputs, poisoned, threads) in zip(job.runs, result):
        report.runs += 1
        report.variants.update([
            f"kind {job.kind}", f"compiler {job.compiler}",
            "-O0" if job.optimisation == "O0" else "kelvo.build flags",
            "contracted" if job.contract else "full storage",
            "openmp" if job.openmp else "sequential",
            "flat layout" if job.flat else "rows layout",
        ])
        if poisoned > 0:
            report.poisoned += 1
        if job.openmp:
            report.openmp_threads[threads] += 1
        if not _agrees(run.expected, outputs, run.masks):
            report.findings.append(Finding(
                job.seed, "run", job.text,
                f"params {run.params}: " + _mismatch_text(run.expected, outputs, run.masks),
                job.subject.source, job.variant))


def _available_clang(options: Options, report: Report) -> str | None:
    if options.clang is None or options.clang_share <= 0:
        return None
    if shutil.which(options.clang) is None:
        report.notes.append(f"note: {options.clang} is not installed; no runs with clang "
                            "(install it with apt-get install clang-16 libomp-16-dev)")
        return None
    if options.openmp != "off":
        try:
            cbuild.compile_library("int kelvo_probe(void) { return 0; }\n",
                                   pathlib.Path(tempfile.mkdtemp(prefix="kelvo-omp-")), options.clang,
                                   [cbuild.POISON_SOURCE], ("-fopenmp",), cbuild.LIBRARY_FLAGS)
        except cbuild.CompileError:
            report.notes.append(f"note: {options.clang} cannot build OpenMP (no omp.h or libomp: "
                                "apt-get install libomp-16-dev); no runs with clang")
            return None
    return options.clang


def run(
    seeds,
    mappings: int | None = None,
    compiler: str | None = None,
    flags=None,
    batch: int | None = None,
    directory: pathlib.Path | None = None,
    contract=None,
    options: Options | None = None,
    **overrides,
) -> Report:
    """Runs the differential test over `seeds`. `options` (or keyword overrides of its fields)
    say what is covered; `mappings` (further plain mappings + 1), `compiler`, `flags`, `batch`
    and `contract` (a bool or a mode) are shorthands for fields."""
    options = dataclasses.replace(options or Options(), **overrides)
    if mappings is not None:
        options.extra_plain = max(0, mappings - 1)
    if compiler is not None:
        options.compiler = compiler
    if flags is not None:
        options.flags = tuple(f for f in flags if f not in cbuild.WARNING_FLAGS)
    if batch is not None:
        options.batch = batch
    if contract is not None:
        options.contract = contract if isinstance(contract, str) else ("on" if contract else "off")
    work = pathlib.Path(directory or tempfile.mkdtemp(prefix="kelvo-differential-"))
    if options.workers > 1:
        seeds = list(seeds)
    if options.workers > 1 and len(seeds) > 1:
        # The workers take the seeds one at a time, so that one slow system does not leave the
        # other workers idle at the end of a fixed share.
        single = dataclasses.replace(options, workers=1)
        context = multiprocessing.get_context("fork")
        queue = context.SimpleQueue()
        workers = []
        for k in range(options.workers):
            receiver, sender = context.Pipe(duplex=False)
            process = context.Process(target=_share, args=(queue, single, work / f"worker{k}", sender))
            process.start()
            sender.close()
            workers.append((process, receiver))
        for seed in seeds:
            queue.put(seed)
        for _ in workers:
            queue.put(None)
        report = Report()
        for k, (process, receiver) in enumerate(workers):
            try:
                report.merge(receiver.recv())
            except EOFError:
                report.findings.append(Finding(seeds[0], "harness", "", f"worker {k} ended "
                                               f"without a report (seeds {seeds[0]}..{seeds[-1]})", ""))
            process.join()
        return report
    report = Report()
    clang = _available_clang(options, report)
    pending: dict[tuple, list[_Job]] = collections.defaultdict(list)
    batch_number = 0

    def flush(key):
        nonlocal batch_number
        jobs = pending.pop(key, [])
        if not jobs:
            return
        compiler_name, optimisation, openmp = key
        flag_set = _flags(options, compiler_name, optimisation, openmp)
        extra = [cbuild.POISON_SOURCE] if options.poison else []
        compiled = _compile(jobs, work / f"batch{batch_number}", flag_set, report, extra)
        batch_number += 1
        results = _run_batch(compiled, report, options.timeout)
        for index, (job, _) in enumerate(compiled):
            _check(job, results.get(index), report)

    for seed in seeds:
        for job in _prepare(seed, options, report, clang):
            key = (job.compiler, job.optimisation, job.openmp)
            pending[key].append(job)
            if len(pending[key]) >= options.batch:
                flush(key)
    for key in list(pending):
        flush(key)
    return report


def _share(queue, options, directory, connection):
    connection.send(run(iter(queue.get, None), options=options, directory=directory))
    connection.close()

"""The ``kelvo`` command line.

``compile`` and ``run`` schedule with Kelvo's automatic schedule unless a mapping is given
(``--mapping``, ``--mapping-file``) or ``--identity`` asks for the identity schedule.

Exit status: 0 on success, 1 when the program (or the mapping) has faults, 2 for a usage error or
an input that cannot be read, 3 when the generated C cannot be built or run, 70 for an internal
error of the compiler.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

from . import _kelvo, _located

EXIT_OK = 0
EXIT_FAULTS = 1
EXIT_USAGE = 2
EXIT_BUILD = 3
EXIT_INTERNAL = 70

PROG = "kelvo"


class _Stop(Exception):
    """Ends a command with a message on standard error and an exit status."""

    def __init__(self, status: int, message: str | None = None):
        super().__init__(message)
        self.status = status
        self.message = message


def _version() -> str:
    from . import __version__

    return f"{PROG} {__version__}"


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _read_text(path: str, what: str = "input") -> str:
    """The text of ``path`` (``-`` is standard input), or a clean stop."""
    try:
        if path == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as handle:
                data = handle.read()
    except OSError as error:
        raise _Stop(EXIT_USAGE, f"{PROG}: cannot read {what} {path}: {error.strerror or error}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        line, column = _located.line_and_column(data, error.start)
        raise _Stop(EXIT_USAGE, f"{_where(path)}:{line}:{column}: not valid UTF-8 text") from None


def _where(path: str) -> str:
    return "<stdin>" if path == "-" else path


def _compiled(source: str, path: str, system: str | None = None):
    """The System of ``source`` (the one named ``system``), or a stop that shows every fault
    located. Without a name, a source with several systems is refused: the command line does not
    guess which one was meant (``kelvo.parse`` takes the first)."""
    try:
        if system is None:
            names = _kelvo._system_names(source)
            if len(names) > 1:
                raise _Stop(
                    EXIT_FAULTS,
                    f"{_where(path)}: the source holds {len(names)} systems: {', '.join(names)}; "
                    "pass --system NAME to choose one",
                )
        return _kelvo.parse(source, system)
    except ValueError as error:
        raise _Stop(EXIT_FAULTS, _located.render_all(error, source, _where(path))) from None


def _compile_source(path: str, system: str | None = None):
    """(source text, System) of a file, or a stop that shows every fault located."""
    source = _read_text(path)
    return source, _compiled(source, path, system)


def _normalized(args):
    _, system = _compile_source(args.file, args.system)
    try:
        return _kelvo.normalize(system)
    except ValueError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: cannot normalize: {error}") from None


# What the extension's refusal of the identity schedule ends with, said for the command line.
_IDENTITY_HINT = "give a target mapping, or use schedule_auto()"
_IDENTITY_HINT_CLI = "give a target mapping (--mapping), or leave out --identity for the automatic schedule"


def _mapping(args) -> str:
    """The target mapping of --mapping or --mapping-file."""
    if args.mapping_file is not None:
        return _read_text(args.mapping_file, "mapping file")
    return args.mapping


def _scheduled(args):
    """The ScheduledSystem that compile and run generate: under the mapping given, the identity
    (--identity) or, by default, the automatic schedule (tiled with --tile)."""
    if args.tile is not None and (args.identity or args.mapping is not None or args.mapping_file is not None):
        raise _Stop(EXIT_USAGE, f"{PROG}: error: --tile tiles the automatic schedule; it cannot go with "
                    + ("--identity" if args.identity else "a mapping"))
    if args.mapping is None and args.mapping_file is None and not args.identity:
        return _automatic(args, _tile_sizes(args.tile), parallel=True)
    mapping = "" if args.identity else _mapping(args)
    normalized = _normalized(args)
    try:
        return normalized.schedule(mapping)
    except _kelvo.ScheduleError as error:
        message = str(error)
        if message.endswith(_IDENTITY_HINT):  # --identity, or an empty mapping
            message = message[: -len(_IDENTITY_HINT)] + _IDENTITY_HINT_CLI
            raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: identity schedule rejected: {message}") from None
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: mapping rejected: {message}") from None
    except ValueError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: cannot schedule: {error}") from None


def _tile_sizes(text: str | None):
    if text is None:
        return None
    try:
        sizes = [int(part) for part in text.split(",")]
    except ValueError:
        raise _Stop(EXIT_USAGE, f"{PROG}: --tile wants sizes like 32 or 32,32, not {text!r}") from None
    if any(size < 1 for size in sizes):
        raise _Stop(EXIT_USAGE, f"{PROG}: tile sizes must be positive, not {text!r}")
    return sizes


def _automatic(args, tile, parallel: bool):
    normalized = _normalized(args)
    try:
        return normalized.schedule_auto(tile=tile, parallel=parallel)
    except _kelvo.ScheduleError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: no schedule: {error}") from None
    except ValueError as error:
        if tile is not None and " tile size" in str(error):
            raise _Stop(EXIT_USAGE, f"{PROG}: error: --tile {args.tile}: {error}") from None
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: cannot schedule: {error}") from None


def _schedule_auto(args) -> int:
    scheduled = _automatic(args, _tile_sizes(args.tile), parallel=not args.no_parallel)
    _emit(scheduled.mapping)
    return EXIT_OK


def _generation_options(args) -> dict:
    return {
        "element_type": "double" if args.double else "float",
        "openmp": args.openmp,
        "contract": args.contract,
    }


def _for_mpi(args) -> bool:
    """Whether the command makes a program for MPI (compile --mpi, run --ranks N)."""
    return bool(getattr(args, "mpi", False)) or getattr(args, "ranks", None) is not None


def _generate(args, scheduled, status: bool):
    """The GeneratedProgram of ``scheduled`` with the options of ``args``."""
    try:
        return _kelvo.generate_program(scheduled, status=status, mpi=_for_mpi(args), **_generation_options(args))
    except _kelvo.ScheduleError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: mapping rejected: {error}") from None
    except ValueError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: cannot generate C: {error}") from None


def _say_schedule(args, generated, mapping: str) -> None:
    """With -v, which schedule the program follows and its mapping, on standard error."""
    if not _verbose(args):
        return
    said = {
        "automatic": "automatic (no mapping given; --identity keeps the identity schedule)",
        "identity": "identity (--identity)" if args.identity else "identity (the empty mapping)",
        "mapping": "the target mapping given",
    }[generated.schedule]
    print(f"{PROG}: {_where(args.file)}: schedule: {said}", file=sys.stderr)
    if generated.schedule == "automatic":
        print(f"{PROG}: mapping: {mapping}", file=sys.stderr)


def _verbose(args) -> bool:
    return bool(getattr(args, "verbose", False) or getattr(args, "verbose_top", False))


def _emit(text: str) -> None:
    sys.stdout.write(text if text.endswith("\n") or not text else text + "\n")


# ---------------------------------------------------------------------------------------------
# Commands.

def _check_file(path: str, quiet: bool) -> int:
    """Checks every system of one file; prints ``FILE: NAME: ok`` for each that has no faults."""
    source = _read_text(path)
    try:
        names = _kelvo._system_names(source)
    except ValueError as error:
        raise _Stop(EXIT_FAULTS, _located.render_all(error, source, _where(path))) from None
    status = EXIT_OK
    # A file with one system is checked as every other command reads it; with several, each by name.
    for name in names if len(names) > 1 else [None]:
        try:
            _compiled(source, path, name)
        except _Stop as stop:
            print(stop.message, file=sys.stderr)
            status = max(status, stop.status)
            continue
        if not quiet:
            print(f"{_where(path)}: {name or names[0]}: ok")
    return status


def _check(args) -> int:
    status = EXIT_OK
    for path in args.files:
        try:
            status = max(status, _check_file(path, args.quiet))
        except _Stop as stop:
            print(stop.message, file=sys.stderr)
            status = max(status, stop.status)
    return status


def _printer(function):
    def run(args) -> int:
        _, system = _compile_source(args.file, args.system)
        _emit(function(system))
        return EXIT_OK

    return run


def _compile(args) -> int:
    scheduled = _scheduled(args)
    generated = _generate(args, scheduled, status=args.status)
    _say_schedule(args, generated, scheduled.mapping)
    text = generated.c_source
    if args.output in (None, "-"):
        _emit(text)
        return EXIT_OK
    try:
        with open(args.output, "w", encoding="utf-8") as out:
            out.write(text)
    except OSError as error:
        raise _Stop(EXIT_USAGE, f"{PROG}: cannot write {args.output}: {error.strerror or error}") from None
    return EXIT_OK


def _parameters(pairs: list[str], option: str = "-p") -> dict[str, int]:
    values = {}
    for pair in pairs:
        name, sep, value = pair.partition("=")
        name = name.strip()
        if not sep or not name:
            raise _Stop(EXIT_USAGE, f"{PROG}: error: {option} takes NAME=VALUE, not {pair!r}")
        if name in values:
            raise _Stop(EXIT_USAGE, f"{PROG}: error: {option} {name} is given twice")
        try:
            values[name] = int(value.strip(), 0)
        except ValueError:
            raise _Stop(EXIT_USAGE, f"{PROG}: error: {option} {name}: {value!r} is not an integer") from None
    return values


def _check_parameters(generated, params: dict[str, int]) -> None:
    """Every parameter of the program given a value, and no other."""
    names = [p.name for p in generated.parameters]
    unknown = [p for p in params if p not in names]
    missing = [p for p in names if p not in params]
    problems = []
    if unknown:
        problems.append(f"no parameter {', '.join(unknown)}")
    if missing:
        problems.append(f"missing value for {', '.join(missing)}")
    if problems:
        need = " ".join(f"-p {p}=VALUE" for p in names)
        raise _Stop(
            EXIT_USAGE,
            f"{PROG}: error: {'; '.join(problems)} ({generated.function} needs {need or 'no parameters'})",
        )


def _externals(args, generated) -> list:
    """The files of --externals, each readable; a stop when the program calls external functions
    and none is given."""
    files = [pathlib.Path(path) for path in args.externals or []]
    if generated.externals and not files:
        names = ", ".join(name for name, _ in generated.externals)
        declared = "".join(f"\n  {declaration}" for _, declaration in generated.externals)
        raise _Stop(
            EXIT_USAGE,
            f"{PROG}: error: {generated.function} calls the external function"
            f"{'s' if len(generated.externals) > 1 else ''} {names}, declared as{declared}\n"
            "give their definitions with --externals FILE (a .c, .o, .a or .so file)",
        )
    for path in files:
        if path.suffix not in (".c", ".o", ".a", ".so"):
            raise _Stop(EXIT_USAGE, f"{PROG}: error: --externals {path}: give a .c, .o, .a or .so file")
        try:
            with open(path, "rb"):
                pass
        except OSError as error:
            raise _Stop(EXIT_USAGE, f"{PROG}: cannot read externals file {path}: {error.strerror or error}") from None
    return files


def _run(args) -> int:
    params = _parameters(args.param or [])
    scheduled = _scheduled(args)
    # Faults of generation are faults of the program, and parameters are checked before compiling.
    generated = _generate(args, scheduled, status=True)
    _say_schedule(args, generated, scheduled.mapping)
    _check_parameters(generated, params)
    externals = _externals(args, generated)
    try:
        from .build import BuildError, build
    except ImportError as error:  # pragma: no cover - the module ships with the package
        raise _Stop(EXIT_BUILD, f"{PROG}: {error}") from None
    flags = tuple(args.flags.split()) if args.flags is not None else ("-O3", "-march=native")
    mpi = {}
    if args.ranks is not None:
        if args.ranks < 1:
            raise _Stop(EXIT_USAGE, f"{PROG}: error: --ranks takes a number of ranks of at least 1, not {args.ranks}")
        mpi = {"mpi": args.ranks, "hostfile": args.hostfile, "timeout": args.timeout, "gather": not args.distributed}
    elif args.hostfile is not None or args.statistics or args.distributed:
        option = "--hostfile" if args.hostfile is not None else "--statistics" if args.statistics else "--distributed"
        raise _Stop(EXIT_USAGE, f"{PROG}: error: {option} goes with --ranks N")
    started = time.perf_counter()
    try:
        program = build(scheduled, cc=args.cc, flags=flags, externals=externals, **mpi, **_generation_options(args))
    except BuildError as error:
        raise _Stop(EXIT_BUILD, f"{PROG}: {error}") from None
    except ValueError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: {error}") from None
    built = time.perf_counter() - started
    if args.statistics:
        program.statistics = True
    if _verbose(args):
        print(f"{PROG}: compiled with {program.compiler} {' '.join(program.flags)}", file=sys.stderr)
    try:
        inputs = program.random_inputs(seed=args.seed, **params)
        times: list[float] = []
        for _ in range(args.repeat):
            outputs = program(**params, **inputs)
            times.append(program.last_seconds or 0.0)
        best = min(times)
    except (ImportError, MemoryError, RuntimeError, TimeoutError) as error:
        raise _Stop(EXIT_BUILD, f"{PROG}: {error}") from None
    except (TypeError, ValueError) as error:
        raise _Stop(EXIT_USAGE, f"{PROG}: error: {error}") from None
    outputs = outputs if isinstance(outputs, tuple) else (outputs,)
    shown = ", ".join(f"{k}={v}" for k, v in params.items())
    how = "found in the cache" if program.from_cache else "built"
    print(f"{program.name}({shown}): {how} in {built:.2f} s ({program.library})")
    for name in program.inputs:
        print(f"  input  {name}: shape {inputs[name].shape}, random in [0, 1)")
    for name, array in zip(program.outputs, outputs):
        parts = getattr(array, "parts", None)
        if parts is not None:
            held = ", ".join(f"rank {p.rank} {int(p.held.sum())}" for p in parts)
            array = array.gather()
            print(f"  output {name}: shape {array.shape}, sum {float(array.sum(dtype='float64')):.6g}, points held by {held}")
        else:
            print(f"  output {name}: shape {array.shape}, sum {float(array.sum(dtype='float64')):.6g}")
    runs = f"best of {args.repeat} runs" if args.repeat > 1 else "one run"
    print(f"time: {best:.6f} s ({runs})")
    if args.statistics:
        _print_statistics(program.last_statistics)
    return EXIT_OK


def _print_statistics(statistics) -> None:
    """Per rank of the last run: the values it sent and received, and the values it stored."""
    for rank in sorted(statistics["storage"]):
        exchanges = [e for e in statistics["exchanges"] if e["rank"] == rank]
        sent = sum(e["sent"] for e in exchanges)
        received = sum(e["received"] for e in exchanges)
        stored = ", ".join(f"{name} {count}" for name, count in sorted(statistics["storage"][rank].items()))
        print(f"rank {rank}: sent {sent} and received {received} values in {len(exchanges)} exchanges; stores {stored}")


def _plot(args) -> int:
    params = _parameters(args.param or [])
    at = _parameters(args.at or [], "--at")
    try:
        from .plot import plot
    except ImportError as error:  # pragma: no cover - the module ships with the package
        raise _Stop(EXIT_USAGE, f"{PROG}: {error}") from None
    if args.tile is not None and not args.auto:
        raise _Stop(EXIT_USAGE, f"{PROG}: error: --tile goes with --auto")
    if args.auto:
        tile = _tile_sizes(args.tile)
        try:
            target = _normalized(args).schedule_auto(tile=tile)
        except _kelvo.ScheduleError as error:
            raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: no schedule: {error}") from None
        except ValueError as error:
            raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: cannot schedule: {error}") from None
        mapping = None
    elif args.mapping is not None or args.mapping_file is not None:
        target, mapping = _normalized(args), _mapping(args)
    else:
        target, mapping = _compile_source(args.file, args.system)[1], None
    try:
        figure = plot(target, params, mapping=mapping, variable=args.variable, at=at)
    except ImportError as error:
        raise _Stop(EXIT_USAGE, f"{PROG}: {error}") from None
    except _kelvo.ScheduleError as error:
        raise _Stop(EXIT_FAULTS, f"{_where(args.file)}: mapping rejected: {error}") from None
    except ValueError as error:
        raise _Stop(EXIT_USAGE, f"{PROG}: error: {error}") from None
    try:
        figure.savefig(args.output)
    except (OSError, ValueError) as error:
        raise _Stop(EXIT_USAGE, f"{PROG}: cannot write {args.output}: {error}") from None
    return EXIT_OK


# ---------------------------------------------------------------------------------------------

def _size(count: int) -> str:
    for unit in ("bytes", "KB", "MB", "GB"):
        if count < 1000 or unit == "GB":
            return f"{count} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1000
    return ""  # pragma: no cover


def _cache_line() -> str:
    from .build import BuildError, cache_usage

    try:
        directory, programs, size = cache_usage()
    except BuildError as error:
        return str(error)
    return f"{directory}: {programs} program{'' if programs == 1 else 's'}, {_size(size)}"


def _details() -> str:
    """What ``--version -v`` adds: where things are."""
    from .build import BuildError, _compiler_identity, find_compiler

    try:
        compiler = find_compiler()
        kind, version = _compiler_identity(compiler)
        compiler += f" ({kind} {version})" if version else ""
    except BuildError as error:
        compiler = str(error)
    return (
        f"  python:     {sys.executable} ({sys.version.split()[0]})\n"
        f"  extension:  {_kelvo.__file__}\n"
        f"  cache:      {_cache_line()} (kelvo cache clear empties it)\n"
        f"  C compiler: {compiler}"
    )


def _cache(args) -> int:
    from .build import BuildError, cache_directory, clear_cache

    if args.action == "clear":
        try:
            programs, freed = clear_cache()
        except BuildError as error:
            raise _Stop(EXIT_USAGE, f"{PROG}: {error}") from None
        print(f"removed {programs} program{'' if programs == 1 else 's'} ({_size(freed)}) from {cache_directory()}")
    else:
        print(_cache_line())
    return EXIT_OK


class _Version(argparse.Action):
    """``--version``: the version, and with -v anywhere on the line, where things are."""

    def __init__(self, option_strings, verbose=False, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)
        self.verbose = verbose

    def __call__(self, parser, namespace, values, option_string=None):
        text = _version()
        if self.verbose:
            text += "\n" + _details()
        print(text)
        parser.exit(EXIT_OK)


def _parser(argv: list[str] = ()) -> argparse.ArgumentParser:
    verbose = any(arg in ("-v", "--verbose") for arg in argv)
    parser = _Parser(
        prog=PROG,
        description="Kelvo: compile systems of affine recurrence equations.",
        epilog="Exit status: 0 ok, 1 faults in the program, 2 usage or unreadable input, "
        "3 the generated C could not be built, 70 internal error. FILE may be - for standard input.",
    )
    version_help = "show the version and exit (with -v: also where the cache and the C compiler are)"
    parser.add_argument("--version", action=_Version, verbose=verbose, help=version_help)
    parser.add_argument("-v", "--verbose", dest="verbose_top", action="store_true", help="say more")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def command(name, help_text, description=None):
        sub = commands.add_parser(name, help=help_text, description=description or help_text)
        sub.add_argument("--version", action=_Version, verbose=verbose, help=version_help)
        return sub

    def system_option(sub):
        sub.add_argument(
            "--system", metavar="NAME", help="the system to take from a file that holds several"
        )

    check = command(
        "check",
        "check sources and report every fault with its place",
        "Check every system of each source; name each system without faults, report every fault "
        "with its place.",
    )
    check.add_argument("files", nargs="+", metavar="FILE")
    check.add_argument("-q", "--quiet", action="store_true", help="print nothing for a file without faults")
    check.set_defaults(run=_check)

    for name, function, text in [
        ("show", _kelvo.show, "print the system as source, dependences in point-free form"),
        ("ashow", _kelvo.ashow, "print the system as source in array notation"),
        ("print", _kelvo.print, "print the debug tree with every node's domains"),
    ]:
        sub = command(name, text)
        sub.add_argument("file", metavar="FILE")
        system_option(sub)
        sub.set_defaults(run=_printer(function))

    def generation_options(sub):
        group = sub.add_mutually_exclusive_group()
        group.add_argument(
            "--auto", action="store_true", help="schedule with Kelvo's automatic schedule (the default)"
        )
        group.add_argument(
            "--identity",
            action="store_true",
            help="run every statement in its identity schedule (illegal for reductions and many systems with locals)",
        )
        group.add_argument("--mapping", metavar="TEXT", help="target mapping (a union map over the statements)")
        group.add_argument("--mapping-file", metavar="F", help="read the target mapping from F")
        sub.add_argument(
            "--tile", metavar="N[,N...]", help="tile the automatic schedule's loop bands with these sizes"
        )
        sub.add_argument(
            "--openmp",
            action="store_true",
            help="run the outermost loop of each nest that carries no dependence in parallel (OpenMP)",
        )
        sub.add_argument(
            "--contract",
            action="store_true",
            help="keep a dimension of each local modulo a small number where the schedule proves its values dead",
        )
        sub.add_argument("--double", action="store_true", help="compute in double instead of float")
        sub.add_argument(
            "-v", "--verbose", action="store_true", help="say which schedule is used, on standard error"
        )

    auto = command(
        "schedule-auto",
        "compute a legal target mapping automatically and print it",
        "Compute a target mapping with isl's scheduler, check it like any mapping and print it; "
        "the text can be edited and passed to compile or run with --mapping-file.",
    )
    auto.add_argument("file", metavar="FILE")
    system_option(auto)
    auto.add_argument("--tile", metavar="N[,N...]", help="tile the permutable loop bands with these sizes")
    auto.add_argument("--no-parallel", action="store_true", help="do not seek loops that can run in parallel")
    auto.set_defaults(run=_schedule_auto)

    compile_ = command(
        "compile",
        "normalize, schedule and generate C",
        "Normalize, schedule and generate C. Without a mapping, Kelvo's automatic schedule orders the "
        "loops; --identity keeps every statement in its identity schedule.",
    )
    compile_.add_argument("file", metavar="FILE")
    system_option(compile_)
    generation_options(compile_)
    compile_.add_argument("-o", "--output", metavar="OUT.c", help="write the C here (default: standard output)")
    compile_.add_argument(
        "--mpi",
        action="store_true",
        help="write a standalone MPI program (compile it with mpicc, run it with mpirun): its arguments are the "
        "parameters, then one raw file per input and output (row-major values of the element type); run with "
        "--distributed first, each rank writes the output points it holds to files of its own (OUT.RANK, "
        "OUT.RANK.held, OUT.RANK.box)",
    )
    compile_.add_argument(
        "--status",
        action="store_true",
        help="make the function return an int status (0 done, 1 a local could not be allocated, 2 a local's "
        "size overflows) instead of printing a message and ending the process",
    )
    compile_.set_defaults(run=_compile)

    run = command(
        "run",
        "build the generated C and time it on random inputs",
        "Generate C, build it with the system C compiler, run it on random inputs and report the time. "
        "Without a mapping, Kelvo's automatic schedule orders the loops.",
    )
    run.add_argument("file", metavar="FILE")
    system_option(run)
    run.add_argument("-p", "--param", action="append", metavar="NAME=VALUE", help="a parameter value (one -p for each)")
    generation_options(run)
    run.add_argument("--cc", metavar="CC", help="C compiler (default: $CC, else cc, gcc or clang)")
    run.add_argument(
        "--flags",
        metavar="FLAGS",
        help="compiler flags, several in one argument (default: '-O3 -march=native'; "
        "gcc also gets -falign-loops=64 unless FLAGS align loops, and -fno-tree-loop-distribution)",
    )
    run.add_argument(
        "--externals",
        action="append",
        metavar="FILE",
        help="definitions of the external functions the system calls: a .c file compiled with the "
        "program, or a .o, .a or .so file linked into it (one --externals for each)",
    )
    run.add_argument(
        "--ranks",
        type=int,
        metavar="N",
        help="build for MPI and run on N processes with mpirun (the time is that of the whole run)",
    )
    run.add_argument("--hostfile", metavar="F", help="with --ranks: the MPI host file to run on")
    run.add_argument(
        "--statistics",
        action="store_true",
        help="with --ranks: report the values each rank sent, received and stored in the last run",
    )
    run.add_argument(
        "--distributed",
        action="store_true",
        help="with --ranks: leave the outputs on the ranks that computed them instead of gathering them to rank 0 "
        "(the report says how many points each rank holds)",
    )
    run.add_argument(
        "--timeout",
        type=float,
        default=600.0,
        metavar="S",
        help="with --ranks: stop a run that takes longer than S seconds (default 600)",
    )
    run.add_argument("--repeat", type=int, default=1, metavar="N", help="run N times, report the best time")
    run.add_argument("--seed", type=int, default=0, help="seed of the random inputs (default 0)")
    run.set_defaults(run=_run)

    picture = command(
        "plot",
        "draw the domains, dependences and execution order at small parameter values",
        "Draw each variable's points (case branches in colours), the dependences as arrows and, "
        "under a mapping, the execution order, tiles and parallel loops; an illegal mapping is drawn "
        "with the dependences it breaks in red. Needs matplotlib (pip install 'kelvo[plot]').",
    )
    picture.add_argument("file", metavar="FILE")
    system_option(picture)
    picture.add_argument("-p", "--param", action="append", metavar="NAME=VALUE", help="a parameter value (repeat for each)")
    target = picture.add_mutually_exclusive_group()
    target.add_argument("--mapping", metavar="TEXT", help="draw the execution order under this target mapping")
    target.add_argument("--mapping-file", metavar="F", help="read the target mapping from F")
    target.add_argument("--auto", action="store_true", help="draw the execution order of the automatic schedule")
    picture.add_argument("--tile", metavar="N[,N...]", help="with --auto: tile the permutable loop bands with these sizes")
    picture.add_argument("--variable", metavar="NAME", help="draw only the reads in the definition of NAME")
    picture.add_argument(
        "--at", action="append", metavar="INDEX=VALUE", help="fix an index of domains with more than two (repeat)"
    )
    picture.add_argument("-o", "--output", required=True, metavar="OUT.png", help="the picture file (png, svg or pdf)")
    picture.set_defaults(run=_plot)
    cache = command(
        "cache",
        "show or clear the cache of compiled programs",
        "Show where the programs that run and kelvo.build compile are kept and how much room they take "
        "(info, the default), or remove them all (clear).",
    )
    cache.add_argument("action", nargs="?", choices=["info", "clear"], default="info")
    cache.set_defaults(run=_cache)
    return parser


def _joined_values(argv: list[str]) -> list[str]:
    """``argv`` with ``--flags VALUE`` written ``--flags=VALUE``, so that a value that starts with a
    dash (``--flags -O2``) is taken as the value it is."""
    joined, k = [], 0
    while k < len(argv):
        if argv[k] == "--":
            return joined + argv[k:]
        if argv[k] == "--flags" and k + 1 < len(argv):
            joined.append("--flags=" + argv[k + 1])
            k += 2
        else:
            joined.append(argv[k])
            k += 1
    return joined


def main(argv: list[str] | None = None) -> int:
    argv = _joined_values(list(sys.argv[1:] if argv is None else argv))
    parser = _parser(argv)
    args = parser.parse_args(argv)
    if getattr(args, "repeat", 1) < 1:
        parser.error("--repeat must be at least 1")
    try:
        return args.run(args)
    except _Stop as stop:
        if stop.message:
            print(stop.message, file=sys.stderr)
        return stop.status
    except _kelvo.InternalError as error:
        print(f"{PROG}: internal error (please report it): {error}", file=sys.stderr)
        return EXIT_INTERNAL
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (``kelvo show F | head``): no complaint when Python flushes at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK


def entry() -> None:
    """Console-script entry point."""
    sys.exit(main())

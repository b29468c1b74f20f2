"""Running generated code from Python: ``kelvo.build(system)`` returns a callable program.

The generated C function takes the parameters as ``long`` values and every input and output as a
nested C array of ``float`` (``float**`` for two dimensions), indexed with the variable's domain
indices as they are. A program allocates each output as a numpy ``float32`` array (``float64`` when
built with ``element_type="double"``) whose shape covers the indices 0 up to the domain's largest
index in each dimension, builds the pointer tables, calls the function and returns the outputs.

What the function is called, which arguments it takes in which order, the parameter domain and
the shapes of the arrays at given parameter values all come from the compiler, as the
``GeneratedProgram`` that ``generate_program`` returns beside the C text.

The function is generated to return a status (``generate(..., status=True)``): storage for its
locals that cannot be allocated raises ``MemoryError``, a size of it that overflows raises
``ValueError``, and the process goes on.

A ``NormalizedSystem`` is scheduled with Kelvo's automatic schedule (``schedule_auto()``) unless
``schedule="identity"`` asks for the identity; a ``ScheduledSystem`` keeps its own schedule.

Compiled libraries are cached under ``$XDG_CACHE_HOME/kelvo`` (default ``~/.cache/kelvo``), one
per distinct C text, compiler (its file and version), flags and externals; ``cache_usage()`` tells how much
it holds and ``clear_cache()`` (``kelvo cache clear``) empties it. gcc also gets
``-fno-tree-loop-distribution`` after the flags asked for: with the loop distribution of gcc 12
at ``-O3``, tiled stencils compute wrong values. It gets ``-falign-loops=64`` too, unless the
flags choose an alignment of loops: where gcc places a short innermost loop otherwise can cost a
fifth of its speed. numpy is only needed here, and imported on first use.
"""
from __future__ import annotations

import contextlib
import ctypes
import hashlib
import operator
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import typing

from . import _kelvo

__all__ = ["build", "BuildError", "Program", "MpiProgram", "DistributedArray", "Part", "find_compiler", "find_mpi_tool", "cache_directory", "cache_usage", "clear_cache"]

# Changes whenever what a cached library holds changes, for the same C text.
_CACHE_FORMAT = "2"
# What the generated function returns (generate(..., status=True)).
_STATUS_OK = 0
_STATUS_ALLOCATION_FAILED = 1
_STATUS_SIZE_OVERFLOW = 2
_STATUS_PARAMETERS_OUTSIDE = 3
# What an array with no elements passes: nothing reads or writes it.
_EMPTY = (ctypes.c_double * 1)()
# gcc's loop distribution (-ftree-loop-distribution, on at -O3) splits an innermost loop into one
# loop per statement, moves the read of a local before a store to it in a branch, and guards that
# with a run-time alias check whose range for the store in the branch is one element short:
# gcc 12.2 computes wrong values in tiled stencils with it. Every gcc compiles without it.
_GCC_WORKAROUND = "-fno-tree-loop-distribution"
# The innermost loops of Kelvo's tiled nests are a handful of instructions; placed by gcc's
# default, one that straddles a boundary of the processor's instruction cache runs up to a fifth
# slower (the tiled matrix product: 0.133 s against 0.109 s aligned). Aligning every loop to 64
# bytes costs a few bytes of padding and changed no other kernel measured by more than 2 %.
_GCC_LOOP_ALIGNMENT = "-falign-loops=64"


class BuildError(RuntimeError):
    """The generated C could not be compiled or loaded (or no C compiler was found)."""


def _numpy():
    try:
        import numpy
    except ImportError:
        raise ImportError(
            "running generated code needs numpy, which is not installed "
            "(install it with: python -m pip install numpy)"
        ) from None
    return numpy


def cache_directory() -> pathlib.Path:
    """Where compiled programs are kept: ``$XDG_CACHE_HOME/kelvo`` or ``~/.cache/kelvo``."""
    base = os.environ.get("XDG_CACHE_HOME")
    root = pathlib.Path(base) if base else pathlib.Path.home() / ".cache"
    return root / "kelvo"


# The files the cache holds: a library and its C file per key (see _compile).
_CACHED_FILE = re.compile(r"[0-9a-f]{32}\.(so|c|mpi)")


def _cached_files() -> list[pathlib.Path]:
    try:
        entries = list(cache_directory().iterdir())
    except FileNotFoundError:
        return []
    except OSError as error:
        raise BuildError(f"cannot read the cache directory {cache_directory()}: {error.strerror}") from None
    return sorted(e for e in entries if _CACHED_FILE.fullmatch(e.name) and e.is_file())


def cache_usage() -> tuple[pathlib.Path, int, int]:
    """The cache directory, the number of compiled programs it holds and their size in bytes (with
    their C files)."""
    files = _cached_files()
    size = 0
    for path in files:
        try:
            size += path.stat().st_size
        except FileNotFoundError:  # removed meanwhile by another process
            pass
    return cache_directory(), sum(1 for f in files if f.suffix in (".so", ".mpi")), size


def clear_cache() -> tuple[int, int]:
    """Removes every compiled program (and its C file) from the cache directory; returns how many
    programs were removed and the bytes freed. Programs already loaded keep working; the next
    ``build`` of the same text compiles it again. Other files in the directory are left alone."""
    programs = freed = 0
    for path in _cached_files():
        try:
            size = path.stat().st_size
            path.unlink()
        except FileNotFoundError:
            continue
        except OSError as error:
            raise BuildError(f"cannot remove {path}: {error.strerror}") from None
        freed += size
        programs += path.suffix in (".so", ".mpi")
    return programs, freed


def find_compiler(cc: str | None = None) -> str:
    """The C compiler to use: ``cc`` if given, else ``$CC``, else the first of cc, gcc, clang."""
    if cc or os.environ.get("CC"):
        name = cc or os.environ["CC"]
        found = shutil.which(name)
        if found is None:
            origin = "" if cc else " (from $CC)"
            raise BuildError(f"C compiler {name!r}{origin} not found")
        return found
    for name in ("cc", "gcc", "clang"):
        found = shutil.which(name)
        if found:
            return found
    raise BuildError(
        "no C compiler found (looked for cc, gcc and clang on PATH); install one "
        "(for example: apt-get install gcc) or name one with cc=... or $CC"
    )


_IDENTITIES: dict[tuple, tuple[str, str]] = {}
_IDENTITIES_LOCK = threading.Lock()
# The predefined macros that tell compilers apart.
_IDENTIFYING_MACROS = ("__clang__", "__GNUC__", "__INTEL_COMPILER", "__INTEL_LLVM_COMPILER", "__VERSION__")


def _identifying_macros(listing: str) -> dict[str, str]:
    """The identifying macros among the ``#define NAME VALUE`` lines of ``listing``, with their
    values."""
    macros = {}
    for line in listing.splitlines():
        words = line.split(None, 2)
        if len(words) >= 2 and words[0] == "#define" and words[1] in _IDENTIFYING_MACROS:
            macros[words[1]] = words[2] if len(words) == 3 else ""
    return macros


def _compiler_identity(compiler: str) -> tuple[str, str]:
    """The kind of the C compiler ``compiler`` (a path), ``"gcc"``, ``"clang"`` or ``"other"``, and
    its version text, from the macros it predefines. Asked once per compiler file."""
    try:
        stat = os.stat(compiler)
        key = (compiler, stat.st_ino, stat.st_mtime_ns, stat.st_size)
    except OSError:
        key = (compiler,)
    with _IDENTITIES_LOCK:
        if key in _IDENTITIES:
            return _IDENTITIES[key]
    try:
        done = subprocess.run(
            [compiler, "-dM", "-E", "-x", "c", os.devnull],
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=60,
        )
        macros = _identifying_macros(done.stdout) if done.returncode == 0 else {}
    except (OSError, subprocess.SubprocessError):
        macros = {}
    version = macros.get("__VERSION__", "").strip().strip('"')
    if "__clang__" in macros:
        kind = "clang"
    elif "__GNUC__" in macros and not {"__INTEL_COMPILER", "__INTEL_LLVM_COMPILER"} & macros.keys():
        kind = "gcc"
    else:
        kind = "other"
    with _IDENTITIES_LOCK:
        _IDENTITIES[key] = (kind, version)
    return kind, version


def _compile_flags(compiler: str, flags=("-O3", "-march=native"), *, openmp: bool = False) -> tuple[str, ...]:
    """The flags ``build`` compiles with: ``flags``, then ``-fopenmp`` with ``openmp``, then, for
    gcc, ``-falign-loops=64`` unless ``flags`` choose an alignment of loops, and
    ``-fno-tree-loop-distribution``, which keeps gcc 12 from miscompiling Kelvo's loop nests
    (last, so that it holds whatever ``flags`` say)."""
    if isinstance(flags, str):
        raise TypeError("flags must be a sequence of strings, e.g. ('-O3',), not one string")
    flags = tuple(flags)
    if openmp and "-fopenmp" not in flags:
        flags += ("-fopenmp",)
    if _compiler_identity(compiler)[0] == "gcc":
        if not any(f.startswith(("-falign-loops", "-fno-align-loops")) for f in flags):
            flags += (_GCC_LOOP_ALIGNMENT,)
        # The last of the two spellings is the one gcc follows.
        last = max((k for k, f in enumerate(flags) if f in (_GCC_WORKAROUND, "-ftree-loop-distribution")), default=-1)
        if last < 0 or flags[last] != _GCC_WORKAROUND:
            flags += (_GCC_WORKAROUND,)
    return flags


# ---------------------------------------------------------------------------------------------
# Compiling and loading, once per distinct text.

_LOADED: dict[str, tuple[ctypes.CDLL, threading.Lock]] = {}
_LOADED_LOCK = threading.Lock()


def _write_atomically(path: pathlib.Path, data: bytes) -> None:
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=".tmp-", suffix=path.suffix)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        pathlib.Path(temporary).unlink(missing_ok=True)
        raise


# ---------------------------------------------------------------------------------------------
# External functions: the definitions a caller hands over for the functions a system calls.

# The files ``externals`` may name: C compiled with the program, objects and libraries linked in.
_EXTERNAL_SOURCE_SUFFIXES = (".c",)
_EXTERNAL_LINKED_SUFFIXES = (".o", ".a", ".so")


class _External:
    """One item of ``externals``: C source text (``text``) or a file (``path``), and what of it
    goes into the cache key."""

    def __init__(self, text: str | None = None, path: pathlib.Path | None = None):
        self.text = text
        self.path = path
        if path is None:
            self.digest = hashlib.sha256(b"text\0" + text.encode("utf-8")).hexdigest()
            return
        try:
            content = path.read_bytes()
        except OSError as error:
            raise BuildError(f"cannot read the externals file {path}: {error.strerror or error}") from None
        self.digest = hashlib.sha256(f"file\0{path.resolve()}\0".encode("utf-8") + content).hexdigest()

    @property
    def is_source(self) -> bool:
        return self.path is None or self.path.suffix in _EXTERNAL_SOURCE_SUFFIXES


def _externals(externals) -> list[_External]:
    """The items of a ``build(..., externals=...)`` argument, checked."""
    if externals is None:
        return []
    items = list(externals) if isinstance(externals, (list, tuple)) else [externals]
    found = []
    for item in items:
        if isinstance(item, str):
            found.append(_External(text=item))
        elif isinstance(item, os.PathLike):
            path = pathlib.Path(item)
            if path.suffix not in _EXTERNAL_SOURCE_SUFFIXES + _EXTERNAL_LINKED_SUFFIXES:
                raise ValueError(
                    f"externals file {str(path)!r}: give a .c file to compile, or a .o, .a or .so "
                    "file to link"
                )
            found.append(_External(path=path))
        else:
            raise TypeError(
                "externals must be C source text (str), a file (pathlib.Path of a .c, .o, .a or .so), "
                f"or a list of these, not {type(item).__name__}"
            )
    return found


def _external_unit(external: _External, declarations: list[str], number: int) -> str:
    """The translation unit of a source among the externals: the declarations the program makes,
    then the definitions, so that the C compiler checks each definition against its declaration."""
    head = "// The external functions as the program Kelvo generated declares them.\n"
    head += "".join(line + "\n" for line in declarations)
    if external.path is not None:
        quoted = str(external.path.resolve()).replace("\\", "\\\\").replace('"', '\\"')
        return head + f'#include "{quoted}"\n'
    return head + f'#line 1 "<externals {number}>"\n' + external.text + ("" if external.text.endswith("\n") else "\n")


def _undefined(output: str, names: list[str]) -> list[str]:
    """Which of the external functions ``names`` the linker's ``output`` says nothing defines."""
    return [
        name
        for name in names
        if re.search(rf"undefined (reference to [`']{re.escape(name)}'|symbol: {re.escape(name)}\b)", output)
    ]


def _missing_definitions(generated, missing: list[str], given: bool) -> BuildError:
    declared = dict(generated.externals)
    listed = "\n".join(f"  {declared[name]}" for name in missing)
    plural = "s" if len(missing) > 1 else ""
    if not given:
        how = "pass their definitions with externals= (C source text, or a .c, .o, .a or .so file)"
        return BuildError(f"{generated.function} calls the external function{plural} "
                          f"{', '.join(missing)}, declared as\n{listed}\n{how}")
    return BuildError(f"the externals define no function {', '.join(missing)}; {generated.function} "
                      f"calls {'them' if plural else 'it'}, declared as\n{listed}")


def _run_compiler(command: list[str], compiler: str, failure: str) -> None:
    """Runs the C compiler; a failure raises ``BuildError``: ``failure`` (where it takes
    ``{status}``, the exit status), the command and what the compiler said."""
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except OSError as error:
        raise BuildError(f"cannot run the C compiler {compiler}: {error.strerror}") from None
    if done.returncode != 0:
        raise BuildError(
            failure.replace("{status}", str(done.returncode)) + ":\n" + " ".join(command) + "\n"
            + (done.stderr or done.stdout).strip()
        )


def _compile(source: str, compiler: str, flags: tuple[str, ...], externals=(), generated=None, *, executable=False) -> tuple[pathlib.Path, bool]:
    """The library compiled from ``source`` (with ``externals``, for the functions that
    ``generated`` declares), or with ``executable`` the program compiled by the MPI compiler
    wrapper ``compiler``, and whether it came from the cache."""
    parts = [_CACHE_FORMAT, *(["mpi"] if executable else []), compiler, *_compiler_identity(compiler), *flags, sys.platform, source]
    parts += [external.digest for external in externals]
    key = hashlib.sha256("\0".join(parts).encode("utf-8")).hexdigest()[:32]
    directory = cache_directory()
    suffix = ".mpi" if executable else ".so"
    library = directory / f"{key}{suffix}"
    if library.exists():
        return library, True
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise BuildError(f"cannot create the cache directory {directory}: {error.strerror}") from None
    c_file = directory / f"{key}.c"
    _write_atomically(c_file, source.encode("utf-8"))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-", suffix=suffix)
    os.close(handle)
    names = [name for name, _ in generated.externals] if generated is not None else []
    declarations = [declaration for _, declaration in generated.externals] if generated is not None else []
    try:
        with tempfile.TemporaryDirectory(dir=directory, prefix=".tmp-") as scratch:
            inputs = []
            for number, external in enumerate(externals, 1):
                if not external.is_source:
                    inputs.append(str(external.path.resolve()))
                    continue
                # Each source compiles on its own first: a fault there is the externals', not the program's.
                unit = pathlib.Path(scratch) / f"externals-{number}.c"
                unit.write_text(_external_unit(external, declarations, number), encoding="utf-8")
                shown = f"<externals {number}>" if external.path is None else str(external.path)
                expected = "".join(f"\n  {line}" for line in declarations) or " (it calls none)"
                _run_compiler(
                    [compiler, *flags, "-fPIC", "-c", "-o", str(unit.with_suffix(".o")), str(unit)],
                    compiler,
                    f"the external functions in {shown} do not compile (exit status {{status}}); their "
                    f"definitions must match the program's declarations:{expected}\nthe C compiler said",
                )
                inputs.append(str(unit.with_suffix(".o")))
            link = []
            if externals and sys.platform.startswith("linux") and not executable:
                # Every function the program calls must be defined now, not when it is loaded.
                link.append("-Wl,-z,defs")
            for external in externals:
                if external.path is not None and external.path.suffix == ".so":
                    link.append(f"-Wl,-rpath,{external.path.resolve().parent}")
            shared = [] if executable else ["-shared", "-fPIC"]
            command = [compiler, *flags, *shared, "-o", temporary, str(c_file), *inputs, *link, "-lm"]
            what = "the MPI compiler" if executable else "the C compiler"
            try:
                _run_compiler(command, compiler, f"{what} failed (exit status {{status}}) on {c_file}")
            except BuildError as error:
                missing = _undefined(str(error), names)
                if missing:
                    raise _missing_definitions(generated, missing, True) from None
                raise
        os.replace(temporary, library)
    finally:
        pathlib.Path(temporary).unlink(missing_ok=True)
    return library, False


def _load(library: pathlib.Path) -> tuple[ctypes.CDLL, threading.Lock]:
    # One handle and one lock per library file: the generated code keeps its arrays in static
    # globals, which every program loaded from the same file shares.
    with _LOADED_LOCK:
        key = str(library)
        if key not in _LOADED:
            try:
                _LOADED[key] = (ctypes.CDLL(key), threading.Lock())
            except OSError as error:
                raise BuildError(f"cannot load the compiled program {library}: {error}") from None
        return _LOADED[key]


# ---------------------------------------------------------------------------------------------
# The program.

class Program:
    """A compiled system. Call it with the parameter values and the inputs (by position, in
    declaration order, or by name); it returns the output as a numpy ``float32`` array, or a tuple
    of arrays when the system has several outputs.

    Arrays are indexed as in the source: an input or output over a domain whose largest index in
    some dimension is M has extent M + 1 there. ``shapes(...)`` gives every shape at given
    parameter values. C-contiguous inputs are handed to the compiled code without a copy, and
    several threads may call a program at once (calls to a program whose arrays are passed as
    nested rows, ``generated.layout == "rows"``, are serialised: that code keeps its state in
    static globals).

    Storage of the program's locals that cannot be allocated at the given parameter values raises
    ``MemoryError``; a size of it that overflows (more bytes than a ``size_t`` counts) raises
    ``ValueError``. ``compiler`` and ``flags`` tell how the program was compiled; ``generated``
    is the ``GeneratedProgram`` it was compiled from.
    """

    def __init__(self, generated, library, compiler=None, flags=()):
        if generated.layout not in ("rows", "flat"):
            raise BuildError(f"cannot pass arrays in the {generated.layout!r} layout")
        self._describe(generated, compiler, flags)
        self.library = library
        self._cdll, lock = _load(library)
        self._lock = lock if generated.layout == "rows" else contextlib.nullcontext()
        try:
            self._function = getattr(self._cdll, generated.function)
        except AttributeError:
            raise BuildError(f"the compiled program {library} defines no function {generated.function}") from None
        self._function.restype = ctypes.c_int if generated.returns_status else None
        self._function.argtypes = [ctypes.c_long] * len(self.parameters) + [ctypes.c_void_p] * (
            len(self.inputs) + len(self.outputs)
        )
        self.last_seconds = None
        self.from_cache = False
        # Set by build: the target mapping text the program was generated with ("" for the identity).
        self.mapping = ""

    def _describe(self, generated, compiler, flags):
        """What every program tells of itself: the generated program it runs and its names."""
        self.generated = generated
        self.c_source = generated.c_source
        self.compiler = compiler
        self.flags = tuple(flags)
        self.dtype = _DTYPES[generated.element_type]
        self.name = generated.function
        self.parameters = tuple(p.name for p in generated.parameters)
        self.inputs = tuple(a.name for a in generated.inputs)
        self.outputs = tuple(a.name for a in generated.outputs)

    @property
    def schedule(self) -> str:
        """Whose order the loops follow: ``'automatic'``, ``'identity'`` or ``'mapping'``."""
        return self.generated.schedule

    def __repr__(self):
        args = ", ".join(self.parameters + self.inputs)
        return f"<kelvo program {self.name}({args}) -> {', '.join(self.outputs)}>"

    def _parameter_values(self, values: dict) -> dict[str, int]:
        given = {name: values[name] for name in self.parameters}
        # Refuses values that are not integers or do not fit a C long, with the parameter's name.
        inside = self.generated.accepts(given)
        checked = {name: operator.index(value) for name, value in given.items()}
        if not inside:
            shown = ", ".join(f"{k}={v}" for k, v in checked.items())
            raise ValueError(f"parameters {shown} lie outside the system's parameter domain")
        return checked

    def shapes(self, *args, **kwargs) -> dict[str, tuple[int, ...]]:
        """The shape of every input and output at the given parameter values."""
        values = self._bind(args, kwargs, self.parameters, "shapes")
        return self._shapes(self._parameter_values(values))

    def _shapes(self, params: dict[str, int]) -> dict[str, tuple[int, ...]]:
        return self.generated.shapes(params)

    def _bind(self, args, kwargs, names, what):
        if len(args) > len(names):
            raise TypeError(f"{what}() takes {len(names)} arguments ({', '.join(names)}), {len(args)} given")
        values = dict(zip(names, args))
        for key, value in kwargs.items():
            if key not in names:
                raise TypeError(f"{what}() got an unexpected argument {key!r}; it takes {', '.join(names)}")
            if key in values:
                raise TypeError(f"{what}() got two values for {key!r}")
            values[key] = value
        missing = [n for n in names if n not in values]
        if missing:
            raise TypeError(f"{what}() is missing {', '.join(repr(m) for m in missing)}")
        return values

    def random_inputs(self, *args, seed=None, **kwargs):
        """Random inputs in [0, 1) of the program's dtype for the given parameter values, by name."""
        np = _numpy()
        shapes = self._shapes(self._parameter_values(self._bind(args, kwargs, self.parameters, "random_inputs")))
        generator = np.random.default_rng(seed)
        return {n: generator.random(shapes[n], dtype=self.dtype) for n in self.inputs}

    def __call__(self, *args, **kwargs):
        np = _numpy()
        values = self._bind(args, kwargs, self.parameters + self.inputs, self.name)
        params = self._parameter_values(values)
        shapes = self._shapes(params)
        arrays, keep = self._input_arrays(np, values, params, shapes), []
        outputs = [np.zeros(shapes[name], dtype=self.dtype) for name in self.outputs]
        pointers = []
        for array in arrays + outputs:
            if self.generated.layout == "flat":
                # An empty array is never read or written; the code still gets a valid pointer.
                pointer = array.ctypes.data if array.size else ctypes.addressof(_EMPTY)
            else:
                pointer, tables = _pointer_tables(np, array)
                keep.append(tables)
            pointers.append(pointer)
        call = [params[p] for p in self.parameters] + pointers
        with self._lock:
            started = time.perf_counter()
            status = self._function(*call)
            self.last_seconds = time.perf_counter() - started
        del keep
        if status is not None and status != _STATUS_OK:
            raise self._failure(status, params)
        return outputs[0] if len(outputs) == 1 else tuple(outputs)

    def _input_arrays(self, np, values, params, shapes) -> list:
        """The inputs among ``values``, checked and C-contiguous, in declaration order."""
        arrays = []
        for name in self.inputs:
            given = values[name]
            if shapes[name] == () and isinstance(given, (int, float, np.integer, np.floating)) and not isinstance(
                given, bool
            ):
                # A scalar input may come as a number.
                given = np.array(given, dtype=self.dtype)
            if not isinstance(given, np.ndarray):
                raise TypeError(f"input {name!r} must be a numpy array, not {type(given).__name__}")
            if given.dtype != self.dtype:
                c_type = "float" if self.dtype == "float32" else "double"
                hint = (
                    ', or build the program with element_type="double" to compute in double'
                    if given.dtype == np.float64
                    else ""
                )
                raise TypeError(
                    f"input {name!r} must have dtype {self.dtype} (the generated code computes in {c_type}), "
                    f"not {given.dtype}; convert it with .astype(numpy.{self.dtype}){hint}"
                )
            if given.shape != shapes[name]:
                shown = ", ".join(f"{k}={v}" for k, v in params.items())
                raise ValueError(f"input {name!r} must have shape {shapes[name]} at {shown}, not {given.shape}")
            arrays.append(np.require(given, requirements="C"))
        return arrays

    def _failure(self, status: int, params: dict[str, int]) -> Exception:
        """The exception for a status other than success the function returned."""
        call = f"{self.name}({', '.join(f'{k}={v}' for k, v in params.items())})"
        names = ", ".join(self.generated.locals)
        what = f"local {names}" if len(self.generated.locals) == 1 else f"one of the locals {names}"
        if status == _STATUS_ALLOCATION_FAILED:
            return MemoryError(f"{call}: cannot allocate the storage of {what}")
        if status == _STATUS_PARAMETERS_OUTSIDE:
            return ValueError(f"{call}: the parameter values lie outside the system's parameter domain")
        if status == _STATUS_SIZE_OVERFLOW:
            return ValueError(
                f"{call}: the storage of {what} is too large: its size in bytes overflows (it "
                "cannot be allocated on any machine)"
            )
        return RuntimeError(f"{call}: the compiled program returned the unknown status {status}")


def _pointer_tables(np, array):
    """The nested C array over a C-contiguous float32 array: the top pointer and the tables."""
    base = array.ctypes.data
    shape = array.shape
    if array.size == 0:
        # Nothing is read or written; the code still gets a valid pointer.
        array = np.zeros(1, dtype=np.float32)
        return array.ctypes.data, [array]
    if len(shape) <= 1:
        return base, []
    pointer_size = ctypes.sizeof(ctypes.c_void_p)
    count = int(np.prod(shape[:-1]))
    inner = np.uintp(base) + np.arange(count, dtype=np.uintp) * np.uintp(shape[-1] * array.itemsize)
    tables = [inner]
    for level in range(len(shape) - 2, 0, -1):
        count = int(np.prod(shape[:level]))
        below = tables[-1]
        table = np.uintp(below.ctypes.data) + np.arange(count, dtype=np.uintp) * np.uintp(
            shape[level] * pointer_size
        )
        tables.append(table)
    return tables[-1].ctypes.data, tables


# ---------------------------------------------------------------------------------------------
# Programs for MPI: a standalone executable compiled with mpicc and launched with mpirun.

# How long a run of an MPI program may take by default before it is stopped, in seconds.
MPI_TIMEOUT = 600.0


def find_mpi_tool(name: str) -> str:
    """The path of the MPI tool ``name`` (``mpicc``, ``mpirun``) on ``PATH``."""
    found = shutil.which(name)
    if found is None:
        raise BuildError(
            f"{name} not found on PATH: programs for MPI need an MPI installation "
            "(for example: apt-get install openmpi-bin libopenmpi-dev)"
        )
    return found


_MPIRUN_KINDS: dict[str, bool] = {}


def _is_open_mpi(mpirun: str) -> bool:
    """Whether ``mpirun`` is Open MPI's, which needs --oversubscribe to start more ranks than
    cores and --allow-run-as-root to run as root."""
    if mpirun not in _MPIRUN_KINDS:
        try:
            done = subprocess.run([mpirun, "--version"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=60)
            _MPIRUN_KINDS[mpirun] = "Open MPI" in done.stdout + done.stderr or "OpenRTE" in done.stdout + done.stderr
        except (OSError, subprocess.SubprocessError):
            _MPIRUN_KINDS[mpirun] = False
    return _MPIRUN_KINDS[mpirun]


class MpiProgram(Program):
    """A system compiled for MPI (``build(..., mpi=N)``): each call writes the inputs to files,
    runs the program on ``ranks`` processes with ``mpirun`` and reads the outputs that rank 0
    gathered. It is called like a ``Program``, with the same checks of the arguments.

    A run that fails (a rank that ends with an error, an MPI that cannot start) raises
    ``RuntimeError`` with what the program said; one that takes longer than ``timeout`` seconds
    is stopped, every rank with it, and raises ``TimeoutError``. ``last_seconds`` is the time of
    the whole run, from the start of ``mpirun`` to its end. ``executable`` is the compiled
    program; ``command(...)`` the command line a call runs.

    With ``statistics`` set to True, each run counts its communication and storage (the program
    reports them when the environment variable ``KELVO_MPI_STATS`` is set), and
    ``last_statistics`` holds them: ``"exchanges"``, a list of dicts with the ``rank``, the
    ``step`` (the values of the schedule dimensions outside the distributed one) and the number
    of values it ``sent`` and ``received`` there, in the order each rank ran them; and
    ``"storage"``, for each rank the number of values it allocated for each input, local and
    output; and ``"exchange_seconds"``, for each rank the time it spent in exchanges (packing,
    waiting and unpacking).

    With ``gather`` False (``build(..., mpi=N, gather=False)``), the outputs are not gathered to
    rank 0: each rank writes the points whose final value it holds to files of its own, and a
    call returns a ``DistributedArray`` for each output, the parts of the ranks."""

    def __init__(self, generated, executable, ranks, compiler=None, flags=(), hostfile=None, timeout=MPI_TIMEOUT, gather=True):
        self._describe(generated, compiler, flags)
        self.executable = executable
        self.library = executable
        self.ranks = ranks
        self.hostfile = hostfile
        self.timeout = timeout
        self.last_seconds = None
        self.from_cache = False
        self.mapping = ""
        self.statistics = False
        self.last_statistics = None
        self.gather = gather

    def __repr__(self):
        args = ", ".join(self.parameters + self.inputs)
        return f"<kelvo MPI program {self.name}({args}) -> {', '.join(self.outputs)} on {self.ranks} ranks>"

    def command(self, arguments=()) -> list[str]:
        """The ``mpirun`` command line that runs the program with ``arguments``."""
        mpirun = find_mpi_tool("mpirun")
        command = [mpirun, "-np", str(self.ranks)]
        if _is_open_mpi(mpirun):
            command.append("--oversubscribe")
            if hasattr(os, "geteuid") and os.geteuid() == 0:
                command.append("--allow-run-as-root")
        if self.hostfile is not None:
            command += ["--hostfile", str(self.hostfile)]
        if self.statistics and _is_open_mpi(mpirun):
            command += ["-x", _STATS_VARIABLE]
        return command + [str(self.executable), *arguments]

    def __call__(self, *args, **kwargs):
        np = _numpy()
        values = self._bind(args, kwargs, self.parameters + self.inputs, self.name)
        params = self._parameter_values(values)
        shapes = self._shapes(params)
        arrays = self._input_arrays(np, values, params, shapes)
        with tempfile.TemporaryDirectory(prefix="kelvo-mpi-") as scratch:
            arguments = [] if self.gather else ["--distributed"]
            arguments += [str(params[p]) for p in self.parameters]
            for name, array in zip(self.inputs, arrays):
                path = os.path.join(scratch, f"input-{len(arguments)}.raw")
                array.tofile(path)
                arguments.append(path)
            paths = []
            for name in self.outputs:
                paths.append(os.path.join(scratch, f"output-{len(arguments)}.raw"))
                arguments.append(paths[-1])
            command = self.command(arguments)
            started = time.perf_counter()
            # A session of its own, so that a run past its time is stopped with all its ranks.
            environment = dict(os.environ)
            environment.pop(_STATS_VARIABLE, None)
            if self.statistics:
                environment[_STATS_VARIABLE] = "1"
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, start_new_session=True,
                                       env=environment)
            try:
                out, err = process.communicate(timeout=self.timeout)
            except subprocess.TimeoutExpired:
                _stop_session(process)
                raise TimeoutError(
                    f"{self.name} on {self.ranks} ranks did not finish within {self.timeout:g} s and was stopped"
                ) from None
            except BaseException:
                _stop_session(process)
                raise
            self.last_seconds = time.perf_counter() - started
            if process.returncode != 0:
                said = (err.strip() or out.strip() or "(it printed nothing)")
                raise RuntimeError(
                    f"{self.name} on {self.ranks} ranks failed (exit status {process.returncode}):\n"
                    + "\n".join(said.splitlines()[-20:])
                )
            self.last_statistics = _statistics(err) if self.statistics else None
            if not self.gather:
                outputs = [self._parts(np, name, path, shapes[name]) for name, path in zip(self.outputs, paths)]
                return outputs[0] if len(outputs) == 1 else tuple(outputs)
            outputs = []
            for name, path in zip(self.outputs, paths):
                try:
                    data = np.fromfile(path, dtype=self.dtype)
                except OSError as error:
                    raise RuntimeError(f"{self.name} on {self.ranks} ranks wrote no output {name}: {error}") from None
                count = int(np.prod(shapes[name], dtype=np.int64))
                if data.size != count:
                    raise RuntimeError(
                        f"{self.name} on {self.ranks} ranks wrote {data.size} values of output {name}, "
                        f"not the {count} of its shape {shapes[name]}"
                    )
                outputs.append(data.reshape(shapes[name]))
        return outputs[0] if len(outputs) == 1 else tuple(outputs)

    def _parts(self, np, name, path, shape):
        """The ``DistributedArray`` of output ``name``, from the files its ranks wrote at ``path``."""
        parts = []
        for rank in range(self.ranks):
            stem = f"{path}.{rank}"
            try:
                origin, size = _read_box(f"{stem}.box", len(shape))
                values = np.fromfile(stem, dtype=self.dtype)
                held = np.fromfile(f"{stem}.held", dtype=np.uint8)
            except OSError as error:
                raise RuntimeError(
                    f"{self.name} on {self.ranks} ranks: cannot read rank {rank}'s part of output {name} "
                    f"({error.strerror or error}; with a host file, the ranks must share the file system "
                    "of the temporary directory)"
                ) from None
            except ValueError as error:
                raise RuntimeError(f"{self.name} on {self.ranks} ranks: rank {rank}'s part of output {name}: {error}") from None
            count = int(np.prod(size, dtype=np.int64))
            inside = all(0 <= o and o + n <= extent for o, n, extent in zip(origin, size, shape)) or count == 0
            if values.size != count or held.size != count or not inside:
                raise RuntimeError(
                    f"{self.name} on {self.ranks} ranks: rank {rank}'s part of output {name} does not match "
                    f"its box {size} at {origin} in the shape {shape}"
                )
            parts.append(Part(rank, origin, values.reshape(size), held.reshape(size).astype(bool)))
        return DistributedArray(name, shape, np.dtype(self.dtype), parts)


class Part(typing.NamedTuple):
    """The part of an output that one rank holds: ``values`` and ``held`` cover the box of the
    output that starts at index ``origin``; ``held`` is True where the rank computed the final
    value (and ``values`` is 0 elsewhere)."""

    rank: int
    origin: tuple
    values: typing.Any
    held: typing.Any


class DistributedArray:
    """An output left on the ranks that computed it: ``parts`` holds one ``Part`` per rank, and
    every point of the output's domain is held by exactly one of them. ``gather()`` (or
    ``numpy.asarray``) puts the parts together into one array of ``shape``."""

    def __init__(self, name, shape, dtype, parts):
        self.name = name
        self.shape = tuple(shape)
        self.dtype = dtype
        self.parts = list(parts)

    def __repr__(self):
        held = ", ".join(f"rank {p.rank}: {int(p.held.sum())}" for p in self.parts)
        return f"<kelvo distributed output {self.name} of shape {self.shape}; points held by {held}>"

    def gather(self):
        """The whole output: each point from the part that holds it (0 where none does)."""
        np = _numpy()
        whole = np.zeros(self.shape, dtype=self.dtype)
        for part in self.parts:
            box = tuple(slice(o, o + n) for o, n in zip(part.origin, part.values.shape))
            whole[box][part.held] = part.values[part.held]
        return whole

    def __array__(self, dtype=None, copy=None):
        whole = self.gather()
        return whole if dtype is None else whole.astype(dtype)


def _read_box(path, dims):
    """The origin and extents of the box a rank's part describes in the text file ``path``."""
    with open(path, encoding="ascii") as file:
        lines = file.read().splitlines()
    found = {}
    for line in lines[1:]:
        key, *numbers = line.split()
        found[key] = tuple(int(n) for n in numbers)
    if set(found) != {"min", "size"} or len(found["min"]) != dims or len(found["size"]) != dims:
        raise ValueError(f"the box file {path} does not describe a box of {dims} dimensions")
    return found["min"], found["size"]


_STATS_VARIABLE = "KELVO_MPI_STATS"
_EXCHANGE_LINE = re.compile(r"kelvo-mpi rank (\d+) step ([-\d,]+) sent (\d+) received (\d+)")
_STORAGE_LINE = re.compile(r"kelvo-mpi rank (\d+) stores (\d+) values of (\w+)")
_SECONDS_LINE = re.compile(r"kelvo-mpi rank (\d+) exchanged for ([0-9.]+) s")


def _statistics(report: str) -> dict:
    """What the ranks of a run reported on standard error (see ``MpiProgram``)."""
    exchanges, storage, seconds = [], {}, {}
    for line in report.splitlines():
        if found := _EXCHANGE_LINE.fullmatch(line.strip()):
            rank, step, sent, received = found.groups()
            exchanges.append({
                "rank": int(rank),
                "step": tuple(int(v) for v in step.split(",")),
                "sent": int(sent),
                "received": int(received),
            })
        elif found := _STORAGE_LINE.fullmatch(line.strip()):
            rank, count, name = found.groups()
            storage.setdefault(int(rank), {})[name] = int(count)
        elif found := _SECONDS_LINE.fullmatch(line.strip()):
            seconds[int(found.group(1))] = float(found.group(2))
    return {"exchanges": exchanges, "storage": storage, "exchange_seconds": seconds}


def _session_members(session: int) -> list[int]:
    """The processes of the session ``session`` (Linux: read from /proc; elsewhere none)."""
    members = []
    for entry in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = entry.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 4 and fields[4] == str(session):
            members.append(int(entry.parent.name))
    return members


def _stop_session(process) -> None:
    """Ends ``process`` and every process of its session: mpirun forwards a SIGTERM to its
    ranks; what is left after a moment (ranks mpirun put in process groups of their own
    included) is killed."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.communicate(timeout=2)
    except subprocess.TimeoutExpired:
        pass
    for pid in [process.pid, *_session_members(process.pid)]:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)
    process.communicate()
    deadline = time.monotonic() + 5
    while _session_members(process.pid) and time.monotonic() < deadline:
        time.sleep(0.05)


_DTYPES = {"float": "float32", "double": "float64"}


def build(
    system,
    *,
    schedule=None,
    cc=None,
    flags=("-O3", "-march=native"),
    element_type="float",
    openmp=False,
    contract=False,
    externals=None,
    mpi=None,
    hostfile=None,
    timeout=MPI_TIMEOUT,
    gather=True,
) -> Program:
    """Generates C for a ``NormalizedSystem`` or ``ScheduledSystem``, compiles it (once per distinct
    text, compiler and flags, into the cache directory) and returns a callable ``Program``.

    A ``ScheduledSystem`` runs in its own schedule. A ``NormalizedSystem`` runs in Kelvo's
    automatic schedule (``system.schedule_auto()``), or with ``schedule="identity"`` in the
    identity schedule, which is illegal for many systems (a ``ScheduleError`` then says so). To
    tile, or to give a target mapping, schedule the system first: ``system.schedule_auto(tile=32)``,
    ``system.schedule(text)``. ``Program.schedule`` tells which schedule the program follows and
    ``Program.mapping`` its mapping text.

    ``element_type`` is the C type the program computes in, ``"float"`` or ``"double"``; its
    arrays are numpy ``float32`` or ``float64`` arrays. With ``openmp`` the loops that carry no
    dependence run on several threads (the C is compiled with ``-fopenmp``; ``OMP_NUM_THREADS``
    sets how many). With ``contract`` the locals whose values die in time keep a few planes of a
    dimension instead of all of them, where the schedule proves it safe (see ``generate``).

    The C compiler is ``cc``, else ``$CC``, else the first of cc, gcc and clang on ``PATH``. When it
    is gcc, ``-fno-tree-loop-distribution`` is appended to ``flags`` (given or default): gcc 12's
    loop distribution miscompiles Kelvo's tiled loop nests; so is ``-falign-loops=64``, unless
    ``flags`` choose an alignment of loops: it spares short innermost loops a slow placement.
    ``Program.flags`` gives the flags the program was compiled with.

    ``externals`` defines the external functions the system calls: C source text (a ``str``), a
    file (a ``pathlib.Path``: a ``.c`` file compiled with the program, a ``.o``, ``.a`` or
    ``.so`` file linked into it), or a list or tuple of these. Each C source is compiled after the
    declarations the program makes (``extern float f(float, float);``, with ``double`` for
    ``element_type="double"``; ``program.generated.externals`` lists them), so a definition of
    another type fails with the C compiler's error. A function the system calls that nothing
    given defines (or any, without ``externals``) raises ``BuildError`` naming it. The cache
    tells programs apart by the content of their externals too (not by the headers a ``.c``
    file includes: after changing one, ``clear_cache()``).

    With ``mpi=N`` the program is built for MPI and runs on N processes (see ``generate``'s
    ``mpi``): the returned ``MpiProgram`` is compiled with ``mpicc`` (``cc`` is then the MPI
    compiler wrapper, default ``mpicc``) into an executable, and each call launches it with
    ``mpirun -np N`` on this machine (with ``--oversubscribe``, and ``--allow-run-as-root`` when
    run as root, for Open MPI), or on the hosts of ``hostfile``. A call that takes longer than
    ``timeout`` seconds is stopped and raises ``TimeoutError``. A schedule none of whose
    dimensions can be distributed raises ``ScheduleError``; ``openmp`` cannot be combined with
    ``mpi``. With ``gather=False`` the outputs stay on the ranks that computed them, and each call
    returns a ``DistributedArray`` per output (see ``MpiProgram``)."""
    stages = tuple(getattr(_kelvo, k) for k in ("NormalizedSystem", "ScheduledSystem") if hasattr(_kelvo, k))
    if not isinstance(system, stages):
        raise TypeError(
            "build() requires a NormalizedSystem or ScheduledSystem, not "
            f"{type(system).__name__} — run kelvo.normalize() first"
        )
    if isinstance(flags, str):
        raise TypeError("flags must be a sequence of strings, e.g. ('-O3',), not one string")
    flags = tuple(flags)
    if element_type not in _DTYPES:
        raise ValueError(f"element_type must be 'float' or 'double', not {element_type!r}")
    if isinstance(system, _kelvo.ScheduledSystem):
        if schedule is not None:
            raise TypeError(
                "build() got schedule= with a ScheduledSystem, which keeps its own schedule; "
                "give schedule= only with a NormalizedSystem"
            )
        mapping = system.mapping
    elif schedule is None or schedule == "auto":
        system = system.schedule_auto()
        mapping = system.mapping
    elif schedule == "identity":
        mapping = ""
    else:
        raise ValueError(
            f"schedule must be 'auto' or 'identity', not {schedule!r}; for a target mapping, "
            "build system.schedule(text) instead"
        )
    if mpi is not None:
        if isinstance(mpi, bool) or not isinstance(mpi, int):
            raise TypeError(f"mpi must be the number of ranks (an int), not {type(mpi).__name__}")
        if mpi < 1:
            raise ValueError(f"mpi must be at least 1 rank, not {mpi}")
        if openmp:
            raise ValueError("a program for MPI cannot use OpenMP as well: choose one of mpi and openmp")
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
            raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
    elif hostfile is not None:
        raise TypeError("hostfile= goes with mpi=N")
    elif gather is not True:
        raise TypeError("gather= goes with mpi=N")
    if not isinstance(gather, bool):
        raise TypeError(f"gather must be True or False, not {type(gather).__name__}")
    generated = _kelvo.generate_program(
        system, element_type=element_type, openmp=bool(openmp), contract=bool(contract), layout="flat",
        mpi=mpi is not None,
    )
    given = _externals(externals)
    if generated.externals and not given:
        raise _missing_definitions(generated, [name for name, _ in generated.externals], False)
    if mpi is not None:
        compiler = find_compiler(cc) if cc else find_mpi_tool("mpicc")
        flags = _compile_flags(compiler, flags)
        executable, cached = _compile(generated.c_source, compiler, flags, given, generated, executable=True)
        program = MpiProgram(generated, executable, mpi, compiler, flags, hostfile=hostfile, timeout=float(timeout), gather=gather)
        program.from_cache = cached
        program.mapping = mapping
        return program
    compiler = find_compiler(cc)
    flags = _compile_flags(compiler, flags, openmp=bool(openmp))
    library, cached = _compile(generated.c_source, compiler, flags, given, generated)
    program = Program(generated, library, compiler, flags)
    program.from_cache = cached
    program.mapping = mapping
    return program

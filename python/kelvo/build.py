"""Running generated code from Python: ``kelvo.build(system)`` returns a callable program.

The generated C function takes the parameters as ``long`` values and every input and output as a
nested C array of ``float`` (``float**`` for two dimensions), indexed with the variable's domain
indices as they are. A program allocates each output as a numpy ``float32`` array (``float64`` when
built with ``element_type="double"``) whose shape covers the indices 0 up to the domain's largest
index in each dimension, builds the pointer tables, calls the function and returns the outputs.

The function is generated to return a status (``generate(..., status=True)``): storage for its
locals that cannot be allocated raises ``MemoryError``, a size of it that overflows raises
``ValueError``, and the process goes on.

The bounds of every input and output domain at given parameter values come from the code
generator itself: a small companion system declares each of them as a local, whose storage the
generated C sizes from isl's exact minimum and maximum; those sizing statements, wrapped in one
function, are compiled into the same library as the program.

Compiled libraries are cached under ``$XDG_CACHE_HOME/kelvo`` (default ``~/.cache/kelvo``), one
per distinct C text, compiler (its file and version) and flags. gcc also gets
``-fno-tree-loop-distribution`` after the flags asked for: with the loop distribution of gcc 12
at ``-O3``, tiled stencils compute wrong values. numpy is only needed here, and imported on first
use.
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from . import _kelvo

__all__ = ["build", "BuildError", "Program", "find_compiler", "cache_directory"]

_LONG_MIN = -(2 ** (8 * ctypes.sizeof(ctypes.c_long) - 1))
_LONG_MAX = 2 ** (8 * ctypes.sizeof(ctypes.c_long) - 1) - 1
_BOUNDS_FUNCTION = "kelvo_domain_bounds__"
_CACHE_FORMAT = "1"
# What the generated function returns (generate(..., status=True)).
_STATUS_OK = 0
_STATUS_ALLOCATION_FAILED = 1
_STATUS_SIZE_OVERFLOW = 2
# gcc's loop distribution (-ftree-loop-distribution, on at -O3) splits an innermost loop into one
# loop per statement, moves the read of a local before a store to it in a branch, and guards that
# with a run-time alias check whose range for the store in the branch is one element short:
# gcc 12.2 computes wrong values in tiled stencils with it. Every gcc compiles without it.
_GCC_WORKAROUND = "-fno-tree-loop-distribution"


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
_PREDEFINED = re.compile(
    r"^#define (__clang__|__GNUC__|__INTEL_COMPILER|__INTEL_LLVM_COMPILER|__VERSION__)\b(.*)$", re.MULTILINE
)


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
        macros = dict(_PREDEFINED.findall(done.stdout)) if done.returncode == 0 else {}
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
    gcc, ``-fno-tree-loop-distribution``, which keeps gcc 12 from miscompiling Kelvo's loop nests
    (last, so that it holds whatever ``flags`` say)."""
    if isinstance(flags, str):
        raise TypeError("flags must be a sequence of strings, e.g. ('-O3',), not one string")
    flags = tuple(flags)
    if openmp and "-fopenmp" not in flags:
        flags += ("-fopenmp",)
    if _compiler_identity(compiler)[0] == "gcc":
        # The last of the two spellings is the one gcc follows.
        last = max((k for k, f in enumerate(flags) if f in (_GCC_WORKAROUND, "-ftree-loop-distribution")), default=-1)
        if last < 0 or flags[last] != _GCC_WORKAROUND:
            flags += (_GCC_WORKAROUND,)
    return flags


# ---------------------------------------------------------------------------------------------
# What the system declares, read from its array-form source text.

_HEADER = re.compile(r"^affine\s+(\S+)\s*\[(.*?)\]\s*->\s*(\{.*\})\s*$")
_DECLARATION = re.compile(r"^\s+([A-Za-z_][A-Za-z0-9_]*)\s*:\s*(\{.*\})\s*;?\s*$")


def _tuple_arity(domain: str) -> int:
    """The number of set dimensions of an isl set text such as ``{ [i, k] : ... }``."""
    start = domain.find("[")
    if start < 0:
        return 0
    depth, pieces, current = 0, [], ""
    for ch in domain[start + 1 :]:
        if ch in "([":
            depth += 1
        elif ch in ")]":
            if depth == 0:
                break
            depth -= 1
        if ch == "," and depth == 0:
            pieces.append(current)
            current = ""
        else:
            current += ch
    pieces.append(current)
    return 0 if len(pieces) == 1 and not pieces[0].strip() else len(pieces)


class _Declarations:
    def __init__(self, system):
        text = _kelvo.ashow(system)
        lines = text.split("\n")
        header = _HEADER.match(lines[0].strip()) if lines else None
        if header is None:
            raise ValueError(f"cannot read the system's header from its source text: {lines[0]!r}")
        self.name = header.group(1)
        self.parameters = [p.strip() for p in header.group(2).split(",") if p.strip()]
        self.parameter_domain = header.group(3)
        self.variables = {"inputs": [], "outputs": [], "locals": []}
        section = None
        for line in lines[1:]:
            word = line.strip()
            if word in self.variables:
                section = word
                continue
            if word == "let" or word.startswith("when ") or word == ".":
                section = None
                continue
            if section is not None:
                match = _DECLARATION.match(line)
                if match:
                    self.variables[section].append((match.group(1), match.group(2)))


# ---------------------------------------------------------------------------------------------
# The parameter domain as a Python predicate.

_TOKEN = re.compile(r"\s*(?:(\d+)|([A-Za-z_][A-Za-z0-9_]*)|(<=|>=|!=|=|<|>|\+|-|\*|/|\(|\)|,))")


def _parameter_predicate(domain: str, parameters: list[str]):
    """A function of the parameter values that tells whether they lie in ``domain``.

    None when the text uses something this reader does not know (then nothing is checked).
    """
    body = domain.strip()
    if not (body.startswith("{") and body.endswith("}")):
        return None
    disjuncts = []
    for piece in body[1:-1].split(";"):
        piece = piece.strip()
        if piece.startswith(":"):
            piece = piece[1:]
        elif piece:
            return None
        tokens = []
        position = 0
        piece = piece.strip()
        previous = None
        while position < len(piece):
            match = _TOKEN.match(piece, position)
            if match is None:
                return None
            position = match.end()
            number, name, op = match.groups()
            if number is not None:
                token = ("num", number)
            elif name is not None:
                if name in ("and", "or", "not"):
                    token = ("word", name)
                elif name == "mod":
                    token = ("op", "%")
                elif name == "floor":
                    token = ("word", "_floor")
                elif name in parameters:
                    token = ("name", name)
                else:
                    return None
            else:
                token = ("op", "==" if op == "=" else op)
            if previous is not None and previous[0] == "num" and token[0] == "name":
                tokens.append("*")
            tokens.append(token[1])
            previous = token
        text = " ".join(tokens).replace("/", "//")
        disjuncts.append(f"({text})" if text else "True")
    expression = " or ".join(disjuncts) if disjuncts else "False"
    try:
        code = compile(expression, "<parameter domain>", "eval")
    except SyntaxError:
        return None

    def holds(values: dict[str, int]) -> bool:
        scope = {"__builtins__": {}, "_floor": lambda x: x, **values}
        return bool(eval(code, scope))  # noqa: S307 (tokens checked above)

    return holds


# ---------------------------------------------------------------------------------------------
# The bounds of every input and output domain, as C code.

# How the generated C sizes a dimension: "max(0, (<largest index>) - (<name>_min<k>) + 1)".
_EXTENT = re.compile(r"max\(0, \((.*)\) - \(([A-Za-z_][A-Za-z0-9_]*)\) \+ 1\)")


def _bounds_source(declarations: _Declarations) -> tuple[str, list[tuple[str, int]]]:
    """C text of a function that writes, for each interface variable and dimension, its lowest
    index and its extent; and the list of (variable, dimensions) it covers, in order. It returns
    -1, or the position in that list of a variable whose extent overflows a ``long``."""
    interface = declarations.variables["inputs"] + declarations.variables["outputs"]
    covered = [(name, _tuple_arity(domain)) for name, domain in interface]
    sized = [(name, domain, d) for (name, domain), (_, d) in zip(interface, covered) if d > 0]
    lines = {}
    if sized:
        params = ", ".join(declarations.parameters)
        decls = "".join(f"    {name} : {domain};\n" for name, domain, _ in sized)
        eqs = "".join(
            f"    {name}[{', '.join(f'kelvo_i{k}' for k in range(d))}] = 0[];\n" for name, _, d in sized
        )
        probe = (
            f"affine kelvo_bounds [{params}] -> {declarations.parameter_domain}\n"
            f"  locals\n{decls}  let\n{eqs}.\n"
        )
        try:
            generated = _kelvo.generate(_kelvo.normalize(_kelvo.parse(probe)))
        except (ValueError, TypeError) as error:
            raise ValueError(f"cannot compute the domain bounds of {declarations.name!r}: {error}") from None
        for line in generated.split("\n"):
            match = re.match(r"^\s*([A-Za-z_][A-Za-z0-9_]*_(?:min|size)\d+) = (.*);$", line)
            if match:
                lines[match.group(1)] = match.group(2)
    body = [f"\tlong {p} = kelvo_params__[{k}];" for k, p in enumerate(declarations.parameters)]
    slot = 0
    for position, (name, d) in enumerate(covered):
        for k in range(d):
            low, size = f"{name}_min{k}", f"{name}_size{k}"
            extent = _EXTENT.fullmatch(lines.get(size, ""))
            if low not in lines or extent is None or extent.group(2) != low:
                raise ValueError(f"cannot compute the domain bounds of {name!r}: no sizing code for it")
            body.append(f"\tlong {low} = {lines[low]};")
            body.append(f"\tlong {size};")
            body.append(
                f"\tif (__builtin_sub_overflow(({extent.group(1)}), {low}, &{size}) || "
                f"__builtin_add_overflow({size}, 1, &{size})) return {position};"
            )
            body.append(f"\t{size} = max(0, {size});")
            body.append(f"\tkelvo_out__[{slot}] = {low};")
            body.append(f"\tkelvo_out__[{slot + 1}] = {size};")
            slot += 2
    body.append("\t(void)kelvo_params__; (void)kelvo_out__;")
    body.append("\treturn -1;")
    source = (
        "\n// Domain bounds of the inputs and outputs, for the caller that allocates them.\n"
        "#define ceild(n,d) ((int)ceil(((double)(n))/((double)(d))))\n"
        "#define floord(n,d) ((int)floor(((double)(n))/((double)(d))))\n"
        "#define div(a,b) (ceild((a),(b)))\n"
        "#define max(a,b) (((a)>(b))?(a):(b))\n"
        "#define min(a,b) (((a)<(b))?(a):(b))\n"
        f"int {_BOUNDS_FUNCTION}(const long* kelvo_params__, long* kelvo_out__) {{\n"
        + "\n".join(body)
        + "\n}\n"
        "#undef ceild\n#undef floord\n#undef div\n#undef max\n#undef min\n"
    )
    return source, covered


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


def _compile(source: str, compiler: str, flags: tuple[str, ...]) -> tuple[pathlib.Path, bool]:
    """The library compiled from ``source``, and whether it came from the cache."""
    key = hashlib.sha256(
        "\0".join([_CACHE_FORMAT, compiler, *_compiler_identity(compiler), *flags, sys.platform, source]).encode(
            "utf-8"
        )
    ).hexdigest()[:32]
    directory = cache_directory()
    library = directory / f"{key}.so"
    if library.exists():
        return library, True
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise BuildError(f"cannot create the cache directory {directory}: {error.strerror}") from None
    c_file = directory / f"{key}.c"
    _write_atomically(c_file, source.encode("utf-8"))
    handle, temporary = tempfile.mkstemp(dir=directory, prefix=".tmp-", suffix=".so")
    os.close(handle)
    command = [compiler, *flags, "-shared", "-fPIC", "-o", temporary, str(c_file), "-lm"]
    try:
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise BuildError(
                f"the C compiler failed (exit status {done.returncode}) on {c_file}:\n"
                + " ".join(command)
                + "\n"
                + (done.stderr or done.stdout).strip()
            )
        os.replace(temporary, library)
    except OSError as error:
        raise BuildError(f"cannot run the C compiler {compiler}: {error.strerror}") from None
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

_SIGNATURE = re.compile(r"^int ([A-Za-z_][A-Za-z0-9_]*)\((.*)\);$", re.MULTILINE)


class Program:
    """A compiled system. Call it with the parameter values and the inputs (by position, in
    declaration order, or by name); it returns the output as a numpy ``float32`` array, or a tuple
    of arrays when the system has several outputs.

    Arrays are indexed as in the source: an input or output over a domain whose largest index in
    some dimension is M has extent M + 1 there. ``shapes(...)`` gives every shape at given
    parameter values. Calls from several threads are serialised.

    Storage of the program's locals that cannot be allocated at the given parameter values raises
    ``MemoryError``; a size of it that overflows (more bytes than a ``size_t`` counts) raises
    ``ValueError``. ``compiler`` and ``flags`` tell how the program was compiled.
    """

    def __init__(
        self,
        c_source,
        name,
        parameters,
        inputs,
        outputs,
        library,
        parameter_check,
        dtype="float32",
        local_names=(),
        compiler=None,
        flags=(),
    ):
        self.c_source = c_source
        self.compiler = compiler
        self.flags = tuple(flags)
        self._locals = tuple(local_names)
        self.dtype = dtype
        self.name = name
        self.parameters = tuple(parameters)
        self.inputs = tuple(n for n, _ in inputs)
        self.outputs = tuple(n for n, _ in outputs)
        self._dims = dict(inputs + outputs)
        self.library = library
        self._parameter_check = parameter_check
        self._cdll, self._lock = _load(library)
        self._function = getattr(self._cdll, name)
        self._function.restype = ctypes.c_int
        self._function.argtypes = [ctypes.c_long] * len(self.parameters) + [ctypes.c_void_p] * (
            len(self.inputs) + len(self.outputs)
        )
        self._bounds = getattr(self._cdll, _BOUNDS_FUNCTION)
        self._bounds.restype = ctypes.c_int
        self._bounds.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.last_seconds = None
        self.from_cache = False

    def __repr__(self):
        args = ", ".join(self.parameters + self.inputs)
        return f"<kelvo program {self.name}({args}) -> {', '.join(self.outputs)}>"

    def _parameter_values(self, values: dict) -> dict[str, int]:
        checked = {}
        for name in self.parameters:
            value = values[name]
            if isinstance(value, bool) or not hasattr(value, "__index__"):
                raise TypeError(f"parameter {name!r} must be an integer, not {type(value).__name__}")
            value = value.__index__()
            if not _LONG_MIN <= value <= _LONG_MAX:
                raise ValueError(f"parameter {name!r} = {value} does not fit a C long")
            checked[name] = value
        if self._parameter_check is not None and not self._parameter_check(checked):
            shown = ", ".join(f"{k}={v}" for k, v in checked.items())
            raise ValueError(f"parameters {shown} lie outside the system's parameter domain")
        return checked

    def shapes(self, *args, **kwargs) -> dict[str, tuple[int, ...]]:
        """The shape of every input and output at the given parameter values."""
        values = self._bind(args, kwargs, self.parameters, "shapes")
        return self._shapes(self._parameter_values(values))

    def _shapes(self, params: dict[str, int]) -> dict[str, tuple[int, ...]]:
        names = self.inputs + self.outputs
        slots = sum(self._dims[n] for n in names)
        params_c = (ctypes.c_long * max(1, len(self.parameters)))(*[params[p] for p in self.parameters])
        out = (ctypes.c_long * max(1, 2 * slots))()
        overflowing = self._bounds(params_c, out)
        if overflowing >= 0:
            shown = ", ".join(f"{k}={v}" for k, v in params.items())
            raise ValueError(f"the extent of {names[overflowing]!r} overflows a C long at {shown}")
        shapes, slot = {}, 0
        for name in names:
            bounds = [(out[slot + 2 * k], out[slot + 2 * k + 1]) for k in range(self._dims[name])]
            slot += 2 * self._dims[name]
            if any(size <= 0 for _, size in bounds):
                # No points: the bounds of the other dimensions mean nothing, the array is empty.
                shapes[name] = tuple(0 for _ in bounds)
                continue
            for k, (low, _) in enumerate(bounds):
                if low < 0:
                    raise ValueError(
                        f"{name!r} has negative indices in dimension {k} (from {low}) at these "
                        "parameters; only domains with indices from 0 up can be passed as arrays"
                    )
            shapes[name] = tuple(low + size for low, size in bounds)
        return shapes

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
        arrays, keep = [], []
        for name in self.inputs:
            given = values[name]
            if not isinstance(given, np.ndarray):
                raise TypeError(f"input {name!r} must be a numpy array, not {type(given).__name__}")
            if given.dtype != self.dtype:
                c_type = "float" if self.dtype == "float32" else "double"
                raise TypeError(
                    f"input {name!r} must have dtype {self.dtype} (the generated code computes in {c_type}), "
                    f"not {given.dtype}; convert it with .astype(numpy.{self.dtype})"
                )
            if given.shape != shapes[name]:
                shown = ", ".join(f"{k}={v}" for k, v in params.items())
                raise ValueError(f"input {name!r} must have shape {shapes[name]} at {shown}, not {given.shape}")
            arrays.append(np.require(given, requirements="C"))
        outputs = [np.zeros(shapes[name], dtype=self.dtype) for name in self.outputs]
        pointers = []
        for array in arrays + outputs:
            pointer, tables = _pointer_tables(np, array)
            pointers.append(pointer)
            keep.append(tables)
        call = [params[p] for p in self.parameters] + pointers
        with self._lock:
            started = time.perf_counter()
            status = self._function(*call)
            self.last_seconds = time.perf_counter() - started
        del keep
        if status != _STATUS_OK:
            raise self._failure(status, params)
        return outputs[0] if len(outputs) == 1 else tuple(outputs)

    def _failure(self, status: int, params: dict[str, int]) -> Exception:
        """The exception for a status other than success the function returned."""
        call = f"{self.name}({', '.join(f'{k}={v}' for k, v in params.items())})"
        names = ", ".join(self._locals)
        what = f"local {names}" if len(self._locals) == 1 else f"one of the locals {names}"
        if status == _STATUS_ALLOCATION_FAILED:
            return MemoryError(f"{call}: cannot allocate the storage of {what}")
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


_DTYPES = {"float": "float32", "double": "float64"}


def build(
    system, *, cc=None, flags=("-O3", "-march=native"), element_type="float", openmp=False, contract=False
) -> Program:
    """Generates C for a ``NormalizedSystem`` or ``ScheduledSystem``, compiles it (once per distinct
    text, compiler and flags, into the cache directory) and returns a callable ``Program``.

    ``element_type`` is the C type the program computes in, ``"float"`` or ``"double"``; its
    arrays are numpy ``float32`` or ``float64`` arrays. With ``openmp`` the loops that carry no
    dependence run on several threads (the C is compiled with ``-fopenmp``; ``OMP_NUM_THREADS``
    sets how many). With ``contract`` the locals whose values die in time keep a few planes of a
    dimension instead of all of them, where the schedule proves it safe (see ``generate``).

    The C compiler is ``cc``, else ``$CC``, else the first of cc, gcc and clang on ``PATH``. When it
    is gcc, ``-fno-tree-loop-distribution`` is appended to ``flags`` (given or default): gcc 12's
    loop distribution miscompiles Kelvo's tiled loop nests. ``Program.flags`` gives the flags the
    program was compiled with."""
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
    generated = _kelvo.generate(
        system, element_type=element_type, openmp=bool(openmp), contract=bool(contract), status=True
    )
    declarations = _Declarations(system)
    signature = _SIGNATURE.search(generated)
    if signature is None:
        raise ValueError("cannot find the function in the generated C")
    name = signature.group(1)
    arguments = [a.strip() for a in signature.group(2).split(",") if a.strip()]
    parameters = [a.split()[-1].removeprefix("_local_") for a in arguments if a.startswith("long ")]
    bounds, covered = _bounds_source(declarations)
    dims = dict(covered)
    inputs = [(n, dims[n]) for n, _ in declarations.variables["inputs"]]
    outputs = [(n, dims[n]) for n, _ in declarations.variables["outputs"]]
    expected = len(parameters) + len(inputs) + len(outputs)
    if len(arguments) != expected or parameters != declarations.parameters:
        raise ValueError(f"the generated function {name}({', '.join(arguments)}) does not match the system")
    compiler = find_compiler(cc)
    flags = _compile_flags(compiler, flags, openmp=bool(openmp))
    library, cached = _compile(generated + bounds, compiler, flags)
    check = _parameter_predicate(declarations.parameter_domain, parameters)
    local_names = [n for n, _ in declarations.variables["locals"]]
    program = Program(
        generated, name, parameters, inputs, outputs, library, check, _DTYPES[element_type], local_names, compiler, flags
    )
    program.from_cache = cached
    return program

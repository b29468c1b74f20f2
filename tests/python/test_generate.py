"""`generate`: every generated program compiles without warnings, and its function, called on
numpy arrays, computes what the equations say."""

import pathlib

import numpy as np
import pytest

import cbuild
import kelvo
from conftest import REPO

DATA = REPO / "tests" / "data" / "codegen"
COMPILERS = cbuild.compilers()
RNG = np.random.default_rng(20261213)


def scheduled(name):
    """The codegen case `name`, normalized and scheduled with its mapping."""
    source = DATA / f"{name}.kelvo"
    mapping_path = DATA / f"{name}.mapping"
    mapping = mapping_path.read_text(encoding="utf-8") if mapping_path.exists() else ""
    return kelvo.normalize(kelvo.read(str(source))).schedule(mapping)


def build(text, function, compiler, tmp_path, extra_sources=()):
    return cbuild.build(text, function, compiler, extra_sources, tmp_path / compiler)


def floats(*shape):
    return RNG.uniform(-2.0, 2.0, size=shape).astype(np.float32)


def zeros(*shape):
    return np.zeros(shape, dtype=np.float32)


def close(actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)


@pytest.fixture(params=COMPILERS)
def compiler(request):
    return request.param


def test_a_c_compiler_is_available():
    assert COMPILERS, "no C compiler on PATH"


@pytest.mark.parametrize("case, n", [("matmul", 5), ("matmul_tiled", 9), ("matmul_tiled", 4)])
def test_matrix_product(case, n, compiler, tmp_path):
    program = build(kelvo.generate(scheduled(case)), "matmul", compiler, tmp_path)
    a, b, c = floats(n, n), floats(n, n), zeros(n, n)
    program.call([n], [a, b, c])
    close(c, a.astype(np.float64) @ b.astype(np.float64))


def test_the_tiled_mapping_really_tiles():
    text = kelvo.generate(scheduled("matmul_tiled"))
    assert "floord" in text or "4 * c0" in text


def test_prefix_sum(compiler, tmp_path):
    program = build(kelvo.generate(scheduled("prefix_sum")), "prefix", compiler, tmp_path)
    x, s = floats(11), zeros(11)
    program.call([11], [x, s])
    close(s, np.cumsum(x, dtype=np.float64))


def test_stencil_over_time(compiler, tmp_path):
    program = build(kelvo.generate(scheduled("jacobi1d")), "jacobi1d", compiler, tmp_path)
    t_steps, n = 5, 9
    a0, a = floats(n), zeros(n)
    program.call([t_steps, n], [a0, a])
    x = a0.copy()
    for _ in range(t_steps):
        nxt = x.copy()
        nxt[1:-1] = (x[:-2] + x[1:-1] + x[2:]) * np.float32(0.33333)
        x = nxt
    close(a, x)


def test_smoothing_with_an_automatic_case_branch(compiler, tmp_path):
    program = build(kelvo.generate(scheduled("smooth")), "smooth", compiler, tmp_path)
    n = 10
    x, y = floats(n), zeros(n)
    program.call([n], [x, y])
    expected = x.copy()
    expected[1:-1] = x[:-2] + x[2:]
    close(y, expected)


@pytest.mark.parametrize("n, expected", [(6, lambda x: x * 2), (100, lambda x: x + 1)])
def test_two_bodies_pick_the_one_for_the_parameters(n, expected, compiler, tmp_path):
    program = build(kelvo.generate(scheduled("piecewise")), "piecewise", compiler, tmp_path)
    x, y = floats(n), zeros(n)
    program.call([n], [x, y])
    close(y, expected(x))


def test_max_reduction(compiler, tmp_path):
    program = build(kelvo.generate(scheduled("max_reduce")), "rowmax", compiler, tmp_path)
    a, r = floats(4, 7), zeros(4)
    program.call([4, 7], [a, r])
    close(r, a.max(axis=1))


EXTERNALS = """
float f(float a, float b) { return a * b + 1.0f; }
float g(float acc, float x) { return acc + x * x; }
"""


def test_external_functions_and_scalar_outputs(compiler, tmp_path):
    text = kelvo.generate(scheduled("externals"))
    assert "extern float f(float, float);\nextern float g(float, float);\n" in text
    program = build(text, "stats", compiler, tmp_path, [EXTERNALS])
    n = 8
    x, total, g, y = floats(n), zeros(), zeros(), zeros(n)
    program.call([n], [x, total, g, y])
    x64 = x.astype(np.float64)
    close(total, x64.sum())
    close(g, (x64 * x64).sum())
    close(y, x64 * x64.sum() + 1 + ((x64 * x64).sum() * 1 + 1))


def test_awkward_names_are_renamed_and_compute_right(compiler, tmp_path):
    text = kelvo.generate(scheduled("awkward_names"))
    assert "void awkward(long _local_int_, long _local_y1_, float* _local_in_put_," in text
    program = build(text, "awkward", compiler, tmp_path)
    n, m = 7, 3
    x, e, out, product = floats(n), floats(m), zeros(n), zeros(n, m)
    program.call([n, m], [x, e, out, product])
    doubled = 2 * x
    plus_one = np.concatenate([[1.0], doubled[:-1] + 1])
    c0 = np.concatenate([[x[0]], plus_one[:-1] + x[1:]])
    expected = np.empty(n)
    expected[0] = x[0]
    for i in range(1, n):
        expected[i] = expected[i - 1] + c0[i - 1]
    close(out, expected)
    close(product, np.outer(expected, e))


# A one-dimensional pipeline through a local; each name below replaces one of its names.
TEMPLATE = """affine {sys} [{N}] -> {{ : {N} > 1 }}
  inputs
    {X} : {{[i] : 0 <= i < {N}}};
  outputs
    {Y} : {{[i] : 0 <= i < {N}}};
  locals
    {Z} : {{[i] : 0 <= i < {N}}};
  let
    {Z}[{i}] = {X}[{i}] * 2[];
    {Y}[{i}] = case {{
      {{: {i} = 0}} : {X}[{i}];
      {{: {i} > 0}} : {Z}[{i} - 1] + {f}({X}[{i}]);
    }};
.
"""
DEFAULT_NAMES = {"sys": "pipe", "N": "N", "X": "X", "Y": "Y", "Z": "Z", "i": "i", "f": "h"}
EXTERNAL_H = "float h(float x) { return x + 0.5f; }\n"


def template(**names):
    return TEMPLATE.format(**{**DEFAULT_NAMES, **names})


RENAMED = [
    # quoted and caret identifiers
    {"X": "'x in'"},
    {"Y": "^Y"},
    {"Z": "'local z'"},
    # C keywords
    {"N": "int"},
    {"Z": "for"},
    {"X": "double"},
    {"i": "long"},
    # names the included headers declare
    {"X": "y0"},
    {"Y": "j0"},
    {"Z": "exp"},
    {"N": "time"},
    {"i": "sqrt"},
    {"X": "NULL"},
    {"Y": "stdin"},
    {"N": "EOF"},
    # names the program itself defines or calls
    {"X": "ceild"},
    {"Y": "floord"},
    {"Z": "mallocCheck"},
    {"X": "malloc"},
    {"Z": "free"},
    {"Y": "printf"},
    {"N": "exit"},
    {"X": "ceil"},
    {"Z": "div"},
    {"X": "Z_min0"},
    {"N": "Z_size0"},
    {"X": "_local_N"},
    {"X": "pipe"},
    {"Y": "main"},
    {"Z": "h"},
    # loop iterators, as variable, parameter and index names
    {"X": "c0"},
    {"N": "c0"},
    {"i": "c0"},
    # an index name equal to the generated fallback's first choice, with a variable named i0
    {"i": "for", "N": "i0"},
]


@pytest.mark.parametrize("names", RENAMED, ids=lambda d: ",".join(f"{k}={v}" for k, v in d.items()))
def test_awkward_names_compile_and_compute(names, compiler, tmp_path):
    system = kelvo.normalize(kelvo.parse(template(**names)))
    text = kelvo.generate(system)
    program = build(text, "pipe", compiler, tmp_path, [EXTERNAL_H])
    n = 6
    x, y = floats(n), zeros(n)
    program.call([n], [x, y])
    expected = x.copy()
    expected[1:] = 2 * x[:-1] + x[1:] + 0.5
    close(y, expected)


def test_usable_names_are_generated_as_they_are():
    text = kelvo.generate(kelvo.normalize(kelvo.parse(template())))
    assert "void pipe(long _local_N, float* _local_X, float* _local_Y);\n" in text
    assert "#define Z(i0) Z[((i0) - (Z_min0)) * (1)]\n" in text
    assert "long i = c0;" in text


REFUSED = [
    ({"sys": "'my sys'"}, "the system name ''my sys'' cannot name the generated C function: it is not a C identifier"),
    ({"sys": "^pipe"}, "the system name '^pipe' cannot name the generated C function: it is not a C identifier"),
    ({"sys": "for"}, "the system name 'for' cannot name the generated C function: it is a C keyword"),
    ({"sys": "exp"}, "the system name 'exp' cannot name the generated C function: it is declared by the C headers the program includes"),
    ({"sys": "mallocCheck"}, "the system name 'mallocCheck' cannot name the generated C function: it is a name the generated program defines or calls"),
    ({"sys": "main"}, "the system name 'main' cannot name the generated C function: it is the entry point of a C program"),
    ({"f": "pkg.h"}, "external function 'pkg.h' cannot be called from C: it is not a C identifier"),
    ({"f": "atan2"}, "external function 'atan2' cannot be called from C: it is declared by the C headers the program includes"),
    ({"f": "free"}, "external function 'free' cannot be called from C: it is declared by the C headers the program includes"),
    ({"f": "floord"}, "external function 'floord' cannot be called from C: it is a name the generated program defines or calls"),
    ({"f": "pipe"}, "external function 'pipe' cannot be called from C: it is the name of the generated function"),
]


@pytest.mark.parametrize("names, message", REFUSED, ids=[str(n) for n, _ in REFUSED])
def test_names_a_caller_uses_as_written_are_refused(names, message):
    system = kelvo.normalize(kelvo.parse(template(**names)))
    with pytest.raises(ValueError) as failure:
        kelvo.generate(system)
    assert str(failure.value) == "unsupported: " + message


def test_an_external_function_needs_one_number_of_arguments():
    source = template().replace("h({X}[{i}])".format(X="X", i="i"), "h(X[i]) + h(X[i], X[i])")
    assert "h(X[i], X[i])" in source
    with pytest.raises(ValueError) as failure:
        kelvo.generate(kelvo.normalize(kelvo.parse(source)))
    assert str(failure.value) == (
        "unsupported: external function 'h' is called with 1 and with 2 arguments; its C "
        "declaration can take only one number of arguments")


def test_integer_division_macros_are_exact_on_long_values(compiler, tmp_path):
    text = kelvo.generate(scheduled("matmul_tiled"))
    macros = [line for line in text.splitlines() if line.startswith(("#define ceild", "#define floord"))]
    assert len(macros) == 2
    source = "\n".join(macros) + """
long call_floord(long n, long d) { return floord(n, d); }
long call_ceild(long n, long d) { return ceild(n, d); }
"""
    library = cbuild.compile_library(source, tmp_path / compiler, compiler)
    import ctypes

    lib = ctypes.CDLL(str(library))
    for name in ("call_floord", "call_ceild"):
        getattr(lib, name).restype = ctypes.c_long
        getattr(lib, name).argtypes = [ctypes.c_long, ctypes.c_long]
    values = [0, 1, -1, 7, -7, 8, -8, 2**31 + 5, -(2**31) - 5, 2**53 + 1, -(2**53) - 3,
              2**62 + 7, -(2**62) - 9]
    for n in values:
        for d in (1, 2, 3, 32, 1000003):
            assert lib.call_floord(n, d) == n // d, (n, d)
            assert lib.call_ceild(n, d) == -((-n) // d), (n, d)


def test_generate_accepts_normalized_and_scheduled_systems_only():
    system = kelvo.parse((DATA / "prefix_sum.kelvo").read_text(encoding="utf-8"))
    with pytest.raises(TypeError) as failure:
        kelvo.generate(system)
    assert str(failure.value) == (
        "generate() requires a NormalizedSystem or ScheduledSystem, not a bare System — run "
        "kelvo.normalize() first")
    normalized = kelvo.normalize(system)
    assert kelvo.generate(normalized) == kelvo.generate(normalized.schedule(""))
    assert kelvo.generate(system=normalized).startswith("// This code was generated by Kelvo.\n")


ARGREDUCE = """affine f [N] -> { : N > 0 }
  inputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = argreduce(max, [j], A[i, j]);
.
"""
UNBOUNDED_LOCAL = """affine f [N] -> { : N > 0 }
  inputs
    A : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    Z : {[i] : i >= 0};
  let
    Z[i] = 1[];
    Y[i] = Z[i] + A[i];
.
"""


def test_generation_failures_are_raised_as_the_python_layer_says():
    # An illegal identity schedule: ScheduleError with the bare message.
    matmul = kelvo.normalize(kelvo.read(str(DATA / "matmul.kelvo")))
    with pytest.raises(kelvo.ScheduleError) as illegal:
        kelvo.generate(matmul)
    assert str(illegal.value).startswith("'C__reduce' reads 'C__init' but the schedule")
    # Unsupported constructs: ValueError with the display text.
    with pytest.raises(ValueError) as argreduce:
        kelvo.generate(kelvo.normalize(kelvo.parse(ARGREDUCE)))
    assert str(argreduce.value) == "unsupported: code generation does not handle argreduce"
    unbounded = kelvo.normalize(kelvo.parse(UNBOUNDED_LOCAL)).schedule(
        "{ Z[i] -> [0, i]; Y[i] -> [1, i] }")
    with pytest.raises(ValueError) as sizing:
        kelvo.generate(unbounded)
    assert str(sizing.value).startswith(
        "unsupported: sizing storage for 'Z': isl couldn't establish a bound (\"")


COUNTING = """affine count [N] -> { : N > 0 }
  inputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    Y : {[i, j] : 0 <= i < N and 0 <= j < N};
  let
    Y[i, j] = reduce(+, [k], {: 0 <= k < N} : A[i, j]);
.
"""


def test_a_reduction_body_that_ignores_a_reduced_index(compiler, tmp_path):
    # The reduced index is bound but never read: the one warning the compile flags suppress.
    system = kelvo.normalize(kelvo.parse(COUNTING)).schedule(
        "{ Y__init[i, j] -> [i, j, 0]; Y__reduce[i, j, k] -> [i, j, k + 1] }")
    text = kelvo.generate(system)
    with pytest.raises(cbuild.CompileError, match="unused-variable"):
        cbuild.compile_library(text, tmp_path / "strict", compiler,
                               flags=("-Wall", "-Wextra", "-Werror"))
    program = build(text, "count", compiler, tmp_path)
    a, y = floats(5, 5), zeros(5, 5)
    program.call([5], [a, y])
    close(y, 5 * a.astype(np.float64))


REDUCTIONS_IN_TWO_BODIES = """affine pw [N] -> { : N > 0 }
  inputs
    X : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    s : {[i] : 0 <= i < N};
  when {: N < 10} let
    s[i] = reduce(+, [j], X[i, j]);
  when {: N >= 10} let
    s[i] = reduce(max, [j], X[i, j]);
.
"""


def test_a_reduction_in_one_of_several_bodies_is_refused_by_name():
    with pytest.raises(ValueError) as failure:
        kelvo.generate(kelvo.normalize(kelvo.parse(REDUCTIONS_IN_TWO_BODIES)))
    assert str(failure.value) == (
        "unsupported: 's' is defined by a reduction in one of several system bodies; code "
        "generation takes a reduction only as a variable's single definition")


def test_integer_literals_mean_their_decimal_value(compiler, tmp_path):
    source = template().replace("{X}[{i}] * 2[]".format(X="X", i="i"),
                                "X[i] * 010[] + 08[] + 100000000000000000000[] / 10000000000000000000[]")
    assert "010[]" in source
    program = build(kelvo.generate(kelvo.normalize(kelvo.parse(source))), "pipe", compiler,
                    tmp_path, [EXTERNAL_H])
    n = 5
    x, y = floats(n), zeros(n)
    program.call([n], [x, y])
    expected = x.copy()
    expected[1:] = (10 * x[:-1] + 8 + 10) + x[1:] + 0.5
    close(y, expected)


CASES = sorted(path.stem for path in DATA.glob("*.kelvo"))


@pytest.mark.parametrize("standard", ["c99", "c11", "c2x"])
@pytest.mark.parametrize("case", CASES)
def test_every_case_compiles_under_each_c_standard(case, standard, compiler, tmp_path):
    # Under C23 a call through a declaration without prototype is refused; external functions
    # are declared with theirs.
    text = kelvo.generate(scheduled(case))
    cbuild.compile_library(text, tmp_path / compiler, compiler,
                           flags=(*cbuild.WARNING_FLAGS, f"-std={standard}"))

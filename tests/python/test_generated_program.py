"""generate_program: the C text together with the interface of its function, as data, and the
questions that interface answers at given parameter values (array shapes, allowed values)."""

import itertools
import threading

import pytest

import kelvo
from conftest import EXAMPLES, NEGATIVE_INDICES, REPO

np = pytest.importorskip("numpy")

# Mappings that make the examples legal to generate (the identity is not legal for all of them).
MAPPINGS = {
    "matmul": "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }",
    "prefix_sum": "",
    "jacobi1d": "[T,N] -> { X[t,i] -> [t,i]; A[i] -> [T+1,i] }",
    "piecewise": "",
    "smooth": "{ Z[i] -> [0,i]; Y[i] -> [1,i] }",
}

# A scalar output beside a vector one, over a parameter domain of several constraints.
BOX = """affine box [N, M, T] -> { : 0 < N <= M and M < 3N and (T mod 2 = 0 or T = -1) and N + M + T <= 20 }
  inputs
    X : {[i, j] : 0 <= i < N and 0 <= j < M};
  outputs
    Y : {[i] : 0 <= i < N};
    total : {[]};
  let
    Y[i] = reduce(+, [j], X[i, j]);
    total[] = reduce(+, [i, j], X[i, j]);
.
"""
BOX_MAPPING = "{ Y__init[i] -> [0,i,0]; Y__reduce[i,j] -> [0,i,j+1]; total__init[] -> [1,0,0]; total__reduce[i,j] -> [1,i,j+1] }"

# Parameters whose names C or the generated program keep for themselves, and an input whose
# domain starts above index 0.
AWKWARD = """affine awkward [int, c0, main] -> { : int > 0 and c0 >= 0 and main > c0 }
  inputs
    X : {[i] : 2 <= i <= int + 1};
  outputs
    Y : {[i, j] : c0 <= i < main and 0 <= j < int};
  let
    Y[i, j] = X[j + 2];
.
"""


def example(name):
    return kelvo.normalize(kelvo.read(str(EXAMPLES / f"{name}.kelvo"))).schedule(MAPPINGS[name])


def from_source(source, mapping=""):
    return kelvo.normalize(kelvo.parse(source)).schedule(mapping)


def described(program):
    """The interface as plain data."""
    return {
        "function": program.function,
        "parameters": [tuple(p) for p in program.parameters],
        "inputs": [tuple(a) for a in program.inputs],
        "outputs": [tuple(a) for a in program.outputs],
        "locals": program.locals,
        "parameter_domain": program.parameter_domain,
        "element_type": program.element_type,
        "layout": program.layout,
        "returns_status": program.returns_status,
    }


INTERFACES = [
    (lambda: example("matmul"), {"status": True}, {
        "function": "matmul",
        "parameters": [("N", "_local_N")],
        "inputs": [("A", "_local_A", "input", 2, "float", "rows"), ("B", "_local_B", "input", 2, "float", "rows")],
        "outputs": [("C", "_local_C", "output", 2, "float", "rows")],
        "locals": (),
        "parameter_domain": "[N] -> {  : N > 0 }",
        "element_type": "float",
        "layout": "rows",
        "returns_status": True,
    }),
    (lambda: example("jacobi1d"), {"element_type": "double"}, {
        "function": "jacobi1d",
        "parameters": [("T", "_local_T"), ("N", "_local_N")],
        "inputs": [("A0", "_local_A0", "input", 1, "double", "rows")],
        "outputs": [("A", "_local_A", "output", 1, "double", "rows")],
        "locals": ("X",),
        "parameter_domain": "[T, N] -> {  : T > 0 and N >= 3 }",
        "element_type": "double",
        "layout": "rows",
        "returns_status": False,
    }),
    (lambda: from_source(BOX, BOX_MAPPING), {}, {
        "function": "box",
        "parameters": [("N", "_local_N"), ("M", "_local_M"), ("T", "_local_T")],
        "inputs": [("X", "_local_X", "input", 2, "float", "rows")],
        "outputs": [("Y", "_local_Y", "output", 1, "float", "rows"),
                    ("total", "_local_total", "output", 0, "float", "rows")],
        "locals": (),
        "parameter_domain": "[N, M, T] -> {  : N <= M < 3N and ((T = -1 and M <= 21 - N) or "
                            "((T) mod 2 = 0 and T <= 20 - N - M)) }",
        "element_type": "float",
        "layout": "rows",
        "returns_status": False,
    }),
]


@pytest.mark.parametrize("make, options, expected", INTERFACES, ids=["matmul", "jacobi1d", "scalar"])
def test_interface_as_data(make, options, expected):
    system = make()
    program = kelvo.generate_program(system, **options)
    assert described(program) == expected
    assert program.c_source == kelvo.generate(system, **options)


C_TYPES = {"float": "float", "double": "double"}


@pytest.mark.parametrize("status", [False, True])
@pytest.mark.parametrize("element_type", ["float", "double"])
def test_the_text_declares_the_function_the_interface_describes(element_type, status):
    program = kelvo.generate_program(from_source(AWKWARD), element_type=element_type, status=status)
    assert [p.name for p in program.parameters] == ["int", "c0", "main"]
    # The C arguments of parameters that C reserves carry other names, still in source order.
    assert program.parameters[0].argument != "_local_int"
    stars = {0: "*", 1: "*", 2: "**"}
    arguments = [f"long {p.argument}" for p in program.parameters] + [
        f"{C_TYPES[a.element_type]}{stars[a.dims]} {a.argument}" for a in program.inputs + program.outputs
    ]
    returned = "int" if program.returns_status else "void"
    signature = f"{returned} {program.function}({', '.join(arguments)});\n"
    assert signature in program.c_source


# (example, parameter values): each example at a few values, an empty domain among them.
EVALUATED = [
    ("matmul", {"N": 3}),
    ("matmul", {"N": 1}),
    ("prefix_sum", {"N": 5}),
    ("jacobi1d", {"T": 2, "N": 4}),
    ("piecewise", {"N": 0}),
    ("piecewise", {"N": 7}),
    ("piecewise", {"N": 120}),
    ("smooth", {"N": 6}),
    ("box", {"N": 2, "M": 5, "T": 4}),
    ("awkward", {"int": 3, "c0": 1, "main": 4}),
]
SOURCES = {"box": (BOX, BOX_MAPPING), "awkward": (AWKWARD, "")}


@pytest.mark.parametrize("name, params", EVALUATED, ids=lambda v: v if isinstance(v, str) else None)
def test_shapes_are_the_shapes_evaluate_lays_out(name, params):
    system = from_source(*SOURCES[name]) if name in SOURCES else example(name)
    program = kelvo.generate_program(system)
    shapes = program.shapes(params)
    assert list(shapes) == [a.name for a in program.inputs + program.outputs]
    rng = np.random.default_rng(3)
    # evaluate refuses inputs of any other shape than its own layout, and lays out its outputs.
    inputs = {a.name: rng.random(shapes[a.name], dtype=np.float32) for a in program.inputs}
    outputs = kelvo.evaluate(system, params, inputs)
    assert {name: array.shape for name, array in outputs.items()} == {
        a.name: shapes[a.name] for a in program.outputs
    }


def test_shapes_count_indices_from_zero_and_refuse_what_cannot_be_laid_out():
    program = kelvo.generate_program(from_source(AWKWARD))
    # X covers indices 2 to int + 1; Y starts at row c0.
    assert program.shapes({"int": 3, "c0": 2, "main": 5}) == {"X": (5,), "Y": (5, 3)}
    # No points (the values need not be allowed): zeros.
    assert program.shapes({"int": 3, "c0": 2, "main": 2}) == {"X": (5,), "Y": (0, 0)}
    with pytest.raises(ValueError, match=r"^'Y' has negative indices in dimension 0 \(from -2\)"):
        program.shapes({"int": 3, "c0": -2, "main": 5})
    with pytest.raises(ValueError, match=r"^the extent of 'X' overflows a C long at int=9223372036854775806, c0=0, main=1$"):
        program.shapes({"int": 2**63 - 2, "c0": 0, "main": 1})
    assert program.shapes({"int": 2**63 - 3, "c0": 0, "main": 1})["X"] == (2**63 - 1,)
    negative = kelvo.generate_program(kelvo.normalize(kelvo.parse(NEGATIVE_INDICES)))
    with pytest.raises(ValueError, match=r"^'X' has negative indices in dimension 0 \(from -1\)"):
        negative.shapes({"N": 3})


def box_allows(n, m, t):
    return 0 < n <= m < 3 * n and (t % 2 == 0 or t == -1) and n + m + t <= 20


def test_accepts_exactly_the_parameter_domain():
    program = kelvo.generate_program(from_source(BOX, BOX_MAPPING))
    grid = itertools.product(range(-1, 9), range(-1, 14), range(-3, 12))
    wrong = [(n, m, t) for n, m, t in grid if program.accepts({"N": n, "M": m, "T": t}) != box_allows(n, m, t)]
    assert wrong == []
    assert program.accepts({"N": 1, "M": 1, "T": -(2**63)})
    assert not program.accepts({"N": 2**63 - 1, "M": 2**63 - 1, "T": 0})


@pytest.mark.parametrize(
    "params, error, message",
    [
        ({"N": 3}, ValueError, "missing value for parameter 'T'"),
        ({"T": 3, "N": 4, "M": 1}, ValueError, "'M' is not a parameter of jacobi1d"),
        ({"T": 1.5, "N": 3}, TypeError, "parameter 'T' must be an integer, not float"),
        ({"T": True, "N": 3}, TypeError, "parameter 'T' must be an integer, not bool"),
        ({"T": 2**63, "N": 3}, ValueError, "parameter 'T' = 9223372036854775808 does not fit a C long"),
        ({"T": -(2**63) - 1, "N": 3}, ValueError, "parameter 'T' = -9223372036854775809 does not fit a C long"),
        ({1: 3, "N": 3}, TypeError, "parameter names must be str, not int"),
        ([("T", 3), ("N", 3)], TypeError, "argument 'params': 'list' object cannot be converted to 'dict'"),
    ],
)
@pytest.mark.parametrize("method", ["shapes", "accepts"])
def test_parameter_values_are_checked(method, params, error, message):
    program = kelvo.generate_program(example("jacobi1d"))
    with pytest.raises(error) as raised:
        getattr(program, method)(params)
    assert str(raised.value) == message


def test_integers_of_any_kind_are_parameter_values():
    program = kelvo.generate_program(example("jacobi1d"))
    assert program.shapes({"T": np.int64(2), "N": np.int32(4)}) == {"A0": (4,), "A": (4,)}
    assert program.accepts(params={"T": np.uint8(1), "N": 3})


def test_a_program_outlives_its_system_and_serves_every_thread():
    system = example("matmul")
    program = kelvo.generate_program(system)
    del system
    assert repr(program) == "<kelvo.GeneratedProgram matmul(N, A, B) -> C>"
    seen = {}

    def work(n):
        seen[n] = [program.shapes({"N": n}) for _ in range(200)][-1]

    threads = [threading.Thread(target=work, args=(n,)) for n in (2, 3, 5, 8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {n: {"A": (n, n), "B": (n, n), "C": (n, n)} for n in (2, 3, 5, 8)}


def test_generation_faults_are_those_of_generate():
    system = kelvo.read(str(EXAMPLES / "matmul.kelvo"))
    with pytest.raises(TypeError, match=r"^generate_program\(\) requires a NormalizedSystem or ScheduledSystem"):
        kelvo.generate_program(system)
    with pytest.raises(kelvo.ScheduleError):  # the identity schedule of matmul is not legal
        kelvo.generate_program(kelvo.normalize(system))
    with pytest.raises(ValueError, match="element_type must be 'float' or 'double', not 'int'"):
        kelvo.generate_program(example("matmul"), element_type="int")


def test_generating_a_program_leaves_its_system_as_usable_as_before():
    # Copying the parameter domain out for the program once left an error behind in the system's
    # isl context, which the next reader of a mapping or the next generation took for its own.
    normalized = kelvo.normalize(kelvo.read(str(EXAMPLES / "jacobi1d.kelvo")))
    scheduled = normalized.schedule_auto()
    first = kelvo.generate_program(scheduled, openmp=True)
    assert kelvo.generate_program(scheduled, openmp=True).c_source == first.c_source
    assert normalized.schedule(scheduled.mapping).mapping == scheduled.mapping


@pytest.mark.parametrize("layout", ["rows", "flat"])
@pytest.mark.parametrize("element_type", ["float", "double"])
def test_the_external_functions_are_listed_as_the_text_declares_them(element_type, layout):
    system = kelvo.normalize(kelvo.read(str(REPO / "tests" / "data" / "codegen" / "externals.kelvo")))
    program = kelvo.generate_program(system.schedule_auto(), element_type=element_type, layout=layout)
    t = element_type
    assert program.externals == (("f", f"extern {t} f({t}, {t});"), ("g", f"extern {t} g({t}, {t});"))
    section = program.c_source.split("// External Function Declarations\n", 1)[1].split("\n\n", 1)[0]
    assert section.split("\n") == [declaration for _, declaration in program.externals]
    assert kelvo.generate_program(example("matmul")).externals == ()

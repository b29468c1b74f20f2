"""kelvo.build: generated code compiled, run on numpy arrays and checked against numpy."""

import os
import stat
import sys
import threading

import pytest

import kelvo
from conftest import EXAMPLES, NEGATIVE_INDICES, REPO

np = pytest.importorskip("numpy")

pytestmark = pytest.mark.usefixtures("private_cache")

# Mappings that make the examples legal to generate (the identity is not legal for all of them).
MAPPINGS = {
    "matmul": "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }",
    "prefix_sum": "",
    "jacobi1d": "[T,N] -> { X[t,i] -> [t,i]; A[i] -> [T+1,i] }",
    "piecewise": "",
    "smooth": "{ Z[i] -> [0,i]; Y[i] -> [1,i] }",
}


def scheduled(example):
    system = kelvo.read(str(EXAMPLES / f"{example}.kelvo"))
    return kelvo.normalize(system).schedule(MAPPINGS[example])


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    saved = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(tmp_path_factory.mktemp("cache"))
    try:
        return {name: kelvo.build(scheduled(name), flags=("-O1",)) for name in MAPPINGS}
    finally:
        if saved is None:
            del os.environ["XDG_CACHE_HOME"]
        else:
            os.environ["XDG_CACHE_HOME"] = saved


def jacobi(a0, t_steps):
    x = a0.copy()
    third = np.float32(0.33333)
    for _ in range(t_steps):
        inner = ((x[:-2] + x[1:-1]) + x[2:]) * third
        x = np.concatenate([x[:1], inner, x[-1:]])
    return x


def smooth(X):
    y = X.copy()
    y[1:-1] = X[:-2] + X[2:]
    return y


# (example, parameters, reference from the inputs by name)
CASES = [
    ("matmul", {"N": 7}, lambda A, B: A.astype(np.float64) @ B.astype(np.float64)),
    ("matmul", {"N": 1}, lambda A, B: A * B),
    ("prefix_sum", {"N": 50}, lambda X: np.cumsum(X, dtype=np.float64)),
    ("jacobi1d", {"T": 4, "N": 9}, lambda A0: jacobi(A0, 4)),
    ("piecewise", {"N": 5}, lambda X: X * 2),
    ("piecewise", {"N": 150}, lambda X: X + 1),
    ("piecewise", {"N": 0}, lambda X: X),
    ("smooth", {"N": 6}, smooth),
]


@pytest.mark.parametrize("example, params, reference", CASES)
def test_examples_agree_with_numpy(programs, example, params, reference):
    program = programs[example]
    inputs = program.random_inputs(seed=1, **params)
    result = program(**params, **inputs)
    expected = reference(**inputs)
    assert result.dtype == np.float32
    assert result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)
    positional = program(*params.values(), *inputs.values())
    np.testing.assert_array_equal(positional, result)


def test_shapes_follow_the_domain_bounds(programs):
    assert programs["matmul"].shapes(N=3) == {"A": (3, 3), "B": (3, 3), "C": (3, 3)}
    assert programs["jacobi1d"].shapes(T=5, N=4) == {"A0": (4,), "A": (4,)}
    assert programs["piecewise"].shapes(N=0) == {"X": (0,), "Y": (0,)}
    program = programs["matmul"]
    assert (program.parameters, program.inputs, program.outputs) == (("N",), ("A", "B"), ("C",))


def test_indices_as_in_the_source_when_a_domain_starts_above_zero(tmp_path):
    source = """affine shifted [N] -> { : N > 0 }
  inputs
    X : {[i] : 2 <= i <= N + 1};
  outputs
    Y : {[i, j] : 1 <= i <= N and 0 <= j < 2};
  let
    Y[i, j] = X[i + 1];
.
"""
    program = kelvo.build(kelvo.normalize(kelvo.parse(source)))
    assert program.shapes(N=3) == {"X": (5,), "Y": (4, 2)}
    x = np.arange(5, dtype=np.float32)
    y = program(N=3, X=x)
    assert y[0].tolist() == [0, 0]  # index 0 lies outside Y's domain and stays 0
    assert y[1:].tolist() == [[2, 2], [3, 3], [4, 4]]


def test_a_domain_with_negative_indices_is_refused():
    program = kelvo.build(kelvo.normalize(kelvo.parse(NEGATIVE_INDICES)))
    with pytest.raises(ValueError, match=r"'X' has negative indices in dimension 0 \(from -1\)"):
        program(N=3, X=np.zeros(4, np.float32))


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"N": 3, "A": np.ones((3, 3)), "B": np.ones((3, 3), np.float32)}, TypeError,
         "input 'A' must have dtype float32 (the generated code computes in float), not float64; "
         "convert it with .astype(numpy.float32), or build the program with element_type=\"double\" to "
         "compute in double"),
        ({"N": 3, "A": np.ones((3, 3), np.int32), "B": np.ones((3, 3), np.float32)}, TypeError,
         "input 'A' must have dtype float32 (the generated code computes in float), not int32; "
         "convert it with .astype(numpy.float32)"),
        ({"N": 3, "A": np.ones((3, 4), np.float32), "B": np.ones((3, 3), np.float32)}, ValueError,
         "input 'A' must have shape (3, 3) at N=3, not (3, 4)"),
        ({"N": 3, "A": [[1.0] * 3] * 3, "B": np.ones((3, 3), np.float32)}, TypeError,
         "input 'A' must be a numpy array, not list"),
        ({"N": 3, "A": np.ones((3, 3), np.float32)}, TypeError, "matmul() is missing 'B'"),
        ({"N": 3.0, "A": np.ones((3, 3), np.float32), "B": np.ones((3, 3), np.float32)}, TypeError,
         "parameter 'N' must be an integer, not float"),
        ({"N": 0, "A": np.ones((0, 0), np.float32), "B": np.ones((0, 0), np.float32)}, ValueError,
         "parameters N=0 lie outside the system's parameter domain"),
        ({"N": 1, "A": np.ones((1, 1), np.float32), "B": np.ones((1, 1), np.float32), "M": 2}, TypeError,
         "matmul() got an unexpected argument 'M'; it takes N, A, B"),
    ],
)
def test_arguments_are_checked_before_running(programs, arguments, error, message):
    with pytest.raises(error) as raised:
        programs["matmul"](**arguments)
    assert str(raised.value) == message


# Local X of jacobi1d holds (T + 1) x N floats. (parameters, exception, message)
TOO_BIG = [
    # 2^45 x 10 x 4 bytes fit a size_t but no address space.
    ({"T": 2**45, "N": 10}, MemoryError, "jacobi1d(T=35184372088832, N=10): cannot allocate the storage of local X"),
    # 2^61 x 10 x 4 bytes wrap around to a few bytes if the product is not checked.
    ({"T": 2**61, "N": 10}, ValueError, "jacobi1d(T=2305843009213693952, N=10): the storage of local X is too "
     "large: its size in bytes overflows (it cannot be allocated on any machine)"),
    # T + 1 overflows long before any product is taken.
    ({"T": 2**63 - 1, "N": 3}, ValueError, "jacobi1d(T=9223372036854775807, N=3): the storage of local X is too "
     "large: its size in bytes overflows (it cannot be allocated on any machine)"),
]


@pytest.mark.parametrize("params, error, message", TOO_BIG)
def test_storage_that_cannot_be_had_raises_and_the_program_goes_on(programs, capfd, params, error, message):
    program = programs["jacobi1d"]
    with pytest.raises(error) as raised:
        program(**params, A0=np.ones(params["N"], np.float32))
    assert str(raised.value) == message
    assert capfd.readouterr().out == ""
    a0 = np.linspace(0, 1, 9, dtype=np.float32)
    np.testing.assert_allclose(program(T=4, N=9, A0=a0), jacobi(a0, 4), rtol=1e-5, atol=1e-5)


def test_a_failure_in_a_program_of_several_locals_names_them_all():
    data = REPO / "tests" / "data" / "codegen_status"
    system = kelvo.normalize(kelvo.read(str(data / "locals.kelvo")))
    program = kelvo.build(system.schedule((data / "locals.mapping").read_text()), flags=("-O1",))
    with pytest.raises(MemoryError, match=r"^spread\(T=35184372088832, N=4\): cannot allocate the storage of "
                       r"one of the locals P, H, S$"):
        program(T=2**45, N=4, X=np.ones(4, np.float32))


def test_an_interface_extent_that_overflows_is_refused_before_running():
    source = """affine fill [N] -> { : N >= 0 }
  inputs
    X : {[i] : 0 <= i < 1};
  outputs
    Y : {[i] : 0 <= i <= N};
  let
    Y[i] = X[0];
.
"""
    program = kelvo.build(kelvo.normalize(kelvo.parse(source)), flags=("-O1",))
    # N + 1 elements: at N = LONG_MAX the extent wraps to a negative number, an empty array.
    with pytest.raises(ValueError, match=r"^the extent of 'Y' overflows a C long at N=9223372036854775807$"):
        program(N=2**63 - 1, X=np.ones(1, np.float32))
    assert program.shapes(N=2**63 - 2) == {"X": (1,), "Y": (2**63 - 1,)}
    assert program(N=2, X=np.full(1, 5, np.float32)).tolist() == [5, 5, 5]


def test_inputs_are_not_modified_and_may_be_views(programs):
    program = programs["matmul"]
    a = np.arange(32, dtype=np.float32).reshape(4, 8)[:, ::2]  # not contiguous
    b = np.eye(4, dtype=np.float32)
    before = a.copy()
    np.testing.assert_array_equal(program(N=4, A=a, B=b), before)
    np.testing.assert_array_equal(a, before)


def test_build_wants_a_normalized_or_scheduled_system():
    system = kelvo.read(str(EXAMPLES / "matmul.kelvo"))
    with pytest.raises(TypeError, match="requires a NormalizedSystem or ScheduledSystem, not System"):
        kelvo.build(system)


def fake_compiler(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return str(path)


def test_each_text_is_compiled_once_into_the_cache(tmp_path):
    log = tmp_path / "calls"
    cc = fake_compiler(tmp_path / "cc", f'echo "$@" >> {log}\nexec cc "$@"\n')

    def compilations():
        return [line for line in log.read_text().splitlines() if " -shared " in line]

    system = scheduled("prefix_sum")
    first = kelvo.build(system, cc=cc)
    second = kelvo.build(system, cc=cc)
    assert first.library == second.library
    assert (first.from_cache, second.from_cache) == (False, True)
    assert first.library.parent == tmp_path / "cache" / "kelvo"
    assert first.library.with_suffix(".c").read_text().startswith(first.c_source)
    assert len(compilations()) == 1
    other = kelvo.build(system, cc=cc, flags=("-O0",))
    assert other.library != first.library
    assert len(compilations()) == 2
    assert sorted(p.suffix for p in first.library.parent.iterdir()) == [".c", ".c", ".so", ".so"]
    # What kind of compiler cc is was asked once, not at every build.
    assert [line for line in log.read_text().splitlines() if " -shared " not in line] == [
        f"-dM -E -x c {os.devnull}"
    ]


def test_compiler_problems_are_clear(tmp_path, monkeypatch):
    system = scheduled("prefix_sum")
    with pytest.raises(kelvo.BuildError, match="C compiler 'no-such-cc' not found"):
        kelvo.build(system, cc="no-such-cc")
    broken = fake_compiler(tmp_path / "broken-cc", 'echo "it hurts" >&2\nexit 4\n')
    with pytest.raises(kelvo.BuildError, match=r"(?s)the C compiler failed \(exit status 4\).*it hurts"):
        kelvo.build(system, cc=broken)
    assert not list((tmp_path / "cache" / "kelvo").glob("*.so"))  # nothing half-written is kept
    monkeypatch.delenv("CC", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with pytest.raises(kelvo.BuildError, match="no C compiler found"):
        kelvo.build(system)


def test_numpy_is_needed_only_to_run(programs, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(ImportError, match="running generated code needs numpy"):
        programs["prefix_sum"](N=2, X=None)


def test_two_threads_calling_one_program_at_once_get_their_own_results(programs):
    program = programs["matmul"]
    n = 96
    rng = np.random.default_rng(2)
    jobs = []
    for _ in range(2):
        a = rng.random((n, n), dtype=np.float32)
        b = rng.random((n, n), dtype=np.float32)
        jobs.append((a, b, a.astype(np.float64) @ b.astype(np.float64)))
    failures = []

    def work(a, b, expected):
        for _ in range(15):
            if not np.allclose(program(N=n, A=a, B=b), expected, rtol=1e-4):
                failures.append("wrong result")

    threads = [threading.Thread(target=work, args=job) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


SCALAR_INPUT = """affine scale [N] -> { : N > 0 }
  inputs
    K : {[]};
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = X[i] * K[];
.
"""


@pytest.mark.parametrize("k", [3, 3.0, np.float32(3), np.int64(3), np.array(3, np.float32)],
                         ids=["int", "float", "float32", "int64", "0-d array"])
def test_a_scalar_input_may_be_a_number(k):
    program = kelvo.build(kelvo.normalize(kelvo.parse(SCALAR_INPUT)))
    x = np.arange(4, dtype=np.float32)
    np.testing.assert_array_equal(program(N=4, K=k, X=x), x * 3)


def test_a_number_is_no_array_of_one_or_more_dimensions():
    program = kelvo.build(kelvo.normalize(kelvo.parse(SCALAR_INPUT)))
    with pytest.raises(TypeError, match="input 'X' must be a numpy array, not float"):
        program(N=1, K=2, X=1.0)
    with pytest.raises(TypeError, match="input 'K' must be a numpy array, not bool"):
        program(N=1, K=True, X=np.ones(1, np.float32))

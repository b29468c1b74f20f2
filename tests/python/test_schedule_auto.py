"""NormalizedSystem.schedule_auto: isl's scheduler gives a legal, readable mapping whose program
computes what numpy computes."""

import os

import pytest

import kelvo
from conftest import EXAMPLES, REPO
from test_build import CASES
from test_large_systems import shifted_sum

np = pytest.importorskip("numpy")

# Variants of the automatic schedule: (tile, parallel).
VARIANTS = [(None, True), (None, False), (4, True), ((3, 5), True), (2, False)]

# Every value of X needs both neighbours: no order computes it.
CYCLIC = """affine cyclic [N] -> { : N > 2 }
  inputs
    A : {[i] : 0 <= i < N};
  outputs
    X : {[i] : 0 <= i < N};
  let
    X[i] = case {
      {: i = 0 or i = N - 1} : A[i];
      {: 0 < i < N - 1} : X[i - 1] + X[i + 1];
    };
.
"""


def normalized(example):
    return kelvo.normalize(kelvo.read(str(EXAMPLES / f"{example}.kelvo")))


def schedule_auto(system, tile, parallel):
    """The automatic schedule; sizes beyond the loops of the widest band (the second of (3, 5)
    for a system of one loop) are refused, and such a system is tiled with the first."""
    try:
        return system.schedule_auto(tile=tile, parallel=parallel)
    except ValueError as error:
        if not isinstance(tile, tuple) or "give at most 1 size" not in str(error):
            raise
        return system.schedule_auto(tile=tile[0], parallel=parallel)


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    saved = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(tmp_path_factory.mktemp("cache"))
    built = {}
    try:
        for example in sorted({case[0] for case in CASES}):
            for tile, parallel in VARIANTS:
                scheduled = schedule_auto(normalized(example), tile, parallel)
                built[example, tile, parallel] = (scheduled, kelvo.build(scheduled, flags=("-O1",)))
        return built
    finally:
        if saved is None:
            del os.environ["XDG_CACHE_HOME"]
        else:
            os.environ["XDG_CACHE_HOME"] = saved


@pytest.mark.parametrize("tile, parallel", VARIANTS)
@pytest.mark.parametrize("example, params, reference", CASES)
def test_auto_schedules_compute_what_numpy_computes(programs, example, params, reference, tile, parallel):
    _, program = programs[example, tile, parallel]
    inputs = program.random_inputs(seed=3, **params)
    expected = reference(**inputs)
    np.testing.assert_allclose(program(**params, **inputs), expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("tile, parallel", VARIANTS)
@pytest.mark.parametrize("example", sorted({case[0] for case in CASES}))
def test_the_mapping_text_is_accepted_again_as_written(programs, example, tile, parallel):
    scheduled, _ = programs[example, tile, parallel]
    text = scheduled.mapping
    assert text.startswith(("{", "[")) and text.rstrip().endswith("}")
    again = normalized(example).schedule(text)
    assert repr(again) == repr(scheduled)
    # The same program; only the header says whose schedule it follows.
    automatic, written = kelvo.generate(scheduled).split("\n", 2), kelvo.generate(again).split("\n", 2)
    assert (automatic[1], written[1]) == (
        "// C backend — Kelvo's automatic schedule controls loop order.",
        "// C backend — a user-supplied target mapping controls loop order.",
    )
    assert (automatic[0], automatic[2]) == (written[0], written[2])


def test_tiling_splits_the_loops_of_a_band(programs):
    untiled = programs["matmul", None, True][0].mapping
    tiled = programs["matmul", 4, True][0].mapping
    # The reduction's three loops become three tile loops (o0, o1, o2: the tile numbers) around
    # three point loops, the innermost of which (j) carries no dependence.
    assert "o0" not in untiled
    assert all(f"4o{d} <= " in tiled for d in range(3)), tiled
    assert "C__reduce[i, j, k] -> [o0, o1, o2, i, k, j" in tiled, tiled
    sizes = programs["matmul", (3, 5), True][0].mapping
    assert "3o0 <= " in sizes and "5o1 <= " in sizes and "5o2 <= " in sizes, sizes


def test_a_stencil_over_time_is_skewed_to_be_tiled(programs):
    # Tiling t and i directly would be illegal (X[t, i] reads X[t - 1, i + 1]); the scheduler
    # skews the band first, and the program still agrees with numpy (checked above).
    tiled = programs["jacobi1d", 2, False][0].mapping
    assert "2o0 <= t" in tiled and "2o1 <= t + i" in tiled, tiled
    # Every loop over those tiles carries a dependence; sought in parallel, the first tile loop
    # becomes a wavefront, o0 = floor(t / 4) + o1, whose tiles depend on none of each other.
    wavefront = programs["jacobi1d", 4, True][0].mapping
    assert "-t + 4o0 <= 4o1 <= 3 - t + 4o0" in wavefront, wavefront
    assert "4o1 <= t + i" in wavefront, wavefront


@pytest.mark.parametrize(
    "example, expected",
    [
        # The product's reduction band (i, j, k): j runs innermost (256), i and k 32 each.
        ("matmul", ["32o0 <= i", "256o1 <= j", "32o2 <= k"]),
        # The skewed stencil band (t, t + i): 8 time steps by 256, over a wavefront of tiles.
        ("jacobi1d", ["-t + 8o0 <= 8o1 <= 7 - t + 8o0", "256o1 <= t + i"]),
    ],
)
def test_tile_true_chooses_sizes_for_the_caches(example, expected):
    tiled = normalized(example).schedule_auto(tile=True)
    for fragment in expected:
        assert fragment in tiled.mapping, tiled.mapping
    assert normalized(example).schedule_auto(tile=False).mapping == normalized(example).schedule_auto().mapping


def test_tile_true_programs_compute_what_the_evaluator_does(private_cache):
    system = kelvo.read(str(EXAMPLES / "jacobi1d.kelvo"))
    program = kelvo.build(kelvo.normalize(system).schedule_auto(tile=True), contract=True, openmp=True)
    params = {"T": 19, "N": 600}
    inputs = program.random_inputs(**params, seed=1)
    np.testing.assert_array_equal(program(**params, **inputs), kelvo.evaluate(system, params, inputs)["A"])


def innermost_loops(text):
    """The body of every for loop of a C text that holds no other loop."""
    bodies = []
    for start in [k for k in range(len(text)) if text.startswith("for (", k)]:
        open_brace = text.index("{", text.index(")", start))
        depth, end = 0, open_brace
        for end in range(open_brace, len(text)):
            depth += {"{": 1, "}": -1}.get(text[end], 0)
            if depth == 0:
                break
        body = text[open_brace + 1 : end]
        if "for (" not in body:
            bodies.append(body)
    return bodies


@pytest.mark.parametrize(
    "source",
    [EXAMPLES / "matmul.kelvo", EXAMPLES / "jacobi1d.kelvo", REPO / "bench" / "codegen" / "heat-3d.kelvo"],
    ids=["matmul", "jacobi1d", "heat-3d"],
)
def test_tiled_innermost_loops_test_nothing(source):
    # The reduction's first iteration (which initializes C) and the stencils' borders are loops
    # of their own, so that the innermost loops vectorize. The 3-D stencil tiled in time and space
    # is the deepest nest: its pieces must still be separated within the budget.
    scheduled = kelvo.normalize(kelvo.read(str(source))).schedule_auto(tile=True)
    text = kelvo.generate(scheduled, layout="flat", contract=True)
    bodies = innermost_loops(text.split("in schedule order.")[1])
    assert bodies and all("if (" not in body and "?" not in body for body in bodies), bodies


def test_no_schedule_is_a_schedule_error():
    system = kelvo.normalize(kelvo.parse(CYCLIC))
    with pytest.raises(kelvo.ScheduleError, match="found no schedule"):
        system.schedule_auto()


def test_statements_of_more_than_eight_dimensions_need_a_mapping():
    # isl's scheduler slows down about sevenfold with each dimension of a statement.
    wide = kelvo.normalize(kelvo.parse(shifted_sum(8, reduced=1)))
    message = (
        "unsupported: automatic scheduling handles statements of at most 8 dimensions "
        "('Y__reduce' has 9); write a target mapping for this system"
    )
    with pytest.raises(ValueError) as caught:
        wide.schedule_auto()
    assert str(caught.value) == message
    scheduled = kelvo.normalize(kelvo.parse(shifted_sum(7, reduced=1))).schedule_auto()
    a = np.arange(2**8, dtype=np.float32).reshape((2,) * 8)
    assert np.array_equal(kelvo.build(scheduled, flags=("-O0",))(N=2, A=a), (a + 1).sum(axis=7))


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"tile": 0}, ValueError, "between 1 and"),
        ({"tile": [8, -1]}, ValueError, "between 1 and"),
        ({"tile": 2**40}, ValueError, "between 1 and"),
        ({"tile": []}, ValueError, "at least one size"),
        ({"tile": "8"}, TypeError, "must be ints"),
        ({"tile": 8.0}, TypeError, "None, True, an int or a sequence"),
        ({"tile": [True]}, TypeError, "must be ints"),
        ({"shape": 1}, TypeError, "shape"),
    ],
)
def test_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error, match=message):
        normalized("matmul").schedule_auto(**kwargs)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        normalized("matmul").schedule_auto(4)


def test_the_mapping_of_a_hand_written_schedule_is_its_text():
    text = "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"
    assert normalized("matmul").schedule(text).mapping == text


def test_statements_of_one_tile_row_get_innermost_loops_of_their_own(private_cache):
    # isl orders the three fields of fdtd-2d by trailing dimensions, so that one innermost loop
    # would compute all three; on one thread each gets its own loop over the row, which streams
    # through fewer arrays (half the time at 1000 x 1200). With OpenMP they keep sharing it. The
    # program still computes what the evaluator does.
    source = REPO / "bench" / "codegen" / "fdtd-2d.kelvo"
    system = kelvo.read(str(source))
    scheduled = kelvo.normalize(system).schedule_auto(tile=True)
    assert "[o0, o1, o2, t, t + i, t + j, 0, 0]" in scheduled.mapping, scheduled.mapping

    def fields_per_loop(text):
        # With OpenMP the loops lie in functions of their own, before the program's function.
        bodies = innermost_loops(text.split("// Function Declarations")[1])
        written = [{field for field in ("EX", "EY", "HZ") if f"{field}(t,i,j) =" in body} for body in bodies]
        return [fields for fields in written if fields]

    serial = fields_per_loop(kelvo.generate(scheduled, layout="flat", contract=True))
    assert serial and all(len(fields) == 1 for fields in serial), serial
    threaded = fields_per_loop(kelvo.generate(scheduled, layout="flat", contract=True, openmp=True))
    assert any(len(fields) == 3 for fields in threaded), threaded
    program = kelvo.build(scheduled, contract=True, flags=("-O1",))
    params = {"T": 7, "NX": 11, "NY": 13}
    inputs = program.random_inputs(**params, seed=2)
    expected = kelvo.evaluate(system, params, inputs)
    for name, got in zip(program.outputs, program(**params, **inputs)):
        np.testing.assert_allclose(got, expected[name], rtol=1e-5, atol=1e-6)

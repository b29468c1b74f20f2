"""What a newcomer gets without a mapping: `kelvo compile`, `kelvo run` and `kelvo.build` use the
automatic schedule, the identity stays one flag away, and every refusal of the identity says what
to do. Every example compiles and runs that way, and computes what `kelvo.evaluate` computes."""

import os
import re
import subprocess
import sys

import pytest

import kelvo
from conftest import EXAMPLE_PATHS, EXAMPLES

np = pytest.importorskip("numpy")

# Parameter values per example; a piecewise example gets one set per body.
PARAMS = {
    "jacobi1d": [{"T": 4, "N": 9}],
    "matmul": [{"N": 7}],
    "piecewise": [{"N": 7}, {"N": 120}],
    "prefix_sum": [{"N": 9}],
    "smooth": [{"N": 8}],
}
HEADERS = {
    "automatic": "// C backend — Kelvo's automatic schedule controls loop order.",
    "identity": "// C backend — the identity schedule (no target mapping given) controls loop order.",
    "mapping": "// C backend — a user-supplied target mapping controls loop order.",
}
IDENTITY_HINT = "give a target mapping, or use schedule_auto()"
CLI_IDENTITY_HINT = "give a target mapping (--mapping), or leave out --identity for the automatic schedule"
MATMUL = str(EXAMPLES / "matmul.kelvo")
SMOOTH = str(EXAMPLES / "smooth.kelvo")


def normalized(path):
    return kelvo.normalize(kelvo.read(str(path)))


def header(c_source):
    return c_source.splitlines()[1]


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    """One private cache for the module: the programs the CLI builds are the ones build makes."""
    directory = tmp_path_factory.mktemp("cache")
    saved = os.environ.get("XDG_CACHE_HOME")
    os.environ["XDG_CACHE_HOME"] = str(directory)
    yield directory
    if saved is None:
        del os.environ["XDG_CACHE_HOME"]
    else:
        os.environ["XDG_CACHE_HOME"] = saved


def run_cli(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "kelvo", *args], capture_output=True, text=True, env=env or dict(os.environ)
    )


def test_every_example_has_parameter_values():
    assert sorted(path.stem for path in EXAMPLE_PATHS) == sorted(PARAMS)


@pytest.mark.parametrize("path", EXAMPLE_PATHS, ids=lambda p: p.stem)
def test_build_without_a_mapping_runs_every_example_as_the_evaluator_does(cache, path):
    program = kelvo.build(normalized(path), flags=("-O1",))
    assert program.schedule == "automatic"
    assert program.mapping == normalized(path).schedule_auto().mapping
    assert header(program.c_source) == HEADERS["automatic"]
    system = kelvo.read(str(path))
    for params in PARAMS[path.stem]:
        inputs = program.random_inputs(seed=3, **params)
        result = program(**params, **inputs)
        results = result if isinstance(result, tuple) else (result,)
        expected = kelvo.evaluate(system, params, inputs)
        for name, array in zip(program.outputs, results):
            np.testing.assert_allclose(array, expected[name], rtol=1e-5, atol=1e-6, err_msg=f"{name} at {params}")


@pytest.mark.parametrize("path", EXAMPLE_PATHS, ids=lambda p: p.stem)
def test_the_command_line_compiles_and_runs_every_example_without_a_mapping(cache, path):
    compiled = run_cli("compile", str(path), "-v")
    assert compiled.returncode == 0, compiled.stderr
    scheduled = normalized(path).schedule_auto()
    assert compiled.stdout.rstrip("\n") == kelvo.generate(scheduled).rstrip("\n")
    assert header(compiled.stdout) == HEADERS["automatic"]
    assert compiled.stderr == (
        f"kelvo: {path}: schedule: automatic (no mapping given; --identity keeps the identity schedule)\n"
        f"kelvo: mapping: {scheduled.mapping}\n"
    )
    system = kelvo.read(str(path))
    program = kelvo.build(scheduled)
    for params in PARAMS[path.stem]:
        done = run_cli("run", str(path), *[f"-p{k}={v}" for k, v in params.items()])
        assert done.returncode == 0, done.stderr
        # run prints the sum of each output over random inputs of seed 0.
        sums = dict(re.findall(r"^  output (\w+): shape .*, sum (\S+)$", done.stdout, re.MULTILINE))
        expected = kelvo.evaluate(system, params, program.random_inputs(seed=0, **params))
        assert sums.keys() == expected.keys()
        for name, value in sums.items():
            assert float(value) == pytest.approx(float(expected[name].sum(dtype="float64")), rel=1e-4), name


# -- the identity schedule --------------------------------------------------------------------

@pytest.mark.parametrize("example", ["matmul", "jacobi1d", "smooth"])
def test_every_refusal_of_the_identity_says_what_to_do(cache, example):
    system = normalized(EXAMPLES / f"{example}.kelvo")
    for attempt in (
        lambda: kelvo.generate(system),
        lambda: kelvo.generate_program(system, status=True),
        lambda: system.schedule(""),
        lambda: system.schedule(" \n"),
        lambda: kelvo.build(system, schedule="identity"),
    ):
        with pytest.raises(kelvo.ScheduleError) as refused:
            attempt()
        assert str(refused.value).endswith("; the identity schedule cannot run this system: " + IDENTITY_HINT)
    done = run_cli("compile", str(EXAMPLES / f"{example}.kelvo"), "--identity")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"{EXAMPLES / example}.kelvo: identity schedule rejected: '")
    assert done.stderr.endswith("; the identity schedule cannot run this system: " + CLI_IDENTITY_HINT + "\n")


def test_a_mapping_that_is_refused_gets_no_identity_hint():
    with pytest.raises(kelvo.ScheduleError) as refused:
        normalized(EXAMPLES / "matmul.kelvo").schedule("{ C__init[i,j] -> [i,j,0] }")
    assert "identity" not in str(refused.value)


def test_the_identity_stays_where_it_is_asked_for(cache):
    system = normalized(EXAMPLES / "prefix_sum.kelvo")
    identity = kelvo.generate(system)
    assert header(identity) == HEADERS["identity"]
    assert kelvo.generate_program(system).schedule == "identity"
    program = kelvo.build(system, schedule="identity")
    assert (program.schedule, program.mapping) == ("identity", "")
    assert program.c_source == kelvo.generate(system, layout="flat")
    done = run_cli("compile", str(EXAMPLES / "prefix_sum.kelvo"), "--identity", "-v")
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip("\n") == identity.rstrip("\n")
    assert done.stderr == f"kelvo: {EXAMPLES / 'prefix_sum.kelvo'}: schedule: identity (--identity)\n"


def test_the_header_says_whose_schedule_the_loops_follow():
    system = normalized(EXAMPLES / "matmul.kelvo")
    for scheduled, origin in [
        (system.schedule("{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"), "mapping"),
        (system.schedule_auto(), "automatic"),
        (system.schedule_auto(tile=4), "automatic"),
    ]:
        generated = kelvo.generate_program(scheduled)
        assert (generated.schedule, header(generated.c_source)) == (origin, HEADERS[origin])


@pytest.mark.parametrize(
    "schedule, error, message",
    [
        ("auto ", ValueError, "schedule must be 'auto' or 'identity', not 'auto '"),
        ("{ S[i] -> [i] }", ValueError, r"for a target mapping, build system.schedule\(text\) instead"),
    ],
)
def test_build_refuses_a_schedule_it_does_not_know(schedule, error, message):
    with pytest.raises(error, match=message):
        kelvo.build(normalized(EXAMPLES / "prefix_sum.kelvo"), schedule=schedule)


def test_a_scheduled_system_keeps_its_schedule(cache):
    scheduled = normalized(EXAMPLES / "prefix_sum.kelvo").schedule("{ S[i] -> [i] }")
    with pytest.raises(TypeError, match="keeps its own schedule"):
        kelvo.build(scheduled, schedule="auto")
    program = kelvo.build(scheduled)
    assert (program.schedule, program.mapping) == ("mapping", "{ S[i] -> [i] }")


# -- tile sizes -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "example, tile, message",
    [
        ("matmul", [4, 4, 4], None),
        ("matmul", [4, 4, 4, 4], "4 tile sizes were given, but the widest band of loops the automatic schedule "
         "can tile has 3 loops; give at most 3 sizes"),
        ("smooth", 4, None),
        ("smooth", (4, 4), "2 tile sizes were given, but the widest band of loops the automatic schedule "
         "can tile has 1 loop; give at most 1 size"),
    ],
)
def test_more_tile_sizes_than_the_band_has_loops_are_refused(example, tile, message):
    system = normalized(EXAMPLES / f"{example}.kelvo")
    if message is None:
        assert system.schedule_auto(tile=tile).mapping
        return
    with pytest.raises(ValueError) as refused:
        system.schedule_auto(tile=tile)
    assert str(refused.value) == message
    sizes = ",".join(map(str, tile))
    for command in (["compile"], ["schedule-auto"], ["run", "-p", "N=4"]):
        done = run_cli(command[0], str(EXAMPLES / f"{example}.kelvo"), "--tile", sizes, *command[1:])
        assert (done.returncode, done.stdout) == (2, ""), command
        assert done.stderr == f"kelvo: error: --tile {sizes}: {message}\n", command


def test_a_system_of_scalars_has_no_band_to_tile():
    source = "affine one [N] -> { : N > 0 }\n  inputs X : {[] : };\n  outputs S : {[] : };\n  let S[] = X[] + 1[];\n."
    system = kelvo.normalize(kelvo.parse(source))
    assert system.schedule_auto().mapping == "[N] -> { S[] -> [] }"
    with pytest.raises(ValueError) as refused:
        system.schedule_auto(tile=2)
    assert str(refused.value) == (
        "1 tile size was given, but the automatic schedule of this system has no band of loops to tile; "
        "schedule it without tiles"
    )

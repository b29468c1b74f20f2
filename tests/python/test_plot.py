"""kelvo.plot: what each picture holds, checked against the points and pairs isl enumerates, and
hand-counted on small cases; every picture is rendered to a PNG with Agg."""

import struct
import subprocess
import sys
import zlib
from collections import Counter

import pytest

import kelvo
from conftest import EXAMPLES
from kelvo import _kelvo

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

SCALE = """affine scale [N] -> { : N > 0 }
  inputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    B : {[i, j] : 0 <= i < N and 0 <= j < N};
  let
    B[i, j] = A[i, j] * 2[];
.
"""

# A triangular reduction, hoisted into a local of its own by normalization.
TRIANGLE = """affine tri [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = 2[] * reduce(+, [j], {: j <= i} : X[j]);
.
"""


def example(name):
    return kelvo.read(str(EXAMPLES / name))


def normalized(name):
    return kelvo.normalize(example(name))


def render(figure, tmp_path, name="picture.png"):
    """Writes the figure as a PNG and checks the file: signature, intact chunks, the figure's size."""
    path = tmp_path / name
    figure.savefig(path)
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, kinds = 8, []
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0] == zlib.crc32(kind + body)
        kinds.append(kind)
        at += 12 + length
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and b"IDAT" in kinds
    width, height = struct.unpack(">II", data[16:24])
    expected = figure.get_size_inches() * figure.dpi
    assert (width, height) == (round(expected[0]), round(expected[1]))
    return path


def with_gid(figure, gid):
    return figure.findobj(lambda artist: artist.get_gid() == gid)


def arrow_count(figure, gid):
    """Arrows drawn: one per patch, or every arrow of a quiver."""
    return sum(getattr(artist, "N", 1) for artist in with_gid(figure, gid))


def drawn_points(figure):
    return sum(len(collection.get_offsets()) for collection in with_gid(figure, "point"))


def panel(figure, title):
    return next(ax for ax in figure.axes if ax.get_title().startswith(title))


# ---------------------------------------------------------------------------------------------
# Domains and branches


@pytest.mark.parametrize(
    "system, params, branch_sizes",
    [
        # t = 0 | the two ends for t > 0 | the interior
        (lambda: example("jacobi1d.kelvo"), {"T": 3, "N": 6}, {"X": [6, 6, 12], "A": [6]}),
        # Inner | auto (the two ends)
        (lambda: example("smooth.kelvo"), {"N": 8}, {"Y": [6, 2], "Z": [6]}),
    ],
)
def test_every_point_is_drawn_in_the_colour_of_its_branch(tmp_path, system, params, branch_sizes):
    data = _kelvo._picture(system(), params)
    figure = kelvo.plot(system(), params)
    render(figure, tmp_path)
    assert drawn_points(figure) == sum(len(v["points"]) for v in data["variables"])
    for v in data["variables"]:
        if v["name"] not in branch_sizes:
            assert v["role"] == "input" and v["branches"] == []
            continue
        sizes = [len(b["points"]) for b in v["branches"]]
        assert sizes == branch_sizes[v["name"]]
        shared = Counter(p for b in v["branches"] for p in b["points"])
        assert set(shared) == set(v["points"]) and set(shared.values()) == {1}
        conditions = [b["condition"] for b in v["branches"] if b["condition"]]
        if conditions:
            legend = panel(figure, f"{v['role']} {v['name']}").get_legend()
            assert [t.get_text() for t in legend.get_texts()] == conditions


def test_branch_conditions_read_as_written():
    data = _kelvo._picture(example("smooth.kelvo"), {"N": 8})
    y = next(v for v in data["variables"] if v["name"] == "Y")
    assert [b["condition"] for b in y["branches"]] == ["{ [i] : 0 < i <= -2 + N }", "auto"]
    assert sorted(y["branches"][1]["points"]) == [(0,), (7,)]


def test_a_three_index_domain_is_drawn_as_a_slice(tmp_path):
    figure = kelvo.plot(normalized("matmul.kelvo"), {"N": 3}, at={"i": 1})
    render(figure, tmp_path)
    body = panel(figure, "reduce(+) into C")
    assert body.get_title().endswith("at i = 1")
    assert figure.get_suptitle() == "matmul at N = 3"
    assert arrow_count(figure, "dependence") == 9 + 9
    assert arrow_count(kelvo.plot(normalized("matmul.kelvo"), {"N": 3}, dependences=False), "dependence") == 0
    assert figure.kelvo_drawn["panels"][("body", "C")] == [(1, j, k) for j in range(3) for k in range(3)]


# ---------------------------------------------------------------------------------------------
# Dependences and reductions


@pytest.mark.parametrize(
    "system, params, variable, pairs",
    [
        # A0 -> X[0, i]: 6; X -> X at the two ends: 2 * 3; three reads in the interior: 3 * 12;
        # X[T, i] -> A[i]: 6.
        (lambda: example("jacobi1d.kelvo"), {"T": 3, "N": 6}, None, 54),
        (lambda: example("jacobi1d.kelvo"), {"T": 3, "N": 6}, "A", 6),
        # X -> S: 8; S[i - 1] -> S[i]: 7.
        (lambda: example("prefix_sum.kelvo"), {"N": 8}, None, 15),
    ],
)
def test_an_arrow_for_every_pair_of_points_a_read_joins(tmp_path, system, params, variable, pairs):
    data = _kelvo._picture(system(), params)
    figure = kelvo.plot(system(), params, variable=variable)
    render(figure, tmp_path)
    reads = [r for r in data["reads"] if variable is None or r["consumer"] == variable]
    assert sum(len(r["pairs"]) for r in reads) == pairs
    assert arrow_count(figure, "dependence") == pairs
    drawn = {(p, c) for _, p, _, c in figure.kelvo_drawn["arrows"]}
    assert drawn == {pair for r in reads for pair in r["pairs"]}
    if variable is not None:
        assert {key[1] for key in figure.kelvo_drawn["panels"]} == {variable, "X"}


def test_a_read_joins_the_point_read_to_the_reader():
    data = _kelvo._picture(example("prefix_sum.kelvo"), {"N": 5})
    (own,) = [r for r in data["reads"] if r["producer"] == r["consumer"] == "S"]
    assert sorted(own["pairs"]) == [((i - 1,), (i,)) for i in range(1, 5)]


@pytest.mark.parametrize(
    "system, params, body_points, bands",
    [
        # C[i, j] adds A[i, k] * B[k, j] over k; the picture shows i = 0: a band of 3 per j.
        (lambda: normalized("matmul.kelvo"), {"N": 3}, 27, [3, 3, 3]),
        # S_NR[i] adds X[j] for j <= i: bands of 1, 2, 3 and 4 points.
        (lambda: kelvo.parse(TRIANGLE), {"N": 4}, 10, [1, 2, 3, 4]),
    ],
)
def test_a_reduction_shows_the_points_it_combines(tmp_path, system, params, body_points, bands):
    data = _kelvo._picture(system(), params)
    (reduction,) = data["reductions"]
    assert len(reduction["body"]) == len(reduction["results"]) == body_points
    dims = len(reduction["results"][0])
    assert all(result == point[:dims] for point, result in zip(reduction["body"], reduction["results"]))
    figure = kelvo.plot(system(), params)
    render(figure, tmp_path)
    sizes = sorted(len(line.get_xdata()) for line in with_gid(figure, "reduction"))
    assert sizes == bands
    body_reads = [r for r in data["reads"] if r["in_reduction_body"]]
    assert all(c in set(reduction["body"]) for r in body_reads for _, c in r["pairs"])


# ---------------------------------------------------------------------------------------------
# Schedules


def step_labels(ax):
    """The step written on each point of a row of points: x -> number."""
    return {round(text.get_position()[0]): int(text.get_text()) for text in ax.texts if text.get_text().isdigit()}


def test_points_are_numbered_in_execution_order(tmp_path):
    scheduled = normalized("smooth.kelvo").schedule("[N] -> { Z[i] -> [0, -i]; Y[i] -> [1, -i] }")
    figure = kelvo.plot(scheduled, {"N": 8})
    render(figure, tmp_path)
    # Z[6], ..., Z[1] take steps 0 to 5, then Y[7], ..., Y[0] steps 6 to 13.
    assert step_labels(panel(figure, "local Z")) == {i: 6 - i for i in range(1, 7)}
    assert step_labels(panel(figure, "output Y")) == {i: 13 - i for i in range(8)}
    assert arrow_count(figure, "violation") == 0


def test_a_reduction_result_is_complete_after_its_last_addition():
    scheduled = normalized("matmul.kelvo").schedule(
        "{ C__init[i,j] -> [i,j,0,0]; C__reduce[i,j,k] -> [i,j,k,1] }"
    )
    figure = kelvo.plot(scheduled, {"N": 2})
    # Per C[i, j]: init, then the additions of k = 0 and k = 1, in the order of (i, j).
    output = panel(figure, "output C")
    assert sorted(int(t.get_text()) for t in output.texts) == [2, 5, 8, 11]


def test_tiles_are_outlined_where_the_mapping_divides(tmp_path):
    system = kelvo.normalize(kelvo.parse(SCALE))
    scheduled = system.schedule("[N] -> { B[i, j] -> [floor(i/2), floor(j/3), i, j] }")
    data = _kelvo._picture(scheduled, {"N": 6})
    assert data["schedule"]["tiled"] == (True, True, False, False)
    figure = kelvo.plot(scheduled, {"N": 6})
    render(figure, tmp_path)
    tiles = figure.kelvo_drawn["tiles"][("variable", "B")]["tiles"]
    assert len(tiles) == 6
    for (ti, tj), points in tiles.items():
        assert sorted(points) == [(i, j) for i in range(2 * ti, 2 * ti + 2) for j in range(3 * tj, 3 * tj + 3)]
    # The outline of the 6 x 6 square (24 unit edges), two lines between rows and one between
    # columns of tiles (6 edges each).
    (lines,) = with_gid(figure, "tiles")
    assert len(lines.get_segments()) == 24 + 3 * 6


def test_skewed_tiles_share_out_the_domain(tmp_path):
    scheduled = normalized("jacobi1d.kelvo").schedule_auto(tile=2)
    data = _kelvo._picture(scheduled, {"T": 3, "N": 6})
    figure = kelvo.plot(scheduled, {"T": 3, "N": 6})
    render(figure, tmp_path)
    x = next(v for v in data["variables"] if v["name"] == "X")
    tiles = figure.kelvo_drawn["tiles"][("variable", "X")]["tiles"]
    shared = Counter(p for points in tiles.values() for p in points)
    assert set(shared) == set(x["points"]) and set(shared.values()) == {1}
    assert max(len(points) for points in tiles.values()) <= 4


def test_parallel_loops_join_the_points_of_one_loop(tmp_path):
    scheduled = normalized("jacobi1d.kelvo").schedule("[T, N] -> { X[t, i] -> [t, i]; A[i] -> [T + 1, i] }")
    data = _kelvo._picture(scheduled, {"T": 3, "N": 6})
    assert data["schedule"]["parallel"] == (False, True)
    figure = kelvo.plot(scheduled, {"T": 3, "N": 6})
    render(figure, tmp_path)
    loops = [(key[1], points) for key, d, points in figure.kelvo_drawn["parallel"]]
    rows = sorted(points for name, points in loops if name == "X")
    assert rows == [[(t, i) for i in range(6)] for t in range(4)]
    assert [points for name, points in loops if name == "A"] == [[(i,) for i in range(6)]]
    assert len(with_gid(figure, "parallel")) == 5


@pytest.mark.parametrize(
    "system, params, mapping",
    [
        (lambda: normalized("prefix_sum.kelvo"), {"N": 6}, "[N] -> { S[i] -> [-i] }"),
        (lambda: normalized("jacobi1d.kelvo"), {"T": 2, "N": 5}, "[T, N] -> { X[t, i] -> [i, t]; A[i] -> [N, i] }"),
    ],
)
def test_an_illegal_mapping_draws_the_dependences_it_breaks_in_red(tmp_path, system, params, mapping):
    with pytest.raises(kelvo.ScheduleError):
        system().schedule(mapping)
    data = _kelvo._picture(system(), params, mapping=mapping)
    schedule = data["schedule"]
    assert "schedule doesn't guarantee" in schedule["illegal"]
    figure = kelvo.plot(system(), params, mapping=mapping)
    render(figure, tmp_path)
    assert arrow_count(figure, "violation") == len(schedule["violations"]) > 0
    instances = schedule["instances"]
    time_of = {(name, point): time for name, _, point, time in instances}
    broken = {(instances[p][2], instances[c][2]) for p, c in schedule["violations"]}
    # Every read whose reader does not run after the point it reads is red, and nothing else.
    late = {
        (p, c)
        for r in data["reads"]
        if r["producer"] == r["consumer"]
        for p, c in r["pairs"]
        if time_of[(r["producer"], p)] >= time_of[(r["consumer"], c)]
    }
    assert late and late <= broken
    assert all(instances[p][3] >= instances[c][3] for p, c in schedule["violations"])


def test_the_red_arrows_of_a_reversed_prefix_sum():
    data = _kelvo._picture(normalized("prefix_sum.kelvo"), {"N": 4}, mapping="[N] -> { S[i] -> [-i] }")
    instances = data["schedule"]["instances"]
    assert sorted((instances[p][2], instances[c][2]) for p, c in data["schedule"]["violations"]) == [
        ((i - 1,), (i,)) for i in range(1, 4)
    ]


# ---------------------------------------------------------------------------------------------
# Faults


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: kelvo.plot(example("smooth.kelvo"), {"N": 100000}), ValueError, "at most 5000 points"),
        (lambda: kelvo.plot(example("smooth.kelvo"), {}), ValueError, "missing value for parameter 'N'"),
        (lambda: kelvo.plot(example("smooth.kelvo"), {"N": 1}), ValueError, "outside the parameter domain"),
        (lambda: kelvo.plot(example("smooth.kelvo"), {"N": 4, "M": 1}), ValueError, "'M' is not a parameter"),
        (lambda: kelvo.plot(example("smooth.kelvo"), [("N", 4)]), TypeError, "params must be a dict"),
        (lambda: kelvo.plot(example("smooth.kelvo"), {"N": 4}, variable="Q"), ValueError, "no variable 'Q'"),
        (lambda: kelvo.plot(normalized("smooth.kelvo"), {"N": 4}, mapping="{ Y[i] -> "), kelvo.ScheduleError, "target mapping"),
        (
            lambda: kelvo.plot(normalized("prefix_sum.kelvo").schedule(""), {"N": 4}, mapping=""),
            TypeError,
            "drawn under its own mapping",
        ),
        (lambda: kelvo.plot("Y[i] = X[i]", {"N": 4}), TypeError, "expected a System"),
    ],
)
def test_faults_are_exceptions_with_messages(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_without_matplotlib_the_message_says_how_to_install_it(monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"kelvo\[plot\]"):
        kelvo.plot(example("smooth.kelvo"), {"N": 4})


# ---------------------------------------------------------------------------------------------
# Command line and notebooks


def test_the_command_line_writes_the_picture(tmp_path):
    out = tmp_path / "jacobi.png"
    done = subprocess.run(
        [sys.executable, "-m", "kelvo", "plot", str(EXAMPLES / "jacobi1d.kelvo"), "-p", "T=3", "-p", "N=6",
         "--auto", "--tile", "2", "-o", str(out)],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    figure = kelvo.plot(normalized("jacobi1d.kelvo").schedule_auto(tile=2), {"T": 3, "N": 6})
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert out.read_bytes()[16:24] == render(figure, tmp_path).read_bytes()[16:24]


@pytest.mark.parametrize(
    "args, status, stderr",
    [
        (["-p", "N=100000"], 2, "at most 5000 points"),
        (["-p", "N=4", "--tile", "2"], 2, "--tile goes with --auto"),
        (["-p", "N=4", "--mapping", "{ Y[i] -> "], 1, "mapping rejected"),
        (["-p", "N=4", "--at", "i"], 2, "--at takes NAME=VALUE"),
        (["-p", "N=4", "--variable", "Q"], 2, "no variable 'Q'"),
    ],
)
def test_the_command_line_reports_faults(tmp_path, capsys, args, status, stderr):
    from kelvo import cli

    out = tmp_path / "never.png"
    code = cli.main(["plot", str(EXAMPLES / "smooth.kelvo"), *args, "-o", str(out)])
    assert code == status
    assert stderr in capsys.readouterr().err
    assert not out.exists()


def test_an_illegal_mapping_is_drawn_from_the_command_line(tmp_path):
    from kelvo import cli

    out = tmp_path / "illegal.png"
    code = cli.main(["plot", str(EXAMPLES / "prefix_sum.kelvo"), "-p", "N=6", "--mapping", "[N] -> { S[i] -> [-i] }", "-o", str(out)])
    assert code == 0 and out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def shell():
    interactive = pytest.importorskip("IPython.core.interactiveshell")
    shell = interactive.InteractiveShell.instance()
    shell.run_line_magic("load_ext", "kelvo")
    return shell


def test_the_cell_magic_shows_the_picture_under_the_cell(shell, monkeypatch):
    import IPython.display

    shown = []
    monkeypatch.setattr(IPython.display, "display", lambda *objects: shown.extend(objects))
    source = (EXAMPLES / "prefix_sum.kelvo").read_text()
    shell.user_ns.pop("ps", None)
    result = shell.run_cell("%%kelvopy ps --plot N=6\n" + source)
    assert result.success, result.error_in_exec
    assert type(shell.user_ns["ps"]) is _kelvo.System
    (figure,) = shown
    assert isinstance(figure, matplotlib.figure.Figure)
    assert drawn_points(figure) == 12
    png = shell.display_formatter.format(figure)[0]["image/png"]
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("line", ["ps --plot N", "ps --plot N=x", "ps --draw N=6", "ps --plot 2=3"])
def test_the_cell_magic_refuses_a_bad_plot_line(shell, line, capsys):
    source = (EXAMPLES / "prefix_sum.kelvo").read_text()
    result = shell.run_cell(f"%%kelvopy {line}\n" + source)
    assert not result.success
    assert "%%kelvopy" in capsys.readouterr().err

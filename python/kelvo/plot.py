"""Pictures of a system: ``kelvo.plot(system, params)``.

Draws, at small parameter values, the points each variable is defined on (case branches in
colours of their own), the dependences as arrows from the point that produces a value to the point
that reads it, the points each reduction combines, and for a scheduled system (or a normalized one
under ``mapping=``) the execution order, the tiles and the parallel loops. An illegal mapping is
drawn with the dependences it breaks in red. Needs matplotlib (``pip install 'kelvo[plot]'``).
"""

from __future__ import annotations

import math
import operator
import textwrap
from collections import defaultdict

from . import _kelvo

__all__ = ["plot"]

_BRANCH_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#bcbd22", "#17becf"]
_INPUT_COLOUR = "#9a9a9a"
_ARROW_COLOUR = "#444444"
_VIOLATION_COLOUR = "#d62728"
_PARALLEL_COLOUR = "#2ca02c"
_TILE_COLOUR = "#303030"
# Panels with at most this many points show each point's step number.
_NUMBERED = 80


def _matplotlib():
    try:
        import matplotlib
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError(
            "kelvo.plot needs matplotlib, which is not installed (install it with: "
            "python -m pip install 'kelvo[plot]')"
        ) from None
    return matplotlib, Figure


class _Panel:
    """One set of axes: the points of a variable, or of the body of a reduction."""

    def __init__(self, key, title, indices, points, at, reduction_body=False):
        self.key = key
        self.title = title
        self.indices = tuple(indices)
        dims = len(self.indices)
        fixed = {}
        for name, value in (at or {}).items():
            if name in self.indices:
                fixed[self.indices.index(name)] = value
        free = [d for d in range(dims) if d not in fixed]
        # A reduction's combined indices come last: its picture shows them by default.
        self.axes = tuple(free[-2:] if reduction_body else free[:2])
        for d in free:
            if d not in self.axes and points:
                fixed[d] = min(p[d] for p in points)
        self.fixed = fixed
        self.points = [p for p in points if self.shows(p)]

    def shows(self, point):
        return all(point[d] == v for d, v in self.fixed.items())

    def xy(self, point):
        """Where a point of this panel is drawn: x the last shown index, y the first."""
        if len(self.axes) == 0:
            return (0.0, 0.0)
        if len(self.axes) == 1:
            return (float(point[self.axes[0]]), 0.0)
        return (float(point[self.axes[1]]), float(point[self.axes[0]]))

    def slice_text(self):
        if not self.fixed:
            return ""
        return " at " + ", ".join(f"{self.indices[d]} = {v}" for d, v in sorted(self.fixed.items()))


def _check_params(params):
    if not isinstance(params, dict):
        raise TypeError(f"params must be a dict of parameter names to ints, not {type(params).__name__}")
    checked = {}
    for name, value in params.items():
        if not isinstance(name, str):
            raise TypeError(f"parameter names must be str, not {type(name).__name__}")
        if isinstance(value, bool) or not hasattr(value, "__index__"):
            raise TypeError(f"parameter {name!r} must be an integer, not {type(value).__name__}")
        checked[name] = operator.index(value)
    return checked


def _ranks(times):
    """The step of each time: times in lexicographic order numbered from 0, equal times sharing one."""
    order = {time: step for step, time in enumerate(sorted(set(times)))}
    return [order[time] for time in times]


def plot(system, params, *, mapping=None, variable=None, at=None, dependences=True):
    """Draws ``system`` at the parameter values ``params`` and returns the matplotlib ``Figure``.

    ``system`` is a ``System``, ``NormalizedSystem`` or ``ScheduledSystem``; ``params`` maps every
    parameter name to an int. Each variable gets a panel: a row of points for one index, a grid for
    two (the first index upward, the second to the right), and for more a two-index slice, the
    other indices fixed by ``at`` (a dict of index names to values) or at their least value. The
    points of each case branch have a colour of their own, named with its condition in the legend.
    Arrows run from each point that produces a value to each point that reads it; with
    ``variable``, only the reads of that variable's definition are drawn, beside the panels of the
    variables it reads. A reduction gets a panel of its body, whose points joined by one line add
    into one result point.

    A ``ScheduledSystem``, or a system with a target ``mapping`` text, is drawn in execution order:
    each point is coloured by the step at which its value is complete (numbered in small panels),
    tiles of a tiled mapping are outlined and the points along a loop that may run in parallel
    are joined by green dashed lines. A mapping that is not legal is drawn all the same, with every
    dependence it breaks as a red arrow.

    In Jupyter the returned figure shows under the cell; ``fig.savefig("out.png")`` writes it.
    Raises ``ValueError`` for parameter values outside the parameter domain or too large to draw
    (more than a few thousand points), ``kelvo.ScheduleError`` for a mapping that cannot be read,
    ``TypeError`` for arguments of the wrong type, and ``ImportError`` without matplotlib.
    """
    _, Figure = _matplotlib()
    checked = _check_params(params)
    if mapping is not None and not isinstance(mapping, str):
        raise TypeError(f"mapping must be a str, not {type(mapping).__name__}")
    if at is not None:
        if not isinstance(at, dict):
            raise TypeError(f"at must be a dict of index names to ints, not {type(at).__name__}")
        at = {name: operator.index(value) for name, value in _check_params(at).items()}
    data = _kelvo._picture(system, checked, mapping=mapping)
    return _draw(Figure, data, checked, variable=variable, at=at, dependences=dependences)


def _draw(Figure, data, params, *, variable, at, dependences):
    variables = {v["name"]: v for v in data["variables"]}
    reads = data["reads"] if dependences else []
    reductions = data["reductions"]
    if variable is not None:
        if variable not in variables:
            raise ValueError(f"no variable {variable!r}; the system has {', '.join(variables)}")
        reads = [r for r in reads if r["consumer"] == variable]
        reductions = [r for r in reductions if r["variable"] == variable]
        shown = {variable} | {r["producer"] for r in reads}
        chosen = [v for v in data["variables"] if v["name"] in shown]
    else:
        chosen = data["variables"]

    panels = {}
    for v in chosen:
        panels[("variable", v["name"])] = _Panel(
            ("variable", v["name"]), f"{v['role']} {v['name']}", v["indices"], v["points"], at
        )
    bodies = {}
    for r in reductions:
        key = ("body", r["variable"])
        panels[key] = _Panel(
            key, f"reduce({r['operator']}) into {r['variable']}", r["indices"], r["body"], at, reduction_body=True
        )
        bodies[r["variable"]] = dict(zip(r["body"], r["results"]))

    count = len(panels)
    # Rows of points are stacked, so that arrows between them run across; grids stand side by side.
    flat = all(len(panel.axes) < 2 for panel in panels.values())
    columns = 1 if flat else min(3, count) or 1
    rows = max(1, math.ceil(count / columns))
    # Room under each row for the legend of its branches.
    legend_lines = [0] * rows
    for k, v in enumerate(chosen):
        legend_lines[k // columns] = max(legend_lines[k // columns], len(v["branches"]) if len(v["branches"]) > 1 else 0)
    row_height = 1.9 if flat else 4.4
    height = sum(row_height + 0.2 * lines for lines in legend_lines) + 0.8
    figure = Figure(figsize=(9.6 if flat else 4.8 * columns, height), dpi=100, layout="constrained")
    grid = figure.subplots(rows, columns, squeeze=False)
    axes = {}
    for slot, panel in zip([a for row in grid for a in row], panels.values()):
        axes[panel.key] = slot
    for slot in [a for row in grid for a in row][count:]:
        slot.set_axis_off()

    drawn = {"panels": {}, "arrows": [], "violations": [], "tiles": {}, "parallel": []}
    schedule = data["schedule"]
    steps = _steps(schedule, bodies) if schedule is not None else None
    for key, panel in panels.items():
        ax = axes[key]
        _frame(ax, panel, flat)
        if key[0] == "variable":
            v = variables[key[1]]
            _draw_variable(ax, panel, v, steps)
        else:
            _draw_body(ax, panel, bodies[key[1]], steps)
        drawn["panels"][key] = list(panel.points)
    if flat:
        # One scale for every row, so that equal indices stand one above the other.
        low = min(ax.get_xlim()[0] for ax in axes.values())
        high = max(ax.get_xlim()[1] for ax in axes.values())
        for ax in axes.values():
            ax.set_xlim(low, high)

    for read in reads:
        source = panels.get(("variable", read["producer"]))
        target = panels.get(("body" if read["in_reduction_body"] else "variable", read["consumer"]))
        if source is None or target is None:
            continue
        pairs = [(p, c) for p, c in read["pairs"] if source.shows(p) and target.shows(c)]
        _arrows(figure, axes, source, target, pairs, _ARROW_COLOUR, "dependence", drawn["arrows"])

    title = []
    wrap = max(100, 40 * columns)
    if schedule is not None:
        mapping_text = " ".join(schedule["mapping"].split()) or "identity"
        title.append("\n".join(textwrap.wrap(f"mapping: {mapping_text}", wrap)))
        parallel = [f"c{d}" for d, flag in enumerate(schedule["parallel"]) if flag]
        tiled = [f"c{d}" for d, flag in enumerate(schedule["tiled"]) if flag]
        notes = ["steps numbered in execution order"]
        if tiled:
            notes.append(f"tiles over {', '.join(tiled)} outlined")
        if parallel:
            notes.append(f"parallel loops {', '.join(parallel)} (green dashes)")
        if schedule["illegal"] is not None:
            notes.append("ILLEGAL: broken dependences in red")
        title.append("; ".join(notes))
        _draw_schedule(figure, axes, panels, schedule, bodies, drawn)
        if schedule["illegal"] is not None:
            title.append("\n".join(textwrap.wrap(schedule["illegal"], wrap)))
    shown_params = ", ".join(f"{k} = {v}" for k, v in params.items())
    title.insert(0, " at ".join(t for t in (data["name"], shown_params) if t))
    figure.suptitle("\n".join(t for t in title if t), fontsize=9)
    figure.kelvo_drawn = drawn
    _enable_notebook_display(Figure)
    return figure


def _frame(ax, panel, flat):
    ax.set_title(panel.title + panel.slice_text(), fontsize=10)
    xs = [panel.xy(p)[0] for p in panel.points] or [0.0]
    ys = [panel.xy(p)[1] for p in panel.points] or [0.0]
    ax.set_xlim(min(xs) - 0.7, max(xs) + 0.7)
    if len(panel.axes) == 2:
        ax.set_ylim(min(ys) - 0.7, max(ys) + 0.7)
        ax.set_aspect("equal", adjustable="box")
    else:
        ax.set_ylim(-1.0, 1.0)
        if not flat:
            ax.set_box_aspect(0.3)
    from matplotlib.ticker import MaxNLocator

    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    if len(panel.axes) >= 1:
        ax.set_xlabel(panel.indices[panel.axes[-1]])
    if len(panel.axes) == 2:
        ax.set_ylabel(panel.indices[panel.axes[0]])
    else:
        ax.set_yticks([])
    ax.grid(True, color="#eeeeee", linewidth=0.6, zorder=0)


def _scatter(ax, panel, points, colour, label=None, gid="point"):
    if not points:
        return
    xy = [panel.xy(p) for p in points]
    collection = ax.scatter(
        [x for x, _ in xy], [y for _, y in xy], s=90, c=colour, label=label, zorder=3, edgecolors="white"
    )
    collection.set_gid(gid)


def _draw_variable(ax, panel, v, steps):
    if steps is not None and v["role"] != "input":
        _draw_steps(ax, panel, [steps["variable"].get((v["name"], p)) for p in panel.points])
        return
    if v["role"] == "input" or not v["branches"]:
        _scatter(ax, panel, panel.points, _INPUT_COLOUR, label="input" if v["role"] == "input" else None)
        return
    labelled = False
    for k, branch in enumerate(v["branches"]):
        points = [p for p in branch["points"] if panel.shows(p)]
        label = branch["condition"] or None
        labelled = labelled or label is not None
        _scatter(ax, panel, points, _BRANCH_COLOURS[k % len(_BRANCH_COLOURS)], label=label or "")
    if labelled:
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), fontsize=7, frameon=False)


def _draw_body(ax, panel, results, steps):
    groups = defaultdict(list)
    for p in panel.points:
        groups[results[p]].append(p)
    colours = _BRANCH_COLOURS
    for k, (result, points) in enumerate(sorted(groups.items())):
        points.sort()
        xy = [panel.xy(p) for p in points]
        (line,) = ax.plot(
            [x for x, _ in xy], [y for _, y in xy], color=colours[k % len(colours)], linewidth=4, alpha=0.35, zorder=1
        )
        line.set_gid("reduction")
    if steps is not None:
        _draw_steps(ax, panel, [steps["body"].get((panel.key[1], p)) for p in panel.points])
    else:
        _scatter(ax, panel, panel.points, "#555555")
    ax.text(
        0.5,
        -0.16,
        "points joined by one band add into one result",
        transform=ax.transAxes,
        ha="center",
        va="top",
        fontsize=7,
    )


def _draw_steps(ax, panel, steps):
    known = [(p, s) for p, s in zip(panel.points, steps) if s is not None]
    # Points no instance computes (none of this variable's definitions applies there) stay grey.
    _scatter(ax, panel, [p for p, s in zip(panel.points, steps) if s is None], _INPUT_COLOUR)
    if not known:
        return
    xy = [panel.xy(p) for p, _ in known]
    collection = ax.scatter(
        [x for x, _ in xy],
        [y for _, y in xy],
        c=[s for _, s in known],
        cmap="viridis",
        s=150 if len(known) <= _NUMBERED else 60,
        zorder=3,
        edgecolors="white",
    )
    collection.set_gid("point")
    if len(known) <= _NUMBERED:
        for (x, y), (_, s) in zip(xy, known):
            ax.text(x, y, str(s), ha="center", va="center", fontsize=6, color="white", zorder=4)
    else:
        ax.figure.colorbar(collection, ax=ax, shrink=0.7, label="step")


def _steps(schedule, bodies):
    """The step of every instance, and at which step each variable and body point is complete."""
    instances = schedule["instances"]
    ranks = _ranks([time for _, _, _, time in instances])
    variable = {}
    body = {}
    for (name, kind, point, _), step in zip(instances, ranks):
        if kind == "value":
            variable[(name, point)] = step
        elif kind == "init":
            variable[(name, point)] = max(variable.get((name, point), step), step)
        else:
            body[(name, point)] = step
            result = bodies.get(name, {}).get(point)
            if result is not None:
                variable[(name, result)] = max(variable.get((name, result), step), step)
    return {"instance": ranks, "variable": variable, "body": body}


def _instance_panel(panels, name, kind):
    return panels.get(("body", name) if kind == "update" else ("variable", name))


def _draw_schedule(figure, axes, panels, schedule, bodies, drawn):
    instances = schedule["instances"]
    tiled = [d for d, flag in enumerate(schedule["tiled"]) if flag]
    # The instance that completes each drawn point gives the point its tile.
    steps = _ranks([time for _, _, _, time in instances])
    by_panel = defaultdict(dict)
    for (name, kind, point, time), step in zip(instances, steps):
        panel = _instance_panel(panels, name, kind)
        if panel is None or not panel.shows(point):
            continue
        best = by_panel[panel.key].get(point)
        if best is None or step >= best[0]:
            by_panel[panel.key][point] = (step, time)
    if tiled:
        from matplotlib.collections import LineCollection

        for key, points in by_panel.items():
            panel = panels[key]
            tile_of = {p: tuple(time[d] for d in tiled) for p, (_, time) in points.items()}
            at_xy = {panel.xy(p): tile for p, tile in tile_of.items()}
            segments = []
            for (x, y), tile in at_xy.items():
                for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                    neighbour = at_xy.get((x + dx, y + dy))
                    if neighbour == tile:
                        continue
                    if neighbour is not None and (dx < 0 or dy < 0):
                        continue  # an edge between two points is drawn once, from its lower side
                    if dx:
                        segments.append([(x + dx / 2, y - 0.5), (x + dx / 2, y + 0.5)])
                    else:
                        segments.append([(x - 0.5, y + dy / 2), (x + 0.5, y + dy / 2)])
            lines = LineCollection(segments, colors=_TILE_COLOUR, linewidths=1.6, zorder=2)
            lines.set_gid("tiles")
            axes[key].add_collection(lines)
            tiles = defaultdict(list)
            for p, tile in tile_of.items():
                tiles[tile].append(p)
            drawn["tiles"][key] = {"tiles": dict(tiles), "segments": segments}
    for d, flag in enumerate(schedule["parallel"]):
        if not flag:
            continue
        for key, points in by_panel.items():
            panel = panels[key]
            loops = defaultdict(list)
            for p, (_, time) in points.items():
                loops[(time[:d], time[d + 1 :])].append((time[d], p))
            for loop in loops.values():
                if len(loop) < 2:
                    continue
                loop.sort()
                xy = [panel.xy(p) for _, p in loop]
                (line,) = axes[key].plot(
                    [x for x, _ in xy],
                    [y for _, y in xy],
                    color=_PARALLEL_COLOUR,
                    linestyle="--",
                    linewidth=1.0,
                    zorder=2,
                )
                line.set_gid("parallel")
                drawn["parallel"].append((key, d, [p for _, p in loop]))
    for producer, consumer in schedule["violations"]:
        p_name, p_kind, p_point, _ = instances[producer]
        c_name, c_kind, c_point, _ = instances[consumer]
        source = _instance_panel(panels, p_name, p_kind)
        target = _instance_panel(panels, c_name, c_kind)
        if source is None or target is None or not source.shows(p_point) or not target.shows(c_point):
            continue
        _arrows(figure, axes, source, target, [(p_point, c_point)], _VIOLATION_COLOUR, "violation", drawn["violations"], width=1.8)


def _arrows(figure, axes, source, target, pairs, colour, gid, record, width=0.8):
    """Arrows from producer points of ``source`` to consumer points of ``target``."""
    if not pairs:
        return
    # Along a row of points an arrow arcs over the points it passes.
    bend = 0.25 if source is target and len(source.axes) < 2 else 0.0
    links = _links_class()(
        axes[source.key],
        axes[target.key],
        [source.xy(p) for p, _ in pairs],
        [target.xy(c) for _, c in pairs],
        colour=colour,
        width=width,
        alpha=0.55 if gid == "dependence" else 0.9,
        bend=bend,
    )
    links.set_zorder(5 if gid == "violation" else 2)
    links.set_gid(gid)
    figure.add_artist(links)
    record.extend((source.key, p, target.key, c) for p, c in pairs)


_LINKS = None


def _links_class():
    """The artist that draws many arrows between points of one or two axes at once.

    Arrows between axes can only be placed once the figure's layout is known, so each arrow's
    ends are turned into display coordinates when the figure is drawn; drawing them as two
    collections (shafts and heads) keeps a picture of thousands of arrows quick to render.
    """
    global _LINKS
    if _LINKS is not None:
        return _LINKS
    import numpy as np
    from matplotlib.artist import Artist
    from matplotlib.collections import LineCollection, PolyCollection
    from matplotlib.transforms import IdentityTransform

    class Links(Artist):
        def __init__(self, ax_from, ax_to, starts, ends, *, colour, width, alpha, bend):
            super().__init__()
            self._from, self._to = ax_from, ax_to
            self._starts = np.asarray(starts, dtype=float).reshape(-1, 2)
            self._ends = np.asarray(ends, dtype=float).reshape(-1, 2)
            self._colour, self._width, self._alpha, self._bend = colour, width, alpha, bend
            self.N = len(self._starts)
            self.set_in_layout(False)

        def draw(self, renderer):
            if not self.get_visible() or self.N == 0:
                return
            a = self._from.transData.transform(self._starts)
            b = self._to.transData.transform(self._ends)
            shrink = renderer.points_to_pixels(6.0)
            head = renderer.points_to_pixels(4.0 + 2.0 * self._width)
            chord = b - a
            length = np.hypot(chord[:, 0], chord[:, 1])
            keep = length > 2 * shrink + head
            a, b, chord, length = a[keep], b[keep], chord[keep], length[keep]
            unit = chord / length[:, None]
            normal = np.stack([-unit[:, 1], unit[:, 0]], axis=1)
            # A quadratic curve through the control point `bend * length` off the chord's middle.
            control = (a + b) / 2 + normal * (self._bend * length)[:, None]
            steps = np.linspace(0.0, 1.0, 12 if self._bend else 2)[None, :, None]
            curve = (1 - steps) ** 2 * a[:, None] + 2 * (1 - steps) * steps * control[:, None] + steps**2 * b[:, None]
            # Leave the markers at both ends free: cut the curve `shrink` pixels from each end.
            start_dir = curve[:, 1] - curve[:, 0]
            start_dir /= np.hypot(start_dir[:, 0], start_dir[:, 1])[:, None]
            end_dir = curve[:, -1] - curve[:, -2]
            end_dir /= np.hypot(end_dir[:, 0], end_dir[:, 1])[:, None]
            curve[:, 0] += start_dir * shrink
            tip = curve[:, -1] - end_dir * shrink
            base = tip - end_dir * head
            curve[:, -1] = base
            side = np.stack([-end_dir[:, 1], end_dir[:, 0]], axis=1) * (head * 0.38)
            heads = np.stack([tip, base + side, base - side], axis=1)
            shafts = LineCollection(
                list(curve), colors=self._colour, linewidths=self._width, alpha=self._alpha, transform=IdentityTransform()
            )
            tips = PolyCollection(
                list(heads), facecolors=self._colour, edgecolors="none", alpha=self._alpha, transform=IdentityTransform()
            )
            for part in (shafts, tips):
                part.set_figure(self.figure)
                part.draw(renderer)

    _LINKS = Links
    return Links


_DISPLAY_READY = False


def _enable_notebook_display(Figure):
    """In IPython, shows a returned figure as a PNG, whatever matplotlib backend is in use."""
    global _DISPLAY_READY
    if _DISPLAY_READY:
        return
    import sys

    if "IPython" not in sys.modules:
        return
    from IPython import get_ipython

    shell = get_ipython()
    if shell is None:
        return
    formatter = shell.display_formatter.formatters["image/png"]
    try:
        formatter.lookup_by_type(Figure)
    except KeyError:
        from IPython.core.pylabtools import print_figure

        formatter.for_type(Figure, lambda figure: print_figure(figure, "png"))
    _DISPLAY_READY = True

"""The ``%%kelvopy`` cell magic and the notebook displays of systems.

Only loaded by ``%load_ext kelvo``, so IPython stays optional.
"""

from . import _kelvo, _located

_STAGES = {
    getattr(_kelvo, kind): text
    for kind, text in [
        ("System", "parsed and analysed; kelvo.normalize() comes next"),
        ("NormalizedSystem", "normalized; .schedule(mapping), kelvo.generate() or kelvo.build() come next"),
        ("ScheduledSystem", "scheduled; kelvo.generate() or kelvo.build() come next"),
    ]
    if hasattr(_kelvo, kind)
}


def describe(system) -> str:
    """What a system shows in a notebook: its stage, then its source in array notation."""
    kind = type(system)
    lines = [f"// kelvo.{kind.__name__}: {_STAGES[kind]}"]
    if kind.__name__ == "ScheduledSystem":
        try:
            lines.append(f"// schedule: {repr(system)}")
        except ValueError as error:
            lines.append(f"// schedule: cannot be shown ({error})")
    lines.append(_kelvo.ashow(system).rstrip("\n"))
    return "\n".join(lines)


def _pretty(system, printer, cycle):
    printer.text(describe(system))


def _fail(error: ValueError, cell: str):
    """Shows the faults located in the cell; IPython then prints this instead of a traceback."""
    text = _located.render_all(error, cell)
    summary = f"{type(error).__name__}: {_located.summary(error)}"
    error._render_traceback_ = lambda: [text, summary]  # type: ignore[attr-defined]


_USAGE = "%%kelvopy [NAME] [--system SYSTEM] [--plot NAME=VALUE ...]"


def _arguments(line: str):
    """(name or None, system or None, parameter values or None) of the magic's line:
    ``[NAME] [--system SYSTEM] [--plot P=V ...]``."""
    from IPython.core.error import UsageError

    words = line.split()
    name = system = None
    if words and not words[0].startswith("-"):
        name = words.pop(0)
        if not name.isidentifier():
            raise UsageError(f"%%kelvopy takes one optional name to bind the system to, not {name!r}")
    if words[:1] == ["--system"]:
        if len(words) < 2 or words[1].startswith("-"):
            raise UsageError(f"{_USAGE}: --system takes the name of a system of the cell")
        system = words[1]
        words = words[2:]
    if not words:
        return name, system, None
    if words[0] != "--plot":
        raise UsageError(f"{_USAGE}: unexpected {words[0]!r}")
    params = {}
    for pair in words[1:]:
        key, sep, value = pair.partition("=")
        try:
            if not sep or not key.isidentifier():
                raise ValueError
            params[key] = int(value, 0)
        except ValueError:
            raise UsageError(f"%%kelvopy --plot takes parameter values as NAME=VALUE, not {pair!r}") from None
    return name, system, params


def make_magic(shell):
    def kelvopy(line, cell):
        """%%kelvopy [NAME] [--system SYSTEM] [--plot N=6 ...]: compiles the cell as Kelvo source.

        A cell with several systems compiles the one ``--system`` names (the first without it).
        With NAME, binds the resulting ``System`` to NAME in the notebook's namespace; without it,
        returns the system (displayed as its source). With ``--plot`` and parameter values, shows
        the picture of the system at those values under the cell (see ``kelvo.plot``). A cell with
        faults shows each as ``line:col: message`` with the cell's line and a caret (lines numbered
        as the notebook numbers them: the ``%%kelvopy`` line is line 1) and raises the pipeline's
        ``ValueError``.
        """
        __tracebackhide__ = True  # noqa: F841  (IPython leaves this frame out of tracebacks)
        name, chosen, params = _arguments(line)
        # The notebook numbers the %%kelvopy line as the cell's first line: an empty line in its
        # place gives the faults (their lines and byte offsets) the places the editor shows.
        source = "\n" + cell
        try:
            system = _kelvo.parse(source, chosen)
        except ValueError as error:
            _fail(error, source)
            raise error.with_traceback(None) from None
        if name:
            shell.user_ns[name] = system
        if params is not None:
            from IPython.display import display

            from .plot import plot

            display(plot(system, params))
        return None if name else system

    return kelvopy


def register(ipython):
    ipython.register_magic_function(make_magic(ipython), magic_kind="cell", magic_name="kelvopy")
    formatter = ipython.display_formatter.formatters["text/plain"]
    for kind in _STAGES:
        formatter.for_type(kind, _pretty)

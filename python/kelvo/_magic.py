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


def make_magic(shell):
    def kelvopy(line, cell):
        """%%kelvopy [NAME]: compiles the cell as Kelvo source.

        With NAME, binds the resulting ``System`` to NAME in the notebook's namespace; without it,
        returns the system (displayed as its source). A cell with faults shows each as
        ``line:col: message`` with the cell's line and a caret (lines counted in the cell) and
        raises the pipeline's ``ValueError``.
        """
        __tracebackhide__ = True  # noqa: F841  (IPython leaves this frame out of tracebacks)
        name = line.strip()
        if name and not name.isidentifier():
            from IPython.core.error import UsageError

            raise UsageError(f"%%kelvopy takes one optional name to bind the system to, not {name!r}")
        try:
            system = _kelvo.parse(cell)
        except ValueError as error:
            _fail(error, cell)
            raise error.with_traceback(None) from None
        if name:
            shell.user_ns[name] = system
            return None
        return system

    return kelvopy


def register(ipython):
    ipython.register_magic_function(make_magic(ipython), magic_kind="cell", magic_name="kelvopy")
    formatter = ipython.display_formatter.formatters["text/plain"]
    for kind in _STAGES:
        formatter.for_type(kind, _pretty)

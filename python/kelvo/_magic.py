"""The ``%%kelvopy`` cell magic. Only loaded by ``%load_ext kelvo``, so IPython stays optional."""

from . import _kelvo


def kelvopy(line, cell):
    """Compiles the cell as Kelvo source and returns the ``System``.

    Failures are the pipeline's ``ValueError`` (syntax errors, diagnostics, ...).
    """
    return _kelvo.parse(cell)


def register(ipython):
    ipython.register_magic_function(kelvopy, magic_kind="cell", magic_name="kelvopy")

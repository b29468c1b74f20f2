"""Kelvo: a compiler for systems of affine recurrence equations.

Everything public comes from the extension module ``_kelvo``. In IPython or Jupyter,
``%load_ext kelvo`` adds the ``%%kelvopy`` cell magic, which compiles the cell's text with
``parse`` and returns the resulting ``System``.
"""

from . import _kelvo
from ._kelvo import *  # noqa: F401,F403  (the extension's public names)
from ._evaluate import evaluate

# `kelvo.print` stays reachable, but a star import must not shadow the builtin print.
__all__ = [name for name in vars(_kelvo) if not name.startswith("_") and name != "print"] + [
    "evaluate"
]


def load_ipython_extension(ipython):
    """Registers the ``%%kelvopy`` cell magic (called by ``%load_ext kelvo``)."""
    from ._magic import register

    register(ipython)

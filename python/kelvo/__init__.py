"""Kelvo: a compiler for systems of affine recurrence equations.

The compiler itself is the extension module ``_kelvo``; its names are re-exported here. Around it:
``build`` turns a normalized system (in Kelvo's automatic schedule) or a scheduled one into a
callable program (numpy needed), ``plot`` draws a system's domains, dependences and execution
order (matplotlib needed), the ``kelvo`` command line (also ``python -m kelvo``), and in IPython
or Jupyter ``%load_ext kelvo``, which adds the ``%%kelvopy`` cell magic and shows systems as their
source.

A source that cannot be compiled raises ``kelvo.CompileError``, a ``ValueError`` whose ``errors``
list holds each fault as a ``kelvo.Fault``: message, byte range, line and column (and a hint).
"""

from . import _kelvo
from ._kelvo import *  # noqa: F401,F403  (the extension's public names)
from ._kelvo import CompileError, Fault  # noqa: F401  (named for readers and type checkers)
from ._evaluate import evaluate
from .build import BuildError, DistributedArray, MpiProgram, Part, Program, build
from .plot import plot

try:
    from importlib.metadata import PackageNotFoundError, version as _version

    try:
        __version__ = _version("kelvo")
    except PackageNotFoundError:  # run from a source tree without installing
        __version__ = "0.1.0"
    del PackageNotFoundError, _version
except ImportError:  # pragma: no cover
    __version__ = "0.1.0"

# `kelvo.print` stays reachable, but a star import must not shadow the builtin print.
__all__ = [name for name in vars(_kelvo) if not name.startswith("_") and name != "print"] + [
    "build",
    "BuildError",
    "DistributedArray",
    "MpiProgram",
    "Part",
    "Program",
    "__version__",
    "evaluate",
    "plot",
]


def load_ipython_extension(ipython):
    """Registers the ``%%kelvopy`` cell magic and the displays of systems (``%load_ext kelvo``)."""
    from ._magic import register

    register(ipython)

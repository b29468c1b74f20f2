"""Kelvo: a compiler for systems of affine recurrence equations."""

from . import _kelvo  # noqa: F401

# Types of the pictures of systems.
from collections.abc import Mapping
from typing import Any

from ._kelvo import NormalizedSystem, ScheduledSystem, System

def plot(
    system: System | NormalizedSystem | ScheduledSystem,
    params: Mapping[str, int],
    *,
    mapping: str | None = None,
    variable: str | None = None,
    at: Mapping[str, int] | None = None,
    dependences: bool = True,
) -> Any: ...

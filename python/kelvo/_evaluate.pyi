# Types of the reference evaluator.
from typing import Any, Mapping

from ._kelvo import NormalizedSystem, ScheduledSystem, System

def evaluate(
    system: System | NormalizedSystem | ScheduledSystem,
    params: Mapping[str, int],
    inputs: Mapping[str, Any],
) -> dict[str, Any]: ...

# Types of the runner of generated code.
import os
import pathlib
from collections.abc import Sequence
from typing import Any, Literal, NamedTuple

from ._kelvo import GeneratedProgram, NormalizedSystem, ScheduledSystem

class BuildError(RuntimeError): ...

class Program:
    generated: GeneratedProgram
    c_source: str
    name: str
    parameters: tuple[str, ...]
    inputs: tuple[str, ...]
    outputs: tuple[str, ...]
    library: pathlib.Path
    last_seconds: float | None
    from_cache: bool
    dtype: str
    compiler: str
    flags: tuple[str, ...]
    mapping: str
    @property
    def schedule(self) -> Literal["mapping", "identity", "automatic"]: ...
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    def shapes(self, *args: int, **kwargs: int) -> dict[str, tuple[int, ...]]: ...
    def random_inputs(self, *args: int, seed: int | None = None, **kwargs: int) -> dict[str, Any]: ...

MPI_TIMEOUT: float

class MpiProgram(Program):
    executable: pathlib.Path
    ranks: int
    hostfile: str | os.PathLike[str] | None
    timeout: float
    statistics: bool
    last_statistics: dict[str, Any] | None
    gather: bool
    def command(self, arguments: Sequence[str] = ()) -> list[str]: ...

class Part(NamedTuple):
    rank: int
    origin: tuple[int, ...]
    values: Any
    held: Any

class DistributedArray:
    name: str
    shape: tuple[int, ...]
    dtype: Any
    parts: list[Part]
    def __init__(self, name: str, shape: Sequence[int], dtype: Any, parts: Sequence[Part]) -> None: ...
    def gather(self) -> Any: ...
    def __array__(self, dtype: Any = None, copy: bool | None = None) -> Any: ...

def find_mpi_tool(name: str) -> str: ...
def cache_directory() -> pathlib.Path: ...
def cache_usage() -> tuple[pathlib.Path, int, int]: ...
def clear_cache() -> tuple[int, int]: ...
def find_compiler(cc: str | None = None) -> str: ...
def build(
    system: NormalizedSystem | ScheduledSystem,
    *,
    schedule: Literal["auto", "identity"] | None = None,
    cc: str | None = None,
    flags: Sequence[str] = ...,
    element_type: Literal["float", "double"] = "float",
    openmp: bool = False,
    contract: bool = False,
    externals: str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | None = None,
    mpi: int | None = None,
    hostfile: str | os.PathLike[str] | None = None,
    timeout: float = ...,
    gather: bool = True,
) -> Program: ...

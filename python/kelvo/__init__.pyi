# Types of the kelvo package: the compiler's names and the tools around them.
from typing import Any

from ._kelvo import CompileError as CompileError
from ._kelvo import Fault as Fault
from ._kelvo import GeneratedProgram as GeneratedProgram
from ._kelvo import InternalError as InternalError
from ._kelvo import NormalizedSystem as NormalizedSystem
from ._kelvo import ProgramArray as ProgramArray
from ._kelvo import ProgramParameter as ProgramParameter
from ._kelvo import ScheduledSystem as ScheduledSystem
from ._kelvo import ScheduleError as ScheduleError
from ._kelvo import System as System
from ._kelvo import ashow as ashow
from ._kelvo import generate as generate
from ._kelvo import generate_program as generate_program
from ._kelvo import normalize as normalize
from ._kelvo import parse as parse
from ._kelvo import print as print
from ._kelvo import read as read
from ._kelvo import show as show
from ._evaluate import evaluate as evaluate
from .build import BuildError as BuildError
from .build import DistributedArray as DistributedArray
from .build import MpiProgram as MpiProgram
from .build import Part as Part
from .build import Program as Program
from .build import build as build
from .plot import plot as plot

__version__: str
__all__: list[str]

def load_ipython_extension(ipython: Any) -> None: ...

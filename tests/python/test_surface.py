"""What the extension module and the package look like from Python."""

import inspect
import pathlib
import subprocess
import sys

import pytest

import kelvo
from kelvo import _kelvo

CLASSES = ["System", "NormalizedSystem", "ScheduledSystem", "GeneratedProgram"]
FUNCTIONS = ["read", "parse", "normalize", "generate", "generate_program", "print", "show", "ashow"]
RECORDS = ["ProgramParameter", "ProgramArray"]


def test_module_registers_classes_then_functions_then_internal_error():
    public = [name for name in vars(_kelvo) if not name.startswith("_")]
    assert public == [*CLASSES, "ScheduleError", *FUNCTIONS, "InternalError", "CompileError", "Fault", *RECORDS]
    assert _kelvo.__doc__ == ""


def test_package_reexports_the_extension():
    extension = [*CLASSES, "ScheduleError", *FUNCTIONS, "InternalError", "CompileError", "Fault", *RECORDS]
    for name in extension:
        assert getattr(kelvo, name) is getattr(_kelvo, name)
    # `from kelvo import *` must not shadow the builtin print.
    assert "print" not in kelvo.__all__
    tools = {"build", "BuildError", "Program", "MpiProgram", "DistributedArray", "Part", "__version__"}
    # The package adds the reference evaluator and the pictures, written in Python around the
    # extension.
    assert set(kelvo.__all__) == set(extension) - {"print"} | tools | {"evaluate", "plot"}


def test_importing_kelvo_needs_neither_ipython_nor_matplotlib():
    code = (
        "import sys; sys.modules['IPython'] = None; sys.modules['matplotlib'] = None\n"
        "import kelvo, kelvo.__main__\n"
        "assert callable(kelvo.load_ipython_extension)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "name, signature",
    [("read", "(path, name=None)"), ("parse", "(source, name=None)"), ("normalize", "(sys)"), ("generate", "(system, *, element_type='float', openmp=False, contract=False, status=False, layout='rows', mpi=False)"),
     ("generate_program", "(system, *, element_type='float', openmp=False, contract=False, status=False, layout='rows', mpi=False)"),
     ("print", "(system)"), ("show", "(system)"), ("ashow", "(system)")],
)
def test_text_signatures(name, signature):
    function = getattr(_kelvo, name)
    assert str(inspect.signature(function)) == signature
    parameter = next(iter(inspect.signature(function).parameters.values()))
    assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert parameter.default is inspect.Parameter.empty
    # The signature line is not part of the visible docstring.
    assert not function.__doc__.startswith(name + "(")


def test_docstrings_as_written():
    assert _kelvo.read.__doc__ == (
        "Loads a `.kelvo` file from disk \u2014 same three steps as `%%kelvopy`, for use "
        "outside a\nnotebook (e.g. a plain script)."
    )
    assert _kelvo.parse.__doc__ == (
        "Parses `source` directly \u2014 what `%%kelvopy`'s own cell magic is sugar for."
    )
    assert "`ashow`" in _kelvo.show.__doc__ and "`f@X`" in _kelvo.show.__doc__
    assert "`X[f]`" in _kelvo.ashow.__doc__
    assert "`show`" in _kelvo.print.__doc__
    assert "thread" in _kelvo.System.__doc__


MATMUL_MAPPING = "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"


@pytest.mark.parametrize(
    "name, make",
    [("System", lambda s: s), ("NormalizedSystem", _kelvo.normalize),
     ("ScheduledSystem", lambda s: _kelvo.normalize(s).schedule(MATMUL_MAPPING)),
     ("GeneratedProgram", lambda s: _kelvo.generate_program(_kelvo.normalize(s).schedule(MATMUL_MAPPING)))],
)
def test_class_shape(system, name, make):
    cls = getattr(_kelvo, name)
    instance = make(system)
    assert cls.__module__ == "kelvo"
    assert cls.__name__ == cls.__qualname__ == name
    assert type(instance) is cls
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type(instance)()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(TypeError):
        cls.extra = 1
    assert not hasattr(instance, "__dict__")


def test_internal_error_is_not_an_exception():
    assert issubclass(_kelvo.InternalError, BaseException)
    assert not issubclass(_kelvo.InternalError, Exception)
    assert _kelvo.InternalError.__name__ == "InternalError"


def test_every_parameter_by_position_or_keyword(system, matmul_source, tmp_path):
    path = tmp_path / "m.kelvo"
    path.write_text(matmul_source, encoding="utf-8")
    for made in [_kelvo.parse(matmul_source), _kelvo.parse(source=matmul_source),
                 _kelvo.read(str(path)), _kelvo.read(path=str(path))]:
        assert type(made) is _kelvo.System
        assert _kelvo.show(made) == _kelvo.show(system)
    for name in ["print", "show", "ashow"]:
        function = getattr(_kelvo, name)
        assert function(system) == function(system=system)


class StrSubclass(str):
    pass


def test_str_subclass_is_accepted(matmul_source, system):
    assert _kelvo.show(_kelvo.parse(StrSubclass(matmul_source))) == _kelvo.show(system)


PRINTER_TYPE_ERROR = "expected a System, NormalizedSystem, or ScheduledSystem"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _kelvo.parse(b"affine"), "argument 'source': 'bytes' object cannot be converted to 'str'"),
        (lambda: _kelvo.parse(None), "argument 'source': 'NoneType' object cannot be converted to 'str'"),
        (lambda: _kelvo.parse(source=3), "argument 'source': 'int' object cannot be converted to 'str'"),
        (lambda: _kelvo.read(pathlib.Path("m.kelvo")), "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
        (lambda: _kelvo.read(b"m.kelvo"), "argument 'path': 'bytes' object cannot be converted to 'str'"),
        (lambda: _kelvo.read(path=bytearray(b"m")), "argument 'path': 'bytearray' object cannot be converted to 'str'"),
        (lambda: _kelvo.print("affine"), PRINTER_TYPE_ERROR),
        (lambda: _kelvo.show(None), PRINTER_TYPE_ERROR),
        (lambda: _kelvo.ashow(system=_kelvo.System), PRINTER_TYPE_ERROR),
        (lambda: _kelvo.parse(), "parse() missing required argument 'source' (pos 1)"),
        (lambda: _kelvo.read(), "read() missing required argument 'path' (pos 1)"),
        (lambda: _kelvo.show(), "show() missing required argument 'system' (pos 1)"),
        (lambda: _kelvo.parse("a", "b", "c"), "parse() takes at most 2 arguments (3 given)"),
        (lambda: _kelvo.read("m.kelvo", name=1), "argument 'name': 'int' object cannot be converted to 'str'"),
        (lambda: _kelvo.print(system=1, extra=2), "print() takes at most 1 keyword argument (2 given)"),
        (lambda: _kelvo.show(1, system=2), "show() takes at most 1 argument (2 given)"),
        (lambda: _kelvo.ashow(sys=1), "ashow() missing required argument 'system' (pos 1)"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_lone_surrogate_is_refused_by_the_codec():
    with pytest.raises(UnicodeEncodeError):
        _kelvo.parse("affine \ud800")

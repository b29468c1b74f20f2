"""The type stubs shipped with the package agree with the module and type-check a user script."""

import ast
import importlib.resources
import inspect
import shutil
import subprocess
import sys

import pytest

import kelvo
from kelvo import _kelvo


def stub_tree(name):
    text = importlib.resources.files("kelvo").joinpath(name).read_text(encoding="utf-8")
    return ast.parse(text)


def stub_definitions(name):
    """Top-level names of a stub, with the parameter names of its functions and methods."""
    found = {}
    for node in stub_tree(name).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = [a.arg for a in node.args.args + node.args.kwonlyargs]
        elif isinstance(node, ast.ClassDef):
            found[node.name] = {
                item.name: [a.arg for a in item.args.args + item.args.kwonlyargs]
                for item in node.body
                if isinstance(item, ast.FunctionDef) and not item.decorator_list
            }
        elif isinstance(node, ast.AnnAssign):
            found[node.target.id] = None
    return found


def test_stubs_and_marker_are_installed():
    files = importlib.resources.files("kelvo")
    for name in ["py.typed", "__init__.pyi", "_kelvo.pyi", "build.pyi", "plot.pyi"]:
        assert files.joinpath(name).is_file(), name


def test_extension_stub_lists_every_public_name_with_its_parameters():
    stub = stub_definitions("_kelvo.pyi")
    public = {n for n in vars(_kelvo) if not n.startswith("_")}
    assert public == {n for n in stub if not n.startswith("_")}
    for name in public:
        runtime = getattr(_kelvo, name)
        if inspect.isbuiltin(runtime):
            assert list(inspect.signature(runtime).parameters) == stub[name], name
        else:
            assert isinstance(runtime, type), name
            for method, params in stub[name].items():
                if method == "__repr__":
                    continue
                signature = inspect.signature(getattr(runtime, method))
                assert list(signature.parameters) == params, (name, method)


def test_package_stub_covers_the_package():
    names = set()
    for node in stub_tree("__init__.pyi").body:
        if isinstance(node, ast.ImportFrom):
            names |= {a.asname or a.name for a in node.names}
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
    assert set(kelvo.__all__) - {"__version__"} <= names | {"print"}
    assert {"print", "load_ipython_extension"} <= names
    build = stub_definitions("build.pyi")
    assert build["build"] == [
        *inspect.signature(kelvo.build).parameters
    ]


USER_SCRIPT = """
import kelvo

system: kelvo.System = kelvo.parse("...")
normalized = kelvo.normalize(system)
scheduled: kelvo.ScheduledSystem = normalized.schedule(text="")
c_text: str = kelvo.generate(scheduled)
program = kelvo.build(normalized, cc="gcc", flags=["-O2"])
shapes: dict[str, tuple[int, ...]] = program.shapes(N=4)
version: str = kelvo.__version__
figure = kelvo.plot(normalized, {"N": 4}, mapping="", at={"k": 0})
try:
    kelvo.parse("")
except kelvo.CompileError as error:
    lines: list[int] = [fault.line for fault in error.errors]
"""


@pytest.mark.parametrize(
    "extra, error",
    [
        ("", None),
        ("kelvo.generate(system)\n", 'Argument 1 to "generate" has incompatible type "System"'),
        ("kelvo.read(path=1)\n", 'Argument "path" to "read" has incompatible type "int"'),
        ("kelvo.build(normalized, '-O2')\n", "Too many positional arguments"),
        ("kelvo.plot(normalized, {'N': 4}, 'S')\n", "Too many positional arguments"),
    ],
)
def test_mypy_checks_a_user_script(tmp_path, extra, error):
    pytest.importorskip("mypy")
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT + extra)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(script)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    if error is None:
        assert done.returncode == 0, done.stdout
    else:
        assert done.returncode == 1
        assert error in done.stdout, done.stdout


def test_fault_stub_has_every_field():
    stub = next(
        node for node in stub_tree("_kelvo.pyi").body if isinstance(node, ast.ClassDef) and node.name == "Fault"
    )
    properties = [item.name for item in stub.body if isinstance(item, ast.FunctionDef)]
    assert properties == list(_kelvo.Fault.__match_args__)

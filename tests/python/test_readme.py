"""Every code block of the guides runs, so that what they show is what Kelvo does.

A fenced block is run by its info string (the word after the opening fence):

- ``python``: the blocks of one file run in order in one namespace, in a scratch directory that
  holds the repository's ``examples/``; a traceback gives the line in the Markdown file.
- ``sh``: the block runs in bash (``-e -o pipefail``) in that directory, with this interpreter's
  ``kelvo`` command first on the ``PATH``; it must exit with status 0.
- ``console``: each ``$ command`` line runs as above and its output (standard output, then
  standard error) must be the lines below it, up to the next ``$`` line; a last line
  ``(exit status N)`` says the command fails on purpose, with status N.
- ``ipython``: the block is a notebook cell, run in order in one IPython shell per file (where
  ``%load_ext kelvo`` gives the ``%%kelvopy`` magic); it must succeed, or fail when its info string
  has the word ``fails``. A ``text output`` block right after it is what the cell shows: its
  output, its value as IPython displays it (without the ``Out[N]:`` prompt), or its fault.
- ``text``, and any block whose info string has the word ``norun``: shown, not run. A block
  marked ``file=PATH`` must be the file PATH of the repository, word for word.

Any other info string, a fence left open, or a block whose code fails is a failure that names the
file and the line of the block.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import EXAMPLES, REPO

pytest.importorskip("numpy")
pytest.importorskip("matplotlib")  # the guides draw pictures; `make test` installs it
pytest.importorskip("IPython")  # the README's notebook cells run through the magic

GUIDES = [REPO / "README.md", REPO / "docs" / "from-numpy.md"]
RUN = {"python", "sh", "console", "ipython"}
SHOWN = {"text"}
EXIT_LINE = re.compile(r"^\(exit status (\d+)\)$")
FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")


@dataclasses.dataclass
class Block:
    kind: str  # python, sh, console or text
    line: int  # the line of the opening fence, counted from 1
    code: str
    runs: bool
    file: str | None = None  # the repository file the block shows
    words: tuple[str, ...] = ()  # the info string's words after the kind
    shown: str | None = None  # an ipython block: what the `text output` block after it says it shows


class GuideError(AssertionError):
    pass


def blocks(path: pathlib.Path) -> list[Block]:
    """The fenced blocks of a Markdown file; indented fences (in list items) are unindented."""
    found = []
    lines = path.read_text(encoding="utf-8").split("\n")
    at = 0
    while at < len(lines):
        if lines[at].lstrip().startswith("<!--"):  # an HTML comment: no block starts inside it
            while "-->" not in lines[at] and at + 1 < len(lines):
                at += 1
            at += 1
            continue
        opening = FENCE.match(lines[at])
        if not opening:
            at += 1
            continue
        indent, fence, info = opening.groups()
        words = info.split()
        kind = words[0] if words else ""
        if kind not in RUN | SHOWN:
            raise GuideError(f"{path.name}:{at + 1}: a block with the info string {info!r}: "
                             f"give it one of {sorted(RUN | SHOWN)}")
        end = at + 1
        while end < len(lines) and lines[end].strip() != fence:
            end += 1
        if end == len(lines):
            raise GuideError(f"{path.name}:{at + 1}: the block is never closed")
        body = [line[len(indent):] if line.startswith(indent) else line.lstrip() for line in lines[at + 1 : end]]
        shown = next((word[len("file="):] for word in words if word.startswith("file=")), None)
        block = Block(kind, at + 1, "\n".join(body) + "\n", kind in RUN and "norun" not in words, shown,
                      tuple(words[1:]))
        if kind == "text" and "output" in words:
            if not found or found[-1].kind != "ipython":
                raise GuideError(f"{path.name}:{at + 1}: a `text output` block must follow an ipython block")
            found[-1].shown = block.code
        found.append(block)
        at = end + 1
    return found


def shell(command: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    environment = dict(os.environ)
    environment["PATH"] = f"{pathlib.Path(sys.executable).parent}{os.pathsep}{environment.get('PATH', '')}"
    environment["MPLBACKEND"] = "Agg"
    return subprocess.run(["bash", "-e", "-o", "pipefail", "-c", command], cwd=cwd, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)


def run_python(block: Block, name: str, path: pathlib.Path, namespace: dict) -> None:
    # Padded with empty lines, so that a traceback's line numbers are those of the Markdown file.
    code = compile("\n" * block.line + block.code, str(path), "exec")
    try:
        exec(code, namespace)
    except Exception as error:
        raise GuideError(f"{name}:{block.line}: the python block raised {type(error).__name__}: {error}") from error


def run_sh(block: Block, name: str, cwd: pathlib.Path) -> None:
    done = shell(block.code, cwd)
    if done.returncode != 0:
        raise GuideError(f"{name}:{block.line}: the sh block exited with status {done.returncode}:\n"
                         f"{done.stdout}{done.stderr}")


def console_commands(block: Block) -> list[tuple[int, str, list[str]]]:
    """(line, command, expected output lines) for each `$` line of a console block."""
    commands = []
    for offset, text in enumerate(block.code.rstrip("\n").split("\n")):
        if text.startswith("$ "):
            commands.append((block.line + 1 + offset, text[2:], []))
        elif not commands:
            raise GuideError(f"line {block.line + 1 + offset}: a console block starts with a `$ command` line")
        else:
            commands[-1][2].append(text)
    return commands


def run_console(block: Block, name: str, cwd: pathlib.Path) -> None:
    for line, command, expected in console_commands(block):
        status = 0
        if expected and (last := EXIT_LINE.match(expected[-1])):
            status = int(last.group(1))
            expected = expected[:-1]
        done = shell(command, cwd)
        got = (done.stdout + done.stderr).rstrip("\n").split("\n") if done.stdout + done.stderr else []
        got = [text.rstrip() for text in got]
        wanted = [text.rstrip() for text in expected]
        if done.returncode != status:
            raise GuideError(f"{name}:{line}: `{command}` exited with status {done.returncode}, "
                             f"not {status}:\n{done.stdout}{done.stderr}")
        if got != wanted:
            raise GuideError(f"{name}:{line}: `{command}` printed\n" + "\n".join(got)
                             + "\ninstead of\n" + "\n".join(wanted))


OUT_PROMPT = re.compile(r"^Out\[\d+\]: \n?", re.M)


def notebook():
    """The IPython shell the cells run in."""
    from IPython.core.interactiveshell import InteractiveShell

    return InteractiveShell.instance()


def run_ipython(block: Block, name: str, shell) -> None:
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured), contextlib.redirect_stderr(captured):
        result = shell.run_cell(block.code)
    shown = OUT_PROMPT.sub("", captured.getvalue())
    fails = "fails" in block.words
    if result.success == fails:
        said = "succeeded" if result.success else f"failed ({result.error_before_exec or result.error_in_exec!r})"
        raise GuideError(f"{name}:{block.line}: the ipython cell {said}:\n{shown}")
    if block.shown is not None and shown.rstrip("\n").split("\n") != block.shown.rstrip("\n").split("\n"):
        raise GuideError(f"{name}:{block.line}: the ipython cell showed\n{shown}instead of\n{block.shown}")


def check_file(block: Block, name: str) -> None:
    shown = REPO / block.file
    if not shown.is_file() or shown.read_text(encoding="utf-8") != block.code:
        raise GuideError(f"{name}:{block.line}: the block is not the file {block.file} as it is now")


def run_guide(path: pathlib.Path, scratch: pathlib.Path) -> list[Block]:
    """Runs every block of the guide at `path` in the directory `scratch`; returns those run."""
    name = path.relative_to(REPO).as_posix() if path.is_relative_to(REPO) else path.name
    (scratch / "examples").symlink_to(EXAMPLES, target_is_directory=True)
    namespace: dict = {"__name__": "__guide__"}
    shell = None
    ran = []
    before = pathlib.Path.cwd()
    os.chdir(scratch)
    try:
        for block in blocks(path):
            if block.file is not None:
                check_file(block, name)
            if not block.runs:
                continue
            if block.kind == "python":
                run_python(block, name, path, namespace)
            elif block.kind == "sh":
                run_sh(block, name, scratch)
            elif block.kind == "ipython":
                shell = shell or notebook()
                run_ipython(block, name, shell)
            else:
                run_console(block, name, scratch)
            ran.append(block)
    finally:
        os.chdir(before)
        try:
            import matplotlib.pyplot

            matplotlib.pyplot.close("all")
        except ImportError:
            pass
    return ran


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))  # compiled programs stay here
    monkeypatch.setenv("MPLBACKEND", "Agg")
    directory = tmp_path / "work"
    directory.mkdir()
    return directory


@pytest.mark.parametrize("path", GUIDES, ids=lambda p: p.name)
def test_every_block_of_the_guide_runs(path, scratch):
    ran = run_guide(path, scratch)
    kinds = {block.kind for block in ran}
    # A guide whose blocks were all skipped (a renamed fence, a lost info string) would pass.
    assert "python" in kinds, f"{path.name}: no python block ran"
    if path.name == "README.md":
        assert {"sh", "console"} <= kinds, "the README shows the command line in sh and console blocks"
        cells = [block for block in ran if block.kind == "ipython"]
        assert any(block.shown for block in cells), "the README shows what its notebook cells show"
        assert any("fails" in block.words for block in cells), "the README shows a fault in a cell"
        assert len(ran) >= 15


# The runner itself: a failing block must fail the test and name its line.
FAULTY = [
    ("```python\nx = 1\n```\n\ntext\n\n```python\nassert x == 2\n```\n", 7, "AssertionError"),
    ("```python\ny = 1 / 0\n```\n", 1, "ZeroDivisionError"),
    ("```sh\ntrue\nfalse\n```\n", 1, "exited with status 1"),
    ("```sh\nfalse | true\n```\n", 1, "exited with status 1"),
    ("```console\n$ echo one\ntwo\n```\n", 2, "printed"),
    ("```console\n$ exit 3\n(exit status 2)\n```\n", 2, "exited with status 3, not 2"),
    ("```console\n$ echo one\none\n$ exit 1\n```\n", 4, "exited with status 1, not 0"),
    ("- item\n\n  ```python\n  raise ValueError('inside a list')\n  ```\n", 3, "inside a list"),
    ("```pyhton\nprint(1)\n```\n", 1, "info string 'pyhton'"),
    ("```\nprint(1)\n```\n", 1, "info string ''"),
    ("```python\nprint(1)\n", 1, "never closed"),
    ("text\n```text file=examples/prefix_sum.kelvo\n// Running sum\n```\n", 2, "not the file examples/prefix_sum.kelvo"),
    ("```text file=examples/missing.kelvo\n```\n", 1, "not the file examples/missing.kelvo"),
    ("```ipython\n1 / 0\n```\n", 1, "the ipython cell failed (ZeroDivisionError"),
    ("```ipython fails\n1 + 1\n```\n", 1, "the ipython cell succeeded"),
    ("```ipython\n%load_ext kelvo\n```\n\n```ipython\n%%kelvopy\naffine\n```\n", 5, "the ipython cell failed (CompileError"),
    ("```ipython\nprint('one')\n```\n```text output\ntwo\n```\n", 1, "the ipython cell showed\none\ninstead of\ntwo"),
    ("```ipython\n6 * 7\n```\n```text output\n41\n```\n", 1, "showed\n42\ninstead of\n41"),
    ("```python\nx = 1\n```\n```text output\n1\n```\n", 4, "must follow an ipython block"),
]


@pytest.mark.parametrize("text, line, message", FAULTY)
def test_a_failing_block_fails_with_its_line(text, line, message, scratch):
    guide = scratch.parent / "guide.md"
    guide.write_text(text, encoding="utf-8")
    with pytest.raises(GuideError, match=rf"guide\.md:{line}\b[\s\S]*{re.escape(message)}"):
        run_guide(guide, scratch)


def test_blocks_that_pass_and_blocks_that_are_only_shown(scratch):
    guide = scratch.parent / "guide.md"
    guide.write_text(
        "<!-- how blocks run:\n```python\nraise SystemExit('inside a comment')\n```\n-->\n"
        "```python\nimport kelvo\nsource = open('examples/matmul.kelvo').read()\n```\n"
        "```python\nassert kelvo.parse(source)\n```\n"
        "```text\nthis is not code\n```\n"
        "```python norun\nraise SystemExit('not run')\n```\n"
        "```sh\nkelvo check examples/matmul.kelvo > checked.txt\n```\n"
        "```console\n$ cat checked.txt\nexamples/matmul.kelvo: matmul: ok\n$ kelvo check missing.kelvo 2> /dev/null\n(exit status 2)\n```\n",
        encoding="utf-8",
    )
    ran = run_guide(guide, scratch)
    assert [(block.kind, block.line) for block in ran] == [("python", 6), ("python", 10), ("sh", 19), ("console", 22)]


def test_notebook_cells_run_through_the_magic_and_show_what_they_say(scratch):
    guide = scratch.parent / "guide.md"
    source = (REPO / "examples" / "prefix_sum.kelvo").read_text(encoding="utf-8")
    guide.write_text(
        "```ipython\n%load_ext kelvo\n```\n"
        f"```ipython\n%%kelvopy prefix\n{source}```\n"
        "```ipython\nprint(type(prefix).__name__)\n```\n```text output\nSystem\n```\n"
        f"```ipython fails\n%%kelvopy\n{source.replace('S[i - 1] + X[i]', 'S[i - 1] + Y[i]')}```\n"
        "```text output\n11:30: 'Y' is not defined\n   11 |       {: i > 0} : S[i - 1] + Y[i];\n"
        "      |                              ^\nCompileError: 1 diagnostic(s)\n```\n",
        encoding="utf-8",
    )
    ran = run_guide(guide, scratch)
    assert [(block.kind, block.words, block.shown is not None) for block in ran] == [
        ("ipython", (), False), ("ipython", (), False), ("ipython", (), True), ("ipython", ("fails",), True)
    ]


def test_a_traceback_points_into_the_markdown_file(scratch):
    guide = scratch.parent / "guide.md"
    guide.write_text("intro\n\n```python\na = 1\nb = a.missing\n```\n", encoding="utf-8")
    with pytest.raises(GuideError) as caught:
        run_guide(guide, scratch)
    frames = [frame for frame in __import__("traceback").extract_tb(caught.value.__cause__.__traceback__)
              if frame.filename == str(guide)]
    assert [frame.lineno for frame in frames] == [5]

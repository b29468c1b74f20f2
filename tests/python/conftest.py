import contextlib
import os
import pathlib
import signal
import subprocess

import pytest

import kelvo

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
EXAMPLE_PATHS = sorted(EXAMPLES.glob("*.kelvo"))

# A system with an output that reads an undeclared variable: it parses, but analysis refuses it.
UNDEFINED_READ = """affine bad [N] -> { : N > 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = Z[i];
.
"""

# A valid system whose input starts at index -1: the evaluator and the runner, which lay variables
# out as arrays indexed from 0, must refuse it with a message rather than read before the array.
NEGATIVE_INDICES = """affine neg [N] -> { : N > 0 }
  inputs
    X : {[i] : -1 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  let
    Y[i] = X[i - 1];
.
"""


@pytest.fixture
def matmul_source():
    return (EXAMPLES / "matmul.kelvo").read_text(encoding="utf-8")


@pytest.fixture
def system(matmul_source):
    return kelvo.parse(matmul_source)


@contextlib.contextmanager
def ctrl_c_after(seconds):
    """Expects the block to end in KeyboardInterrupt from a Ctrl-C sent after `seconds`. A long
    compiler call holds the interpreter lock, so the Ctrl-C comes from another process, as it
    comes from the terminal. Afterwards the handler Python had must be back."""
    before = signal.getsignal(signal.SIGINT)
    if before is signal.SIG_IGN:
        # Started in the background by a shell without job control, the process ignores Ctrl-C
        # and the block would run to its end (hours, for some).
        pytest.skip("this process ignores SIGINT (started in the background by a shell)")
    sender = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            yield
    finally:
        sender.wait()
    assert signal.getsignal(signal.SIGINT) is before


@pytest.fixture
def private_cache(tmp_path, monkeypatch):
    """Compiled programs go to a cache of the test's own, not the user's."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))

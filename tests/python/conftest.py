import pathlib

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


@pytest.fixture
def matmul_source():
    return (EXAMPLES / "matmul.kelvo").read_text(encoding="utf-8")


@pytest.fixture
def system(matmul_source):
    return kelvo.parse(matmul_source)

"""Analysis faults users met first, each with the smallest source that showed it."""

import pytest

import kelvo
from conftest import ctrl_c_after

VECTORS = """affine s [N] -> { : N >= 0 }
  inputs A : {[i] : 0 <= i < 100};
  outputs Y : {[i] : 0 <= i < 10};
"""

COMPILES = [
    # 1. A number before a constant multiplies it; constants reach function literals too.
    pytest.param(
        "constant K = 4\naffine s [N] -> { : N >= 0 }\n  outputs Y : {[i] : 0 <= i < 2K};\n"
        "  let Y[i] = 1[];\n.",
        "Y : { [i] : 0 <= i <= 7 }",
        id="2K-in-domain",
    ),
    pytest.param(
        "constant K = 4\naffine s [N] -> { : N >= 0 }\n  outputs Y : {[i] : 0 <= i < 2 K};\n"
        "  let Y[i] = 1[];\n.",
        "Y : { [i] : 0 <= i <= 7 }",
        id="2-K-in-domain",
    ),
    pytest.param(
        "constant K = 4\n" + VECTORS + "  let Y[i] = A[i + 2K - 8];\n.",
        "Y[i] = A[i];",
        id="2K-in-array-function",
    ),
    pytest.param(
        "constant K = 4\n" + VECTORS + "  let Y[i] = (i -> i + K - 1)@A;\n.",
        "Y[i] = A[i + 3];",
        id="constant-in-function-literal",
    ),
    # 2. A guard that does not imply the parameter domain.
    pytest.param(
        """affine p [N] -> { : N >= 0 }
  inputs X : {[i] : 0 <= i < 10};
  outputs Y : {[i] : 0 <= i < 10};
  when {: N < 100} let Y[i] = X[i] * 2[];
  when {: N >= 100} let Y[i] = X[i] + 1[];
.""",
        "Y[i] = (X[i] * 2[]);",
        id="guard-beyond-parameter-domain",
    ),
    # 3. The reduction over a union of modulo constraints that took minutes.
    pytest.param(
        """affine m [N] -> { : N > 0 }
  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs S : {[k] : 0 <= k < N};
  let S[k] = reduce(+, [i, j], {: 0 <= i < N and 0 <= j < N and (i mod 2 = 0 or j mod 3 = 0 or (i + j) mod 5 = 0 or (i - j) mod 7 = 0)} : X[i, j]);
.""",
        "S[k] = reduce(+, (k,i,j->k), ",
        id="modulo-reduction",
    ),
    # 4. Comments inside braces and brackets.
    pytest.param(
        "affine s [N] -> { : N >= 0 /* sizes */ }\n"
        "  inputs A : {[i] : 0 <= i < N /* size */};\n  outputs Y : {[i] : 0 <= i < N};\n"
        "  let Y[i] = A[i /* x */];\n.",
        "Y[i] = A[i];",
        id="comments-in-braces-and-brackets",
    ),
    # 6. "{ }" is "{}".
    pytest.param(
        "affine s [N] -> { : N >= 0 }\n  inputs S : { };\n  outputs Y : {[i] : 0 <= i < 10};\n"
        "  let Y[i] = S[] + 1[];\n.",
        "S : { [] : 1 = 1 }",
        id="blank-braces",
    ),
]


@pytest.mark.parametrize("source, line", COMPILES)
def test_compiles_as_meant(source, line):
    rows = [row.strip() for row in kelvo.ashow(kelvo.parse(source)).splitlines()]
    assert any(row.startswith(line) for row in rows), rows


REFUSED = [
    # A guard that isl reads as something other than a set: its words, not isl's assertion.
    pytest.param(
        VECTORS + "  when { } let Y[i] = A[i];\n.",
        "1 diagnostic(s):\nisl text is not a set",
        "{ }",
        None,
        id="empty-braces-guard",
    ),
    pytest.param(
        VECTORS + "  when {[i] -> [j]} let Y[i] = A[i];\n.",
        "1 diagnostic(s):\nisl text is not a set",
        "{[i] -> [j]}",
        None,
        id="relation-guard",
    ),
    # 2. Points still missing inside the parameter domain are reported, cut to it.
    pytest.param(
        """affine p [N] -> { : N >= 0 }
  inputs X : {[i] : 0 <= i < 10};
  outputs Y : {[i] : 0 <= i < 10};
  when {: N < 100} let Y[i] = {: i < 5} : X[i];
  when {: N >= 100} let Y[i] = X[i];
.""",
        "1 diagnostic(s):\nequation for Y is not defined with parameters [N] -> {  : N <= 99 } "
        "for [N] -> { [i] : i >= 5 }",
        "{: i < 5} : X[i]",
        None,
        id="guard-still-missing-points",
    ),
    # 5. Source faults are diagnostics with their range, not internal errors of lowering.
    pytest.param(
        VECTORS + "  locals Q : {[i] -> [j] : j = i};\n  let Y[i] = A[i];\n.",
        "1 diagnostic(s):\n'domain position' is not defined for a relation",
        "{[i] -> [j] : j = i}",
        None,
        id="unused-variable-with-relation-domain",
    ),
    pytest.param(
        "affine s [N] -> { : N >= 0 }\n  outputs Y : {[i] : 0 <= i < 10};\n  let\n  let\n.",
        "4 diagnostic(s):\n'Y' is used but not defined in this SystemBody\n"
        "'Y' is used but not defined in this SystemBody\n"
        "at most one SystemBody can be free (without a when clause)\n"
        "at most one SystemBody can be free (without a when clause)",
        "Y",
        "output 'Y' has no equation: every output needs one, such as Y[...] = ...; after let",
        id="two-empty-let-bodies",
    ),
    # 7. Hints for the faults newcomers make first; the message stays as it was.
    pytest.param(
        VECTORS + "  let Y[i] = A[i] + 1;\n.",
        "1 diagnostic(s):\nspaces don't match",
        "A[i] + 1",
        "a constant is a value without indices: write it in array form, as 1[] or 2.5[], so "
        "that it takes the indices of the expression around it",
        id="hint-bare-constant",
    ),
    pytest.param(
        VECTORS + "  let Y[i] = A[i] * N;\n.",
        "1 diagnostic(s):\n'N' is not defined",
        "N",
        "'N' is a parameter, not a variable: to use its value, write val [N]",
        id="hint-parameter-as-value",
    ),
    pytest.param(
        VECTORS + "  let Y[i] = i;\n.",
        "1 diagnostic(s):\n'i' is not defined",
        "i",
        "'i' is an index, not a variable: to use its value, write val [i]",
        id="hint-index-as-value",
    ),
]


@pytest.mark.parametrize("source, message, text, hint", REFUSED)
def test_refused_with_a_located_diagnostic(source, message, text, hint):
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(source)
    assert str(caught.value) == message
    first = caught.value.errors[0]
    assert source.encode()[first.start:first.end].decode() == text
    assert first.hint == hint


def test_hints_follow_the_advice():
    # What each hint says to write compiles.
    kelvo.parse(VECTORS + "  let Y[i] = A[i] + 1[];\n.")
    kelvo.parse(VECTORS + "  let Y[i] = A[i] * val [N];\n.")
    kelvo.parse(VECTORS + "  let Y[i] = val [i];\n.")


# A variable domain whose polyhedral hull of a union of modulo constraints runs for minutes.
RUNAWAY = """affine h [N] -> { : N > 0 }
  inputs X : poly-hull {[k, i, j] : 0 <= k < N and 0 <= i < N and 0 <= j < N and (i mod 2 = 0 or j mod 3 = 0 or (i + j) mod 5 = 0 or (i - j) mod 7 = 0 or (k + i) mod 11 = 0)};
  outputs Y : {[k, i, j] : 0 <= k < N and 0 <= i < N and 0 <= j < N};
  let Y[k, i, j] = X[k, i, j];
."""


def test_the_operation_budget_ends_a_runaway_compile_with_a_diagnostic():
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(RUNAWAY)
    message = (
        "the polyhedral computations for this system exceed the operation budget of one compile "
        "(its domains are too complex, e.g. unions of many modulo constraints)"
    )
    assert str(caught.value) == "1 diagnostic(s):\n" + message
    [fault] = caught.value.errors
    assert fault.message == message
    assert RUNAWAY[fault.start:fault.end].startswith("poly-hull {[k, i, j]")


def test_ctrl_c_stops_a_long_compile():
    with ctrl_c_after(0.3):
        kelvo.parse(RUNAWAY)
    # Compiling works as before.
    assert kelvo.show(kelvo.parse(VECTORS + "  let Y[i] = A[i];\n."))

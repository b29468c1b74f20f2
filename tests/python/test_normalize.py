"""`normalize`: what the normalized system prints, and how the function and its class behave."""

import inspect
import re

import pytest

from conftest import EXAMPLE_PATHS, REPO
from kelvo import _kelvo
from test_threads import unraisable  # noqa: F401  (fixture)

# X, W, B are read on the whole of [0, N); Z is defined on the inner points only, so restrictions
# to the inner points are needed there and restrictions to [0, N) are redundant.
HEAD = """affine t [N] -> { : N > 2 }
  inputs
    X : {[i] : 0 <= i < N};
    W : {[i] : 0 <= i < N};
    B : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    Z : {[i] : 0 < i < N - 1};
  let
    Y[i] = X[i];
"""


def with_z(equation):
    return HEAD + "    " + equation + "\n.\n"


def z_equation(text):
    """The printed equation of Z (the last one), on one line."""
    return text.split("\n\n        ")[-1].removesuffix("\n.\n").replace("\n", " ")


def normalized_z(equation, printer=_kelvo.show):
    return z_equation(printer(_kelvo.normalize(_kelvo.parse(with_z(equation)))))


CASES = [
    # Dependences: composed, identity stripped except over a variable, pushed down.
    ("compose to identity", "Z[i] = (i -> i + 1)@((i -> i - 1)@X);", "Z = (i->i)@X;"),
    ("compose", "Z[i] = (i -> i + 1)@((i -> i)@X);", "Z = (i->i + 1)@X;"),
    ("identity over binary", "Z[i] = (i -> i)@(X + W);", "Z = ((i->i)@X + (i->i)@W);"),
    ("non-identity over literal stays", "Z[i] = (i -> i)@5[];", "Z = (i->)@5;"),
    ("into index function", "Z[i] = (i -> i + 1)@val(i -> 2 * i);", "Z = val(i->2*i + 2);"),
    ("through if",
     "Z[i] = (i -> i - 1)@(if X[i] > 0[] then W[i] else B[i]);",
     "Z = if ((i->i - 1)@X > (i->)@0) then (i->i - 1)@W else (i->i - 1)@B;"),
    ("through restriction, preimage",
     "Z[i] = (i -> i + 1)@({: i > 1} : X[i]);",
     "Z = { [i] : i > 0 } : (i->i + 1)@X;"),
    ("through named case, name kept",
     "Z[i] = (i -> i + 1)@(case c { {: i < 3} : X[i]; {: i >= 3} : W[i]; });",
     "Z = case c { { [i] : i <= 1 } : (i->i + 1)@X; { [i] : i >= 2 } : (i->i + 1)@W; };"),
    # Restrictions: merged, redundant ones dropped, pulled up through every operator.
    ("nested restrictions merge",
     "Z[i] = {: i > 0} : ({: i < N - 1} : X[i]);",
     "Z = { [i] : 0 < i <= -2 + N } : (i->i)@X;"),
    ("redundant restriction dropped", "Z[i] = {: i >= 0} : X[i];", "Z = (i->i)@X;"),
    ("redundant inner restriction dropped first",
     "Z[i] = {: i > 0} : ({: i < N} : X[i]);",
     "Z = { [i] : i > 0 } : (i->i)@X;"),
    ("restriction out of unary",
     "Z[i] = -({: i < N - 1} : X[i]);",
     "Z = { [i] : i <= -2 + N } : - (X[i]);"),
    ("restrictions out of both binary operands",
     "Z[i] = ({: i < N - 1} : X[i]) + ({: i > 0} : W[i]);",
     "Z = { [i] : 0 < i <= -2 + N } : ((i->i)@X + (i->i)@W);"),
    ("restrictions out of multi-arg, intersected",
     "Z[i] = max({: i < N - 1} : X[i], W[i], {: i > 0} : B[i]);",
     "Z = { [i] : 0 < i <= -2 + N } : max((i->i)@X, (i->i)@W, (i->i)@B);"),
    ("restriction out of if condition",
     "Z[i] = if ({: i < N - 1} : X[i]) > 0[] then W[i] else B[i];",
     "Z = { [i] : i <= -2 + N } : if ((i->i)@X > (i->)@0) then (i->i)@W else (i->i)@B;"),
    ("restriction out of else",
     "Z[i] = if X[i] > 0[] then W[i] else ({: i > 0} : B[i]);",
     "Z = { [i] : i > 0 } : if ((i->i)@X > (i->)@0) then (i->i)@W else (i->i)@B;"),
    # Cases: flattened (named ones too, through normalize), dead branches dropped, pulled up.
    ("unnamed inner case flattened",
     "Z[i] = case { {: i < 3} : X[i]; {: i >= 3} : case { {: i < 5} : W[i]; {: i >= 5} : B[i]; }; };",
     "Z = case { { [i] : i <= 2 } : (i->i)@X; { [i] : 3 <= i <= 4 } : (i->i)@W; "
     "{ [i] : i >= 5 } : (i->i)@B; };"),
    ("named inner case flattened",
     "Z[i] = case { {: i < 3} : X[i]; {: i >= 3} : case inner { {: i < 5} : W[i]; {: i >= 5} : B[i]; }; };",
     "Z = case { { [i] : i <= 2 } : (i->i)@X; { [i] : 3 <= i <= 4 } : (i->i)@W; "
     "{ [i] : i >= 5 } : (i->i)@B; };"),
    ("dead branch dropped, single branch unwrapped",
     "Z[i] = case { {: i < 0} : X[i]; {: i >= 0} : W[i]; };",
     "Z = (i->i)@W;"),
    ("binary over left case, name dropped",
     "Z[i] = case c { {: i < 3} : X[i]; {: i >= 3} : W[i]; } + B[i];",
     "Z = case { { [i] : i <= 2 } : ((i->i)@X + (i->i)@B); { [i] : i >= 3 } : ((i->i)@W + (i->i)@B); };"),
    ("binary over right case",
     "Z[i] = B[i] * case c { {: i < 3} : X[i]; {: i >= 3} : W[i]; };",
     "Z = case { { [i] : i <= 2 } : ((i->i)@B * (i->i)@X); { [i] : i >= 3 } : ((i->i)@B * (i->i)@W); };"),
    ("case product pairs overlapping contexts only",
     "Z[i] = case { {: i < 3} : X[i]; {: i >= 3} : W[i]; } + case { {: i < 5} : X[i]; {: i >= 5} : W[i]; };",
     "Z = case { { [i] : 0 < i <= 2 and i <= -2 + N } : ((i->i)@X + (i->i)@X); "
     "{ [i] : 3 <= i <= 4 and i <= -2 + N } : ((i->i)@W + (i->i)@X); "
     "{ [i] : 5 <= i <= -2 + N } : ((i->i)@W + (i->i)@W); };"),
    ("unary over named case, name kept",
     "Z[i] = -(case c { {: i < 3} : X[i]; {: i >= 3} : W[i]; });",
     "Z = case c { { [i] : i <= 2 } : - (X[i]); { [i] : i >= 3 } : - (W[i]); };"),
    ("multi-arg over its first case argument",
     "Z[i] = max(X[i], case c { {: i < 3} : W[i]; {: i >= 3} : B[i]; }, X[i]);",
     "Z = case { { [i] : i <= 2 } : max((i->i)@X, (i->i)@W, (i->i)@X); "
     "{ [i] : i >= 3 } : max((i->i)@X, (i->i)@B, (i->i)@X); };"),
    ("if over case in then",
     "Z[i] = if X[i] > 0[] then case c { {: i < 3} : W[i]; {: i >= 3} : B[i]; } else B[i];",
     "Z = case { { [i] : i <= 2 } : if ((i->i)@X > (i->)@0) then (i->i)@W else (i->i)@B; "
     "{ [i] : i >= 3 } : if ((i->i)@X > (i->)@0) then (i->i)@B else (i->i)@B; };"),
    ("automatic restriction stays a branch", "Z[i] = case { {: i < 3} : X[i]; auto : W[i]; };",
     "Z = case { { [i] : i <= 2 } : (i->i)@X; auto : (i->i)@W; };"),
    # An operator distributed over a case keeps an automatic branch automatic, wherever it stands.
    ("binary over case with automatic branch",
     "Z[i] = case { auto : W[i]; {: i < 3} : X[i]; } + B[i];",
     "Z = case { auto : ((i->i)@W + (i->i)@B); { [i] : i <= 2 } : ((i->i)@X + (i->i)@B); };"),
    ("unary over case with automatic branch",
     "Z[i] = -(case { auto : W[i]; {: i < 3} : X[i]; });",
     "Z = case { auto : - (W[i]); { [i] : i <= 2 } : - (X[i]); };"),
    ("multi-arg over case with automatic branch",
     "Z[i] = max(case { auto : W[i]; {: i < 3} : X[i]; }, B[i]);",
     "Z = case { auto : max((i->i)@W, (i->i)@B); { [i] : i <= 2 } : max((i->i)@X, (i->i)@B); };"),
    ("dependence over case with automatic branch",
     "Z[i] = (i -> i + 1)@(case { auto : W[i]; {: i < 3} : X[i]; });",
     "Z = case { auto : (i->i + 1)@W; { [i] : i <= 1 } : (i->i + 1)@X; };"),
]


@pytest.mark.parametrize("equation, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rules(equation, expected):
    assert normalized_z(equation) == expected


def test_array_notation_after_normalize():
    assert normalized_z("Z[i] = (i -> i + 1)@((i -> i)@X) + X[i - 1];", _kelvo.ashow) == (
        "Z[i] = (X[i + 1] + X[i - 1]);"
    )


def node_lines(text, kind):
    return [line.strip() for line in text.splitlines() if line.strip().startswith(kind)]


def test_automatic_branch_context_is_what_its_sibling_leaves():
    printed = _kelvo.print(_kelvo.normalize(_kelvo.parse(with_z("Z[i] = case { {: i < 3} : X[i]; auto : W[i]; };"))))
    (auto,) = node_lines(printed, "AutoRestrict")
    # The case is needed on Z's domain 0 < i < N - 1; the other branch covers i <= 2.
    assert auto.endswith("ctx=[N] -> { [i] : 3 <= i <= -2 + N }")
    (restrict,) = node_lines(printed, "Restrict")
    assert restrict.endswith("ctx=[N] -> { [i] : 0 < i <= 2 and i <= -2 + N }")


def test_reduction_inside_restricted_reduction_body_gets_the_restriction():
    source = """affine r [N] -> { : N > 2 }
  inputs
    A : {[i, j, k] : 0 <= i < N and 0 <= j < N and 0 <= k < N};
  outputs
    S : {[i] : 0 <= i < N};
  let
    S[i] = reduce(+, [j], {: j < 2} : reduce(+, [k], A[i, j, k]));
.
"""
    shown = _kelvo.show(_kelvo.normalize(_kelvo.parse(source)))
    assert "S = reduce(+, (i,j->i), reduce(+, (i,j,k->i,j), { [i, j, k] : j <= 1 } : (i,j,k->i,j,k)@A));" in shown


HOISTING = """affine h [N] -> { : N > 2 }
  inputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    X : {[i] : 0 <= i < N};
    V : {[i] : 0 <= i < N};
  locals
    TAKEN : {[i] : 0 <= i < N};
  let
    X[i] = reduce(+, [j], A[i, j]) + reduce(max, [j], A[i, j]);
    TAKEN[i] = A[i, 0];
    V[i] = reduce(+, [j], A[i, j] + reduce(+, [k], A[k, j]));
.
"""


def sections(shown):
    head, _, body = shown.partition("    let\n")
    locals_ = re.findall(r"^        (\w+) :", head.partition("    locals\n")[2], re.M)
    equations = [e.split(" = ", 1) for e in body.removesuffix(";\n.\n").strip().split(";\n\n        ")]
    return locals_, [lhs for lhs, _ in equations], dict(equations)


@pytest.mark.parametrize(
    "taken, first, second",
    [("TAKEN", "X_NR", "X_NR0"), ("X_NR", "X_NR0", "X_NR1"), ("X_NR__init", "X_NR0", "X_NR1"),
     ("X_NR__reduce", "X_NR0", "X_NR1"), ("X_NR0__init", "X_NR", "X_NR1")],
)
def test_hoisted_reductions_are_named_after_their_variable(taken, first, second):
    shown = _kelvo.ashow(_kelvo.normalize(_kelvo.parse(HOISTING.replace("TAKEN", taken))))
    locals_, defined, equations = sections(shown)
    assert locals_ == [taken, first, second]
    # New equations follow the body's own ones; the reduction already at the top of V's
    # equation, and the one nested inside it, stay where they are.
    assert defined == ["X[i]", f"{taken}[i]", "V[i]", f"{first}[i]", f"{second}[i]"]
    assert equations["X[i]"] == f"({first}[i] + {second}[i])"
    assert equations[f"{first}[i]"] == "reduce(+, (i,j->i), A[i,j])"
    assert equations[f"{second}[i]"] == "reduce(max, (i,j->i), A[i,j])"
    assert equations["V[i]"] == "reduce(+, (i,j->i), (A[i,j] + reduce(+, (i,j,k->i,j), A[k,j])))"


def test_hoisted_reduction_under_a_case_keeps_its_context():
    source = """affine h [N] -> { : N > 2 }
  inputs
    A : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs
    X : {[i] : 0 <= i < N};
  let
    X[i] = case { {: i < 1} : A[i, 0]; {: i >= 1} : reduce(+, [j], A[i, j]); };
.
"""
    normalized = _kelvo.normalize(_kelvo.parse(source))
    assert "X_NR[i] = reduce(+, (i,j->i), A[i,j]);" in _kelvo.ashow(normalized)
    # Every node of a standard equation carries a context after normalization.
    assert "ctx=None" not in _kelvo.print(normalized)


@pytest.mark.parametrize("path", EXAMPLE_PATHS, ids=lambda p: p.stem)
def test_every_example_normalizes_and_leaves_its_system_untouched(path):
    system = _kelvo.read(str(path))
    before = (_kelvo.print(system), _kelvo.show(system), _kelvo.ashow(system))
    normalized = _kelvo.normalize(system)
    assert type(normalized) is _kelvo.NormalizedSystem
    assert (_kelvo.print(system), _kelvo.show(system), _kelvo.ashow(system)) == before
    printed = _kelvo.print(normalized)
    assert "ctx=None" not in printed
    # Every variable read sits directly under a dependence.
    lines = printed.splitlines()
    for above, line in zip(lines, lines[1:]):
        if line.strip().startswith('Variable "'):
            assert above.strip().startswith("Dependence function=")
    # Normalizing the same system again gives the same text.
    assert _kelvo.show(_kelvo.normalize(system)) == _kelvo.show(normalized)


def test_use_equation_expressions_are_normalized_without_contexts():
    printed = _kelvo.print(_kelvo.normalize(_kelvo.read(str(REPO / "tests/data/lower/use_equation.kelvo"))))
    outputs = printed.split("            outputs\n", 1)[1].splitlines()
    # The bare output Y is now read through the identity; nothing got a context.
    assert outputs[0].strip().startswith("Dependence function=[N] -> { [i] -> [(i)] }")
    assert outputs[1].strip().startswith('Variable "Y"')
    assert "ctx=[" not in printed.split("UseEquation", 1)[1]


def test_normalize_takes_sys_by_position_or_keyword(system):
    assert _kelvo.show(_kelvo.normalize(system)) == _kelvo.show(_kelvo.normalize(sys=system))
    assert str(inspect.signature(_kelvo.normalize)) == "(sys)"


@pytest.mark.parametrize(
    "argument, type_name",
    [(lambda s: _kelvo.normalize(s), "NormalizedSystem"), (lambda s: "affine", "str"),
     (lambda s: None, "NoneType"), (lambda s: _kelvo.System, "type")],
)
def test_normalize_accepts_only_a_system(system, argument, type_name):
    with pytest.raises(TypeError) as caught:
        _kelvo.normalize(argument(system))
    assert str(caught.value) == f"argument 'sys': '{type_name}' object cannot be converted to 'System'"


def test_printers_accept_a_normalized_system():
    system = _kelvo.parse(with_z("Z[i] = {: i >= 0} : X[i];"))
    normalized = _kelvo.normalize(system)
    for name in ["print", "show", "ashow"]:
        printer = getattr(_kelvo, name)
        assert printer(normalized) == printer(system=normalized)
        assert printer(normalized) != printer(system)


def test_docstrings():
    doc = " ".join(_kelvo.normalize.__doc__.split())
    assert "clone" in doc and "reduction normalization first" in doc and "untouched" in doc
    assert "§" not in doc and "§" not in _kelvo.NormalizedSystem.__doc__
    assert "TypeError" in _kelvo.NormalizedSystem.__doc__


def test_normalized_system_is_confined_to_its_thread(system):
    from test_threads import run_in_thread

    normalized = _kelvo.normalize(system)
    for call, owner in [(lambda: _kelvo.show(normalized), "NormalizedSystem"),
                        (lambda: _kelvo.normalize(system), "System")]:
        outcome = run_in_thread(call)
        error = outcome["base_exception"]
        assert type(error) is _kelvo.InternalError
        assert str(error) == f"kelvo.{owner} belongs to the thread that made it and cannot be used on another thread"
    assert _kelvo.show(normalized) == _kelvo.show(_kelvo.normalize(system))


def test_normalized_system_dropped_on_another_thread_is_reported(unraisable, system):
    from test_threads import run_in_thread

    holder = [_kelvo.normalize(system)]

    def drop_last_reference():
        holder.pop()

    assert run_in_thread(drop_last_reference) == {"value": None}
    assert unraisable == [
        (RuntimeError, "kelvo.NormalizedSystem belongs to the thread that made it; released on another thread, its storage is kept")
    ]

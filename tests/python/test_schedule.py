"""Scheduling a normalized system, the ScheduledSystem it gives, and the reprs of all three classes."""

import inspect

import pytest

import kelvo
from kelvo import _kelvo

from conftest import EXAMPLES, ctrl_c_after

# Target mappings under which the examples are legal.
LEGAL = {
    "jacobi1d": "[T,N] -> { X[t,i] -> [t,i]; A[i] -> [T+1,i] }",
    "matmul": "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }",
    "piecewise": "",
    "prefix_sum": "",
    "smooth": "{ Z[i] -> [0,i]; Y[i] -> [1,i] }",
}


def normalized(name):
    return kelvo.normalize(kelvo.read(str(EXAMPLES / f"{name}.kelvo")))


def entries(description):
    """The parameter prefix and the entries of a union-map text, in isl's order-free form."""
    prefix, _, body = description.rpartition("{ ")
    assert body.endswith(" }"), description
    return prefix, sorted(body[:-2].split("; "))


# repr of the System, of the NormalizedSystem and of the ScheduledSystem under LEGAL.
REPRS = {
    "jacobi1d": (
        "[T, N] -> { X[t, i] -> [t' = t, i' = i] : 0 <= t <= T and 0 <= i < N; "
        "A[i] -> [i' = i, 0] : 0 <= i < N }",
        "[T, N] -> { X[t, i] -> [t' = t, i' = i] : 0 <= t <= T and 0 <= i < N; "
        "A[i] -> [i' = i, 0] : 0 <= i < N }",
        "[T, N] -> { X[t, i] -> [t, i] : 0 <= t <= T and 0 <= i < N; "
        "A[i] -> [1 + T, i] : 0 <= i < N }",
    ),
    "matmul": (
        "[N] -> { C[i, j] -> [i' = i, j' = j] : 0 <= i < N and 0 <= j < N }",
        "[N] -> { C__init[i, j] -> [i' = i, j' = j, 0] : 0 <= i < N and 0 <= j < N; "
        "C__reduce[i, j, k] -> [i' = i, j' = j, k' = k] : 0 <= i < N and 0 <= j < N and "
        "0 <= k < N }",
        "[N] -> { C__init[i, j] -> [i, j, 0] : 0 <= i < N and 0 <= j < N; "
        "C__reduce[i, j, k] -> [i, j, 1 + k] : 0 <= i < N and 0 <= j < N and 0 <= k < N }",
    ),
    "piecewise": ("[N] -> { Y[i] -> [i' = i] : 0 <= i < N }",) * 3,
    "prefix_sum": ("[N] -> { S[i] -> [i' = i] : 0 <= i < N }",) * 3,
    "smooth": (
        "[N] -> { Z[i] -> [i' = i] : 0 < i <= -2 + N; Y[i] -> [i' = i] : 0 <= i < N }",
        "[N] -> { Z[i] -> [i' = i] : 0 < i <= -2 + N; Y[i] -> [i' = i] : 0 <= i < N }",
        "[N] -> { Y[i] -> [1, i] : 0 <= i < N; Z[i] -> [0, i] : 0 < i <= -2 + N }",
    ),
}


@pytest.mark.parametrize("name", sorted(REPRS))
def test_reprs_of_the_three_stages(name):
    system = kelvo.read(str(EXAMPLES / f"{name}.kelvo"))
    normal = kelvo.normalize(system)
    scheduled = normal.schedule(LEGAL[name])
    for obj, expected in zip([system, normal, scheduled], REPRS[name]):
        assert entries(repr(obj)) == entries(expected)


def test_repr_of_a_system_without_bodies():
    source = "affine e [N] -> { : N > 0 }\n  outputs Y : {[i] : 0 <= i < N};\n."
    system = kelvo.parse(source)
    assert repr(system) == "{\n}"
    assert repr(kelvo.normalize(system)) == "{\n}"


def test_schedule_returns_a_new_scheduled_system():
    normal = normalized("matmul")
    before = repr(normal)
    scheduled = normal.schedule(text=LEGAL["matmul"])
    assert type(scheduled) is _kelvo.ScheduledSystem
    assert repr(normal) == before
    # The printers see the same system; the mapping plays no part in them.
    for printer in [kelvo.show, kelvo.ashow, kelvo.print]:
        assert printer(scheduled) == printer(normal)
    # Scheduling again gives an independent object.
    again = normal.schedule("{ C__init[i,j] -> [j,i,0]; C__reduce[i,j,k] -> [j,i,k+1] }")
    assert entries(repr(scheduled)) == entries(REPRS["matmul"][2])
    assert "C__init[i, j] -> [j, i, 0]" in repr(again)


MAPPING_ERRORS = [
    ("", "'C__reduce' reads 'C__init' but the schedule doesn't guarantee the producer instance "
         "runs strictly before the consumer instance that reads it. For instance, "
         "C__reduce[0, 0, 0] reads C__init[0, 0], which the schedule runs at the same time or "
         "later (at N = 1); the identity schedule cannot run this system: give a target mapping, "
         "or use schedule_auto()"),
    ("{ C[i,j] -> [i,j] }", "target mapping mentions unknown statement 'C' — known statements: "
                            "C__init, C__reduce"),
    ("{ C__init[i,j] -> [i,j,0] : i > 0; C__reduce[i,j,k] -> [i,j,k+1] }",
     "target mapping for statement 'C__init' doesn't cover its whole domain — a "
     "partially-specified schedule for a mentioned statement is an error, not a silent "
     "partial-identity fallback"),
    ("{ C__init[i,j] -> [0] }", "target mapping for statement 'C__init' is not injective — two "
                                "instances would land on the same schedule-space point, making "
                                "their relative order undefined"),
    ("{ C__init[i,j] -> [i,j]; C__reduce[i,j,k] -> [i,j,k] }",
     "target mapping statements don't share one schedule-space width — 'C__reduce' has width 3, "
     "but 'C__init' has width 2; every *mentioned* statement must map into exactly the same "
     "width — pad the narrower one by hand"),
    ("{ C__init[i,j] -> [i,j,0] }; { C__reduce[i,j,k] -> [i,j,k+1] }",
     "target mapping failed to parse: unexpected text "
                                            "after the union map"),
    ("{ C__init[i,j] -> [i,j,0] }\0{ C__reduce[i,j,k] -> [0] }",
     "target mapping failed to parse: the text contains a NUL byte"),
    # GMP stops the process on a division by zero that isl would compute while reading.
    ("{ C__init[i,j] -> [i,j,3 // 0]; C__reduce[i,j,k] -> [i,j,k+1] }",
     "target mapping failed to parse: isl text divides by zero"),
    # No schedule needs tuples this wide, and isl slows down steeply with them.
    ("{ C__init[i,j] -> [i,j" + ", 0" * 63 + "]; C__reduce[i,j,k] -> [i,j,k" + ", 1" * 62 + "] }",
     "target mapping failed to parse: isl text has a tuple of more than 64 entries"),
]


@pytest.mark.parametrize("text, message", MAPPING_ERRORS)
def test_rejected_mappings_raise_schedule_error_with_the_bare_message(text, message):
    normal = normalized("matmul")
    with pytest.raises(kelvo.ScheduleError) as caught:
        normal.schedule(text)
    assert str(caught.value) == message
    # Nothing changed: the same system schedules fine afterwards.
    assert entries(repr(normal.schedule(LEGAL["matmul"]))) == entries(REPRS["matmul"][2])


@pytest.mark.parametrize("text", ["{ C__init[i,j] -> ", "{ C__init[i,j] }", "C__init -> [0]",
                                  "[" * 5000, "{ C__init[i,j] -> [i,j,0] }}"])
def test_text_isl_cannot_read_is_a_schedule_error(text):
    with pytest.raises(kelvo.ScheduleError, match="^target mapping failed to parse: .+"):
        normalized("matmul").schedule(text)


def test_isl_failures_and_unsupported_systems_are_value_errors():
    # A fragment whose arity differs from the statement's domain is the mapping's fault, not isl's.
    with pytest.raises(kelvo.ScheduleError, match="^target mapping gives statement 'C__init' 1 "
                                                  "index, but C__init has 2 dimensions"):
        normalized("matmul").schedule("{ C__init[i] -> [i, 0, 0] }")
    use = ("affine u [N] -> { : N > 0 }\n  inputs X : {[i] : 0 <= i < N};\n"
           "  outputs Y : {[i] : 0 <= i < N};\n  let (Y) = T[N](X);\n.")
    normal = kelvo.normalize(kelvo.parse(use))
    for call in [lambda: normal.schedule(""), lambda: repr(normal)]:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == "unsupported: UseEquation has no codegen backend"
    empty = kelvo.normalize(kelvo.parse("affine e [N] -> { : N > 0 }\n  outputs Y : {[i] : 0 <= i "
                                        "< N};\n."))
    with pytest.raises(ValueError, match="^unsupported: system has no bodies to generate code "
                                         "for$"):
        empty.schedule("")


def test_schedule_error_is_an_exception_but_not_a_value_error():
    assert _kelvo.ScheduleError.__module__ == "_kelvo"
    assert _kelvo.ScheduleError.__qualname__ == "ScheduleError"
    assert _kelvo.ScheduleError.__bases__ == (Exception,)
    assert _kelvo.ScheduleError.__doc__ is None
    normal = normalized("prefix_sum")
    try:
        try:
            normal.schedule("{ S[i] -> [-i] }")
        except ValueError:
            pytest.fail("ValueError caught a ScheduleError")
    except Exception as error:
        assert type(error) is _kelvo.ScheduleError
        assert str(error) == ("'S' reads 'S' but the schedule doesn't guarantee the producer "
                              "instance runs strictly before the consumer instance that reads it. "
                              "For instance, S[1] reads S[0], which the schedule runs at the same "
                              "time or later (at N = 2)")
    else:
        pytest.fail("no exception")


def test_nested_reduction_is_hoisted_before_scheduling():
    source = ("affine r [N] -> { : N > 0 }\n"
              "  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};\n"
              "  outputs Y : {[i] : 0 <= i < N};\n"
              "  let Y[i] = reduce(+, [j], X[i, j]) * 2[];\n.")
    normal = kelvo.normalize(kelvo.parse(source))
    # The hoisted reduction is a local with an init and an update statement of its own.
    _, names = entries(repr(normal))
    statements = sorted(entry.split("[")[0] for entry in names)
    assert statements[0] == "Y" and len(statements) == 3
    local = statements[1].removesuffix("__init")
    assert statements[1:] == [local + "__init", local + "__reduce"]
    mapping = (f"{{ {local}__init[i] -> [i,0,0]; {local}__reduce[i,j] -> [i,1,j]; "
               f"Y[i] -> [i,2,0] }}")
    assert "Y[i] -> [i, 2, 0]" in repr(normal.schedule(mapping))
    with pytest.raises(kelvo.ScheduleError, match=f"^'Y' reads '{local}__reduce'"):
        normal.schedule(mapping.replace("Y[i] -> [i,2,0]", "Y[i] -> [i,1,0]"))


def test_schedule_arguments():
    normal = normalized("prefix_sum")
    assert str(inspect.signature(normal.schedule)) == "(text)"
    assert str(inspect.signature(_kelvo.NormalizedSystem.schedule)) == "(self, /, text)"
    with pytest.raises(TypeError, match="argument 'text'"):
        normal.schedule(b"")
    with pytest.raises(TypeError):
        normal.schedule()
    with pytest.raises(TypeError):
        _kelvo.NormalizedSystem.schedule(kelvo.read(str(EXAMPLES / "prefix_sum.kelvo")), "")
    assert not hasattr(kelvo.read(str(EXAMPLES / "prefix_sum.kelvo")), "schedule")
    assert not hasattr(normal.schedule(""), "schedule")


def test_scheduled_system_docstrings():
    assert _kelvo.ScheduledSystem.__doc__ == (
        "The output of `NormalizedSystem.schedule(text)` — a validated, legality-checked\n"
        "target mapping has been applied. `ScheduledSystem.__repr__` reflects the schedule that "
        "was\nactually loaded, not the identity default.")
    assert _kelvo.NormalizedSystem.schedule.__doc__ == (
        "Parses, validates, and legality-checks `text` against `self` — a clone of\n"
        "`self`'s own underlying system, never `self` itself, so a rejected schedule leaves "
        "nothing\nto roll back (there's no mutation to undo in the first place). Validation only "
        "— no codegen\nruns here; `generate()` is a separate, possibly-never-called step.")


# Loop generation for floors of many unrelated divisors runs for hours, well inside the operation
# budget: each step works on numbers that grow large.
MANY_FLOORS = (
    "{ C__init[i, j] -> [0, 0, 0, 0, 0, 0, 0, 0, 0, i, j, 0]; C__reduce[i, j, k] -> [1, "
    + ", ".join(f"floor(({e}) / {d})" for e, d in zip(
        ["i", "j", "k", "i + j", "j + k", "i + k", "i + j + k", "i - j"], [3, 5, 7, 11, 13, 17, 19, 23]))
    + ", i, j, k] }"
)


def test_ctrl_c_stops_a_long_generation():
    normal = normalized("matmul")
    scheduled = normal.schedule(MANY_FLOORS)
    program = kelvo.generate(normal.schedule(LEGAL["matmul"]))
    with ctrl_c_after(0.5):
        kelvo.generate(scheduled)
    # The systems of the interrupted context work as before.
    assert kelvo.generate(normal.schedule(LEGAL["matmul"])) == program


# A local named like the statement that initialises a reduction.
INIT_NAMED_LOCAL = """affine s [N] -> { : N > 0 }
  inputs X : {[i, j] : 0 <= i < N and 0 <= j < N};
  outputs C : {[i] : 0 <= i < N};
  locals C__init : {[i] : 0 <= i < N};
  let C[i] = reduce(+, [j], X[i, j]) + C__init[i];
    C__init[i] = X[i, i];
.
"""


def test_a_reductions_statements_are_named_apart_from_the_variables():
    np = pytest.importorskip("numpy")
    system = kelvo.parse(INIT_NAMED_LOCAL.replace(" + C__init[i]", ""))
    normalized = kelvo.normalize(system)
    assert "C__init_[" in repr(normalized) and "C__init[" in repr(normalized)
    scheduled = normalized.schedule("{ C__init_[i] -> [0, i, 0]; C__reduce[i, j] -> [1, i, j]; "
                                    "C__init[i] -> [2, i, 0] }")
    x = np.arange(9, dtype=np.float32).reshape(3, 3)
    expected = kelvo.evaluate(system, {"N": 3}, {"X": x})["C"]
    np.testing.assert_array_equal(kelvo.build(scheduled)(3, x), expected)


FROM_THREE = """affine s [N] -> { : N > 2 }
  inputs X : {[i] : 0 <= i < N};
  outputs B : {[i] : 0 <= i < N};
  locals A : {[i] : 0 <= i < N};
  let A[i] = X[i] * 2[]; B[i] = A[i] + 1[];
."""


@pytest.mark.parametrize("mapping", [
    "[N] -> { A[i] -> [i, 0]; B[i] -> [i + N - 2, 1] }",
    "[N] -> { A[i] -> [N - i, 0]; B[i] -> [2N - 2 - i, 1] }",
])
def test_a_mapping_legal_only_under_the_parameter_domain_runs(mapping):
    # B[i] runs N - 2 steps after A[i]: too early for N <= 2, which the system excludes.
    np = pytest.importorskip("numpy")
    system = kelvo.parse(FROM_THREE)
    program = kelvo.build(kelvo.normalize(system).schedule(mapping))
    for n in (3, 4, 9):
        x = np.arange(n, dtype=np.float32)
        np.testing.assert_array_equal(program(n, x), kelvo.evaluate(system, {"N": n}, {"X": x})["B"])


def test_a_refusal_gives_its_example_inside_the_parameter_domain():
    normalized = kelvo.normalize(kelvo.parse(FROM_THREE))
    with pytest.raises(kelvo.ScheduleError, match=r"For instance, B\[0\] reads A\[0\], .* \(at N = 3\)"):
        normalized.schedule("[N] -> { A[i] -> [i, 1]; B[i] -> [i + N - 3, 0] }")

"""Long systems of plain equations compile: the bounds on polyhedral work grow with the system.
Wide spaces are bounded instead."""

import numpy as np
import pytest

import kelvo


def chain(n: int) -> str:
    """n equations, each reading the one before it, shifted, in a case split."""
    lines = ["affine chain [N] -> { : N > 2 }", "  inputs", "    X : {[i] : 0 <= i < N};", "  outputs"]
    lines.append(f"    Y{n} : {{[i] : 0 <= i < N}};")
    lines.append("  locals")
    lines += [f"    Y{k} : {{[i] : 0 <= i < N}};" for k in range(1, n)]
    lines += ["  let", "    Y1[i] = X[i];"]
    lines += [
        f"    Y{k}[i] = case {{ {{: i = 0}} : Y{k - 1}[i]; {{: i > 0}} : Y{k - 1}[i - 1] + X[i]; }};"
        for k in range(2, n + 1)
    ]
    return "\n".join(lines) + "\n.\n"


def test_a_long_system_is_analysed():
    # A fixed budget per compile refused this plain system as "too complex".
    system = kelvo.parse(chain(4000))
    assert "Y4000 = case {" in kelvo.show(system)


def test_a_long_system_is_scheduled_and_generated():
    # A fixed budget per call refused scheduling or generation from about 2000 equations on.
    n = 2000
    mapping = "[N] -> { " + "; ".join(f"Y{k}[i] -> [{k}, i]" for k in range(1, n + 1)) + " }"
    scheduled = kelvo.normalize(kelvo.parse(chain(n))).schedule(mapping)
    text = kelvo.generate(scheduled)
    assert text.count("for (") == n


def box(names: list[str]) -> str:
    return "{[" + ", ".join(names) + "] : " + " and ".join(f"0 <= {n} < N" for n in names) + "}"


def shifted_sum(dims: int, reduced: int = 0, params: int = 1) -> str:
    """Y = A + 1 over a box of `dims` indices, summed over `reduced` more; `params` parameters."""
    idx = [f"i{q}" for q in range(dims)]
    red = [f"k{q}" for q in range(reduced)]
    value = f"A[{', '.join(idx + red)}] + 1[]"
    if red:
        value = f"reduce(+, [{', '.join(red)}], {value})"
    names = ["N"] + [f"P{q}" for q in range(1, params)]
    return (
        f"affine wide [{', '.join(names)}] -> {{ : " + " and ".join(f"{n} > 0" for n in names) + " }\n"
        f"  inputs A : {box(idx + red)};\n"
        f"  outputs Y : {box(idx)};\n"
        f"  let Y[{', '.join(idx)}] = {value};\n.\n"
    )


def test_sixteen_dimensions_compile_and_compute():
    system = kelvo.normalize(kelvo.parse(shifted_sum(15, reduced=1, params=16)))
    idx = ", ".join(f"i{q}" for q in range(15))
    scheduled = system.schedule(f"{{ Y__init[{idx}] -> [{idx}, 0]; Y__reduce[{idx}, k0] -> [{idx}, k0 + 1] }}")
    # One loop per dimension; the two innermost are separated into pieces, which may add a copy
    # of them for parameter values where the reduction is empty, but never a copy per level.
    assert 16 <= kelvo.generate(scheduled).count("for (") <= 32
    program = kelvo.build(scheduled, flags=("-O0",))
    sizes = {"N": 2, **{f"P{q}": 1 for q in range(1, 16)}}
    a = np.arange(2**16, dtype=np.float32).reshape((2,) * 16)
    assert np.array_equal(program(**sizes, A=a), (a + 1).sum(axis=15))


# Loop generation slows down faster than the cube of the depth; wider spaces are refused where
# they are written, before any polyhedral work.
@pytest.mark.parametrize(
    "source, what, located",
    [
        (shifted_sum(17), "dimensions in one space", ["{[i0, i1, i2", "{[i0, i1, i2"]),
        # A reduction's body has the indices of its context and its own.
        (shifted_sum(14, reduced=3), "dimensions in one space", ["reduce(+, [k0, k1, k2]", "{[i0, i1, i2"]),
        (shifted_sum(2, params=17), "parameters", ["[N, P1, P2"]),
    ],
    ids=["indices", "reduction", "parameters"],
)
def test_more_than_sixteen_dimensions_are_refused_where_written(source, what, located):
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(source)
    message = f"more than 16 {what} (at most 16 are supported)"
    assert [fault.message for fault in caught.value.errors] == [message] * len(located)
    found = [source.encode()[f.start:f.end].decode() for f in caught.value.errors]
    assert all(text.startswith(start) for text, start in zip(sorted(found), located))

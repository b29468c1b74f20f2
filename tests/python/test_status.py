"""generate(..., status=True): the function returns a status instead of ending the process when a
local cannot be had, frees what it allocated before, prints nothing, and otherwise computes what
the plain program computes. The C is compiled warning-free with every compiler found; its malloc
and free go through counters of the test's own that can make one allocation fail."""

import ctypes

import numpy as np
import pytest

import cbuild
import kelvo
from conftest import REPO

DATA = REPO / "tests" / "data" / "codegen_status"
COMPILERS = cbuild.compilers()
LONG_MAX = 2**63 - 1
OK, ALLOCATION_FAILED, SIZE_OVERFLOW = 0, 1, 2

# malloc and free of the program, counted: how many allocations were asked for, how many blocks
# are still live, and which allocation (from 0) gives NULL. malloc(0) gives NULL too, as the C
# standard allows: that is no failure of the program.
COUNTING_ALLOCATOR = r"""
#undef malloc
#undef free
#include <stdlib.h>
long counted_calls;
long counted_live;
long counted_fail_at = -1;
void* counted_malloc(size_t bytes) {
    long call = counted_calls++;
    if (call == counted_fail_at || bytes == 0) {
        return NULL;
    }
    void* block = malloc(bytes);
    counted_live += block != NULL;
    return block;
}
void counted_free(void* block) {
    counted_live -= block != NULL;
    free(block);
}
"""
COUNTING_FLAGS = (*cbuild.WARNING_FLAGS, "-Dmalloc=counted_malloc", "-Dfree=counted_free")

# One local over N: no elements at N = 0.
EMPTY_LOCAL = """affine twice [N] -> { : N >= 0 }
  inputs
    X : {[i] : 0 <= i < N};
  outputs
    Y : {[i] : 0 <= i < N};
  locals
    P : {[i] : 0 <= i < N};
  let
    P[i] = X[i] * 2[];
    Y[i] = P[i];
.
"""


class Counted:
    """A status program whose allocations are counted."""

    def __init__(self, text, function, compiler, directory):
        self.program = cbuild.build(
            text, function, compiler, [COUNTING_ALLOCATOR], directory, COUNTING_FLAGS, status=True
        )
        self._counters = {
            name: ctypes.c_long.in_dll(self.program.library, f"counted_{name}")
            for name in ("calls", "live", "fail_at")
        }

    def call(self, params, arrays, fail_at=-1):
        self._counters["calls"].value = 0
        self._counters["live"].value = 0
        self._counters["fail_at"].value = fail_at
        status = self.program.call(params, arrays)
        return status, self._counters["calls"].value, self._counters["live"].value


def spread_program(contract):
    system = kelvo.normalize(kelvo.read(str(DATA / "locals.kelvo")))
    return system.schedule((DATA / "locals.mapping").read_text(encoding="utf-8")), contract


@pytest.fixture(params=COMPILERS)
def compiler(request):
    return request.param


def counted_spread(contract, compiler, directory):
    scheduled, contract = spread_program(contract)
    return Counted(kelvo.generate(scheduled, contract=contract, status=True), "spread", compiler, directory)


@pytest.fixture(params=[False, True], ids=["full", "contracted"])
def spread(request, compiler, tmp_path):
    return counted_spread(request.param, compiler, tmp_path / compiler)


@pytest.fixture
def full_spread(compiler, tmp_path):
    return counted_spread(False, compiler, tmp_path / compiler)


def spread_reference(x, t_steps):
    p = x * x
    return p * np.float32(0.5) ** t_steps + p.max()


def test_a_run_that_succeeds_returns_0_and_frees_everything(spread, capfd):
    x = np.linspace(-1.0, 2.0, 7, dtype=np.float32)
    y = np.zeros(7, np.float32)
    assert spread.call([3, 7], [x, y]) == (OK, 3, 0)
    np.testing.assert_allclose(y, spread_reference(x, 3), rtol=1e-6)
    assert capfd.readouterr().out == ""


def check_failure(program, capfd, t_steps, n, fail_at, status, calls):
    x = np.ones(n, np.float32)
    y = np.zeros(n, np.float32)
    assert program.call([t_steps, n], [x, y], fail_at) == (status, calls, 0)
    assert not y.any()  # nothing was evaluated
    assert capfd.readouterr().out == ""
    # The failure left nothing behind: the next call runs normally.
    assert program.call([2, n], [x, y]) == (OK, 3, 0)
    np.testing.assert_allclose(y, spread_reference(x, 2), rtol=1e-6)


# (the allocation made to fail, the allocations asked for); T = 3 and N = 5.
ALLOCATION_FAILURES = [
    ("P fails", 0, 1),
    ("H fails, P is freed", 1, 2),
    ("S fails, P and H are freed", 2, 3),
]


@pytest.mark.parametrize("label, fail_at, calls", ALLOCATION_FAILURES, ids=[f[0] for f in ALLOCATION_FAILURES])
def test_an_allocation_that_fails_is_status_1_and_leaves_nothing_allocated(spread, capfd, label, fail_at, calls):
    check_failure(spread, capfd, 3, 5, fail_at, ALLOCATION_FAILED, calls)


def test_an_extent_that_overflows_is_status_2_even_when_contracted(spread, capfd):
    # T - 0 + 1 overflows long before any product is taken.
    check_failure(spread, capfd, LONG_MAX, 4, -1, SIZE_OVERFLOW, 1)


# (T, N, the status, the allocations asked for) of the full program, where H holds T + 1 planes.
TOO_BIG = [
    # 4 * (2^61 + 1) * 4 bytes: the product wraps to a few bytes without the checks.
    ("the bytes of H overflow", 2**61, 4, SIZE_OVERFLOW, 1),
    ("the bytes of H overflow by a factor of N", 2**58, 2**8, SIZE_OVERFLOW, 1),
    # 2^45 * 4 * 4 bytes fit size_t but no address space: malloc itself says no.
    ("H is too big for the machine", 2**45, 4, ALLOCATION_FAILED, 2),
]


@pytest.mark.parametrize("label, t_steps, n, status, calls", TOO_BIG, ids=[f[0] for f in TOO_BIG])
def test_storage_too_big_is_a_status_and_leaves_nothing_allocated(full_spread, capfd, label, t_steps, n, status, calls):
    check_failure(full_spread, capfd, t_steps, n, -1, status, calls)


def test_a_local_without_elements_is_no_allocation_failure(compiler, tmp_path):
    scheduled = kelvo.normalize(kelvo.parse(EMPTY_LOCAL)).schedule("{ P[i] -> [0, i]; Y[i] -> [1, i] }")
    text = kelvo.generate(scheduled, status=True)
    program = Counted(text, "twice", compiler, tmp_path / compiler)
    empty = np.zeros(0, np.float32)
    assert program.call([0], [empty, empty]) == (OK, 1, 0)
    x, y = np.arange(3, dtype=np.float32), np.zeros(3, np.float32)
    assert program.call([3], [x, y]) == (OK, 1, 0)
    assert y.tolist() == [0, 2, 4]


def test_the_status_function_differs_from_the_plain_one_only_where_it_must():
    scheduled, _ = spread_program(False)
    plain = kelvo.generate(scheduled)
    text = kelvo.generate(scheduled, status=True)
    assert kelvo.generate(scheduled, status=False) == plain
    assert "int spread(long _local_T, long _local_N, float* _local_X, float* _local_Y);\n" in text
    assert "void spread(long _local_T, long _local_N, float* _local_X, float* _local_Y);\n" in plain
    for word in ("printf", "exit", "mallocCheck"):
        assert word not in text
        assert word in plain
    # The loops that evaluate the system are the same.
    evaluate = "\t// Evaluate every statement, in schedule order.\n"
    free = "\t// Free all allocated memory.\n"
    assert text.split(evaluate)[1].split(free)[0] == plain.split(evaluate)[1].split(free)[0]

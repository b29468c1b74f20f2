"""A failed call leaves nothing behind; a dropped system releases its IR."""

import os
import tracemalloc

import pytest

from conftest import EXAMPLES, UNDEFINED_READ
from kelvo import _kelvo


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect_failure(call, *args):
    try:
        call(*args)
    except ValueError:
        return
    raise AssertionError("the call did not fail")


def expect_schedule_error(call, *args):
    try:
        call(*args)
    except _kelvo.ScheduleError:
        return
    raise AssertionError("the call did not fail")


NORMALIZED = _kelvo.normalize(_kelvo.read(str(EXAMPLES / "matmul.kelvo")))
MATMUL_MAPPING = "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"


@pytest.mark.skipif(
    os.environ.get("KELVO_SANITIZED") == "1",
    reason="AddressSanitizer keeps freed memory in quarantine, so resident memory grows",
)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda src: expect_failure(_kelvo.parse, src + "\n''"), id="syntax-errors"),
        pytest.param(lambda src: expect_failure(_kelvo.parse, UNDEFINED_READ), id="diagnostics"),
        pytest.param(lambda src: expect_failure(_kelvo.read, "/nonexistent/x.kelvo"), id="read"),
        pytest.param(lambda src: _kelvo.print(_kelvo.parse(src)), id="parse-and-drop"),
        pytest.param(lambda src: repr(NORMALIZED.schedule(MATMUL_MAPPING)), id="schedule-and-repr"),
        pytest.param(lambda src: expect_schedule_error(NORMALIZED.schedule, ""), id="illegal"),
        pytest.param(lambda src: expect_schedule_error(NORMALIZED.schedule, "{ C[i] -> [i] }"),
                     id="invalid"),
    ],
)
def test_repeated_calls_do_not_grow(call, matmul_source):
    for _ in range(100):  # warm up caches and allocator pools
        call(matmul_source)
    tracemalloc.start()
    try:
        rss_before = resident_bytes()
        python_before = tracemalloc.get_traced_memory()[0]
        for _ in range(4000):
            call(matmul_source)
        python_growth = tracemalloc.get_traced_memory()[0] - python_before
        rss_growth = resident_bytes() - rss_before
    finally:
        tracemalloc.stop()
    # Generous bounds: a steady state stays far below them, while a leaked system (a few KiB
    # each even for the smallest one) or a leaked Python object per call exceeds them.
    assert python_growth < 64 * 1024
    assert rss_growth < 4 * 1024 * 1024

"""Resident memory stays flat over many succeeding and failing calls of every stage."""

import os

import numpy as np
import pytest

import kelvo
from conftest import EXAMPLES, UNDEFINED_READ


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect(call, error):
    try:
        call()
    except error:
        return
    raise AssertionError("the call did not fail")


def stage_calls():
    source = (EXAMPLES / "prefix_sum.kelvo").read_text(encoding="utf-8")
    system = kelvo.parse(source)
    normalized = kelvo.normalize(system)
    x = np.arange(6, dtype=np.float32)
    calls = [
        lambda: kelvo.parse(source),
        lambda: expect(lambda: kelvo.parse(source + "\n''"), ValueError),
        lambda: expect(lambda: kelvo.parse(UNDEFINED_READ), ValueError),
        lambda: kelvo.normalize(system),
        lambda: expect(lambda: kelvo.normalize(normalized), TypeError),
        lambda: kelvo.evaluate(system, {"N": 6}, {"X": x}),
        lambda: kelvo.evaluate(normalized, {"N": 6}, {"X": x}),
        lambda: expect(lambda: kelvo.evaluate(system, {"N": 0}, {"X": x}), ValueError),
        lambda: expect(lambda: kelvo.evaluate(system, {"N": 6}, {"X": x[:2]}), ValueError),
    ]
    if hasattr(normalized, "schedule"):
        calls += [
            lambda: normalized.schedule("[N] -> { S[i] -> [i] }"),
            lambda: expect(lambda: normalized.schedule("[N] -> { S[i] -> [-i] }"), kelvo.ScheduleError),
            lambda: expect(lambda: normalized.schedule("{ S[i] -> "), kelvo.ScheduleError),
        ]
    if hasattr(kelvo, "generate"):
        calls += [
            lambda: kelvo.generate(normalized),
            lambda: expect(lambda: kelvo.generate(system), TypeError),
        ]
    return calls


@pytest.mark.skipif(
    os.environ.get("KELVO_SANITIZED") == "1",
    reason="AddressSanitizer keeps freed memory in quarantine, so resident memory grows",
)
def test_ten_thousand_calls_of_every_stage_keep_memory_flat():
    calls = stage_calls()
    for n in range(500):  # warm up caches and allocator pools
        calls[n % len(calls)]()
    before = resident_bytes()
    for n in range(10_000):
        calls[n % len(calls)]()
    growth = resident_bytes() - before
    # Generous: a leaked system or isl object per call (a few KiB each) exceeds it many times.
    assert growth < 4 * 1024 * 1024, f"resident memory grew by {growth} bytes"

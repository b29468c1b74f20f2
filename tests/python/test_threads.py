"""Objects stay on the thread that created them."""

import gc
import sys
import threading

import pytest

from kelvo import _kelvo

SENT = "kelvo.System belongs to the thread that made it and cannot be used on another thread"
DROPPED = "kelvo.System belongs to the thread that made it; released on another thread, its storage is kept"
MATMUL_MAPPING = "{ C__init[i,j] -> [i,j,0]; C__reduce[i,j,k] -> [i,j,k+1] }"


def run_in_thread(function):
    outcome = {}

    def target():
        try:
            outcome["value"] = function()
        except Exception as error:  # what ordinary user code would write
            outcome["exception"] = error.with_traceback(None)  # no frame cycle to keep objects
        except BaseException as error:
            outcome["base_exception"] = error.with_traceback(None)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what reaches sys.unraisablehook during the test."""
    # Garbage collection may run on any thread, and dropping an object there is reported too:
    # clear what earlier tests left in reference cycles and keep the collector out of the way.
    gc.collect()
    gc.disable()
    reported = []
    monkeypatch.setattr(
        sys, "unraisablehook", lambda report: reported.append((report.exc_type, str(report.exc_value)))
    )
    yield reported
    gc.enable()


@pytest.mark.parametrize("name", ["print", "show", "ashow"])
def test_use_from_another_thread_raises_internal_error(system, name):
    function = getattr(_kelvo, name)
    outcome = run_in_thread(lambda: function(system))
    assert "exception" not in outcome and "value" not in outcome
    error = outcome["base_exception"]
    assert type(error) is _kelvo.InternalError
    assert str(error) == SENT
    # The owner can still use it.
    assert function(system) == function(system)


def generate_or_refusal(system):
    """The generated program, or the message refusing the identity schedule."""
    try:
        return _kelvo.generate(system)
    except _kelvo.ScheduleError as refusal:
        return str(refusal)


@pytest.mark.parametrize(
    "stage, use",
    [
        ("System", repr),
        ("NormalizedSystem", repr),
        ("NormalizedSystem", lambda normal: normal.schedule(MATMUL_MAPPING)),
        ("ScheduledSystem", repr),
        ("ScheduledSystem", _kelvo.show),
        ("NormalizedSystem", lambda normal: generate_or_refusal(normal)),
        ("ScheduledSystem", _kelvo.generate),
    ],
)
def test_later_stages_stay_on_their_thread(system, stage, use):
    objects = {"System": system}
    objects["NormalizedSystem"] = _kelvo.normalize(system)
    objects["ScheduledSystem"] = objects["NormalizedSystem"].schedule(MATMUL_MAPPING)
    outcome = run_in_thread(lambda: use(objects[stage]))
    error = outcome["base_exception"]
    assert type(error) is _kelvo.InternalError
    assert str(error) == f"kelvo.{stage} belongs to the thread that made it and cannot be used on another thread"
    use(objects[stage])


def test_objects_made_on_a_thread_work_there(matmul_source, system):
    outcome = run_in_thread(lambda: _kelvo.show(_kelvo.parse(matmul_source)))
    assert outcome == {"value": _kelvo.show(system)}


def test_drop_on_another_thread_is_reported_unraisable(unraisable, matmul_source):
    holder = [_kelvo.parse(matmul_source)]

    def drop_last_reference():
        holder.pop()

    assert run_in_thread(drop_last_reference) == {"value": None}
    assert unraisable == [(RuntimeError, DROPPED)]


def test_drop_on_the_owning_thread_reports_nothing(unraisable, matmul_source):
    outcome = run_in_thread(lambda: _kelvo.show(_kelvo.parse(matmul_source)))
    assert "value" in outcome
    assert unraisable == []


def test_a_later_thread_is_another_thread(unraisable, matmul_source):
    # Thread identifiers of finished threads are reused; ownership must not be.
    made = run_in_thread(lambda: _kelvo.parse(matmul_source))["value"]
    for _ in range(5):
        outcome = run_in_thread(lambda: _kelvo.show(made))
        assert str(outcome["base_exception"]) == SENT
    with pytest.raises(_kelvo.InternalError, match="^" + SENT + "$"):
        _kelvo.print(made)
    del made  # on the main thread, which never owned it
    assert unraisable == [(RuntimeError, DROPPED)]

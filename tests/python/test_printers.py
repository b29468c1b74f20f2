"""`print`, `show` and `ashow` return what the printers produce for the lowered system."""

import pathlib

import pytest

from conftest import REPO
from kelvo import _kelvo

DATA = REPO / "tests" / "data"


def sections(text):
    """The "## name" sections of a golden file."""
    found = {}
    name = None
    for line in text.splitlines(keepends=True):
        if line.startswith("## "):
            name = line[3:].strip()
            found[name] = ""
        else:
            found[name] += line
    return found


def cases(area):
    return sorted((DATA / area).glob("*.kelvo"), key=lambda p: p.name)


@pytest.mark.parametrize("source", cases("lower"), ids=lambda p: p.stem)
def test_show_and_print_match_the_printer_goldens(source: pathlib.Path):
    expected = sections(source.with_suffix(".expected").read_text(encoding="utf-8"))
    system = _kelvo.read(str(source))
    assert _kelvo.show(system) == expected["show"]
    assert _kelvo.print(system) == expected["print"]


@pytest.mark.parametrize("source", cases("ashow"), ids=lambda p: p.stem)
def test_ashow_matches_its_golden(source: pathlib.Path):
    system = _kelvo.parse(source.read_text(encoding="utf-8"))
    assert _kelvo.ashow(system) == source.with_suffix(".expected").read_text(encoding="utf-8")


def test_printing_leaves_the_system_as_it_was(system):
    first = (_kelvo.print(system), _kelvo.show(system), _kelvo.ashow(system))
    assert first == (_kelvo.print(system), _kelvo.show(system), _kelvo.ashow(system))

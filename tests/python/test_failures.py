"""The ValueErrors of `parse` and `read`: one message per failing stage."""

import re

import pytest

from conftest import UNDEFINED_READ
from kelvo import _kelvo


@pytest.mark.parametrize(
    "source, message",
    [
        ("", "no systems found in source"),
        ("  \n\t// only a comment\n/* and a block */\n", "no systems found in source"),
        ("// x\n''", "2 syntax error(s):\n5..6: invalid character\n6..7: invalid character"),
        # Offsets count bytes: the two-byte é shifts them by two.
        ("// \u00e9\n''", "2 syntax error(s):\n6..7: invalid character\n7..8: invalid character"),
        # isl would read 3/0 as an infinite value, which evaluates to nothing meaningful.
        (UNDEFINED_READ.replace("Z[i]", "val {3/0}"), "1 diagnostic(s):\nisl text divides by zero"),
    ],
)
def test_parse_failures(source, message):
    with pytest.raises(ValueError) as caught:
        _kelvo.parse(source)
    assert str(caught.value) == message


def counted_lines(message, what):
    head, _, rest = message.partition("\n")
    match = re.fullmatch(r"(\d+) " + re.escape(what), head)
    assert match, message
    lines = rest.split("\n")
    assert int(match.group(1)) == len(lines), message
    return lines


def test_syntax_errors_anywhere_fail_the_whole_source(matmul_source):
    # The first system is fine; the error after it still fails the call.
    with pytest.raises(ValueError) as caught:
        _kelvo.parse(matmul_source + "\naffine broken [N] -> { : N > 0 }\n")
    lines = counted_lines(str(caught.value), "syntax error(s):")
    for line in lines:
        start, end = map(int, re.match(r"(\d+)\.\.(\d+): .", line).groups())
        assert len(matmul_source.encode()) <= start <= end


def test_diagnostics_are_listed():
    with pytest.raises(ValueError) as caught:
        _kelvo.parse(UNDEFINED_READ)
    lines = counted_lines(str(caught.value), "diagnostic(s):")
    assert "'Z' is not defined" in lines


def test_only_the_first_or_the_named_system_is_compiled(matmul_source):
    # A later system that analysis would refuse is ignored, without a name or with the first's.
    for name in (None, "matmul"):
        assert _kelvo.show(_kelvo.parse(matmul_source + UNDEFINED_READ, name=name)) == _kelvo.show(
            _kelvo.parse(matmul_source)
        )


ESCAPES = str.maketrans({"\\": "\\\\", '"': '\\"', "\t": "\\t", "\0": "\\0"})


def test_read_failures(tmp_path):
    invalid = tmp_path / "latin1.kelvo"
    invalid.write_bytes("// caf\u00e9\n".encode("latin-1"))
    odd = str(tmp_path / 'we"ird\\na\tme')
    cases = [
        (str(tmp_path / "missing.kelvo"), "No such file or directory (os error 2)"),
        (str(tmp_path), "Is a directory (os error 21)"),
        (str(invalid), "stream did not contain valid UTF-8"),
        (odd, "No such file or directory (os error 2)"),
        ("a\0b.kelvo", "file name contained an unexpected NUL byte"),
    ]
    messages = {}
    for path, description in cases:
        with pytest.raises(ValueError) as caught:
            _kelvo.read(path)
        messages[path] = str(caught.value)
        assert messages[path] == f'reading "{path.translate(ESCAPES)}": {description}'
    assert messages[odd].endswith('/we\\"ird\\\\na\\tme": No such file or directory (os error 2)')
    assert messages["a\0b.kelvo"].startswith('reading "a\\0b.kelvo": ')


def test_read_quotes_control_characters(tmp_path):
    path = str(tmp_path / "line\nfeed\x1b.kelvo")
    with pytest.raises(ValueError) as caught:
        _kelvo.read(path)
    expected = '"' + path.replace("\n", "\\n").replace("\x1b", "\\u{1b}") + '"'
    assert str(caught.value) == f"reading {expected}: No such file or directory (os error 2)"


def test_read_hands_the_text_to_the_pipeline(tmp_path):
    empty = tmp_path / "empty.kelvo"
    empty.write_text("// nothing here\n", encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        _kelvo.read(str(empty))
    assert str(caught.value) == "no systems found in source"

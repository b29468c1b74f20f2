"""The faults of a refused source as data: kelvo.CompileError and its `.errors`."""

import pytest

import kelvo
from conftest import UNDEFINED_READ


def compile_error(source):
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.parse(source)
    return caught.value


def test_compile_error_is_a_value_error_of_the_package():
    assert issubclass(kelvo.CompileError, ValueError)
    assert kelvo.CompileError.__module__ == "kelvo"
    assert kelvo.Fault.__module__ == "kelvo"
    assert ".errors" in kelvo.CompileError.__doc__
    assert "characters" in kelvo.CompileError.__doc__


def test_syntax_errors_after_multi_byte_characters():
    # "é" is two bytes and "€" three: offsets count bytes, columns count characters.
    source = "// \u00e9\u20ac\n  ''"
    error = compile_error(source)
    assert str(error) == (
        "2 syntax error(s):\n11..12: invalid character\n12..13: invalid character"
    )
    assert [tuple(fault) for fault in error.errors] == [
        ("invalid character", 11, 12, 2, 3, 2, 4, None),
        ("invalid character", 12, 13, 2, 4, 2, 5, None),
    ]
    first = error.errors[0]
    assert (first.message, first.start, first.end) == ("invalid character", 11, 12)
    assert (first.line, first.column, first.end_line, first.end_column) == (2, 3, 2, 4)
    assert first.hint is None
    # The column indexes the source line as a Python string.
    assert source.splitlines()[first.line - 1][first.column - 1] == "'"


def test_diagnostic_of_an_undeclared_name_points_at_the_reference():
    error = compile_error(UNDEFINED_READ)
    assert str(error) == "1 diagnostic(s):\n'Z' is not defined"
    [fault] = error.errors
    assert UNDEFINED_READ.encode()[fault.start:fault.end] == b"Z"
    assert (fault.line, fault.column) == (7, 12)


def test_each_diagnostic_has_its_range_in_the_message_order():
    source = """affine two [N] -> { : N > 0 }
  outputs
    Y : {[i] : 0 <= i < N};
    Z : {[i] : 0 <= i < N};
  let
    Y[i] = A[i];
    Z[i] = B[i];
.
"""
    error = compile_error(source)
    assert str(error) == "2 diagnostic(s):\n'A' is not defined\n'B' is not defined"
    assert [fault.message for fault in error.errors] == ["'A' is not defined", "'B' is not defined"]
    assert [(fault.line, fault.column) for fault in error.errors] == [(6, 12), (7, 12)]


def test_unknown_identifier_in_a_domain_is_named_at_its_position():
    source = "affine s [N] -> { : N > 0 }\n  outputs\n    Y : {[i] : 0 <= i < M};\n  let Y[i] = 1[];\n."
    error = compile_error(source)
    assert str(error) == "1 diagnostic(s):\nsyntax error: unknown identifier 'M'"
    [fault] = error.errors
    assert source[fault.start:fault.end] == "M"
    assert (fault.line, fault.column) == (3, 25)


def test_a_fault_that_lowering_met_carries_the_declaration():
    source = """affine s [N] -> { : N >= 0 }
  outputs Y : {[i] : 0 <= i < 10};
  locals Q : {[i] -> [j] : j = i};
  let Y[i] = 1[];
.
"""
    error = compile_error(source)
    assert str(error) == "1 diagnostic(s):\n'domain position' is not defined for a relation"
    [fault] = error.errors
    assert source[fault.start:fault.end] == "{[i] -> [j] : j = i}"
    assert (fault.line, fault.column) == (3, 14)


@pytest.mark.parametrize(
    "source, message",
    [("", "no systems found in source"), ("// only a comment\n", "no systems found in source")],
)
def test_failures_outside_the_source_have_no_located_faults(source, message):
    error = compile_error(source)
    assert str(error) == message
    assert error.errors == []


def test_read_carries_the_faults_of_the_file(tmp_path):
    path = tmp_path / "bad.kelvo"
    path.write_text(UNDEFINED_READ, encoding="utf-8")
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.read(str(path))
    assert str(caught.value) == "1 diagnostic(s):\n'Z' is not defined"
    assert [(fault.line, fault.column) for fault in caught.value.errors] == [(7, 12)]
    with pytest.raises(kelvo.CompileError) as caught:
        kelvo.read(str(tmp_path / "missing.kelvo"))
    assert str(caught.value).endswith("No such file or directory (os error 2)")
    assert caught.value.errors == []

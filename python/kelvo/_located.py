"""Faults with their place in the source, rendered the way C compilers show them.

A failed ``read`` or ``parse`` raises ``kelvo.CompileError`` (a ``ValueError``) whose ``errors``
hold each fault with its byte range, line and column. Older builds raise a plain ``ValueError``;
then the syntax errors' byte ranges are read back from its message.
"""

from __future__ import annotations

import dataclasses
import re

_RANGE_LINE = re.compile(r"^(\d+)\.\.(\d+): (.*)$")


@dataclasses.dataclass(frozen=True)
class Fault:
    """One fault: its message and, when known, its byte range and 1-based line and column."""

    message: str
    start: int | None = None
    end: int | None = None
    line: int | None = None
    column: int | None = None
    hint: str | None = None


def _attr(item, *names):
    for name in names:
        if isinstance(item, dict) and name in item:
            return item[name]
        if hasattr(item, name):
            return getattr(item, name)
    return None


def line_and_column(source_bytes: bytes, offset: int) -> tuple[int, int]:
    """The 1-based line and column (in characters) of a byte offset."""
    offset = max(0, min(offset, len(source_bytes)))
    before = source_bytes[:offset]
    line_start = before.rfind(b"\n") + 1
    column = len(before[line_start:].decode("utf-8", errors="replace")) + 1
    return before.count(b"\n") + 1, column


def faults_of(error: BaseException, source: str | None) -> list[Fault]:
    """The faults that a failed ``read`` or ``parse`` reports, each located when possible."""
    source_bytes = source.encode("utf-8") if source is not None else None
    items = getattr(error, "errors", None)
    faults = []
    if isinstance(items, (list, tuple)) and items:
        for item in items:
            message = _attr(item, "message", "text")
            start = _attr(item, "start")
            end = _attr(item, "end")
            byte_range = _attr(item, "range", "byte_range", "span")
            if start is None and isinstance(byte_range, (tuple, list)) and len(byte_range) == 2:
                start, end = byte_range
            line = _attr(item, "line")
            column = _attr(item, "column", "col")
            if line is None and start is not None and source_bytes is not None:
                line, column = line_and_column(source_bytes, start)
            faults.append(
                Fault(str(message if message is not None else item), start, end, line, column,
                      _attr(item, "hint"))
            )
        return faults
    lines = str(error).split("\n")
    body = lines[1:] if len(lines) > 1 and lines[0].endswith(":") else lines
    for text in body:
        match = _RANGE_LINE.match(text)
        if match and source_bytes is not None:
            start, end = int(match.group(1)), int(match.group(2))
            line, column = line_and_column(source_bytes, start)
            faults.append(Fault(match.group(3), start, end, line, column))
        else:
            faults.append(Fault(text))
    return faults


def summary(error: BaseException) -> str:
    """The first line of the failure message: "2 syntax error(s)", "1 diagnostic(s)", ..."""
    first = str(error).split("\n", 1)[0]
    return first[:-1] if first.endswith(":") else first


def _source_line(source: str, line: int) -> str:
    lines = source.split("\n")
    return lines[line - 1].rstrip("\r") if 0 < line <= len(lines) else ""


def _caret(text: str, column: int, width: int) -> str:
    # Tabs before the range stay tabs, so the caret lines up whatever the tab width.
    prefix = "".join(ch if ch == "\t" else " " for ch in text[: column - 1])
    return prefix + "^" + "~" * (width - 1)


def render(fault: Fault, source: str | None, where: str | None = None) -> str:
    """``where:line:col: message``, the source line and a caret under the range.

    ``where`` is the file name (None in a notebook cell, where the place starts at the line).
    A fault without a range is ``where: message``.
    """
    if fault.line is None or source is None:
        head = f"{where}: {fault.message}" if where else fault.message
        return head + (f"\n  hint: {fault.hint}" if fault.hint else "")
    column = fault.column or 1
    place = f"{fault.line}:{column}"
    head = f"{where}:{place}: {fault.message}" if where else f"{place}: {fault.message}"
    text = _source_line(source, fault.line)
    width = 1
    if fault.start is not None and fault.end is not None and fault.end > fault.start:
        source_bytes = source.encode("utf-8")
        covered = source_bytes[fault.start : fault.end].decode("utf-8", errors="replace")
        width = max(1, len(covered.split("\n", 1)[0]))
        width = min(width, max(1, len(text) - (column - 1)))
    gutter = f"{fault.line:5d} | "
    out = [head, gutter + text, " " * (len(gutter) - 2) + "| " + _caret(text, column, width)]
    if fault.hint:
        out.append(f"  hint: {fault.hint}")
    return "\n".join(out)


def render_all(error: BaseException, source: str | None, where: str | None = None) -> str:
    return "\n".join(render(fault, source, where) for fault in faults_of(error, source))

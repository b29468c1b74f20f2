"""Command line: ``python -m kelvo FILE``."""

import sys

from . import _kelvo


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: python -m kelvo FILE.kelvo", file=sys.stderr)
        return 2
    print(f"kelvo extension loaded from {_kelvo.__file__}; {argv[0]} is not compiled yet")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

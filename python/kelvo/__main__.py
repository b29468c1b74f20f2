"""Command line: ``python -m kelvo FILE`` loads a ``.kelvo`` file and prints the system."""

import sys

from . import _kelvo


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: python -m kelvo FILE.kelvo", file=sys.stderr)
        return 2
    try:
        system = _kelvo.read(argv[0])
        outputs = [_kelvo.show(system), _kelvo.ashow(system), _kelvo.print(system)]
    except (ValueError, _kelvo.InternalError) as error:
        print(error, file=sys.stderr)
        return 1
    sys.stdout.write("\n".join(outputs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

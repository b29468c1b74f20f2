"""Long systems of plain equations compile: the bounds on polyhedral work grow with the system."""

import kelvo


def chain(n: int) -> str:
    """n equations, each reading the one before it, shifted, in a case split."""
    lines = ["affine chain [N] -> { : N > 2 }", "  inputs", "    X : {[i] : 0 <= i < N};", "  outputs"]
    lines.append(f"    Y{n} : {{[i] : 0 <= i < N}};")
    lines.append("  locals")
    lines += [f"    Y{k} : {{[i] : 0 <= i < N}};" for k in range(1, n)]
    lines += ["  let", "    Y1[i] = X[i];"]
    lines += [
        f"    Y{k}[i] = case {{ {{: i = 0}} : Y{k - 1}[i]; {{: i > 0}} : Y{k - 1}[i - 1] + X[i]; }};"
        for k in range(2, n + 1)
    ]
    return "\n".join(lines) + "\n.\n"


def test_a_long_system_is_analysed():
    # A fixed budget per compile refused this plain system as "too complex".
    system = kelvo.parse(chain(4000))
    assert "Y4000 = case {" in kelvo.show(system)


def test_a_long_system_is_scheduled_and_generated():
    # A fixed budget per call refused scheduling or generation from about 2000 equations on.
    n = 2000
    mapping = "[N] -> { " + "; ".join(f"Y{k}[i] -> [{k}, i]" for k in range(1, n + 1)) + " }"
    scheduled = kelvo.normalize(kelvo.parse(chain(n))).schedule(mapping)
    text = kelvo.generate(scheduled)
    assert text.count("for (") == n

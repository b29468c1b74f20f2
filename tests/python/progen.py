"""A generator of random valid Kelvo systems and of candidate target mappings for them.

Every generated system passes analysis by construction: all variables live on boxes
0 <= x < N (the first dimension) or 0 <= x < M (the others, when there are two parameters);
a read with an offset -1 appears only under a case branch whose condition keeps it inside the
box; a variable reads only inputs, variables defined before it, and itself one step back in a
lexicographically earlier point; reductions range over indices bounded by the reads that use them.
Values stay small integers (literals from -3 to 5, no division but by 2, products only with a
literal), so a correct program computes them exactly in float32.

`Program.mappings()` proposes target mappings: the identity (empty text), statement-major order,
the padded identity with a statement rank as the last dimension, permutations, skews and 2x2 tiles.
Which of them are legal is for the legality check to decide.
"""

from __future__ import annotations

import dataclasses
import random
import re

import numpy as np

INDEX_NAMES = ("i", "j", "k")
REDUCTION_NAMES = ("r", "s")


@dataclasses.dataclass
class Variable:
    name: str
    dims: int
    role: str  # "input", "output" or "local"
    # The defining equation's shape: "point", "recurrence" or "reduce" (None for inputs).
    shape: str | None = None


@dataclasses.dataclass
class Program:
    source: str
    params: list[str]
    variables: list[Variable]  # inputs first, then defined variables in definition order

    def bound(self, position: int) -> str:
        return bound_of(self.params, position)

    def sample_params(self, rng: random.Random) -> dict[str, int]:
        return {p: rng.randint(2, 5 if len(self.params) == 1 else 4) for p in self.params}

    def inputs(self, params: dict[str, int], rng: np.random.Generator) -> dict[str, np.ndarray]:
        arrays = {}
        for v in self.variables:
            if v.role == "input":
                shape = tuple(params[self.bound(m)] for m in range(v.dims))
                arrays[v.name] = rng.integers(-3, 6, size=shape).astype(np.float32)
        return arrays

    def statement_ranks(self, hoisted: dict[str, int] | None = None) -> dict[str, int]:
        """Statement names (as the code generator names them) in an order that respects every
        dependence between different statements. `hoisted` holds the locals that normalization
        added for nested reductions (name -> dimensions); each goes just before its parent."""
        hoisted = hoisted or {}
        ranks = {}
        for v in self.variables:
            if v.role == "input":
                continue
            for h in sorted(h for h in hoisted if h.startswith(f"{v.name}_NR")):
                ranks[f"{h}__init"] = len(ranks)
                ranks[f"{h}__reduce"] = len(ranks)
            if v.shape == "reduce":
                ranks[f"{v.name}__init"] = len(ranks)
                ranks[f"{v.name}__reduce"] = len(ranks)
            else:
                ranks[v.name] = len(ranks)
        return ranks

    def mappings(self, rng: random.Random, normalized_text: str = "") -> list[tuple[str, str]]:
        """(label, text) candidates; the first is the identity. `normalized_text` is `show` of
        the normalized system, which names the locals that normalization added."""
        hoisted = hoisted_locals(normalized_text, {v.name for v in self.variables})
        ranks = self.statement_ranks(hoisted)
        dims = {name: self._statement_dims(name, hoisted) for name in ranks}
        width = max(dims.values())
        prefix = "[" + ", ".join(self.params) + "] -> "

        def text(make):
            entries = []
            for name, rank in ranks.items():
                xs = [f"x{m}" for m in range(dims[name])]
                padded = xs + ["0"] * (width - len(xs))
                entries.append(f"{name}[{', '.join(xs)}] -> [{', '.join(make(padded, rank))}]")
            return prefix + "{ " + "; ".join(entries) + " }"

        candidates = [("identity", "")]
        candidates.append(("statement-major", text(lambda x, c: [str(c), *x])))
        candidates.append(("rank-last", text(lambda x, c: [*x, str(c)])))
        if width >= 2:
            perm = list(range(width))
            while perm == list(range(width)):
                rng.shuffle(perm)
            candidates.append(("permuted", text(lambda x, c: [*[x[p] for p in perm], str(c)])))
            candidates.append(
                ("skewed", text(lambda x, c: [x[0], f"{x[0]} + {x[1]}", *x[2:], str(c)]))
            )
            candidates.append(
                ("statement-major-permuted", text(lambda x, c: [str(c), *[x[p] for p in perm]]))
            )
        candidates.append(
            (
                "tiled",
                text(lambda x, c: [*[f"floor(({e})/2)" for e in x], *x, str(c)]),
            )
        )
        return candidates

    def _statement_dims(self, name: str, hoisted: dict[str, int]) -> int:
        base = re.sub(r"__(init|reduce)$", "", name)
        if base in hoisted:
            # A hoisted reduction has one reduction index (see `_Generator.equation`).
            return hoisted[base] + (1 if name.endswith("__reduce") else 0)
        v = next(v for v in self.variables if v.name == base)
        if name.endswith("__reduce"):
            return v.dims + self._reduction_width[base]
        return v.dims

    _reduction_width: dict = dataclasses.field(default_factory=dict)


def hoisted_locals(normalized_text: str, known: set[str]) -> dict[str, int]:
    """The locals of a normalized system's `show` text that the program did not declare, with
    their numbers of dimensions."""
    found = {}
    section = None
    for line in normalized_text.split("\n"):
        word = line.strip()
        if word in ("inputs", "outputs", "locals", "let"):
            section = word
            continue
        match = re.match(r"^([A-Za-z_][A-Za-z0-9_]*) : \{ \[([^\]]*)\]", word)
        if section == "locals" and match and match.group(1) not in known:
            found[match.group(1)] = len([x for x in match.group(2).split(",") if x.strip()])
    return found


def bound_of(params: list[str], position: int) -> str:
    return params[0] if position == 0 or len(params) == 1 else params[1]


class _Generator:
    def __init__(self, rng: random.Random):
        self.rng = rng
        self.params = ["N"] if rng.random() < 0.6 else ["N", "M"]
        self.reduction_width: dict[str, int] = {}

    def bound(self, position: int) -> str:
        return bound_of(self.params, position)

    # -- leaves -------------------------------------------------------------------------------

    def literal(self) -> str:
        return f"{self.rng.randint(-3, 5)}[]"

    def read(self, var: Variable, indices: list[tuple[str, str, bool]]) -> str:
        """A read of `var`; `indices` are (name, bound, may_step_back) of the names in scope."""
        parts = []
        for m in range(var.dims):
            fitting = [ix for ix in indices if ix[1] == self.bound(m)]
            if not fitting or self.rng.random() < 0.1:
                parts.append("0")
                continue
            name, _, may_step_back = self.rng.choice(fitting)
            if may_step_back and self.rng.random() < 0.5:
                parts.append(f"{name} - 1")
            else:
                parts.append(name)
        return f"{var.name}[{', '.join(parts)}]"

    # -- expressions --------------------------------------------------------------------------

    def expr(self, readable, indices, depth: int, extra_leaf=None) -> str:
        rng = self.rng
        if depth <= 0 or rng.random() < 0.3:
            roll = rng.random()
            if extra_leaf is not None and roll < 0.35:
                return extra_leaf
            if roll < 0.8 and readable:
                return self.read(rng.choice(readable), indices)
            if roll < 0.9 and indices:
                name = rng.choice(indices)[0]
                return f"val ({', '.join(ix[0] for ix in indices)} -> {name} + 1)"
            return self.literal()
        a = self.expr(readable, indices, depth - 1, extra_leaf)
        b = self.expr(readable, indices, depth - 1, extra_leaf)
        form = rng.choice(["+", "-", "+", "max", "min", "scale", "if", "neg", "call", "half"])
        if form in ("+", "-"):
            return f"({a}) {form} ({b})"
        if form in ("max", "min"):
            return f"({a}) {form} ({b})"
        if form == "scale":
            return f"({a}) * {rng.randint(-2, 3)}[]"
        if form == "half":
            return f"({a}) / 2[]"
        if form == "neg":
            return f"-({a})"
        if form == "call":
            c = self.expr(readable, indices, depth - 1, extra_leaf)
            return f"{rng.choice(['max', 'min', '+'])}({a}, {b}, {c})"
        op = rng.choice(["<", ">", "=", "<=", ">=", "!="])
        c = self.expr(readable, indices, depth - 1, extra_leaf)
        return f"if ({a}) {op} ({b}) then ({c}) else ({a})"

    def reduction(self, readable, indices, width: int) -> str:
        """reduce(op, [r...], body): each reduction index is used by at least one read."""
        rng = self.rng
        names = list(REDUCTION_NAMES[:width])
        candidates = [v for v in readable if v.dims >= 1]
        reads = []
        bounds_of = {}
        for r in names:
            var = rng.choice(candidates)
            pos = rng.randrange(var.dims)
            bounds_of[r] = self.bound(pos)
            body_indices = [(ix[0], ix[1], False) for ix in indices] + [(r, bounds_of[r], False)]
            text = self.read(var, body_indices)
            # Put r where it belongs, so the read bounds it.
            parts = text[text.index("[") + 1 : -1].split(", ")
            parts[pos] = r if rng.random() < 0.7 else f"{r} + 1"
            reads.append(f"{var.name}[{', '.join(parts)}]")
        body_indices = [(ix[0], ix[1], False) for ix in indices] + [
            (r, bounds_of[r], False) for r in names
        ]
        body = " + ".join(f"({x})" for x in reads)
        if rng.random() < 0.5:
            body = f"({body}) + ({self.expr(readable, body_indices, 1)})"
        op = rng.choice(["+", "+", "max", "min", "*", "and", "or"])
        if op == "*":
            body = f"if ({body}) > 0[] then 1[] else 2[]"
        elif op in ("and", "or"):
            body = f"({body}) > 0[]"
        same = [ix for ix in indices if ix[1] == bounds_of[names[0]]]
        if same and rng.random() < 0.4:
            body = f"{{: {names[0]} <= {rng.choice(same)[0]}}} : ({body})"
        return f"reduce({op}, [{', '.join(names)}], {body})"

    # -- the system ---------------------------------------------------------------------------

    def domain(self, dims: int) -> str:
        idx = INDEX_NAMES[:dims]
        cons = " and ".join(f"0 <= {x} < {self.bound(m)}" for m, x in enumerate(idx))
        return f"{{[{', '.join(idx)}] : {cons}}}"

    def equation(self, var: Variable, readable: list[Variable]) -> str:
        rng = self.rng
        idx = INDEX_NAMES[: var.dims]
        lhs = f"{var.name}[{', '.join(idx)}]"
        plain = [(x, self.bound(m), False) for m, x in enumerate(idx)]
        roll = rng.random()
        if roll < 0.3:
            var.shape = "reduce"
            width = 1 if rng.random() < 0.75 else 2
            self.reduction_width[var.name] = width
            return f"{lhs} = {self.reduction(readable, plain, width)};"
        if roll < 0.7:
            # A recurrence: the branch where every guarded index is at least 1 may step back.
            var.shape = "recurrence"
            guarded = sorted(rng.sample(range(var.dims), rng.randint(1, var.dims)))
            guard = " and ".join(f"{idx[m]} >= 1" for m in guarded)
            stepping = [(x, self.bound(m), m in guarded) for m, x in enumerate(idx)]
            back = ", ".join(f"{x} - 1" if m in guarded else x for m, x in enumerate(idx))
            self_read = f"{var.name}[{back}]"
            inner = self.expr(readable, stepping, 2, extra_leaf=self_read)
            if self_read not in inner:
                inner = f"({inner}) + ({self_read})"
            base = self.expr(readable, plain, 2)
            other = "auto" if rng.random() < 0.5 else (
                "{: " + " or ".join(f"{idx[m]} = 0" for m in guarded) + "}"
            )
            branches = [f"{{: {guard}}} : {inner};", f"{other} : {base};"]
            if rng.random() < 0.5:
                branches.reverse()
            return f"{lhs} = case {{ {' '.join(branches)} }};"
        var.shape = "point"
        body = self.expr(readable, plain, 3)
        if rng.random() < 0.25:
            width = 1
            body = f"({body}) + ({self.reduction(readable, plain, width)})"
        return f"{lhs} = {body};"

    def program(self, name: str) -> Program:
        rng = self.rng
        variables = [
            Variable(f"X{n}", rng.randint(1, 3), "input") for n in range(rng.randint(1, 2))
        ]
        count = rng.randint(1, 4)
        equations = []
        for n in range(count):
            role = "output" if n == count - 1 or rng.random() < 0.4 else "local"
            var = Variable(f"V{n}", rng.randint(1, 3), role)
            equations.append(self.equation(var, list(variables)))
            variables.append(var)
        param_domain = " and ".join(f"{p} >= 2" for p in self.params)
        lines = [f"affine {name} [{', '.join(self.params)}] -> {{ : {param_domain} }}", "  inputs"]
        for v in variables:
            if v.role == "input":
                lines.append(f"    {v.name} : {self.domain(v.dims)};")
        lines.append("  outputs")
        for v in variables:
            if v.role == "output":
                lines.append(f"    {v.name} : {self.domain(v.dims)};")
        if any(v.role == "local" for v in variables):
            lines.append("  locals")
            for v in variables:
                if v.role == "local":
                    lines.append(f"    {v.name} : {self.domain(v.dims)};")
        lines.append("  let")
        lines.extend(f"    {e}" for e in equations)
        lines.append(".")
        program = Program("\n".join(lines) + "\n", self.params, variables)
        program._reduction_width = dict(self.reduction_width)
        return program


def generate(seed: int, name: str = "p") -> Program:
    """The random system of one seed (the same seed always gives the same system)."""
    return _Generator(random.Random(seed)).program(name)

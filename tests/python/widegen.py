"""A generator of random valid Kelvo systems of the shapes people write, beside progen's boxes.

Domains are boxes, triangles (`0 <= j <= i < N`), shifted intervals (`1 <= i < N - 1`) and
domains bounded by two parameters; reads go at offsets -2..2, transposed, reversed
(`X[N - 1 - i]`) and at fixed points; cases nest up to three deep with `auto` branches in any
position, branches that are restrictions, reductions, constants, nested cases or bare reads whose
own domain limits them, and conditions on the parameters that leave a branch empty or whole for
some parameter values; cases sit under operators and inside reduction bodies; reductions use the
bracket and the point-free projection (with renamed indices); a system may have several bodies
under `when` clauses.

Validity is kept by construction with a small model of the language's domain rules: every set is
computed on a grid of index points for a sample of parameter values (numpy boolean arrays), and an
equation is kept only when the model says analysis accepts it: its right-hand side is defined on
the whole domain, case branches do not overlap, every `auto` branch gets points, reduction bodies
are bounded. Values stay exact in float32: the model bounds the magnitude of every node (and of a
recurrence along its longest chain) and keeps it under 2**22 in units of its finest fraction.
"""

from __future__ import annotations

import dataclasses
import itertools
import random

import numpy as np

# The parameter domain is bounded, so that the model can look at every value it allows: what the
# model accepts, analysis accepts.
PARAM_RANGES = {
    1: {"N": (3, 9)},
    2: {"N": (3, 8), "M": (2, 6)},
    3: {"N": (3, 6), "M": (2, 4), "K": (2, 4)},
}
INDEX_NAMES = ("i", "j", "k")
REDUCTION_NAMES = ("r", "s")
RENAMED = ("a", "b", "c", "d", "e", "f", "g")
GRID_LOW = -3
LIMIT = 2.0**22
# Lexicographically positive steps of a recurrence: a point reads itself at x - step.
STEPS = {1: [(1,), (2,)], 2: [(1, 0), (0, 1), (1, -1), (1, 1), (2, 0), (0, 2)],
         3: [(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, -1, 0), (0, 1, -1), (1, 0, 1)]}


class Rejected(Exception):
    """The model found the candidate invalid or inexact; the caller tries another one."""


# -- affine expressions and conditions -------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Aff:
    terms: tuple = ()  # ((name, coefficient), ...), coefficients +1 or -1
    const: int = 0

    @staticmethod
    def of(name, const=0):
        return Aff(((name, 1),), const)

    @staticmethod
    def num(value):
        return Aff((), value)

    def plus(self, value):
        return Aff(self.terms, self.const + value)

    def text(self):
        ordered = sorted(self.terms, key=lambda t: t[1] < 0)
        out = ""
        for name, c in ordered:
            if not out:
                out = name if c > 0 else f"-{name}"
            else:
                out += f" + {name}" if c > 0 else f" - {name}"
        if not out:
            return str(self.const)
        if self.const > 0:
            out += f" + {self.const}"
        elif self.const < 0:
            out += f" - {-self.const}"
        return out

    def value(self, env):
        total = self.const
        for name, c in self.terms:
            total = total + c * env[name]
        return total

    def names(self):
        return {n for n, _ in self.terms}


@dataclasses.dataclass(frozen=True)
class Chain:
    parts: tuple  # aff, op, aff, op, aff ...

    def text(self):
        return " ".join(p if isinstance(p, str) else p.text() for p in self.parts)

    def value(self, env):
        result = True
        for k in range(0, len(self.parts) - 2, 2):
            a, op, b = self.parts[k].value(env), self.parts[k + 1], self.parts[k + 2].value(env)
            result = result & {"<": a < b, "<=": a <= b, "=": a == b}[op]
        return result


def chain(*parts):
    return Chain(tuple(Aff.num(p) if isinstance(p, int) else p for p in parts))


@dataclasses.dataclass(frozen=True)
class Cond:
    disjuncts: tuple  # (conjunction of chains, ...)

    @staticmethod
    def all(*chains):
        return Cond((tuple(chains),))

    def text(self):
        if len(self.disjuncts) == 1:
            return " and ".join(c.text() for c in self.disjuncts[0])
        return " or ".join(
            "(" + " and ".join(c.text() for c in conj) + ")" if len(conj) > 1 else conj[0].text()
            for conj in self.disjuncts
        )

    def value(self, env):
        result = False
        for conj in self.disjuncts:
            part = True
            for c in conj:
                part = part & c.value(env)
            result = result | part
        return result

    def params(self, params):
        return {n for conj in self.disjuncts for c in conj for p in c.parts
                if not isinstance(p, str) for n in p.names() if n in params}


# -- the model: sets as boolean arrays over (sample, index grid) ------------------------------

class Model:
    def __init__(self, params, rng):
        self.params = list(params)
        ranges = PARAM_RANGES[len(params)]
        self.samples = [
            dict(zip(params, combo))
            for combo in itertools.product(*(range(ranges[p][0], ranges[p][1] + 1) for p in params))
        ]
        self.S = len(self.samples)
        self.low = GRID_LOW
        self.high = max(v for s in self.samples for v in s.values()) + 3
        self.G = self.high - self.low + 1

    def shape(self, d):
        return (self.S,) + (self.G,) * d

    def env(self, names):
        d = len(names)
        env = {}
        for p in self.params:
            env[p] = np.array([s[p] for s in self.samples]).reshape((self.S,) + (1,) * d)
        axis = np.arange(self.low, self.high + 1)
        for k, n in enumerate(names):
            env[n] = axis.reshape((1,) + (1,) * k + (self.G,) + (1,) * (d - k - 1))
        return env

    def universe(self, d):
        return np.ones(self.shape(d), dtype=bool)

    def cond(self, cond, names):
        return np.broadcast_to(cond.value(self.env(names)), self.shape(len(names))).copy()

    def preimage(self, target, affs, names):
        d = len(names)
        full = self.shape(d)
        if not affs:
            return np.broadcast_to(target.reshape((self.S,) + (1,) * d), full).copy()
        env = self.env(names)
        inside = np.ones(full, dtype=bool)
        flat = np.zeros(full, dtype=np.int64)
        for aff in affs:
            c = np.broadcast_to(aff.value(env), full)
            inside &= (c >= self.low) & (c <= self.high)
            flat = flat * self.G + (np.clip(c, self.low, self.high) - self.low)
        sample = np.arange(self.S).reshape((self.S,) + (1,) * d)
        return target.reshape(self.S, -1)[sample, flat] & inside

    def extend(self, s, extra):
        return np.broadcast_to(s.reshape(s.shape + (1,) * extra), s.shape + (self.G,) * extra).copy()

    def project(self, s, extra):
        return s.any(axis=tuple(range(s.ndim - extra, s.ndim))) if extra else s

    def touches_edge(self, s, axes):
        for a in axes:
            if s.take(0, axis=a).any() or s.take(self.G - 1, axis=a).any():
                return True
        return False

    def per_sample(self, s):
        return s.reshape(self.S, -1).any(axis=1)


# -- expressions -------------------------------------------------------------------------------

@dataclasses.dataclass
class Node:
    text: str
    dom: np.ndarray
    kind: str  # "leaf", "op", "case", "auto", "restrict", "reduce"
    children: list = dataclasses.field(default_factory=list)
    a: float = 0.0  # |value| <= a * (bound of the variable's own values) + b
    b: float = 0.0
    frac: int = 0  # value * 2**frac is an integer
    self_read: bool = False
    extra: int = 0  # reduce: number of reduction indices
    tags: set = dataclasses.field(default_factory=set)
    count: int = 0  # reduce: most terms combined at one point


@dataclasses.dataclass
class Space:
    names: tuple
    eq_dims: int  # the first eq_dims names are the equation's own indices (self reads use them)
    in_reduce: bool = False


@dataclasses.dataclass
class Var:
    name: str
    dims: int
    role: str
    cond: Cond | None = None
    dom: np.ndarray | None = None
    bound: float = 0.0
    frac: int = 0
    tags: set = dataclasses.field(default_factory=set)

    def domain_text(self):
        names = ", ".join(INDEX_NAMES[: self.dims])
        return f"{{[{names}] : {self.cond.text()}}}"


@dataclasses.dataclass
class Program:
    source: str
    params: list
    variables: list  # inputs, then defined variables in definition order
    model: Model = dataclasses.field(repr=False, default=None)
    features: set = dataclasses.field(default_factory=set)
    run_samples: list = dataclasses.field(default_factory=list)

    def sample_params(self, rng: random.Random, count: int = 2) -> list[dict]:
        chosen = rng.sample(self.run_samples, min(count, len(self.run_samples)))
        return [dict(self.model.samples[s]) for s in chosen]

    def _region(self, var, params):
        s = self.model.samples.index(params)
        dom = var.dom[s]
        if var.dims == 0:
            return np.array(bool(dom))
        cut = dom[(slice(-self.model.low, None),) * var.dims]
        points = np.argwhere(cut)
        shape = tuple(int(m) + 1 for m in points.max(axis=0))
        return cut[tuple(slice(0, n) for n in shape)]

    def masks(self, params: dict) -> dict[str, np.ndarray]:
        """Where each input and output is defined at `params`, as arrays of the runner's shape."""
        return {v.name: self._region(v, params) for v in self.variables if v.role != "local"}

    def inputs(self, params: dict, rng: np.random.Generator) -> dict[str, np.ndarray]:
        """Small integers inside each input's domain and NaN outside, where no read may go."""
        arrays = {}
        for v in self.variables:
            if v.role == "input":
                mask = self._region(v, params)
                values = rng.integers(-3, 6, size=mask.shape).astype(np.float32)
                arrays[v.name] = np.where(mask, values, np.float32(np.nan)).astype(np.float32)
        return arrays

    def definition_order(self) -> list[str]:
        return [v.name for v in self.variables if v.role != "input"]


class _Generator:
    def __init__(self, rng: random.Random, name: str):
        self.rng = rng
        self.name = name
        count = rng.choices([1, 2, 3], weights=[4, 5, 1])[0]
        self.params = ["N", "M", "K"][:count]
        self.model = Model(self.params, rng)
        self.features: set[str] = set()
        self.multi_body = False

    # -- domains ---------------------------------------------------------------------------

    def domain(self, dims):
        rng, P = self.rng, self.params
        for _ in range(20):
            chains, tags = [], set()
            for q in range(dims):
                x = INDEX_NAMES[q]
                bound = P[0] if q == 0 or len(P) == 1 else rng.choice(P)
                forms = ["box"] * 4 + ["incl", "shift", "shift1"]
                if q >= 1:
                    forms += ["tri"] * 4
                if len(P) >= 2:
                    forms += ["two"] * 2
                form = rng.choice(forms)
                X = Aff.of(x)
                if form == "box":
                    chains.append(chain(0, "<=", X, "<", Aff.of(bound)))
                elif form == "incl":
                    chains.append(chain(0, "<=", X, "<=", Aff.of(bound)))
                    tags.add("parametric")
                elif form == "shift":
                    chains.append(chain(1, "<=", X, "<", Aff.of("N", -1)))
                    tags.add("parametric")
                elif form == "shift1":
                    chains.append(chain(rng.choice([1, 2]), "<=", X, "<", Aff.of(bound)))
                    tags.add("parametric")
                elif form == "tri":
                    y = Aff.of(INDEX_NAMES[rng.randrange(q)])
                    variant = rng.randrange(4)
                    if variant == 0:
                        chains.append(chain(0, "<=", X, "<=", y))
                    elif variant == 1:
                        chains.append(chain(0, "<=", X, "<", y))
                    elif variant == 2:
                        chains.append(chain(y, "<=", X, "<", Aff.of(bound)))
                    else:
                        chains.append(chain(y, "<", X, "<", Aff.of(bound)))
                    tags.add("triangular")
                else:
                    other = rng.choice([p for p in P if p != bound])
                    chains.append(chain(0, "<=", X, "<", Aff.of(bound)))
                    chains.append(chain(X, "<=", Aff.of(other)))
                    tags.add("two-parameter")
            if dims >= 2 and len(set(self._bounds_used(chains))) >= 2:
                tags.add("two-parameter")
            cond = Cond.all(*chains)
            dom = self.model.cond(cond, INDEX_NAMES[:dims])
            if self.model.per_sample(dom).all():
                return cond, dom, tags
        cond = Cond.all(*[chain(0, "<=", Aff.of(INDEX_NAMES[q]), "<", Aff.of("N")) for q in range(dims)])
        return cond, self.model.cond(cond, INDEX_NAMES[:dims]), set()

    def _bounds_used(self, chains):
        return [n for c in chains for p in c.parts if not isinstance(p, str) for n in p.names()
                if n in self.params]

    # -- leaves ----------------------------------------------------------------------------

    def literal(self, sp):
        rng = self.rng
        if rng.random() < 0.2:
            return Node("0.5[]", self.model.universe(len(sp.names)), "leaf", b=0.5, frac=1,
                        tags={"constant"})
        value = rng.randint(-3, 5)
        return Node(f"{value}[]", self.model.universe(len(sp.names)), "leaf", b=abs(value),
                    tags={"constant"})

    def val(self, sp):
        name = self.rng.choice(sp.names)
        return Node(f"val ({', '.join(sp.names)} -> {name} + 1)", self.model.universe(len(sp.names)),
                    "leaf", b=self.model.high + 1)

    def access(self, sp, var):
        """Index expressions for a read of `var` from the space `sp`."""
        rng = self.rng
        affs, tags = [], set()
        free = list(sp.names)
        rng.shuffle(free)
        for q in range(var.dims):
            roll = rng.random()
            if roll < 0.07:
                affs.append(Aff.num(rng.choice([0, 1])))
                tags.add("fixed-point read")
                continue
            if roll < 0.12:
                p = rng.choice(self.params)
                name = free.pop() if free else rng.choice(sp.names)
                affs.append(Aff(((p, 1), (name, -1)), -1))
                tags.add("reversed read")
                continue
            name = free.pop() if free else rng.choice(sp.names)
            offset = rng.choices([0, -1, 1, -2, 2], weights=[10, 4, 3, 2, 1])[0]
            if offset not in (0, -1):
                tags.add("offset read")
            affs.append(Aff.of(name, offset))
        plain = [a.terms[0][0] for a in affs if len(a.terms) == 1]
        positions = [sp.names.index(n) for n in plain]
        if positions != sorted(positions):
            tags.add("transposed read")
        return affs, tags

    def read(self, sp, var, affs, tags, self_read=False):
        dom = self.model.preimage(var.dom, affs, sp.names)
        text = f"{var.name}[{', '.join(a.text() for a in affs)}]"
        if self_read:
            return Node(text, dom, "leaf", a=1.0, frac=0, self_read=True, tags=tags | {"self read"})
        return Node(text, dom, "leaf", b=var.bound, frac=var.frac, tags=set(tags))

    def self_read(self, sp):
        step = self.rng.choice(STEPS[sp.eq_dims])
        affs = [Aff.of(sp.names[q], -step[q]) for q in range(sp.eq_dims)]
        tags = {"offset read"} if any(s not in (0, 1) for s in step) or sum(map(abs, step)) > 1 else set()
        return self.read(sp, self.var, affs, tags, self_read=True), step

    def random_read(self, sp, ctx, allow_self):
        rng = self.rng
        if allow_self and rng.random() < 0.35:
            node, step = self.self_read(sp)
            self.steps.add(step)
            return node
        var = rng.choice(self.readable)
        affs, tags = self.access(sp, var)
        return self.read(sp, var, affs, tags)

    # -- expressions -----------------------------------------------------------------------

    def covers(self, node, ctx):
        return not (ctx & ~node.dom).any()

    def gen(self, sp, ctx, depth, partial_ok=False):
        rng = self.rng
        roll = rng.random()
        if depth <= 0 or roll < 0.25:
            return self.leaf(sp, ctx, depth, partial_ok)
        if roll < 0.45:
            return self.case(sp, ctx, depth)
        if roll < 0.55 and self.can_reduce(sp):
            node = self.reduce(sp, ctx, depth)
            if node is not None:
                return node
        return self.op(sp, ctx, depth)

    def leaf(self, sp, ctx, depth, partial_ok=False):
        rng = self.rng
        roll = rng.random()
        if roll < 0.12:
            return self.literal(sp)
        if roll < 0.2:
            return self.val(sp)
        allow_self = self.allow_self and not sp.in_reduce
        partial = None
        for _ in range(6):
            node = self.random_read(sp, ctx, allow_self)
            if self.covers(node, ctx):
                return node
            if (node.dom & ctx).any() and partial is None:
                partial = node
        if partial is not None:
            if partial_ok:
                return partial
            if depth > 0:
                return self.guarded(sp, ctx, partial, depth)
        return self.literal(sp)

    def restriction_text(self, sp, cond):
        if self.rng.random() < 0.3 and not sp.in_reduce:
            return f"{{[{', '.join(sp.names)}] : {cond.text()}}}"
        return f"{{: {cond.text()}}}"

    def restrict(self, sp, cond, child):
        cset = self.model.cond(cond, sp.names)
        text = f"{self.restriction_text(sp, cond)} : {child.text}"
        return Node(text, cset & child.dom, "restrict", [child], child.a, child.b, child.frac,
                    child.self_read, tags={"restriction"})

    def guarded(self, sp, ctx, partial, depth):
        """A case that takes `partial` where it is defined (maybe combined with more terms) and
        something else on the rest of `ctx`."""
        rng = self.rng
        inner = partial
        if rng.random() < 0.5:
            where = ctx & partial.dom
            other = self.gen(sp, where, depth - 1)
            if other is not None and self.covers(other, where):
                inner = self.combine(rng.choice(["+", "-", "max", "min"]), partial, other)
        form = rng.random()
        branch = None
        if form < 0.4:
            branch = inner
            branch.tags = branch.tags | {"bare branch"}
        else:
            cond = self.split(sp)[0][0]
            restricted = self.restrict(sp, cond, inner)
            if (restricted.dom & ctx).any():
                branch = restricted
        if branch is None:
            branch = inner
        rest = ctx & ~branch.dom
        if not rest.any():
            return branch
        other = self.gen(sp, rest, depth - 1)
        if other is None or not self.covers(other, rest):
            other = self.literal(sp)
        auto = self.auto(other)
        branches = [branch, auto] if rng.random() < 0.6 else [auto, branch]
        return self.make_case(branches)

    def auto(self, child):
        return Node(f"auto : {child.text}", child.dom, "auto", [child], child.a, child.b, child.frac,
                    child.self_read)

    def make_case(self, branches, negate=False):
        body = " ".join(f"{b.text};" for b in branches)
        dom = branches[0].dom.copy()
        for b in branches[1:]:
            dom |= b.dom
        return Node(f"case {{ {body} }}", dom, "case", branches,
                    max(b.a for b in branches), max(b.b for b in branches),
                    max(b.frac for b in branches), any(b.self_read for b in branches))

    def split(self, sp):
        """Disjoint conditions that cover the whole space: [(cond, tags), ...]."""
        rng = self.rng
        if rng.random() < 0.12:
            p = rng.choice(self.params)
            low, high = PARAM_RANGES[len(self.params)][p]
            c = rng.randint(low, high - 1)
            P = Aff.of(p)
            pieces = [Cond.all(chain(P, "<=", c)), Cond.all(chain(c, "<", P))]
            rng.shuffle(pieces)
            return [(x, {"parameter condition"}) for x in pieces]
        x = Aff.of(rng.choice(sp.names))
        tags = set()
        roll = rng.random()
        if roll < 0.45:
            t = Aff.num(rng.choice([0, 0, 1, 2]))
        elif roll < 0.75:
            p = rng.choice(self.params)
            t = Aff.of(p, rng.choice([-1, -1, -2]))
            tags.add("parameter condition")
        else:
            others = [n for n in sp.names if n != x.terms[0][0]]
            if not others:
                t = Aff.num(1)
            else:
                t = Aff.of(rng.choice(others), rng.choice([0, 0, -1, 1]))
        kind = rng.randrange(4)
        if kind == 0:
            pieces = [Cond.all(chain(x, "<", t)), Cond.all(chain(t, "<=", x))]
        elif kind == 1:
            pieces = [Cond.all(chain(x, "<=", t)), Cond.all(chain(t, "<", x))]
        elif kind == 2:
            pieces = [Cond.all(chain(x, "=", t)),
                      Cond(((chain(x, "<", t),), (chain(t, "<", x),)))]
        else:
            pieces = [Cond.all(chain(x, "<", t)), Cond.all(chain(x, "=", t)), Cond.all(chain(t, "<", x))]
        rng.shuffle(pieces)
        return [(c, tags) for c in pieces]

    def case(self, sp, ctx, depth, branch_of=None):
        """A case over a split of `ctx`; with an auto branch in a random position or none."""
        rng = self.rng
        pieces = self.split(sp)
        auto_at = rng.randrange(len(pieces)) if rng.random() < 0.65 else None
        branches = [None] * len(pieces)
        tags = set()
        for n, (cond, ptags) in enumerate(pieces):
            tags |= ptags
            if n == auto_at:
                continue
            part = ctx & self.model.cond(cond, sp.names)
            kind = rng.random()
            child = None
            if branch_of is not None:
                child = branch_of(part, depth - 1)
            elif kind < 0.15:
                child = self.literal(sp)
            elif kind < 0.3 and self.can_reduce(sp):
                child = self.reduce(sp, part, depth - 1)
            elif kind < 0.55 and depth > 1:
                child = self.case(sp, part, depth - 1)
            if child is None:
                child = self.gen(sp, part, depth - 1, partial_ok=auto_at is not None)
            if child is None or (auto_at is None and not self.covers(child, part)):
                child = self.literal(sp)
            branches[n] = self.restrict(sp, cond, child)
        if auto_at is not None:
            covered = np.zeros_like(ctx)
            for b in branches:
                if b is not None:
                    covered |= b.dom
            rest = ctx & ~covered
            if not rest.any():
                branches.pop(auto_at)
                auto_at = None
                if not self.covers(self.make_case(branches), ctx):
                    return None
            else:
                child = branch_of(rest, depth - 1) if branch_of is not None else self.gen(sp, rest, depth - 1)
                if child is None or not self.covers(child, rest):
                    if branch_of is not None:
                        return None
                    child = self.literal(sp)
                branches[auto_at] = self.auto(child)
        node = self.make_case(branches)
        node.tags = tags
        if auto_at is not None:
            node.tags.add(("auto-first", "auto-middle", "auto-last")[
                0 if auto_at == 0 else (2 if auto_at == len(branches) - 1 else 1)])
        return node

    def combine(self, op, x, y):
        if op in ("+", "-"):
            text = f"({x.text}) {op} ({y.text})"
            a, b = x.a + y.a, x.b + y.b
        else:
            text = f"({x.text}) {op} ({y.text})"
            a, b = max(x.a, y.a), max(x.b, y.b)
        return Node(text, x.dom & y.dom, "op", [x, y], a, b, max(x.frac, y.frac),
                    x.self_read or y.self_read)

    def op(self, sp, ctx, depth):
        rng = self.rng
        x = self.gen(sp, ctx, depth - 1)
        if x is None:
            return None
        form = rng.choice(["+", "-", "+", "max", "min", "scale", "if", "neg", "call", "half"])
        if form in ("+", "-", "max", "min"):
            y = self.gen(sp, ctx, depth - 1)
            if y is None:
                return None
            node = self.combine(form, x, y)
            if "case" in (x.kind, y.kind):
                node.tags.add("case under operator")
            return node
        if form == "scale":
            c = rng.choice([-2, -1, 2, 3])
            return Node(f"({x.text}) * {c}[]", x.dom, "op", [x], x.a * abs(c), x.b * abs(c),
                        x.frac, x.self_read)
        if form == "half":
            if x.self_read:
                return x
            return Node(f"({x.text}) / 2[]", x.dom, "op", [x], x.a / 2, x.b / 2, x.frac + 1)
        if form == "neg":
            if x.kind == "case" and rng.random() < 0.6:
                return Node(f"-{x.text}", x.dom, "op", [x], x.a, x.b, x.frac, x.self_read,
                            tags={"negated case", "case under operator"})
            return Node(f"-({x.text})", x.dom, "op", [x], x.a, x.b, x.frac, x.self_read)
        y = self.gen(sp, ctx, depth - 1)
        z = self.gen(sp, ctx, depth - 1)
        if y is None or z is None:
            return None
        dom = x.dom & y.dom & z.dom
        selfish = x.self_read or y.self_read or z.self_read
        frac = max(x.frac, y.frac, z.frac)
        if form == "call":
            fn = rng.choice(["max", "min", "+"])
            if fn == "+":
                a, b = x.a + y.a + z.a, x.b + y.b + z.b
            else:
                a, b = max(x.a, y.a, z.a), max(x.b, y.b, z.b)
            return Node(f"{fn}({x.text}, {y.text}, {z.text})", dom, "op", [x, y, z], a, b, frac, selfish)
        cmp = rng.choice(["<", ">", "=", "<=", ">=", "!="])
        node = Node(f"if ({x.text}) {cmp} ({y.text}) then ({z.text}) else ({x.text})", dom, "op",
                    [x, y, z], max(x.a, y.a, z.a), max(x.b, y.b, z.b), frac, selfish,
                    tags={"if"})
        return node

    # -- reductions ------------------------------------------------------------------------

    def can_reduce(self, sp):
        return len(sp.names) < 4

    def reduce(self, sp, ctx, depth):
        rng = self.rng
        width = 1 if len(sp.names) >= 3 or rng.random() < 0.8 else 2
        extra_names = [n for n in REDUCTION_NAMES + ("t", "u") if n not in sp.names][:width]
        form = rng.random()
        if form < 0.6:
            body_names = sp.names + tuple(extra_names)
            head = f"[{', '.join(extra_names)}]"
        elif form < 0.8:
            body_names = sp.names + tuple(extra_names)
            head = f"({', '.join(body_names)} -> {', '.join(sp.names)})"
        else:
            renamed = [n for n in RENAMED if n not in sp.names][: len(sp.names)]
            body_names = tuple(renamed) + tuple(extra_names)
            head = f"({', '.join(body_names)} -> {', '.join(renamed)})"
        body_sp = Space(body_names, 0, True)
        d = len(sp.names)
        ectx = self.model.extend(ctx, width)
        candidates = [v for v in self.readable if v.dims >= 1]
        if not candidates:
            return None
        for _ in range(6):
            var = rng.choice(candidates)
            affs, tags = self.access(body_sp, var)
            for q, pos in enumerate(rng.sample(range(var.dims), min(width, var.dims))):
                affs[pos] = Aff.of(body_names[d + q], 1 if rng.random() < 0.2 else 0)
            bounding = self.read(body_sp, var, affs, tags)
            restriction = None
            if rng.random() < 0.4:
                r = Aff.of(body_names[d])
                others = body_names[:d]
                if others:
                    y = Aff.of(rng.choice(others))
                    restriction = Cond.all(chain(r, rng.choice(["<", "<="]), y)) if rng.random() < 0.7 \
                        else Cond.all(chain(y, "<=", r))
                else:
                    restriction = Cond.all(chain(r, "<", Aff.of(rng.choice(self.params))))
            bctx = ectx & bounding.dom
            if restriction is not None:
                bctx &= self.model.cond(restriction, body_names)
            if (ctx & ~self.model.project(bctx, width)).any():
                continue
            if self.model.touches_edge(bctx, range(1 + d, 1 + d + width)):
                continue
            break
        else:
            return None
        roll = rng.random()
        if roll < 0.3:
            core = bounding
        elif roll < 0.55 and depth > 0:
            # A case in the body: every branch keeps the bounding read.
            def branch_of(part, dep):
                extra = self.gen(body_sp, part, dep) if dep > 0 and rng.random() < 0.5 else None
                if extra is None or not self.covers(extra, part):
                    return bounding
                return self.combine(rng.choice(["+", "-", "max"]), bounding, extra)

            core = self.case(body_sp, bctx, min(depth, 2), branch_of=branch_of)
            if core is None or not self.covers(core, bctx):
                core = bounding
            else:
                core.tags.add("case in reduction")
        else:
            other = self.gen(body_sp, bctx, depth - 1)
            if other is None or not self.covers(other, bctx):
                other = self.literal(body_sp)
            core = self.combine(rng.choice(["+", "-", "max", "min"]), bounding, other)
            if other.kind == "case":
                core.tags.add("case in reduction")
        op = rng.choices(["+", "max", "min", "*", "and", "or"], weights=[9, 3, 3, 2, 2, 1])[0]
        if op == "*":
            body = Node(f"if ({core.text}) > 0[] then 1[] else 2[]", core.dom, "op", [core], 0, 2, 0)
        elif op in ("and", "or"):
            body = Node(f"({core.text}) > 0[]", core.dom, "op", [core], 0, 1, 0)
        else:
            body = core
        if restriction is not None:
            body = self.restrict(body_sp, restriction, body)
        final = ectx & body.dom
        count = int(final.reshape(final.shape[: 1 + d] + (-1,)).sum(axis=-1).max())
        if op == "+":
            b = body.b * count
        elif op == "*":
            b = 2.0**count
        else:
            b = body.b
        node = Node(f"reduce({op}, {head}, {body.text})", self.model.project(body.dom, width),
                    "reduce", [body], 0.0, b, body.frac, extra=width, count=count,
                    tags={"reduction"} | ({"point-free projection"} if head.startswith("(") else set()))
        if not self.covers(node, ctx):
            return None
        return node

    # -- the model's check, as analysis sees the equation -----------------------------------

    def check(self, node, ctx, case_depth=0, in_branch=False):
        """Raises Rejected where analysis would refuse; collects the features of live nodes."""
        m = self.model
        if node.kind == "auto":
            raise AssertionError("auto outside a case")
        here = ctx & node.dom
        if here.any():
            self.found |= node.tags
        if node.kind == "case":
            if here.any():
                self.found.add("case")
                if case_depth >= 1:
                    self.found.add("nested case")
                if case_depth >= 2:
                    self.found.add("case nested three deep")
            contexts = []
            for n, b in enumerate(node.children):
                if b.kind == "auto":
                    covered = np.zeros_like(here)
                    for k, o in enumerate(node.children):
                        if k != n:
                            covered |= o.dom
                    actx = (here & ~covered) & b.dom
                    if not actx.any():
                        raise Rejected("empty auto")
                    self.found.add("auto")
                    if case_depth >= 1:
                        self.found.add("auto in nested case")
                    contexts.append(actx)
                    self.check(b.children[0], actx, case_depth + 1, True)
                else:
                    bctx = here & b.dom
                    contexts.append(bctx)
                    self.check(b, here, case_depth + 1, True)
            acc = np.zeros_like(here)
            for c in contexts:
                if (acc & c).any():
                    raise Rejected("overlapping branches")
                acc |= c
            return
        if node.kind == "restrict":
            self.check(node.children[0], here, case_depth, in_branch)
            return
        if node.kind == "reduce":
            body = node.children[0]
            bctx = m.extend(here, node.extra) & body.dom
            d = here.ndim - 1
            if m.touches_edge(bctx, range(1 + d, 1 + d + node.extra)):
                raise Rejected("unbounded reduction")
            if in_branch:
                self.found.add("reduction in a branch")
            self.check(body, bctx, case_depth, False)
            return
        for child in node.children:
            self.check(child, here, case_depth, in_branch)

    def nodes(self, node):
        yield node
        for c in node.children:
            yield from self.nodes(c)

    # -- equations and the system ----------------------------------------------------------

    def chain_length(self, var, steps):
        """The longest chain of self reads through the largest sample's domain."""
        dom = var.dom[-1]
        points = [tuple(p) for p in np.argwhere(dom)]
        inside = set(points)
        length = {}
        for p in points:  # argwhere lists points in lexicographic order
            best = 0
            for st in steps:
                q = tuple(a - b for a, b in zip(p, st))
                if q in inside:
                    best = max(best, length[q])
            length[p] = best + 1
        return max(length.values()) if length else 1

    def equation(self, var, body_mask, readable):
        rng = self.rng
        names = INDEX_NAMES[: var.dims]
        sp = Space(names, var.dims)
        ctx = var.dom & body_mask.reshape((self.model.S,) + (1,) * var.dims)
        self.readable = readable
        self.var = var
        for attempt in range(12):
            self.found = set()
            self.steps = set()
            self.allow_self = rng.random() < 0.5
            depth = rng.choice([2, 3, 3, 4])
            try:
                if not self.multi_body and rng.random() < 0.2:
                    root = self.reduce(sp, ctx, depth - 1)
                elif self.allow_self and rng.random() < 0.6:
                    node, step = self.self_read(sp)
                    self.steps.add(step)
                    root = self.guarded(sp, ctx, node, depth)
                else:
                    root = self.gen(sp, ctx, depth)
                    if root is not None and root.kind == "reduce" and self.multi_body:
                        root = None
                if root is None or not self.covers(root, ctx):
                    continue
                self.check(root, ctx)
                all_nodes = list(self.nodes(root))
                if root.a > 0:
                    steps = self.steps or {(1,) * var.dims}
                    length = self.chain_length(var, steps)
                    if root.a <= 1:
                        bound = root.b * length + 5
                    elif root.a**length > LIMIT:
                        raise Rejected("growth")
                    else:
                        bound = root.b * (root.a**length) + 5
                else:
                    bound = root.b
                for n in all_nodes:
                    if (n.a * bound + n.b) * 2.0**n.frac > LIMIT:
                        raise Rejected("inexact")
                if bound * 2.0**root.frac > LIMIT:
                    raise Rejected("inexact")
            except Rejected:
                continue
            var.bound = max(var.bound, bound)
            var.frac = max(var.frac, root.frac)
            var.tags.add("defined")
            self.features |= self.found
            if any(n.self_read for n in all_nodes):
                self.features.add("recurrence")
            return f"{var.name}[{', '.join(names)}] = {root.text};"
        # Nothing fitted: a plain read of an input over the same indices, or a constant.
        var.bound = max(var.bound, 5.0)
        var.tags.add("defined")
        return f"{var.name}[{', '.join(names)}] = {rng.randint(-3, 5)}[];"

    def program(self) -> Program:
        rng, model = self.rng, self.model
        variables = []
        for n in range(rng.randint(1, 3)):
            v = Var(f"X{n}", rng.randint(1, 3) if n == 0 else rng.randint(1, 2), "input")
            v.cond, v.dom, tags = self.domain(v.dims)
            self.features |= tags
            v.bound = 5.0
            variables.append(v)
        count = rng.randint(1, 4)
        defined = []
        for n in range(count):
            role = "output" if n == count - 1 or rng.random() < 0.4 else "local"
            v = Var(f"V{n}", rng.randint(1, 3), role)
            v.cond, v.dom, tags = self.domain(v.dims)
            self.features |= tags
            defined.append(v)
        # Bodies: one, or a partition of the parameter values by the first parameter.
        bodies = [(None, np.ones(model.S, dtype=bool))]
        if rng.random() < 0.2:
            self.multi_body = True
            p = self.params[0]
            values = sorted({s[p] for s in model.samples})
            cut = rng.choice(values[1:])
            low = np.array([s[p] < cut for s in model.samples])
            bodies = [(f"when {{: {p} < {cut}}} let", low), (f"when {{: {p} >= {cut}}} let", ~low)]
            if rng.random() < 0.5:
                bodies.reverse()
            if rng.random() < 0.4:
                bodies[1] = ("else let", bodies[1][1])
            self.features.add("when")
        texts = []
        for header, mask in bodies:
            equations = []
            readable = list(variables)
            for v in defined:
                equations.append(self.equation(v, mask, list(readable)))
                readable.append(v)
            texts.append((header or "let", equations))
        variables += defined
        ranges = PARAM_RANGES[len(self.params)]
        domain = " and ".join(f"{ranges[p][0]} <= {p} <= {ranges[p][1]}" for p in self.params)
        lines = [f"affine {self.name} [{', '.join(self.params)}] -> {{ : {domain} }}"]
        for section, role in (("inputs", "input"), ("outputs", "output"), ("locals", "local")):
            members = [v for v in variables if v.role == role]
            if members:
                lines.append(f"  {section}")
                lines.extend(f"    {v.name} : {v.domain_text()};" for v in members)
        for header, equations in texts:
            lines.append(f"  {header}")
            lines.extend(f"    {e}" for e in equations)
        lines.append(".")
        runnable = [s for s in range(model.S)
                    if all(model.per_sample(v.dom)[s] for v in variables)]
        if self.multi_body:
            # Both bodies must be reachable by the runs.
            self.features.add("several bodies")
        program = Program("\n".join(lines) + "\n", list(self.params), variables, model,
                          set(self.features), runnable)
        return program


def generate(seed: int, name: str = "p") -> Program:
    """The random system of one seed (the same seed always gives the same system)."""
    return _Generator(random.Random(seed), name).program()

"""Command line of the pipidecay package: python3 -m pipidecay COMMAND ...

    generate            pseudo-data: events x y distributed as |A|^2
    fit EVENTS          fit of the coefficients a[I][L] to an events file
    dalitz-parameters   Dalitz-plot parameters of |A|^2
    band                pi-pi error band of the Dalitz-plot parameters or of |A|^2 at points

Errors are one line on stderr and exit status 1.
"""

import argparse
import importlib
import json
import math
import os
import re
import sys

import numpy as np

DEFAULT_COEFFICIENT_FILE = os.path.join("input_params", "input_fitting_params.txt")


class CommandError(Exception):
    """A usage or input error, reported as one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # "fit: ..." for a command's parser, the bare message for the top level.
        command = self.prog.partition(" ")[2]
        raise CommandError(f"{command}: {message}" if command else message)


# --- reading input ---

# A decimal number as the programs read one (no nan, inf, hexadecimal or digit groups).
_NUMBER = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$")


def read_events(path):
    """x and y arrays of an events file: whitespace-separated x y pairs, every token a
    number; CommandError for a file that cannot be read, a token that is not a number or
    a lone last number."""
    try:
        with open(path, encoding="utf-8") as f:
            words = f.read().split()
    except (OSError, UnicodeDecodeError) as e:
        raise CommandError(f"cannot read the events file {path}: "
                           f"{getattr(e, 'strerror', None) or e}") from None
    values = []
    for i, w in enumerate(words):
        if not _NUMBER.match(w):
            raise CommandError(f"events file {path}: token {i + 1} ({w!r}) is not a "
                               "number")
        v = float(w)
        if not math.isfinite(v):
            raise CommandError(f"events file {path}: token {i + 1} ({w!r}) is not a "
                               "finite number")
        values.append(v)
    if len(values) % 2:
        raise CommandError(f"events file {path}: {len(values)} numbers, not pairs x y "
                           "(the last number has no partner)")
    v = np.array(values, dtype=float)
    return v[0::2], v[1::2]


def write_events(stream, x, y):
    for xi, yi in zip(x, y):
        stream.write(f"{xi!r} {yi!r}\n")


_CHANNEL = re.compile(r"^a(\d)(\d)=(.+)$")


def parse_assignments(items, what):
    """{(I, L): value} from arguments aIL=value."""
    out = {}
    for item in items or ():
        m = _CHANNEL.match(item.strip())
        if not m:
            raise CommandError(f"{what}: {item!r} is not of the form aIL=value (e.g. a00=1)")
        try:
            value = float(m.group(3))
        except ValueError:
            raise CommandError(f"{what}: {m.group(3)!r} in {item!r} is not a number") from None
        if not math.isfinite(value):
            raise CommandError(f"{what}: {item!r} is not a finite number")
        out[int(m.group(1)), int(m.group(2))] = value
    return out


# --- options shared by the commands ---

def _model_arguments(p):
    g = p.add_argument_group("model")
    g.add_argument("--imax", type=int, default=2, help="highest isospin (default 2)")
    g.add_argument("--lmax", type=int, default=2, help="highest partial wave (default 2)")
    g.add_argument("--rescattering", choices=("three-body", "two-body"), default="three-body",
                   help="rescattering of the model (default three-body)")
    g.add_argument("--nodes", type=int, default=601,
                   help="Gauss-Legendre nodes of the literal three-body solver (default 601)")
    g.add_argument("--solver", choices=("literal", "converged"), default="literal",
                   help="three-body solver (default literal)")
    g.add_argument("--panel-order", type=int, default=8,
                   help="nodes per panel of the converged solver (default 8)")
    g.add_argument("--threads", type=int, default=0,
                   help="threads of the evaluation (default 0: the machine's)")
    g.add_argument("--quiet", action="store_true", help="no progress bars on stderr")


def _coefficient_arguments(p):
    g = p.add_argument_group("coefficients")
    g.add_argument("--coefficients", metavar="FILE",
                   help="coefficient file a[I][L] as the programs read it (default "
                        f"{DEFAULT_COEFFICIENT_FILE} when no --a is given)")
    g.add_argument("--a", action="append", metavar="aIL=VALUE",
                   help="a coefficient (repeatable; on top of --coefficients if given, "
                        "else the channels not named are 0)")


def _model_options(args):
    return {"imax": args.imax, "lmax": args.lmax, "rescattering": args.rescattering,
            "nodes": args.nodes, "solver": args.solver, "order": args.panel_order,
            "threads": args.threads}


def _build_model(args):
    """The model of the options; a progress bar on stderr for the three-body
    precomputation unless --quiet."""
    from . import Model
    return Model(**_model_options(args),
                 progress=not args.quiet and args.rescattering == "three-body")


def _coefficient_source(args):
    """The coefficient file's table (None without one) and the --a values, read before
    any model is built so that a bad file fails at once."""
    from . import read_coefficients
    given = parse_assignments(args.a, "--a")
    if args.coefficients is None and given:
        return None, given
    return read_coefficients(args.coefficients or DEFAULT_COEFFICIENT_FILE), given


def _coefficients(source, model):
    table, given = source
    values = {}
    if table is not None:
        values = {c: float(table[c[0]][c[1]]) for c in model.channels
                  if c[0] < table.shape[0] and c[1] < table.shape[1]}
    values.update(given)
    return model.coefficients(values)


def _name(c):
    return f"a{c[0]}{c[1]}"


# --- commands ---

def _generate(args, out):
    from .analysis import generate
    if args.n is None:
        raise CommandError("generate: the number of events -n is required")
    source = _coefficient_source(args)
    model = _build_model(args)
    a = _coefficients(source, model)
    x, y = generate(model, a, args.n, seed=args.seed)
    if args.output:
        try:
            with open(args.output, "w", encoding="utf-8") as f:
                write_events(f, x, y)
        except OSError as e:
            raise CommandError(f"cannot write {args.output}: {e.strerror or e}") from None
    else:
        write_events(out, x, y)


def _fit(args, out):
    from .analysis import fit
    x, y = read_events(args.events)
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    start = parse_assignments(args.start, "--start")
    model = _build_model(args)
    for c in list(start) + list(fixed):
        if c not in model.channels:
            raise CommandError(f"{_name(c)} is not a channel of the model "
                               f"({', '.join(_name(k) for k in model.channels)})")
    start_values = dict.fromkeys(model.channels, 0.5)
    start_values.update(start)
    result = fit(model, x, y, fixed=fixed, start=start_values, binned=args.binned,
                 bins=args.bins, minos=args.minos)
    if args.plot:
        from .analysis.plots import fit_figures
        fit_figures(model, x, y, result, args.plot, bins=min(args.bins, 60))
    if args.json:
        json.dump(result.to_json(), out)
        out.write("\n")
        return
    for c in result.channels:
        name = _name(c)
        if c in result.free:
            line = f"{name} = {result.values[c]:.6g} +- {result.errors[c]:.3g}"
            if result.minos is not None:
                lo, hi = result.minos[c]
                line += f"  (MINOS {lo:+.3g} {hi:+.3g})"
        else:
            line = f"{name} = {result.values[c]:.6g} (fixed)"
        out.write(line + "\n")
    if result.nll is not None:
        out.write(f"nll = {result.nll:.10g}\n")
    else:
        out.write(f"chi2 / ndf = {result.chi2:.6g} / {result.ndf}\n")
    out.write(f"valid = {str(result.valid).lower()}\n")


def _dalitz(args, out):
    from .analysis import dalitz_parameters
    source = _coefficient_source(args)
    model = _build_model(args)
    p = dalitz_parameters(model, _coefficients(source, model), order=args.order)
    if args.json:
        json.dump(p, out)
        out.write("\n")
        return
    for k, v in p.items():
        out.write(f"{k} = {v:.8g}\n")


def _band(args, out):
    from .analysis import dalitz_parameters, pipi_band
    options = _model_options(args)
    source = _coefficient_source(args)
    if args.points:
        px, py = read_events(args.points)
        labels = [f"|A|^2({xi:.6g}, {yi:.6g})" for xi, yi in zip(px, py)]

        def quantity(model):
            return np.abs(model.amplitude(px, py, _coefficients(source, model))) ** 2
    else:
        from .analysis.dalitz import NAMES
        labels = list(NAMES)

        def quantity(model):
            p = dalitz_parameters(model, _coefficients(source, model), order=args.order)
            return [p[k] for k in NAMES]

    band = pipi_band(options, quantity, progress=not args.quiet)
    if args.json:
        json.dump({"names": labels, "central": band.central.tolist(),
                   "error": band.error.tolist(), "up": band.up.tolist(),
                   "down": band.down.tolist()}, out)
        out.write("\n")
        return
    for name, c, e in zip(labels, band.central, band.error):
        out.write(f"{name} = {c:.8g} +- {e:.3g}\n")


# Modules of the package that define further commands: each has add_parser(sub), which
# adds its sub-parser (with set_defaults(run=...)) to the sub-parsers object sub.
_EXTRA_COMMANDS = (".study_cli",)


def parser():
    p = _Parser(prog="pipidecay", description="Analysis with the decay amplitude model "
                "M -> pi pi pi: pseudo-data, fits, Dalitz-plot parameters, pi-pi bands.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    g = sub.add_parser("generate", help="events x y distributed as |A|^2",
                       description="Pseudo-data: n events x y distributed as |A|^2, one "
                       "pair per line.")
    _model_arguments(g)
    _coefficient_arguments(g)
    g.add_argument("-n", type=int, help="number of events")
    g.add_argument("--seed", type=int, help="seed of the random numbers")
    g.add_argument("--output", "-o", metavar="FILE", help="events file (default stdout)")
    g.set_defaults(run=_generate)

    f = sub.add_parser("fit", help="fit of the coefficients a[I][L] to events",
                       description="Fit of the coefficients a[I][L] to an events file of "
                       "x y pairs (unbinned maximum likelihood, or binned Poisson "
                       "likelihood ratio with --binned).")
    f.add_argument("events", metavar="EVENTS", help="events file of x y pairs")
    _model_arguments(f)
    f.add_argument("--fix", action="append", metavar="aIL=VALUE",
                   help="a fixed coefficient (repeatable; default a00=1)")
    f.add_argument("--start", action="append", metavar="aIL=VALUE",
                   help="start value of a free coefficient (repeatable; default 0.5)")
    f.add_argument("--binned", action="store_true", help="binned fit")
    f.add_argument("--bins", type=int, default=50, help="bins per axis (default 50)")
    f.add_argument("--minos", action="store_true", help="MINOS errors")
    f.add_argument("--json", action="store_true", help="result as one JSON object")
    f.add_argument("--plot", metavar="DIR", help="write figures of the fit into DIR")
    f.set_defaults(run=_fit)

    d = sub.add_parser("dalitz-parameters", help="Dalitz-plot parameters of |A|^2",
                       description="Dalitz-plot parameters N, a, b, c, d, e, f, g, h, l of "
                       "|A|^2: its least-squares polynomial over the plot.")
    _model_arguments(d)
    _coefficient_arguments(d)
    d.add_argument("--order", type=int, default=3, help="degree of the polynomial (1..3)")
    d.add_argument("--json", action="store_true", help="parameters as one JSON object")
    d.set_defaults(run=_dalitz)

    b = sub.add_parser("band", help="pi-pi error band",
                       description="Error band from the 14 pi-pi table uncertainties "
                       "(29 models): of the Dalitz-plot parameters, or with --points of "
                       "|A|^2 at the points of a file.")
    _model_arguments(b)
    _coefficient_arguments(b)
    b.add_argument("--points", metavar="FILE", help="points file of x y pairs")
    b.add_argument("--order", type=int, default=3, help="degree of the Dalitz polynomial")
    b.add_argument("--json", action="store_true", help="band as one JSON object")
    b.set_defaults(run=_band)

    # Commands defined in modules of their own, each adding its sub-parser to sub.
    for module in _EXTRA_COMMANDS:
        importlib.import_module(module, __package__).add_parser(sub)
    return p


def main(argv=None, out=None, err=None):
    """Runs the command line; returns the exit status (0, or 1 after an error)."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    p = parser()
    try:
        args = p.parse_args(argv)
        args.run(args, out)
    except (CommandError, ValueError, OSError) as e:
        message = " ".join(str(e).split()) or type(e).__name__
        err.write(f"pipidecay: error: {message}\n")
        return 1
    return 0

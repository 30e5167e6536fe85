"""The commands' shared parts: parser, errors, exit codes, output, JSON and common options."""

import argparse
import contextlib
import json
import math
import os
import re
import secrets
import shutil
import sys

import numpy as np

from ..analysis._common import parameter_name

DEFAULT_COEFFICIENT_FILE = os.path.join("input_params", "input_fitting_params.txt")

# Exit status of a fit that ran to its end without a valid minimum.
EXIT_INVALID_FIT = 2
# Exit status of a toy study that stopped before its end because it could not go on (no
# progress within its stall timeout, no worker left, its scheduler gone): the store
# holds every toy finished, and the same command resumes.
EXIT_STOPPED = 3


class CommandError(Exception):
    """A usage or input error, reported as one line; status: the exit status."""

    status = 1


class StoppedError(CommandError):
    """A study that stopped before its end (exit status EXIT_STOPPED)."""

    status = EXIT_STOPPED


class OutputError(CommandError):
    """Standard output is closed or a write to it failed."""


class Parser(argparse.ArgumentParser):
    """An argparse parser whose usage errors are CommandError."""

    def error(self, message):
        # "fit: ..." for a command's parser, the bare message for the top level.
        command = self.prog.partition(" ")[2]
        raise CommandError(f"{command}: {message}" if command else message)


# --- values of the options ---

_CHANNEL = re.compile(r"^a(\d)(\d)=(.+)$", re.ASCII)
# A number of the command line as the files of numbers hold one: an ASCII decimal
# (-0.25, 1e-3, .5), no nan or inf, hexadecimal, digit groups (1_0) or other digits
# (full-width, Arabic-Indic, ...), which Python's float() and int() would take.
_DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
_INTEGER = re.compile(r"[+-]?\d+", re.ASCII)
# Longest number read (a longer one is refused before it is converted).
_NUMBER_CHARS = 100


def parse_number(text, what):
    """text as a float under the rule of the files of numbers (a finite ASCII decimal);
    CommandError naming what otherwise."""
    if len(text) > _NUMBER_CHARS or not _DECIMAL.fullmatch(text):
        raise CommandError(f"{what}: {text[:40]!r} is not a number (an ASCII decimal such "
                           "as 0.55 or -3e-2)")
    value = float(text)
    if not math.isfinite(value):
        raise CommandError(f"{what}: {text!r} is not a finite number")
    return value


def integer(text):
    """An option's integer (argparse type): ASCII digits with an optional sign, not 1_0 or
    other digits (which int() would take)."""
    if len(text) > _NUMBER_CHARS or not _INTEGER.fullmatch(text):
        raise argparse.ArgumentTypeError(f"{text[:40]!r} is not an integer (ASCII digits)")
    return int(text)


def seconds(text):
    """An option's positive, finite number of seconds (argparse type)."""
    try:
        value = parse_number(text, "seconds")
    except CommandError:
        value = None
    if value is None or not value > 0:
        raise argparse.ArgumentTypeError(f"{text[:40]!r} is not a positive number of "
                                         "seconds")
    return value


def parse_assignments(items, what):
    """{(I, L): value} from arguments aIL=value, the value a number as the files of
    numbers hold one (parse_number)."""
    out = {}
    for item in items or ():
        # ASCII whitespace around it only: the separators of the files of numbers
        m = _CHANNEL.match(item.strip(" \t\n\r\v\f"))
        if not m:
            raise CommandError(f"{what}: {item!r} is not of the form aIL=value (e.g. a00=1)")
        out[int(m.group(1)), int(m.group(2))] = parse_number(m.group(3), f"{what} {item}")
    return out


# --- writing output ---

class ClosedOutput:
    """Standard output when the process has none (started with >&-)."""

    def write(self, text):
        raise OutputError("standard output is closed: nothing can be printed (give -o FILE "
                           "where the command has it)")

    def flush(self):
        pass


@contextlib.contextmanager
def output(path, stdout):
    """The stream a command prints to: stdout when path is None, else a new file in the
    folder of path that replaces path only once everything is written (a failed write
    leaves the old file as it was and no partial file). A symbolic link is followed (its
    target is replaced); a path that exists and is not a regular file (a device such as
    /dev/null, a pipe) is written to directly. CommandError when stdout is closed or a
    write fails."""
    if path is None:
        if stdout is None or isinstance(stdout, ClosedOutput):
            ClosedOutput().write("")
        try:
            yield stdout
            stdout.flush()
        except OSError as e:
            raise OutputError(f"cannot write to standard output: {e.strerror or e}") \
                from None
        return
    target = os.path.realpath(path)
    if os.path.exists(target) and not os.path.isfile(target):
        try:
            with open(target, "w", encoding="utf-8") as f:
                yield f
        except OSError as e:
            raise CommandError(f"cannot write {path}: {e.strerror or e}") from None
        return
    folder, name = os.path.split(target)
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as e:
            raise CommandError(f"cannot write {path}: {e.strerror or e}") from None
    try:
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                yield f
                f.flush()
                os.fsync(f.fileno())
            if os.path.exists(target):
                shutil.copymode(target, temporary)
            os.replace(temporary, target)
        except OSError as e:
            raise CommandError(f"cannot write {path}: {e.strerror or e}") from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _plain(value):
    """value with numpy types as Python ones and non-finite floats as None (JSON null)."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return _plain(value.tolist())
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        value = float(value)
        return value if math.isfinite(value) else None
    return value


def json_text(value):
    """value as one line of strict JSON (NaN and infinities written as null)."""
    return json.dumps(_plain(value), allow_nan=False)


# --- options shared by the commands ---

def table_arguments(p):
    """The table a command reads: the values file, its covariance, a submission's table,
    the error labels kept, densities."""
    p.add_argument("values", metavar="VALUES", help="values file of the bins")
    p.add_argument("--covariance", metavar="FILE",
                   help="covariance file of the values (default: diagonal from the errors)")
    p.add_argument("--table", metavar="NAME",
                   help="VALUES is a submission file listing tables: read the table of "
                        "this name (its data_file)")
    p.add_argument("--errors", action="append", metavar="LABEL",
                   help="add only the errors of this label in quadrature (repeatable; "
                        "default all the errors of a bin)")
    p.add_argument("--density", action="store_true",
                   help="the values are densities (contents over the bins' areas), "
                        "whatever the file says")


def read_table_arguments(args):
    """The Table of table_arguments' options (ValueError as read_table)."""
    from ..analysis import read_table
    return read_table(args.values, args.covariance, density=True if args.density else None,
                      errors=args.errors, table=args.table)


def model_arguments(p):
    """Adds the options of the model (--imax, --lmax, --rescattering, ..., --quiet) to p."""
    g = p.add_argument_group("model")
    g.add_argument("--imax", type=int, default=2, help="highest isospin (default 2)")
    g.add_argument("--lmax", type=int, default=2, help="highest partial wave (default 2)")
    g.add_argument("--rescattering", choices=("three-body", "two-body"), default="three-body",
                   help="rescattering of the model (default three-body)")
    g.add_argument("--solver", choices=("converged", "literal"), default="converged",
                   help="three-body solver (default converged; literal is the tabulated "
                        "scheme of the batch programs, whose |A|^2 steps and biases fits)")
    g.add_argument("--panel-order", "--panel_order", dest="panel_order", type=int, default=8,
                   help="nodes per panel of the converged solver (default 8)")
    g.add_argument("--nodes", type=int, default=601,
                   help="Gauss-Legendre nodes of the literal three-body solver (default 601)")
    g.add_argument("--M", type=float, default=0.949, metavar="GEV",
                   help="mass of the decaying meson, GeV (default 0.949; the eta is "
                        "0.547862)")
    g.add_argument("--m-charged", "--m_charged", dest="m_charged", type=float,
                   default=0.13957, metavar="GEV",
                   help="mass of the charged pion, GeV (default 0.13957)")
    g.add_argument("--m-neutral", "--m_neutral", dest="m_neutral", type=float,
                   default=0.13498, metavar="GEV",
                   help="mass of the neutral pion, GeV (default 0.13498)")
    g.add_argument("--charges", default="1,-1,0", metavar="Q1,Q2,Q3",
                   help="charges of the three pions: 1,-1,0 (pi+ pi- pi0, default) or "
                        "0,0,0 (three pi0, each of mass --m-neutral)")
    g.add_argument("--threads", type=int, default=0,
                   help="threads of the evaluation (default 0: the machine's)")
    g.add_argument("--quiet", action="store_true", help="no progress bars on stderr")


def coefficient_arguments(p):
    """Adds the options of fixed coefficients (--coefficients, --a) to p."""
    g = p.add_argument_group("coefficients")
    g.add_argument("--coefficients", metavar="FILE",
                   help="coefficient file a[I][L] as the programs read it (default "
                        f"{DEFAULT_COEFFICIENT_FILE} when no --a is given)")
    g.add_argument("--a", action="append", metavar="aIL=VALUE",
                   help="a coefficient (repeatable; on top of --coefficients if given, "
                        "else the channels not named are 0, and a00 must be among them)")
    g.add_argument("--allow-zero-a00", action="store_true",
                   help="accept --a without a00 and without --coefficients (a00 = 0)")


def fit_arguments(p, band=False):
    """Adds the options of a fit (--fix, --start, --binned, --acceptance, --background,
    ...) to p; band: as the options of the band's refit."""
    g = p.add_argument_group("fit" if not band else "refit (with --refit)")
    g.add_argument("--fix", action="append", metavar="aIL=VALUE",
                   help="a fixed coefficient (repeatable; default a00=1)")
    g.add_argument("--start", action="append", metavar="aIL=VALUE",
                   help="start value of a free coefficient (repeatable; default 0.5)")
    g.add_argument("--binned", action="store_true", help="binned fit")
    g.add_argument("--bins", type=int, default=None,
                   help="bins per axis of the binned fit (default 50; needs --binned)")
    g.add_argument("--acceptance", metavar="MC",
                   help="accepted phase-space sample: one point per line, 'x y' or "
                        "'x y w' with a weight w (the same form on every line); the "
                        "normalisation integral becomes the weighted mean over it")
    g.add_argument("--background", metavar="FILE|acceptance",
                   help="background sample (e.g. a sideband) of x y pairs, whose density is "
                        "a histogram over the plot; or the word acceptance: background "
                        "flat in phase space before the detector, its density the "
                        "acceptance (a file named acceptance is given as ./acceptance); "
                        "its fraction is a free parameter unless --background-fraction "
                        "is given")
    g.add_argument("--background-bins", type=int, metavar="N",
                   help="cells per direction of the histograms of a background sample "
                        "(and of the acceptance sample with a background); default "
                        "sqrt(n / 100) between 2 and 50 for n points")
    g.add_argument("--background-fraction", type=float, metavar="F",
                   help="the background fraction held fixed at F in [0, 1) (needs "
                        "--background)")


def output_argument(p, what):
    """Adds --output FILE to p; what: what is written."""
    p.add_argument("--output", "-o", metavar="FILE",
                   help=f"{what} into FILE (default stdout); FILE is replaced only once "
                        "all is written")


# The charges of the two modes of the model.
CHARGES = {(1, -1, 0): "pi+ pi- pi0", (0, 0, 0): "three pi0"}


def parse_charges(text):
    """(q1, q2, q3) from --charges "1,-1,0" or "0,0,0"; CommandError otherwise."""
    parts = [p.strip() for p in str(text).split(",")]
    try:
        charges = tuple(int(p) for p in parts)
    except ValueError:
        charges = None
    if charges is None or len(charges) != 3:
        raise CommandError(f"--charges: {text!r} is not three integers separated by commas "
                           "(1,-1,0 or 0,0,0)")
    if charges not in CHARGES:
        raise CommandError(f"--charges: {text!r} is not a mode of the model: 1,-1,0 (pi+ pi- "
                           "pi0) or 0,0,0 (three pi0)")
    return charges


def model_options(args):
    """Keyword arguments of Model from the model options."""
    return {"imax": args.imax, "lmax": args.lmax, "rescattering": args.rescattering,
            "nodes": args.nodes, "M": args.M, "m_charged": args.m_charged,
            "m_neutral": args.m_neutral, "charges": parse_charges(args.charges),
            "solver": args.solver, "panel_order": args.panel_order,
            "threads": args.threads}


def model_line(options):
    """The options of a model in one line: channels, rescattering, solver, masses and
    charges, e.g. "imax=2 lmax=1 three-body converged order 8, M=0.547862 GeV,
    m_charged=0.13957 GeV, m_neutral=0.13498 GeV, charges=1,-1,0 (pi+ pi- pi0)"."""
    o = options
    solver = ""
    if o.get("rescattering", "three-body") == "three-body":
        solver = (f" converged order {o['panel_order']}" if o["solver"] == "converged"
                  else f" literal {o['nodes']} nodes")
    charges = tuple(o["charges"])
    return (f"imax={o['imax']} lmax={o['lmax']} {o['rescattering']}{solver}, "
            f"M={o['M']:.8g} GeV, m_charged={o['m_charged']:.8g} GeV, "
            f"m_neutral={o['m_neutral']:.8g} GeV, "
            f"charges={','.join(str(q) for q in charges)} ({CHARGES.get(charges, '?')})")


def show_progress(args):
    """Whether progress bars go to stderr (not --quiet, and stderr open)."""
    return not args.quiet and sys.stderr is not None


def build_model(args):
    """The model of the options; a progress bar on stderr for the three-body
    precomputation unless --quiet."""
    from .._model import Model
    return Model(**model_options(args),
                 progress=show_progress(args) and args.rescattering == "three-body")


def coefficient_source(args):
    """The coefficient file's table (None without one) and the --a values, read before
    any model is built so that a bad file fails at once. Refuses --a without a00 and
    without a file (the scale of |A|^2 would rest on the channels given) unless
    --allow-zero-a00."""
    from .._model import read_coefficients
    given = parse_assignments(args.a, "--a")
    if args.coefficients is None and given:
        if (0, 0) not in given and not args.allow_zero_a00:
            named = ", ".join(parameter_name(c) for c in given)
            raise CommandError(
                f"--a gives {named} but not a00, which would be 0 (without --coefficients "
                "the channels not named are 0): give --a "
                "a00=VALUE, --coefficients FILE, or --allow-zero-a00")
        return None, given
    return read_coefficients(args.coefficients or DEFAULT_COEFFICIENT_FILE), given


def coefficient_values(source, model):
    """The coefficients of model from a coefficient_source (table, then --a values)."""
    table, given = source
    values = {}
    if table is not None:
        values = {c: float(table[c[0]][c[1]]) for c in model.channels
                  if c[0] < table.shape[0] and c[1] < table.shape[1]}
    values.update(given)
    return model.coefficients(values)


def channel_model(args):
    """A model with the channels of the options, without a three-body precomputation:
    the channels depend on imax and lmax alone."""
    from .._model import Model
    return Model(**{**model_options(args), "rescattering": "two-body"})


def check_channels(model, channels):
    """CommandError for a channel that is not a channel of model."""
    for c in channels:
        if c not in model.channels:
            raise CommandError(f"{parameter_name(c)} is not a channel of the model "
                               f"({', '.join(parameter_name(k) for k in model.channels)})")


def start_values(model, start):
    """Start values of a fit: 0.5 for every channel, then the --start values."""
    values = dict.fromkeys(model.channels, 0.5)
    values.update(start)
    return values


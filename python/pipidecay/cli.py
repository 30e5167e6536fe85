"""Command line of the pipidecay package: python3 -m pipidecay COMMAND ...

    generate            pseudo-data: events x y distributed as |A|^2
    fit EVENTS          fit of the coefficients a[I][L] to an events file (through an
                        acceptance sample and with a background on request)
    dalitz-parameters   Dalitz-plot parameters of |A|^2
    band                pi-pi error band of the Dalitz-plot parameters or of |A|^2 at
                        points: for fixed coefficients, or (--refit EVENTS) of a measurement

Exit status: 0 on success; 1 after an error (one line on stderr, "pipidecay: error: ...");
2 when a fit ran to its end but is not valid (the result is printed first); 130 after
Ctrl-C (an output file given with -o is then left as it was).
"""

import argparse
import contextlib
import importlib
import json
import math
import os
import re
import secrets
import shutil
import sys
import warnings

import numpy as np

from .analysis._common import parameter_name

DEFAULT_COEFFICIENT_FILE = os.path.join("input_params", "input_fitting_params.txt")

# Exit status of a fit that ran to its end without a valid minimum.
EXIT_INVALID_FIT = 2

# Largest input file read (events, acceptance and background samples): 2 GiB holds about
# 5e7 events of doubles printed in full.
MAX_INPUT_BYTES = 2 * 1024 ** 3
# Longest token of an events file and longest line of a file read by lines.
MAX_TOKEN_BYTES = 1000
MAX_LINE_BYTES = 4096
# Bytes read at a time.
_CHUNK_BYTES = 1 << 24


class CommandError(Exception):
    """A usage or input error, reported as one line."""


class OutputError(CommandError):
    """Standard output is closed or a write to it failed."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # "fit: ..." for a command's parser, the bare message for the top level.
        command = self.prog.partition(" ")[2]
        raise CommandError(f"{command}: {message}" if command else message)


# --- reading input ---

# A decimal number as the programs read one (no nan, inf, hexadecimal or digit groups);
# ASCII digits only.
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
# The separators: ASCII whitespace only (not NBSP, not the Unicode spaces).
_WHITESPACE = b" \t\n\r\v\f"
# Every byte a file of numbers may hold.
_ALLOWED = b"0123456789eE+-." + _WHITESPACE
_REFUSED_BYTE = re.compile(rb"[^0-9eE+\-. \t\n\r\v\f]")
_SPACE = re.compile(rb"[ \t\n\r\v\f]")
_NOT_WHITESPACE = bytes(b for b in range(256) if b not in _WHITESPACE)
_IS_WHITESPACE = np.zeros(256, dtype=bool)
_IS_WHITESPACE[list(_WHITESPACE)] = True


def _size_text(n):
    return f"{n / 1024 ** 3:g} GiB" if n >= 1024 ** 3 else f"{n} bytes"


def _token_at(data, pos):
    """The token of data around byte pos, as text for a message (cut at 20 bytes)."""
    start = len(data[:pos].rstrip(_NOT_WHITESPACE))
    space = _SPACE.search(data, pos, start + 21)
    end = space.start() if space else min(len(data), start + 21)
    token = data[start:end]
    text = token[:20].decode("utf-8", "backslashreplace")
    return text + ("..." if len(token) > 20 else "")


class _Position:
    """Tokens and lines before the current chunk of a file, for messages."""

    def __init__(self):
        self.tokens = 0
        self.lines = 0

    def of(self, data, pos):
        """1-based token and line numbers of byte pos of data."""
        return (self.tokens + len(data[:pos + 1].split()),
                self.lines + data.count(b"\n", 0, pos) + 1)

    def advance(self, data, tokens):
        self.tokens += tokens
        self.lines += data.count(b"\n")


def _check_bytes(data, path, what, position):
    """CommandError naming the first byte of data that no number or separator holds."""
    if not data.translate(None, _ALLOWED):
        return
    pos = _REFUSED_BYTE.search(data).start()
    token, line = position.of(data, pos)
    byte = data[pos]
    if byte == 0:
        why = "holds a NUL byte"
    elif byte >= 0x80:
        why = ("holds a character that is not ASCII (numbers are ASCII digits, separated by "
               "ASCII spaces, tabs or newlines)")
    else:
        why = "is not a number"
    raise CommandError(f"{what} {path}: token {token} ({_token_at(data, pos)!r}) on line "
                       f"{line} {why}")


def _parse_numbers(data, path, what, position):
    """The numbers of data (whole tokens, bytes already checked) as a float64 array."""
    tokens = data.split()
    if tokens and max(map(len, tokens)) > MAX_TOKEN_BYTES:
        i = next(i for i, t in enumerate(tokens) if len(t) > MAX_TOKEN_BYTES)
        raise CommandError(f"{what} {path}: token {position.tokens + i + 1} is longer than "
                           f"{MAX_TOKEN_BYTES} characters")
    try:
        values = np.array(tokens, dtype=float)
    except ValueError:
        values = None
    if values is not None:
        bad = ~np.isfinite(values)
        if not bad.any():
            return values
    for i, t in enumerate(tokens):
        text = t.decode("ascii")
        if not _NUMBER.fullmatch(text):
            raise CommandError(f"{what} {path}: token {position.tokens + i + 1} ({text!r}) "
                               "is not a number")
        if not math.isfinite(float(text)):
            raise CommandError(f"{what} {path}: token {position.tokens + i + 1} ({text!r}) "
                               "is not a finite number")
    raise CommandError(f"{what} {path}: cannot read the numbers")   # not reached


def _line_widths(data):
    """Numbers on each line of data (which ends with a newline)."""
    buf = np.frombuffer(data, dtype=np.uint8)
    ws = _IS_WHITESPACE[buf]
    starts = np.flatnonzero(~ws & np.concatenate(([True], ws[:-1])))
    newlines = np.flatnonzero(buf == 10)
    return np.bincount(np.searchsorted(newlines, starts), minlength=len(newlines))


def read_numbers(path, what, columns=None, limit=None):
    """Numbers of a text file of ASCII decimal numbers, read in chunks.

    columns None: whitespace-separated numbers, returned as one flat float64 array.
    columns a tuple of numbers per line (e.g. (2, 3)): every non-blank line holds the same
    count, one of them; returns an array of shape (lines, count).

    Refuses (CommandError naming the file and the token or line) a file that cannot be
    read or exceeds limit bytes (default MAX_INPUT_BYTES), a token that is not a finite
    decimal number (nan, inf, hexadecimal, digit groups, non-ASCII digits), a NUL byte,
    separators other than ASCII whitespace (NBSP, U+2003, ...), a token longer than
    MAX_TOKEN_BYTES, a line longer than MAX_LINE_BYTES (by lines) and lines with other
    counts of numbers.
    """
    limit = MAX_INPUT_BYTES if limit is None else limit
    try:
        f = open(path, "rb")
    except OSError as e:
        raise CommandError(f"cannot read the {what} {path}: {e.strerror or e}") from None
    parts = []
    carry = b""
    total = 0
    width = None
    position = _Position()
    with f:
        while True:
            try:
                block = f.read(_CHUNK_BYTES)
            except OSError as e:
                raise CommandError(f"cannot read the {what} {path}: {e.strerror or e}") \
                    from None
            total += len(block)
            if total > limit:
                raise CommandError(f"{what} {path} is larger than {_size_text(limit)}, the "
                                   "largest input read")
            data = carry + block
            _check_bytes(data, path, what, position)
            last = not block
            if columns is None:
                cut = len(data) if last else len(data.rstrip(_NOT_WHITESPACE))
                if len(data) - cut > MAX_TOKEN_BYTES:
                    token = position.tokens + len(data[:cut].split()) + 1
                    raise CommandError(f"{what} {path}: token {token} is longer than "
                                       f"{MAX_TOKEN_BYTES} characters")
            else:
                if last and data and not data.endswith(b"\n"):
                    data += b"\n"
                cut = data.rfind(b"\n") + 1
                if len(data) - cut > MAX_LINE_BYTES:
                    line = position.lines + data.count(b"\n", 0, cut) + 1
                    raise CommandError(f"{what} {path}: line {line} is longer than "
                                       f"{MAX_LINE_BYTES} characters")
            piece, carry = data[:cut], data[cut:]
            if piece:
                values = _parse_numbers(piece, path, what, position)
                if columns is not None:
                    widths = _line_widths(piece)
                    used = widths[widths > 0]
                    if width is None and used.size:
                        width = int(used[0])
                        if width not in columns:
                            line = position.lines + int(np.flatnonzero(widths)[0]) + 1
                            raise CommandError(
                                f"{what} {path}: line {line} holds {width} numbers, not "
                                f"{' or '.join(str(c) for c in columns)}")
                    bad = np.flatnonzero((widths > 0) & (widths != (width or 0)))
                    if bad.size:
                        raise CommandError(
                            f"{what} {path}: line {position.lines + int(bad[0]) + 1} holds "
                            f"{int(widths[bad[0]])} numbers, the lines before it {width}")
                parts.append(values)
                position.advance(piece, values.size)
            if last:
                break
    values = np.concatenate(parts) if parts else np.empty(0)
    if columns is None:
        return values
    return values.reshape(-1, width or columns[0])


def read_events(path, what="events file"):
    """x and y arrays of an events file: whitespace-separated x y pairs, every token a
    finite ASCII decimal number (read_numbers); CommandError for a file that cannot be
    read, a token that is not a number or a lone last number."""
    v = read_numbers(path, what)
    if v.size % 2:
        raise CommandError(f"{what} {path}: {v.size} numbers, not pairs x y "
                           "(the last number has no partner)")
    return v[0::2], v[1::2]


def read_acceptance_sample(path):
    """(x, y) or (x, y, w) arrays of an accepted phase-space sample: one point per line,
    x y or x y w (the same on every line)."""
    v = read_numbers(path, "acceptance file", columns=(2, 3))
    if not v.size:
        raise CommandError(f"acceptance file {path} holds no points")
    return tuple(np.ascontiguousarray(v[:, k]) for k in range(v.shape[1]))


def write_events(stream, x, y):
    for xi, yi in zip(x, y):
        stream.write(f"{xi!r} {yi!r}\n")


_CHANNEL = re.compile(r"^a(\d)(\d)=(.+)$", re.ASCII)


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


# --- writing output ---

class _ClosedOutput:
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
        if stdout is None or isinstance(stdout, _ClosedOutput):
            _ClosedOutput().write("")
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

def _model_arguments(p):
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
                        "else the channels not named are 0, and a00 must be among them)")
    g.add_argument("--allow-zero-a00", action="store_true",
                   help="accept --a without a00 and without --coefficients (a00 = 0)")


def _fit_arguments(p, band=False):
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
    g.add_argument("--background", metavar="FILE",
                   help="background sample (e.g. a sideband) of x y pairs; its density is "
                        "a histogram over the plot, its fraction a free parameter unless "
                        "--background-fraction is given")
    g.add_argument("--background-fraction", type=float, metavar="F",
                   help="the background fraction held fixed at F in [0, 1) (needs "
                        "--background)")


def _model_options(args):
    return {"imax": args.imax, "lmax": args.lmax, "rescattering": args.rescattering,
            "nodes": args.nodes, "solver": args.solver, "panel_order": args.panel_order,
            "threads": args.threads}


def _progress(args):
    return not args.quiet and sys.stderr is not None


def _build_model(args):
    """The model of the options; a progress bar on stderr for the three-body
    precomputation unless --quiet."""
    from . import Model
    return Model(**_model_options(args),
                 progress=_progress(args) and args.rescattering == "three-body")


def _coefficient_source(args):
    """The coefficient file's table (None without one) and the --a values, read before
    any model is built so that a bad file fails at once. Refuses --a without a00 and
    without a file (the scale of |A|^2 would rest on the channels given) unless
    --allow-zero-a00."""
    from . import read_coefficients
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


def _coefficients(source, model):
    table, given = source
    values = {}
    if table is not None:
        values = {c: float(table[c[0]][c[1]]) for c in model.channels
                  if c[0] < table.shape[0] and c[1] < table.shape[1]}
    values.update(given)
    return model.coefficients(values)


def _fit_setup(args, command):
    """The data and keyword arguments of fit() from the fit options, read and checked
    before any model is built: (x, y, fixed, start, kwargs, acceptance sample)."""
    if args.bins is not None and not args.binned:
        raise CommandError(f"{command}: --bins sets the binning of a binned fit: give "
                           "--binned too")
    if args.background_fraction is not None and args.background is None:
        raise CommandError(f"{command}: --background-fraction needs --background FILE "
                           "(the density of the background)")
    x, y = read_events(args.events if command == "fit" else args.refit)
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    start = parse_assignments(args.start, "--start")
    for c in start:
        if c in fixed:
            raise CommandError(f"--start {parameter_name(c)}: the coefficient is fixed "
                               f"({'--fix' if args.fix else 'a00=1 by default'}); start "
                               "values are for free coefficients")
    kwargs = {"binned": args.binned}
    if args.binned:
        kwargs["bins"] = 50 if args.bins is None else args.bins
    acceptance = None
    if args.acceptance is not None:
        acceptance = read_acceptance_sample(args.acceptance)
        kwargs["acceptance"] = acceptance
    if args.background is not None:
        kwargs["background"] = read_events(args.background, "background file")
        kwargs["background_fraction"] = args.background_fraction
    return x, y, fixed, start, kwargs, acceptance


def _channel_model(args):
    """A model with the channels of the options, without a three-body precomputation:
    the channels depend on imax and lmax alone."""
    from . import Model
    return Model(**{**_model_options(args), "rescattering": "two-body"})


def _check_channels(model, channels):
    for c in channels:
        if c not in model.channels:
            raise CommandError(f"{parameter_name(c)} is not a channel of the model "
                               f"({', '.join(parameter_name(k) for k in model.channels)})")


def _start_values(model, start):
    values = dict.fromkeys(model.channels, 0.5)
    values.update(start)
    return values


# --- commands ---

def _generate(args, out):
    from .analysis import generate
    if args.n is None:
        raise CommandError("generate: the number of events -n is required")
    source = _coefficient_source(args)
    with output(args.output, out) as stream:
        model = _build_model(args)
        a = _coefficients(source, model)
        x, y = generate(model, a, args.n, seed=args.seed)
        write_events(stream, x, y)


def _result_lines(result):
    """Text lines of a fit result: coefficients, further parameters, the minimum, the
    correlations of the free parameters and the validity."""
    lines = []
    minos = result.minos or {}
    for c in list(result.channels) + list(getattr(result, "extras", None) or ()):
        name = parameter_name(c)
        if c in result.free:
            line = f"{name} = {result.values[c]:.6g} +- {result.errors[c]:.3g}"
            if c in minos:
                lo, hi = minos[c]
                line += f"  (MINOS {lo:+.3g} {hi:+.3g})"
        else:
            line = f"{name} = {result.values[c]:.6g} (fixed)"
        lines.append(line)
    if result.nll is not None:
        lines.append(f"nll = {result.nll:.10g}")
    if result.chi2 is not None:
        line = f"chi2 / ndf = {result.chi2:.6g} / {result.ndf}"
        if getattr(result, "pvalue", None) is not None:
            line += f"  (p = {result.pvalue:.3g})"
        lines.append(line)
    free = list(result.free)
    corr = np.asarray(result.correlation, dtype=float)
    if len(free) > 1 and corr.shape == (len(free), len(free)):
        names = [parameter_name(c) for c in free]
        width = max(7, max(len(n) for n in names) + 1)
        lines.append("correlations:")
        lines.append(" " * width + "".join(f"{n:>{width}}" for n in names))
        for n, row in zip(names, corr):
            lines.append(f"{n:<{width}}" + "".join(f"{v:>{width}.3f}" for v in row))
    lines.append(f"valid = {str(bool(result.valid)).lower()}")
    if not result.valid and getattr(result, "reason", None):
        lines.append(f"reason = {' '.join(str(result.reason).split())}")
    return lines


def _fit(args, out):
    from .analysis import fit
    x, y, fixed, start, kwargs, acceptance = _fit_setup(args, "fit")
    _check_channels(_channel_model(args), list(start) + list(fixed))
    with output(args.output, out) as stream:
        model = _build_model(args)
        result = fit(model, x, y, fixed=fixed, start=_start_values(model, start),
                     minos=args.minos, **kwargs)
        if args.json:
            stream.write(json_text(result.to_json()) + "\n")
        else:
            stream.write("\n".join(_result_lines(result)) + "\n")
    if args.plot:
        # The result is out; a failure of the figures is reported after it.
        try:
            from .analysis.plots import fit_figures
            fit_figures(model, x, y, result, args.plot,
                        bins=min(kwargs.get("bins", 40), 60), acceptance=acceptance,
                        background=kwargs.get("background"),
                        background_fraction=args.background_fraction)
        except Exception as e:   # noqa: BLE001 - any failure of the figures is one line
            raise CommandError(f"the fit is printed, but its figures could not be written "
                               f"into {args.plot}: {e}") from None
    return 0 if result.valid else EXIT_INVALID_FIT


def _dalitz(args, out):
    from .analysis import dalitz_parameters
    source = _coefficient_source(args)
    with output(args.output, out) as stream:
        model = _build_model(args)
        p = dalitz_parameters(model, _coefficients(source, model), order=args.order)
        p = {k: float(v) for k, v in dict(p).items()}
        if args.json:
            stream.write(json_text(p) + "\n")
        else:
            for k, v in p.items():
                stream.write(f"{k} = {v:.8g}\n")


def _band(args, out):
    from .analysis import dalitz_parameters, pipi_band
    from .analysis.dalitz import NAMES
    options = _model_options(args)
    if args.refit is None:
        for option in ("fix", "start", "acceptance", "background"):
            if getattr(args, option) is not None:
                raise CommandError(f"band: --{option} is an option of the refit: give "
                                   "--refit EVENTS")
        if args.binned or args.bins is not None or args.background_fraction is not None:
            raise CommandError("band: the fit options need --refit EVENTS")
        source = _coefficient_source(args)
    else:
        if args.a or args.coefficients:
            raise CommandError("band: with --refit the coefficients are fitted in every "
                               "model; --a and --coefficients are not used (--start and "
                               "--fix set the fit)")
        x, y, fixed, start, kwargs, _ = _fit_setup(args, "band")
    px = py = None
    if args.points:
        px, py = read_events(args.points, "points file")
        labels = [f"|A|^2({xi:.6g}, {yi:.6g})" for xi, yi in zip(px, py)]
    else:
        labels = list(NAMES)

    def of_coefficients(model, a):
        if px is not None:
            return np.abs(model.amplitude(px, py, a)) ** 2
        p = dalitz_parameters(model, a, order=args.order)
        return [p[k] for k in NAMES]

    with output(args.output, out) as stream:
        valid = True
        if args.refit is None:
            band = pipi_band(options, lambda m: of_coefficients(m, _coefficients(source, m)),
                             progress=_progress(args))
        else:
            names = {}

            def quantity(model, result):
                free = [c for c in result.free]
                names.setdefault("free", free)
                return ([result.values[c] for c in free]
                        + list(of_coefficients(model, result.coefficients())))

            probe = _channel_model(args)
            _check_channels(probe, list(start) + list(fixed))
            fit_kwargs = {"fixed": fixed, "start": _start_values(probe, start), **kwargs}
            band = pipi_band(options, quantity, progress=_progress(args),
                             refit=(x, y, fit_kwargs))
            labels = [parameter_name(c) for c in names["free"]] + labels
            valid = bool(band.valid)
        record = {"names": labels, "central": band.central, "error": band.error,
                  "up": band.up, "down": band.down,
                  "coefficients": "refitted" if args.refit is not None else "fixed"}
        if args.refit is not None:
            record["valid"] = valid
        if args.json:
            stream.write(json_text(record) + "\n")
        else:
            for name, c, e in zip(labels, band.central, band.error):
                stream.write(f"{name} = {c:.8g} +- {e:.3g}\n")
            if not valid:
                stream.write("valid = false (a refit in one of the 29 models is not "
                             "valid)\n")
    return 0 if valid else EXIT_INVALID_FIT


# Modules of the package that define further commands: each has add_parser(sub), which
# adds its sub-parser (with set_defaults(run=...)) to the sub-parsers object sub.
_EXTRA_COMMANDS = (".table_cli", ".study_cli")


def _output_argument(p, what):
    p.add_argument("--output", "-o", metavar="FILE",
                   help=f"{what} into FILE (default stdout); FILE is replaced only once "
                        "all is written")


def parser():
    p = _Parser(prog="pipidecay", description="Analysis with the decay amplitude model "
                "M -> pi pi pi: pseudo-data, fits, Dalitz-plot parameters, pi-pi bands.",
                epilog="Exit status: 0 success, 1 error (one line on stderr), 2 a fit that "
                "is not valid (printed first).")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    g = sub.add_parser("generate", help="events x y distributed as |A|^2",
                       description="Pseudo-data: n events x y distributed as |A|^2, one "
                       "pair per line.")
    _model_arguments(g)
    _coefficient_arguments(g)
    g.add_argument("-n", type=int, help="number of events")
    g.add_argument("--seed", type=int, help="seed of the random numbers")
    _output_argument(g, "the events")
    g.set_defaults(run=_generate)

    f = sub.add_parser("fit", help="fit of the coefficients a[I][L] to events",
                       description="Fit of the coefficients a[I][L] to an events file of "
                       "x y pairs (unbinned maximum likelihood, or binned Poisson "
                       "likelihood ratio with --binned), optionally through an acceptance "
                       "sample and with a background.",
                       epilog="Exit status: 0 valid fit, 1 error, 2 the fit ran but is not "
                       "valid (the result is printed first). A failure of --plot is "
                       "reported after the printed result, with status 1.")
    f.add_argument("events", metavar="EVENTS", help="events file of x y pairs")
    _model_arguments(f)
    _fit_arguments(f)
    f.add_argument("--minos", action="store_true", help="MINOS errors")
    f.add_argument("--json", action="store_true", help="result as one JSON object")
    f.add_argument("--plot", metavar="DIR", help="write figures of the fit into DIR")
    _output_argument(f, "the result")
    f.set_defaults(run=_fit)

    d = sub.add_parser("dalitz-parameters", help="Dalitz-plot parameters of |A|^2",
                       description="Dalitz-plot parameters N, a, b, c, d, e, f, g, h, l of "
                       "|A|^2: its least-squares polynomial over the plot.")
    _model_arguments(d)
    _coefficient_arguments(d)
    d.add_argument("--order", type=int, default=3, help="degree of the polynomial (1..3)")
    d.add_argument("--json", action="store_true", help="parameters as one JSON object")
    _output_argument(d, "the parameters")
    d.set_defaults(run=_dalitz)

    b = sub.add_parser("band", help="pi-pi error band",
                       description="Error band from the 14 pi-pi table uncertainties "
                       "(29 models): of the Dalitz-plot parameters, or with --points of "
                       "|A|^2 at the points of a file. Without --refit the coefficients "
                       "are held fixed; with --refit EVENTS they are fitted to the events "
                       "in each of the 29 models, the band of a measurement (the fitted "
                       "free coefficients are banded too).",
                       epilog="Exit status: 0 success, 1 error, 2 a refit that is not "
                       "valid (the band is printed first).")
    _model_arguments(b)
    _coefficient_arguments(b)
    b.add_argument("--points", metavar="FILE", help="points file of x y pairs")
    b.add_argument("--order", type=int, default=3, help="degree of the Dalitz polynomial")
    b.add_argument("--refit", metavar="EVENTS",
                   help="events file: refit the coefficients in each of the 29 models")
    _fit_arguments(b, band=True)
    b.add_argument("--json", action="store_true", help="band as one JSON object")
    _output_argument(b, "the band")
    b.set_defaults(run=_band)

    # Commands defined in modules of their own, each adding its sub-parser to sub.
    for module in _EXTRA_COMMANDS:
        importlib.import_module(module, __package__).add_parser(sub)
    return p


def _release_stdout(out):
    """After a failed write to the process's standard output: point it at /dev/null so
    that the interpreter's last flush does not report the same failure again."""
    if out is not sys.__stdout__ or out is None:
        return
    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)


def main(argv=None, out=None, err=None):
    """Runs the command line; returns the exit status: 0, 1 after an error (reported as
    one line on err), 2 for a fit that is not valid, 130 after an interrupt."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    if out is None:
        out = _ClosedOutput()
    p = parser()

    def show(message, category, filename, lineno, file=None, line=None):
        # Warnings of the package as one line each, as the errors.
        if err is not None:
            with contextlib.suppress(OSError, ValueError):
                err.write(f"pipidecay: warning: {' '.join(str(message).split())}\n")

    try:
        with warnings.catch_warnings():
            warnings.showwarning = show
            args = p.parse_args(argv)
            status = args.run(args, out) or 0
        if out is sys.stdout:
            try:
                out.flush()
            except OSError as e:
                raise OutputError(f"cannot write to standard output: {e.strerror or e}") \
                    from None
    except (CommandError, ValueError, OSError, MemoryError) as e:
        message = " ".join(str(e).split()) or type(e).__name__
        if isinstance(e, MemoryError):
            message = f"out of memory{': ' + message if str(e) else ''}"
        if isinstance(e, OutputError):
            _release_stdout(out)
        if err is not None:
            with contextlib.suppress(OSError, ValueError):
                err.write(f"pipidecay: error: {message}\n")
                err.flush()
        return 1
    except KeyboardInterrupt:
        if err is not None:
            with contextlib.suppress(OSError, ValueError):
                err.write("pipidecay: interrupted\n")
        return 130
    return status

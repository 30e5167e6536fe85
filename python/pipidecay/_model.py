"""The decay amplitude model M -> pi pi pi on the Dalitz plot, with numpy arrays in and out.

The compiled core (``pipidecay._core``) works on flat float64 arrays; this module adds what
a Python user expects around it: broadcasting of x with y, numpy scalars for scalar input,
the three forms of a coefficient set, option checking and a progress bar.
"""

import numbers
import os
import re
from collections.abc import Mapping

import numpy as np

from . import _core

__all__ = ["Model", "read_coefficients"]

# The options of a model and their defaults, in the order of the constructor.
_DEFAULTS = {
    "imax": 2,
    "lmax": 2,
    "rescattering": "three-body",
    "nodes": 601,
    "M": 0.949,
    "m_charged": 0.13957,
    "m_neutral": 0.13498,
    "charges": (1, -1, 0),
    "solver": "converged",
    "panel_order": 8,
    "pipi_shifts": None,
    "threads": 0,
    "progress": False,
}

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1


def _integer(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    value = int(value)
    if not _INT_MIN <= value <= _INT_MAX:
        raise ValueError(f"{name} = {value} is out of range")
    return value


def _real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, not {value!r}")
    return float(value)


def _text(name, value):
    if not isinstance(value, str):
        raise ValueError(f"{name} must be a string, not {value!r}")
    return value


_CHANNEL_NAME = re.compile(r"a([0-9])([0-9])", re.ASCII)


def _coefficient_key(key):
    """(I, L) from a coefficient key: a pair of integers or a name "aIL"."""
    if isinstance(key, str):
        m = _CHANNEL_NAME.fullmatch(key)
        if not m:
            raise ValueError(f"a coefficient key must be a channel (I, L) or a name aIL, not "
                             f"{key!r}")
        return int(m.group(1)), int(m.group(2))
    return _channel("a coefficient key", key)


def _panel_order(panel_order, order):
    """The panel order from panel_order and its older name order (8 when neither)."""
    if panel_order is None and order is None:
        return _DEFAULTS["panel_order"]
    if panel_order is not None and order is not None:
        if _integer("panel_order", panel_order) != _integer("order", order):
            raise ValueError(f"panel_order = {panel_order!r} and order = {order!r} differ; "
                             "order is the older name of panel_order: give one of them")
    return panel_order if panel_order is not None else order


def _channel(name, value):
    """(I, L) as a pair of ints from any pair of integers."""
    try:
        pair = tuple(value)
    except TypeError:
        raise ValueError(f"{name} must be a channel (I, L), not {value!r}") from None
    if len(pair) != 2:
        raise ValueError(f"{name} must be a channel (I, L), not {value!r}")
    return (_integer(f"I of {name}", pair[0]), _integer(f"L of {name}", pair[1]))


def _real_array(name, value):
    """value as a float64 array; complex or non-numeric input is refused."""
    a = np.asarray(value)
    if a.dtype.kind == "c":
        raise ValueError(f"{name} must be real, got complex values")
    if a.dtype.kind not in "biuf":
        # Strings, None (which numpy would turn into NaN) and other objects.
        raise ValueError(f"{name} must be an array of real numbers, got {a.dtype}: {value!r}")
    return a.astype(np.float64, copy=False)


def _points(x, y):
    """Broadcast shape of x and y and both as flat contiguous float64 arrays."""
    x = _real_array("x", x)
    y = _real_array("y", y)
    try:
        bx, by = np.broadcast_arrays(x, y)
    except ValueError:
        raise ValueError(
            f"x of shape {x.shape} and y of shape {y.shape} do not broadcast together"
        ) from None
    return bx.shape, np.ascontiguousarray(bx).ravel(), np.ascontiguousarray(by).ravel()


def _shaped(values, shape):
    """values (flat) in the given shape; a numpy scalar for shape ()."""
    out = values.reshape(shape)
    return out[()] if out.ndim == 0 else out


def _options(given):
    """The checked options, normalised to plain Python types, in constructor order."""
    o = dict(given)
    checked = {
        "imax": _integer("imax", o["imax"]),
        "lmax": _integer("lmax", o["lmax"]),
        "rescattering": _text("rescattering", o["rescattering"]),
        "nodes": _integer("nodes", o["nodes"]),
        "M": _real("M", o["M"]),
        "m_charged": _real("m_charged", o["m_charged"]),
        "m_neutral": _real("m_neutral", o["m_neutral"]),
    }
    charges = o["charges"]
    try:
        charges = tuple(charges)
    except TypeError:
        raise ValueError(f"charges must be three integers, not {charges!r}") from None
    if len(charges) != 3:
        raise ValueError(f"charges must be three integers, not {o['charges']!r}")
    checked["charges"] = tuple(_integer("a charge", c) for c in charges)
    checked["solver"] = _text("solver", o["solver"])
    checked["panel_order"] = _integer("panel_order", o["panel_order"])
    shifts = o["pipi_shifts"]
    if shifts is None:
        checked["pipi_shifts"] = None
    elif isinstance(shifts, Mapping):
        checked["pipi_shifts"] = {
            _integer("an entry of pipi_shifts", n): _real(f"the shift of entry {n}", k)
            for n, k in shifts.items()
        }
    else:
        raise ValueError(f"pipi_shifts must be None or a dict {{entry: k}}, not {shifts!r}")
    checked["threads"] = _integer("threads", o["threads"])
    progress = o["progress"]
    if not (isinstance(progress, (bool, np.bool_)) or progress is None or callable(progress)):
        raise ValueError(f"progress must be True, False or callable(fraction, stage), not "
                         f"{progress!r}")
    checked["progress"] = bool(progress) if isinstance(progress, np.bool_) else progress
    return checked


class _ProgressBar:
    """tqdm bar over the precomputation, fed by the core's (fraction, stage) reports.
    The bar appears with the first report: options the core refuses before it starts
    print nothing."""

    def __init__(self):
        self._bar = None

    def __call__(self, fraction, stage):
        if self._bar is None:
            from tqdm import tqdm

            self._bar = tqdm(total=1.0, desc="precomputation",
                             bar_format="{desc}: {percentage:3.0f}%|{bar}| {elapsed}")
        self._bar.set_description_str(stage, refresh=False)
        self._bar.n = min(max(float(fraction), 0.0), 1.0)
        self._bar.refresh()

    def close(self):
        if self._bar is not None:
            self._bar.close()


def _rebuild(options):
    return Model(**options)


class Model:
    """Decay amplitude of M -> pi pi pi on the Dalitz plot with pi-pi rescattering.

    All precomputation (the pi-pi table with its shifts and, for three-body rescattering,
    the solution G^ of the integral equation for every channel and its tail fits) is done
    here; the model is immutable afterwards and its methods may be called from many
    threads at once (they release the GIL).

    Parameters
    ----------
    imax, lmax : int
        Highest isospin and partial wave of the sums; the channels are the (I, L) with
        I <= imax, L <= lmax and I + L even.
    rescattering : {"three-body", "two-body"}
    nodes : int
        Gauss-Legendre nodes of the literal three-body solver.
    M, m_charged, m_neutral : float
        Masses of the decaying meson and of the charged and neutral pion, GeV. M must lie
        above the three-pion threshold and at most 1.42 GeV above the lightest pion (the
        pi-pi amplitudes end at sqrt(s) = 1.42 GeV).
    charges : (int, int, int)
        Charges of the three pions, (1, -1, 0) or (0, 0, 0).
    solver : {"converged", "literal"}
        Three-body solver: "converged" (default; graded panels with product integration
        and an error estimate, for M from 0.44 to 1.130 GeV) or "literal" (the scheme of
        trivex, on one Gauss-Legendre grid of `nodes` nodes with a tail fit).
    panel_order : int
        Gauss-Legendre nodes per panel of the converged solver, 6..40 (default 8); its
        error estimate solves again with panel_order - 2.
    order : int
        Older name of panel_order (both given and different: ValueError).
    pipi_shifts : dict {n: k} or None
        Entry n of the pi-pi parameter table becomes its value plus k times its
        uncertainty, for this model alone.
    threads : int
        Threads of the evaluation; 0 is the machine's default. Every thread count gives
        results bit-identical to one thread.
    progress : bool or callable
        True shows a tqdm bar of the precomputation; a callable is called as
        progress(fraction, stage). An exception it raises is re-raised once the
        precomputation has finished.

    Raises
    ------
    ValueError
        For an option of the wrong type or value, with the reason.
    MemoryError
        When the solve of the three-body equation cannot have the memory it needs
        (checked before it starts).
    KeyboardInterrupt
        On Ctrl-C during the precomputation, within about a second. The literal solver's
        LU factorisation cannot be stopped once it runs: it then finishes on a thread of
        its own, its result dropped, and the interpreter waits for it at exit.

    In a process forked from the one that loaded the package (a multiprocessing fork
    pool) every computation runs on one thread: the OpenMP runtime does not survive a
    fork.
    """

    def __init__(self, imax=2, lmax=2, *, rescattering="three-body", nodes=601, M=0.949,
                 m_charged=0.13957, m_neutral=0.13498, charges=(1, -1, 0), solver="converged",
                 panel_order=None, order=None, pipi_shifts=None, threads=0, progress=False):
        options = _options({
            "imax": imax, "lmax": lmax, "rescattering": rescattering, "nodes": nodes, "M": M,
            "m_charged": m_charged, "m_neutral": m_neutral, "charges": charges,
            "solver": solver, "panel_order": _panel_order(panel_order, order),
            "pipi_shifts": pipi_shifts, "threads": threads, "progress": progress,
        })
        self._options = options
        shifts = options["pipi_shifts"] or {}
        progress = options["progress"]
        bar = _ProgressBar() if progress is True else None
        callback = bar if bar is not None else (progress if callable(progress) else None)
        try:
            self._core = _core.Model(
                options["imax"], options["lmax"], options["rescattering"], options["nodes"],
                options["M"], options["m_charged"], options["m_neutral"],
                options["charges"], options["solver"], options["panel_order"],
                options["threads"], shifts, callback)
        finally:
            if bar is not None:
                bar.close()
        self._channels = [tuple(c) for c in self._core.channels]

    # --- description ---

    @property
    def channels(self):
        """Contributing channels (I, L) in the order of every coefficient vector."""
        return list(self._channels)

    @property
    def options(self):
        """The options the model was built with: Model(**m.options) builds it again."""
        o = dict(self._options)
        if o["pipi_shifts"] is not None:
            o["pipi_shifts"] = dict(o["pipi_shifts"])
        return o

    @property
    def M(self):
        """Mass of the decaying meson, GeV."""
        return self._options["M"]

    @property
    def masses(self):
        """Masses (m1, m2, m3) of the three pions of the process (by charge), GeV."""
        return tuple(self._core.masses)

    @property
    def rescattering(self):
        """"two-body" or "three-body"."""
        return self._options["rescattering"]

    @property
    def solver(self):
        """Three-body solver in use, "literal" or "converged"."""
        return self._options["solver"]

    @property
    def three_body(self):
        """True for three-body rescattering."""
        return self._core.three_body

    @property
    def kinks(self):
        """Values of s (= t = u) across which |A|^2 is not smooth inside the plot: the
        two-pion threshold 4 mpi^2 and, for the literal three-body solver, sfitmin (for the
        converged one the top of its grid, where G^ passes on to its continuation)."""
        return list(self._core.kinks)

    @property
    def grid_low(self):
        """Lowest node of the three-body grid, GeV^2."""
        return self._core.grid_low

    @property
    def grid_high(self):
        """Highest node of the three-body grid, GeV^2."""
        return self._core.grid_high

    @property
    def subtraction_point(self):
        """Subtraction point of the three-body integral equation, GeV^2."""
        return self._core.subtraction_point

    @property
    def sfitmin(self):
        """Lower end of the window of the tail fit of G^, GeV^2."""
        return self._core.sfitmin

    @property
    def sfitmax(self):
        """Upper end of the window of the tail fit of G^, GeV^2."""
        return self._core.sfitmax

    @property
    def error_estimate(self):
        """Estimated error of G^ for the converged solver: the largest difference of
        orders n and n - 2 at the nodes, between them and on the continuation above the
        grid, over every (source, component) pair; 0 otherwise."""
        return self._core.error_estimate

    def __repr__(self):
        shown = {k: v for k, v in self._options.items() if k != "progress"}
        return "Model(" + ", ".join(f"{k}={v!r}" for k, v in shown.items()) + ")"

    def __reduce__(self):
        # Pickled as its options; unpickling precomputes again (without a progress bar).
        options = dict(self._options)
        options["progress"] = False
        return (_rebuild, (options,))

    # --- coefficients ---

    def coefficients(self, a):
        """Coefficient vector (float64) aligned with channels from any coefficient form.

        a is one of: a 2-D array a[I][L] with rows and columns enough to cover every
        channel (cells that are not channels are ignored); a 1-D sequence aligned with
        channels (same length and order); a dict keyed by channel, (I, L) or the name
        "aIL" (a missing channel counts as 0, a key that is not a channel is an error, a
        channel given twice too). ValueError otherwise.
        """
        if isinstance(a, Mapping):
            by_channel = {}
            for key, value in a.items():
                channel = _coefficient_key(key)
                if channel in by_channel:
                    raise ValueError(f"the coefficient of channel {channel} is given twice")
                by_channel[channel] = _real(f"the coefficient of {key!r}", value)
            return self._core.coefficients_map(by_channel)
        arr = _real_array("the coefficients", a)
        if arr.ndim == 1:
            return self._core.coefficients_aligned(arr)
        if arr.ndim == 2:
            return self._core.coefficients_table(np.ascontiguousarray(arr))
        raise ValueError(
            "coefficients are a 2-D table a[I][L], a 1-D sequence aligned with channels or a "
            f"dict {{(I, L): value}}; got an array of {arr.ndim} dimensions")

    # --- evaluation ---

    def basis(self, x, y):
        """Amplitude of every channel at the points (x, y), 0 outside the plot.

        x and y are array-likes that broadcast together; the result is complex128 of shape
        broadcast(x, y).shape + (len(channels),); amplitude(x, y, a) is the sum over k of
        coefficients(a)[k] * basis(x, y)[..., k], accumulated in channel order.
        """
        shape, xf, yf = _points(x, y)
        return self._core.basis(xf, yf).reshape(shape + (len(self._channels),))

    def amplitude(self, x, y, a):
        """Decay amplitude sum_k a_k basis_k at the points (x, y), 0 outside the plot.

        a is any coefficient form (see coefficients). The result is complex128 of shape
        broadcast(x, y).shape, a numpy scalar for scalar x and y.
        """
        coefficients = self.coefficients(a)
        shape, xf, yf = _points(x, y)
        return _shaped(self._core.amplitude(xf, yf, coefficients), shape)

    def inside(self, x, y):
        """Whether each point (x, y) lies in the decay region: bool of broadcast shape."""
        shape, xf, yf = _points(x, y)
        return _shaped(self._core.inside(xf, yf), shape)

    def stu(self, x, y):
        """Invariants (s, t, u) in GeV^2 of the points (x, y): s = (p1 + p2)^2,
        t = (p2 + p3)^2, u = (p1 + p3)^2, three float64 arrays of broadcast shape."""
        shape, xf, yf = _points(x, y)
        v = self._core.stu(xf, yf)
        return tuple(_shaped(np.ascontiguousarray(v[:, k]), shape) for k in range(3))

    def ghat(self, s, source=(1, 1), target=(0, 0)):
        """Rescattering function G^ of channel target for the source channel source at s.

        As the amplitude's term of a[source] uses it in channel target before the product
        with the pi-pi amplitude; with two-body rescattering 1 for target == source, else 0.
        0 for s at or below the first grid node, at or above (M - m_neutral)^2, and for
        pairs that are not channels. complex128 of the shape of s.
        """
        s = _real_array("s", s)
        source = _channel("source", source)
        target = _channel("target", target)
        flat = np.ascontiguousarray(s).ravel()
        return _shaped(self._core.ghat(flat, source, target), s.shape)

    # --- geometry of the plot ---

    def y_range(self):
        """Range (ymin, ymax) of y on the Dalitz plot."""
        return tuple(self._core.y_range())

    def x_range(self, y):
        """Range (xlo, xhi) of x on the plot at each y ((0, 0) for y off the plot), two
        float64 arrays of the shape of y."""
        y = _real_array("y", y)
        v = self._core.x_range(np.ascontiguousarray(y).ravel())
        return tuple(_shaped(np.ascontiguousarray(v[:, k]), y.shape) for k in range(2))


def read_coefficients(path):
    """Reads a coefficient file as duvex and trivex read it.

    Returns the nine coefficients a[I][L], I, L = 0..2, as a 3x3 float64 array.

    ValueError "Error Opening File: <path>" or "Error Reading File: <path>" when the file
    cannot be opened or does not hold nine readable values within its first megabyte (a
    coefficient file takes a few hundred bytes), and for a path holding a NUL character.
    """
    path = os.fsdecode(os.fspath(path))
    if "\0" in path:
        raise ValueError(f"the path {path!r} holds a NUL character")
    return _core.read_coefficient_file(path)

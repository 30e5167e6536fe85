"""The costs: each -ln L or chi2 a class with value and gradient; their builders and helpers.

The amplitude is linear in the coefficients, A = sum_k a_k B_k(x, y), so a cost
evaluates the basis B once at every event and the integral of |A|^2 over the plot is
the quadratic form a^T Re(N) a with N_kl = integral of B_k conj(B_l) dx dy, computed once
from the basis at the nodes of a quadrature rule. Each step of the minimiser then costs
a few passes over the stored basis.

A cost has .channels (the coefficients it takes, as (I, L)), .extras (further
parameters: Extra(name, start, lower, upper)), .errordef (0.5 for -ln L, 1 for chi2),
.points (events or bins), .value(a, e) and .gradient(a, e) -> (d/da, d/de), and
optionally .hessian(a, e), the exact second derivatives over (a, e) (TableCost has it);
minimise takes any list of them. Here:
- UnbinnedCost (events), BinnedCost (events in cells), TableCost (a published table);
- their builders from the data, which check it: events_cost and table_cost;
- the normalisation matrices (normalisation_matrix, bin_normalisation) and the cells of
  a binned fit (histogram_edges);
- the binned statistic beside them: the Poisson chi2 on cells grouped to enough predicted
  events (group_cells, binned_statistic), which a binned fit and gof report, with the
  statistical variance of the samples behind a prediction (_SampleTemplates).
A new cost (say a chi2 of projections) is one more class here with that interface, and a
builder beside events_cost if it needs data checked.
"""

import math
import numbers
from dataclasses import dataclass

import numpy as np

from ._common import coefficient_vector, events
from .acceptance import (CHUNK, Acceptance, _cell_index, _gram, _real_view, cell_areas,
                         sample_histogram_bins)
from .background import ACCEPTANCE, Background, check_fraction
from .quadrature import box, plot_rule
from .table import TABLE_NODES, Table, bin_matrices, covariance_factor

# Nodes per panel and direction of the normalisation integral (relative error below
# 1e-10 on the test integrands with kinks; 1e-6 is the goal).
NORMALISATION_NODES = 24
# Nodes per panel within a bin of a binned fit (bin contents to about 1e-8 where the
# boundary cuts the bin).
BIN_NODES = 8
# Accepted range of normalisation_nodes: below 12 the rule's error exceeds 1e-6 on smooth
# integrands; above 128 the rule only costs more.
MIN_NORMALISATION_NODES = 12
MAX_NORMALISATION_NODES = 128
# Bounds of a binned fit: cells per direction, and nodes of the rule over the cells
# (about 24 bytes each, plus the basis in chunks).
MAX_BINS = 1000
MAX_BIN_RULE_NODES = 20_000_000
# Least predicted content of a group of cells.
MIN_PREDICTED = 5.0


class Extra:
    """A parameter of a cost other than the coefficients: its name (the key of the
    result's .values and .errors), start value and limits (None for no limit)."""

    __slots__ = ("name", "start", "lower", "upper")

    def __init__(self, name, start, lower=None, upper=None):
        self.name = str(name)
        self.start = float(start)
        self.lower = None if lower is None else float(lower)
        self.upper = None if upper is None else float(upper)

    def __repr__(self):
        return f"Extra({self.name!r}, {self.start!r}, {self.lower!r}, {self.upper!r})"

    def __eq__(self, other):
        return (isinstance(other, Extra) and (self.name, self.start, self.lower, self.upper)
                == (other.name, other.start, other.lower, other.upper))


def normalisation_matrix(model, n=NORMALISATION_NODES, rule=None, acceptance=None):
    """N_kl = integral over the plot of eps B_k conj(B_l) dx dy (complex Hermitian), by the
    rule of plot_rule with n nodes per panel (relative error about 1e-8 at the default for
    the two-body model; the literal three-body basis jumps at the midpoints of the solver's
    grid, which limits it to about 1e-3 there: see quadrature).

    acceptance: None (eps = 1), a function eps(x, y) or an AcceptanceMap (folded into the
    rule's weights), or a sample (x_mc, y_mc[, w_mc]) (then N is the sample mean
    sum w B_k conj(B_l) / sum w, which estimates integral eps B_k conj(B_l) / integral eps;
    see acceptance.sample_normalisation for its error)."""
    if acceptance is not None:
        if rule is not None:
            raise ValueError("normalisation_matrix takes a rule or an acceptance, not both")
        return Acceptance(model, acceptance).normalisation(n)
    rule = plot_rule(model, n) if rule is None else rule
    b = np.asarray(model.basis(rule.x, rule.y))
    return (b * rule.w[:, None]).T @ b.conj()


def histogram_edges(model, bins):
    """Edges in x and y of the binning of a binned fit: bins x bins cells over the plot's
    bounding box."""
    (xmin, xmax), (ymin, ymax) = box(model)
    return np.linspace(xmin, xmax, bins + 1), np.linspace(ymin, ymax, bins + 1)


def bin_normalisation(model, xedges, yedges, n=BIN_NODES, acceptance=None):
    """R_b = Re integral over (bin b and the plot) of eps B_k conj(B_l), for the bins in
    row-major (x, y) order, shape (nx * ny, K, K); acceptance in any form fit takes."""
    return Acceptance(model, acceptance).bin_normalisations(xedges, yedges, n)


def _check_nodes(n):
    if (isinstance(n, (bool, np.bool_)) or not isinstance(n, (numbers.Integral, np.integer))
            or not MIN_NORMALISATION_NODES <= n <= MAX_NORMALISATION_NODES):
        raise ValueError(f"normalisation_nodes must be an integer from "
                         f"{MIN_NORMALISATION_NODES} to {MAX_NORMALISATION_NODES}, not {n!r}")
    return int(n)


def _check_bins(model, bins, what="bins"):
    if (isinstance(bins, (bool, np.bool_))
            or not isinstance(bins, (numbers.Integral, np.integer)) or bins < 1):
        raise ValueError(f"{what} must be a positive integer, not {bins!r}")
    if bins > MAX_BINS:
        raise ValueError(f"{what} must be at most {MAX_BINS} per direction, not {bins}")
    bins = int(bins)
    # Nodes of the rule over the cells: panels in y (bin edges, where the x edges meet
    # the boundary, kinks) times panels in x, BIN_NODES^2 nodes each.
    kinks = len(list(model.kinks))
    nodes = BIN_NODES**2 * (3 * bins + 6 * kinks + 2) * (bins + 2 * kinks + 1)
    if nodes > MAX_BIN_RULE_NODES:
        raise ValueError(f"{what} = {bins}: {bins} x {bins} cells need about {nodes:.1e} "
                         f"quadrature nodes (at most {MAX_BIN_RULE_NODES:.0e}): use fewer")
    return bins


def _background_extras(fraction):
    return [] if fraction is not None else [Extra("background", 0.1, 0.0, 1.0)]


class UnbinnedCost:
    """-ln L of a sample of events and its gradient.

    The density of the events is p_i = (1 - f) eps_i |A_i|^2 / a^T R a + f g_i (R = Re N
    the acceptance-weighted normalisation matrix, eps_i the acceptance at the events on
    the scale of R, g_i the normalised background density, f its fraction). One
    convention for every fit: the value is -sum_i ln(p_i / eps_i), the density of the
    events over the acceptance at each of them, which differs from -sum_i ln p_i by
    sum_i ln eps_i, a constant of the sample; an event where eps_i = 0 (possible only
    with a background) counts with -ln p_i. So
        without background (or f = 0):  -ln L = -sum_i ln |A_i|^2 + n ln(a^T R a),
        with background:  -ln L = -sum_i ln[(1 - f) |A_i|^2 / a^T R a + f g_i / eps_i],
    the same number at f = 0, and differences between fits of one sample through one
    acceptance are log-likelihood ratios.

    A_i = B_i a in real arithmetic (real and imaginary parts of the basis stored apart);
    the amplitudes of the last coefficients are kept, so that the gradient MIGRAD asks for
    at the point of a value costs no new pass over the basis.

    Parameters: channels (aligned with the columns of basis), basis (n, K) complex, norm
    (K, K), signal_weight (eps_i, needed with a background; None is 1), background (g_i
    or None), fraction (None: free parameter "background" in [0, 1); a number: fixed).
    """

    errordef = 0.5

    def __init__(self, channels, basis, norm, signal_weight=None, background=None,
                 fraction=None):
        basis = np.asarray(basis)
        self.channels = [tuple(c) for c in channels]
        self.br = np.ascontiguousarray(basis.real)
        self.bi = np.ascontiguousarray(basis.imag)
        self.r = np.ascontiguousarray(np.asarray(norm).real)
        self.n = basis.shape[0]
        self.points = self.n
        self.background = None if background is None else np.asarray(background, float)
        if self.background is not None and fraction is not None and float(fraction) == 0.0:
            self.background = None
        self.fraction = None if fraction is None else float(fraction)
        self.extras = _background_extras(self.fraction) if self.background is not None else []
        self.eps = (np.ones(self.n) if signal_weight is None
                    else np.asarray(signal_weight, dtype=float))
        if self.background is not None:
            # p_i / eps_i where eps_i > 0: the convention of the class docstring.
            seen = self.eps > 0.0
            safe = np.where(seen, self.eps, 1.0)
            self.background = np.where(seen, self.background / safe, self.background)
            self.eps = np.where(seen, 1.0, 0.0)
        self._last = None

    def _amplitudes(self, a):
        if self._last is not None and np.array_equal(self._last[0], a):
            return self._last[1:]
        ar = self.br @ a
        ai = self.bi @ a
        p = ar * ar
        p += ai * ai
        self._last = (a.copy(), ar, ai, p)
        return ar, ai, p

    def _f(self, e):
        return self.fraction if self.fraction is not None else float(e[0])

    def value(self, a, e=()):
        a = np.asarray(a, dtype=float)
        _, _, p = self._amplitudes(a)
        q = a @ self.r @ a
        if self.background is None:
            if not np.all(p > 0.0) or not q > 0.0:
                return np.inf
            return float(-np.sum(np.log(p)) + self.n * np.log(q))
        f = self._f(e)
        if not q > 0.0:
            return np.inf
        like = (1.0 - f) * self.eps * p / q + f * self.background
        if not np.all(like > 0.0):
            return np.inf
        return float(-np.sum(np.log(like)))

    def gradient(self, a, e=()):
        a = np.asarray(a, dtype=float)
        ar, ai, p = self._amplitudes(a)
        ra = self.r @ a
        q = a @ ra
        if self.background is None:
            ga = (-2.0 * (self.br.T @ (ar / p) + self.bi.T @ (ai / p))
                  + 2.0 * self.n * ra / q)
            return ga, np.zeros(0)
        f = self._f(e)
        signal = self.eps * p / q
        like = (1.0 - f) * signal + f * self.background
        h = self.eps / like
        ga = -(1.0 - f) / q * (2.0 * (self.br.T @ (h * ar) + self.bi.T @ (h * ai))
                               - 2.0 * ra * np.sum(h * p) / q)
        ge = (np.array([-np.sum((self.background - signal) / like)])
              if self.fraction is None else np.zeros(0))
        return ga, ge


class BinnedCost:
    """Poisson likelihood ratio chi2 = 2 sum_b (mu_b - n_b + n_b ln(n_b / mu_b)) with
        mu_b = n [(1 - f) a^T R_b a / a^T R a + f g_b],
    R_b the (acceptance-weighted) normalisation matrix of cell b, g_b the share of the
    background in cell b, and its gradient.

    Parameters: channels, counts (cells), bin_norms (cells, K, K) real, norm (K, K),
    background (g_b or None), fraction (None: free "background" in [0, 1); a number:
    fixed)."""

    errordef = 1.0
    # The contents are normalised to the sample's size: one degree of freedom less.
    ndf_offset = 1

    def __init__(self, channels, counts, bin_norms, norm, background=None, fraction=None):
        self.channels = [tuple(c) for c in channels]
        self.counts = np.asarray(counts, dtype=float)
        self.rb = np.asarray(bin_norms, dtype=float)
        self.r = np.ascontiguousarray(np.asarray(norm).real)
        self.n = float(self.counts.sum())
        self.points = int(self.counts.size)
        self.background = None if background is None else np.asarray(background, float)
        if self.background is not None and fraction is not None and float(fraction) == 0.0:
            self.background = None
        self.fraction = None if fraction is None else float(fraction)
        self.extras = _background_extras(self.fraction) if self.background is not None else []
        nz = self.counts > 0
        self._nz = nz
        self.saturated = np.zeros_like(self.counts)
        self.saturated[nz] = self.counts[nz] * np.log(self.counts[nz])
        # The samples behind the prediction (an accepted sample, a background sample),
        # for the statistical variance of mu (see variance); None without them.
        self.templates = None

    def _f(self, e):
        if self.background is None:
            return 0.0
        return self.fraction if self.fraction is not None else float(e[0])

    def mu(self, a, e=()):
        """Predicted contents of the cells at coefficients a and extras e."""
        a = np.asarray(a, dtype=float)
        shares = np.einsum("bkl,k,l->b", self.rb, a, a) / (a @ self.r @ a)
        f = self._f(e)
        if f == 0.0:
            return self.n * shares
        return self.n * ((1.0 - f) * shares + f * self.background)

    def variance(self, a, e=()):
        """Statistical variance of the predicted contents mu (of the used cells) from the
        finite samples they are computed from (see _SampleTemplates); None when mu
        comes from functions and maps alone."""
        if self.templates is None:
            return None
        return self.templates.variance(np.asarray(a, dtype=float), self._f(e), self.n)

    def value(self, a, e=()):
        mu = self.mu(a, e)
        nz = self._nz
        if np.any(mu[nz] <= 0.0) or not np.all(np.isfinite(mu)):
            return np.inf
        terms = mu - self.counts
        terms[nz] += self.saturated[nz] - self.counts[nz] * np.log(mu[nz])
        return float(2.0 * np.sum(terms))

    def gradient(self, a, e=()):
        a = np.asarray(a, dtype=float)
        f = self._f(e)
        rba = np.einsum("bkl,l->bk", self.rb, a)
        q = rba @ a
        ra = self.r @ a
        norm = a @ ra
        shares = q / norm
        mu = self.n * ((1.0 - f) * shares + (f * self.background if f else 0.0))
        dshare = 2.0 * rba / norm - (q / norm**2)[:, None] * (2.0 * ra)[None, :]
        with np.errstate(divide="ignore", invalid="ignore"):
            factor = np.where(self._nz, 1.0 - self.counts / mu, 1.0)
        ga = 2.0 * self.n * (1.0 - f) * (factor @ dshare)
        if self.background is not None and self.fraction is None:
            ge = np.array([2.0 * self.n * np.sum(factor * (self.background - shares))])
        else:
            ge = np.zeros(0)
        return ga, ge


class TableCost:
    """chi2 = (d - mu)^T V^-1 (d - mu) of a table, mu_b = norm * a^T R_b a, by the
    Cholesky factor of V; the cost interface of minimise (channels, extras ["norm"],
    errordef 1, points = bins, value, gradient). The extra "norm" starts at the weighted
    least-squares norm at the start coefficients."""

    errordef = 1.0

    def __init__(self, model, table, nodes=TABLE_NODES, start=None):
        from scipy import linalg
        self._linalg = linalg
        self.table = table
        self.channels = [tuple(c) for c in model.channels]
        where = (f"{table.covariance_path or table.values_path}: the covariance"
                 if table.values_path else "the covariance of the table")
        self.factor = covariance_factor(table.covariance, where)
        r, self.inside_areas = bin_matrices(model, table, nodes)
        if table.density:
            r = r / table.areas[:, None, None]
        self.r = r
        self.d = table.values.copy()
        self.points = len(table)
        a0 = (np.full(len(self.channels), 0.5) if start is None
              else coefficient_vector(model, start, "the start values"))
        self.extras = [Extra("norm", self._norm_start(a0), 0.0, None)]
        self.inputs = {"kind": "table", "bins": len(table), "density": bool(table.density),
                       "values": None if not table.values_path else str(table.values_path),
                       "covariance": (None if not table.covariance_path
                                      else str(table.covariance_path)),
                       "nodes": int(nodes)}

    def _solve(self, v):
        return self._linalg.cho_solve((self.factor, True), v, check_finite=False)

    def _norm_start(self, a):
        """Weighted least-squares norm at the coefficients a (1 if that is not
        positive)."""
        q = self.shape(a)
        wq = self._solve(q)
        den = float(q @ wq)
        n = float(self.d @ wq) / den if den > 0.0 else 0.0
        return n if math.isfinite(n) and n > 0.0 else 1.0

    def shape(self, a):
        """a^T R_b a per bin (the prediction at norm 1)."""
        return np.einsum("bkl,k,l->b", self.r, a, a)

    def mu(self, a, e):
        """Predicted values of the bins at the coefficients a and extras e = [norm]."""
        return float(e[0]) * self.shape(np.asarray(a, dtype=float))

    def residuals(self, a, e):
        """Normalised residuals L^-1 (d - mu), whose squares sum to chi2."""
        r = self.d - self.mu(a, e)
        return self._linalg.solve_triangular(self.factor, r, lower=True, check_finite=False)

    def value(self, a, e):
        z = self.residuals(a, e)
        return float(z @ z)

    def gradient(self, a, e):
        a = np.asarray(a, dtype=float)
        norm = float(e[0])
        ra = np.einsum("bkl,l->bk", self.r, a)
        q = ra @ a
        w = self._solve(self.d - norm * q)
        # d chi2 / d mu = -2 V^-1 (d - mu); d mu_b / d a = 2 norm R_b a; d mu_b / d norm = q_b
        return -4.0 * norm * (w @ ra), np.array([-2.0 * float(w @ q)])

    def hessian(self, a, e):
        """Second derivatives of chi2 over (a, norm), exact: mu is quadratic in a and
        linear in norm, so H = 2 J^T V^-1 J - 2 sum_b w_b d2 mu_b with J = d mu / d(a, norm)
        and w = V^-1 (d - mu)."""
        a = np.asarray(a, dtype=float)
        norm = float(e[0])
        ra = np.einsum("bkl,l->bk", self.r, a)
        q = ra @ a
        jac = np.concatenate([2.0 * norm * ra, q[:, None]], axis=1)
        z = self._linalg.solve_triangular(self.factor, jac, lower=True, check_finite=False)
        w = self._solve(self.d - norm * q)
        k = len(a)
        second = np.zeros((k + 1, k + 1))
        # d2 mu_b / da_k da_l = 2 norm R_bkl; d2 mu_b / da_k dnorm = 2 (R_b a)_k
        second[:k, :k] = 2.0 * norm * np.einsum("b,bkl->kl", w, self.r)
        second[:k, k] = second[k, :k] = 2.0 * (w @ ra)
        return 2.0 * (z.T @ z) - 2.0 * second


class _Binning:
    """The cells of a binned fit: edges, the cells kept (row-major mask) and their
    counts."""

    def __init__(self, xedges, yedges, used, counts):
        self.xedges, self.yedges, self.used, self.counts = xedges, yedges, used, counts


class _SampleTemplates:
    """The samples behind a binned prediction, for the statistical variance of each
    cell's predicted content mu_b = n [(1 - f) s_b + f g_b].

    With an accepted sample (x_i, y_i, w_i) the signal share of cell b is a ratio of
    weighted sums, s_b = sum_{i in b} p_i / sum_i p_i with p_i = w_i |A_i|^2, so that
    point i adds q_i = n (1 - f) p_i / sum p to its cell; a background sample of n_b events
    adds n f / n_b per event, the accepted sample as the background n f w_i / sum w per
    point (to the same q_i). The variance of mu_b is that of the weighted sum of its
    cell, sum_{i in b} q_i^2 (Barlow and Beeston's template variance; the correlation of
    the cells through the common normalisation, of relative size s_b, is left out)."""

    def __init__(self, model, acc, bkg, xedges, yedges, used):
        self.model, self.used = model, used
        self.xedges, self.yedges = xedges, yedges
        self.cells = (len(xedges) - 1) * (len(yedges) - 1)
        self.signal = acc if acc.kind == "sample" else None
        self.shared = bkg is not None and bkg.kind == ACCEPTANCE and self.signal is not None
        self.background_counts = None
        if bkg is not None and bkg.kind == "sample":
            self.background_size = bkg.x.size
            self.background_counts = np.bincount(_cell_index(bkg.x, bkg.y, xedges, yedges),
                                                 minlength=self.cells)

    def variance(self, a, f, n):
        out = np.zeros(self.cells)
        if self.signal is not None:
            x, y, w = self.signal.x, self.signal.y, self.signal.w
            p = np.empty(x.size)
            for lo in range(0, x.size, CHUNK):
                v = _real_view(self.model.basis(x[lo:lo + CHUNK], y[lo:lo + CHUNK]))
                re, im = v[:, 0::2] @ a, v[:, 1::2] @ a
                p[lo:lo + CHUNK] = w[lo:lo + CHUNK] * (re * re + im * im)
            q = n * (1.0 - f) * p / p.sum()
            if self.shared:
                q += n * f * w / w.sum()
            out += np.bincount(_cell_index(x, y, self.xedges, self.yedges), weights=q * q,
                               minlength=self.cells)
        if self.background_counts is not None:
            out += (n * f / self.background_size) ** 2 * self.background_counts
        return out[self.used]


def _empty_cells_remedy(acc, bkg):
    """What to do about events in cells that the histograms of samples leave empty."""
    empty = []
    if acc.kind == "sample":
        empty.append(("acceptance", acc._density.x_edges.size - 1))
    if bkg is not None and bkg.kind == "sample":
        empty.append(("background", bkg.bins))
    if not empty:
        return ""
    histograms = " and ".join(f"the {what} sample's histogram ({k} x {k} cells)"
                              for what, k in empty)
    larger = (f"a larger {empty[0][0]} sample" if len(empty) == 1
              else "larger acceptance and background samples")
    return (f": {histograms} {'has' if len(empty) == 1 else 'have'} no entries in their "
            f"cells; use fewer background_bins or {larger}")


def _callable_name(f):
    """module.qualname of a function (its type's for another callable), for a record."""
    target = f if hasattr(f, "__qualname__") else type(f)
    module = getattr(target, "__module__", None)
    name = getattr(target, "__qualname__", type(f).__name__)
    return f"{module}.{name}" if module else name


def _inputs_record(x, acc, bkg, fraction, binned, bins, nodes, background_bins):
    """What an events cost fits, as plain data for the result (FitResult.inputs)."""
    if acc.kind == "sample":
        acceptance = {"kind": "sample", "size": int(acc.x.size),
                      "weighted": bool(np.any(acc.w != 1.0)),
                      "effective_size": acc.effective_size}
        if bkg is not None and bkg.kind != ACCEPTANCE and not binned:
            acceptance["histogram_bins"] = (background_bins if background_bins is not None
                                            else sample_histogram_bins(acc.x.size))
    elif acc.kind == "map":
        acceptance = {"kind": "map", "cells": [int(acc.function.x_edges.size - 1),
                                               int(acc.function.y_edges.size - 1)]}
    elif acc.kind == "function":
        acceptance = {"kind": "function", "name": _callable_name(acc.function)}
    else:
        acceptance = {"kind": "none"}
    out = {"kind": "events", "events": int(x.size), "binned": bool(binned),
           "bins": int(bins) if binned else None, "normalisation_nodes": int(nodes),
           "acceptance": acceptance}
    if bkg is None:
        out["background"] = {"kind": "none"}
        return out
    background = {"kind": bkg.kind}
    if bkg.kind == "sample":
        background["size"] = int(bkg.x.size)
        if not binned:
            background["histogram_bins"] = int(bkg.bins)
    elif bkg.kind == "function":
        background["name"] = _callable_name(bkg.function)
    out["background"] = background
    out["background_fraction"] = fraction
    return out


class FitInputs:
    """What a fit of events to one model computes before it sees the events, kept for
    many fits with the same acceptance, background and binning (the toys of a study):
    the checked acceptance and background, the normalisation matrix and, for a binned
    fit, the cells' matrices and the background's shares, each computed when first
    needed. events_cost (and fit) take it as inputs= for the same model and options.

    model, acceptance, background, binned, bins, normalisation_nodes, background_bins: as
    fit takes them.
    sample_basis: for an accepted sample as acceptance, the model's basis at its points
    (model.basis(x_mc, y_mc)), from which the normalisation is summed as
    sample_normalisation sums it, without evaluating the basis again. ValueError as
    fit for acceptances, backgrounds and options it refuses."""

    def __init__(self, model, acceptance=None, background=None, binned=False, bins=50,
                 normalisation_nodes=NORMALISATION_NODES, sample_basis=None,
                 background_bins=None):
        self.model = model
        self.options = (acceptance, background, bool(binned), bins, normalisation_nodes,
                        background_bins)
        self.nodes = _check_nodes(normalisation_nodes)
        self.bins = _check_bins(model, bins) if binned else bins
        self.background_bins = (None if background_bins is None
                                else _check_bins(model, background_bins, "background_bins"))
        self.acceptance = Acceptance(model, acceptance)
        self.background = (None if background is None
                           else Background(model, background, self.nodes,
                                           acceptance=self.acceptance,
                                           bins=self.background_bins))
        if sample_basis is not None:
            k = len(model.channels)
            if self.acceptance.kind != "sample" or np.shape(sample_basis) != (
                    self.acceptance.x.size, k):
                raise ValueError("sample_basis must be the basis at the points of an "
                                 "accepted sample given as acceptance, of shape "
                                 f"(points, {k})")
        # Needed for the unbinned normalisation only, and dropped once it is summed.
        self._sample_basis = None if binned else sample_basis
        self._norm = None
        self._cells = None

    def matches(self, model, acceptance, background, binned, bins, normalisation_nodes,
                background_bins=None):
        """Whether these inputs were prepared for this model (the same object) and these
        options (the same acceptance and background objects)."""
        a, b, was_binned, was_bins, nodes, was_background_bins = self.options
        return (model is self.model and acceptance is a and background is b
                and bool(binned) == was_binned and nodes == normalisation_nodes
                and (not binned or bins == was_bins)
                and background_bins == was_background_bins)

    def normalisation(self):
        """N of the unbinned fit (on the scale of the acceptance at the events)."""
        if self._norm is None:
            acc = self.acceptance
            if acc.kind == "sample" and self._sample_basis is not None:
                self._norm = _sums_of_basis(self._sample_basis, acc.w)
                self._sample_basis = None
            else:
                self._norm = acc.normalisation(self.nodes)
        return self._norm

    def cells(self):
        """(xedges, yedges, R_b, N, background shares or None) of a binned fit."""
        if self._cells is None:
            acc = self.acceptance
            xedges, yedges = histogram_edges(self.model, self.bins)
            rb = acc.bin_normalisations(xedges, yedges, BIN_NODES)
            norm = rb.sum(axis=0) if acc.kind == "sample" else self.normalisation()
            share = (None if self.background is None
                     else self.background.cell_shares(xedges, yedges, BIN_NODES))
            self._cells = (xedges, yedges, rb, norm, share)
        return self._cells


def _sums_of_basis(basis, w):
    """sum w B conj(B) / sum w of a sample from its basis, in the chunks and order of
    acceptance.sample_normalisation (the same bits)."""
    k = basis.shape[1]
    unit = bool(np.all(w == 1.0))
    s1 = np.zeros((k, k), dtype=complex)
    for lo in range(0, basis.shape[0], CHUNK):
        v = _real_view(basis[lo:lo + CHUNK])
        s1 += _gram(v, None if unit else w[lo:lo + CHUNK])
    return s1 / float(w.sum())


def _basis_at_events(model, x, y, basis):
    """The basis at the events: model.basis(x, y), or the given one after a check of its
    shape."""
    if basis is None:
        return np.asarray(model.basis(x, y))
    basis = np.asarray(basis)
    shape = (x.size, len(model.channels))
    if basis.shape != shape or basis.dtype.kind != "c":
        raise ValueError(f"the basis at the events must be a complex array of shape "
                         f"{shape} (model.basis(x, y)), not {basis.dtype} {basis.shape}")
    return basis


def events_cost(model, x, y, acceptance=None, background=None, background_fraction=None,
                binned=False, bins=50, normalisation_nodes=NORMALISATION_NODES,
                background_bins=None, cells="predicted", inputs=None, basis=None):
    """The cost of a sample of events: an UnbinnedCost or (binned=True) a BinnedCost,
    with acceptance and background in any form fit takes (see fit). The events are
    checked (finite, real, inside the plot) here. A BinnedCost carries .binning (edges,
    cells kept, counts) and, where samples make its prediction, .templates (for the
    variance of the prediction). background_bins: cells per direction of the histograms
    that give the densities of a background sample and, with a background, of an
    accepted sample at the events (default background.py's rule). cells (binned):
    "predicted" keeps the cells where the model predicts events and refuses events
    elsewhere, as a fit needs; "plot" keeps every cell that meets the plot, as a statistic
    on grouped cells takes them (a cell that a small accepted sample leaves without
    points then predicts 0 and joins its neighbours' group). inputs: FitInputs prepared
    for this model and these options (ValueError otherwise), whose normalisation and
    cells are then not computed again; basis: model.basis(x, y) when already evaluated
    (unbinned fits)."""
    if cells not in ("predicted", "plot"):
        raise ValueError(f'cells must be "predicted" or "plot", not {cells!r}')
    fraction = check_fraction(background_fraction)
    if background is None and fraction not in (None, 0.0):
        raise ValueError("background_fraction is given without a background density")
    normalisation_nodes = _check_nodes(normalisation_nodes)
    if binned:
        bins = _check_bins(model, bins)
    if background_bins is not None:
        background_bins = _check_bins(model, background_bins, "background_bins")
    x, y = events(model, x, y)
    if inputs is None:
        inputs = FitInputs(model, acceptance, background, binned, bins, normalisation_nodes,
                           background_bins=background_bins)
    elif not inputs.matches(model, acceptance, background, binned, bins,
                            normalisation_nodes, background_bins):
        raise ValueError("the fit inputs were prepared for another model, acceptance, "
                         "background or binning")
    acc, bkg = inputs.acceptance, inputs.background
    channels = [tuple(c) for c in model.channels]
    record = _inputs_record(x, acc, bkg, fraction, binned, bins, normalisation_nodes,
                            background_bins)
    if not binned:
        cost = _unbinned_cost(model, x, y, acc, bkg, fraction, inputs.normalisation(),
                              _basis_at_events(model, x, y, basis), background_bins)
        cost.inputs = record
        return cost
    xedges, yedges, rb, norm, share = inputs.cells()
    counts, _, _ = np.histogram2d(x, y, bins=[xedges, yedges])
    counts = counts.ravel()
    if bkg is None or bkg.kind == ACCEPTANCE:
        acc.check_events(x, y)
    signal = np.einsum("bkk->b", np.abs(rb)) > 0.0
    used = signal if share is None else signal | (share > 0.0)
    if cells == "plot":
        used = used | (cell_areas(model, xedges, yedges, BIN_NODES) > 0.0)
    empty = (counts > 0) & ~used
    if empty.any():
        i = int(np.flatnonzero(empty)[0])
        ix, iy = divmod(i, bins)
        sampled = acc.kind == "sample" or (bkg is not None and bkg.kind == "sample")
        raise ValueError(
            f"{int(empty.sum())} cells hold events where the model predicts none (the "
            f"first, x in [{xedges[ix]:.4g}, {xedges[ix + 1]:.4g}], y in "
            f"[{yedges[iy]:.4g}, {yedges[iy + 1]:.4g}]: no acceptance there"
            + ("; the samples have no points there: use fewer bins or larger samples)"
               if sampled else ")"))
    cost = BinnedCost(channels, counts[used], rb[used], norm,
                      background=None if share is None else share[used], fraction=fraction)
    cost.binning = _Binning(xedges, yedges, used, counts)
    if acc.kind == "sample" or (bkg is not None and bkg.kind == "sample"):
        cost.templates = _SampleTemplates(model, acc, bkg, xedges, yedges, used)
    cost.inputs = record
    return cost


def _unbinned_cost(model, x, y, acc, bkg, fraction, norm, basis, background_bins):
    channels = [tuple(c) for c in model.channels]
    if bkg is None:
        acc.check_events(x, y)
        return UnbinnedCost(channels, basis, norm)
    if bkg.kind == ACCEPTANCE:
        # b / eps is one number: no density at the events is needed (and where a
        # function or map is 0, neither signal nor background can be).
        acc.check_events(x, y)
        return UnbinnedCost(channels, basis, norm,
                            background=np.full(x.size, bkg.over_acceptance),
                            fraction=fraction)
    g = bkg.at_events(x, y)
    eps = acc.at_events(x, y, bins=background_bins)
    dead = (eps == 0.0) & (g == 0.0)
    if dead.any():
        i = int(np.flatnonzero(dead)[0])
        raise ValueError(f"{int(dead.sum())} events lie where neither the acceptance "
                         f"nor the background density is positive (the first, event "
                         f"{i}: x = {x[i]!r}, y = {y[i]!r})"
                         + _empty_cells_remedy(acc, bkg))
    return UnbinnedCost(channels, basis, norm, signal_weight=eps, background=g,
                        fraction=fraction)


def table_cost(model, table, nodes=TABLE_NODES, start=None):
    """The chi2 of a table as a cost object of minimise.

    model: the amplitude model; table: a Table; nodes: nodes per panel of the bin
    integrals; start: coefficients (any form model.coefficients takes; default 0.5 for
    every channel) at which the start value of "norm" is the weighted least-squares one.

    Returns a TableCost: .channels, .extras = [Extra("norm", start, 0, None)], .errordef
    = 1, .points = bins, .value(a, e) = chi2, .gradient(a, e), .mu(a, e). ValueError for
    a singular or non-positive-definite covariance or a bin wholly outside the plot.
    """
    if not isinstance(table, Table):
        raise ValueError(f"table must be a pipidecay.Table (see read_table), not "
                         f"{type(table).__name__}")
    return TableCost(model, table, nodes, start)


def group_cells(mu, used, ny, minimum=MIN_PREDICTED):
    """Group index of every used cell (aligned with mu, the predicted contents of the
    used cells of a row-major grid with ny cells along y). The cells are visited in
    serpentine order (along y in the first column of x, back in the next, ...), so that
    consecutive cells are neighbours; a group closes once its predicted content reaches
    minimum, and an open last group short of it joins the one before. Returns an integer
    array; the number of groups is its maximum + 1 (at least one group)."""
    used = np.asarray(used, dtype=bool)
    nx = used.size // ny
    order = np.arange(used.size).reshape(nx, ny)
    order[1::2] = order[1::2, ::-1]
    order = order.ravel()
    position = np.full(used.size, -1)
    position[np.flatnonzero(used)] = np.arange(int(used.sum()))
    group = np.empty(int(used.sum()), dtype=int)
    g, content = 0, 0.0
    for c in order:
        i = position[c]
        if i < 0:
            continue
        group[i] = g
        content += mu[i]
        if content >= minimum:
            g += 1
            content = 0.0
    # An open last group short of the minimum joins the one before.
    if g > 0:
        group[group == g] = g - 1
    return group


@dataclass
class BinnedStatistic:
    chi2: float
    cells: int           # groups
    group: np.ndarray    # group of every used cell
    observed: np.ndarray
    predicted: np.ndarray
    variance: np.ndarray = None    # of the predicted contents of the groups, or None


def binned_statistic(counts, mu, used, ny, minimum=MIN_PREDICTED, variance=None):
    """Poisson chi2 of the counts (all cells of the grid) against the predicted contents
    mu (of the used cells) on the groups of group_cells.

    variance: None, or the statistical variance of mu in each used cell from the finite
    samples it is computed from (BinnedCost.variance). Each group's prediction m then
    carries a factor beta, and the sample's share of the group counts as k = m^2 / sigma^2
    effective entries of a Poisson count whose mean beta scales (sigma^2 the group's
    variance, the sum over its cells): Barlow and Beeston's light form with one
    parameter per group (Conway, PHYSTAT 2011) and the scaled-Poisson constraint of
    Dembinski and Abdelmotteleb (arXiv:2206.12346). beta is profiled in closed form,
    beta = (n + k) / (m + k), and
        chi2_g = 2 (beta m - n + n ln(n / (beta m))) + 2 (beta k - k - k ln beta),
    which to second order in n - m is (n - m)^2 / (m + sigma^2): the sample's variance
    added to the expected content in the denominator. With sigma = 0 it is the Poisson
    likelihood ratio 2 (m - n + n ln(n / m))."""
    counts = np.asarray(counts, dtype=float)[np.asarray(used, dtype=bool)]
    group = group_cells(mu, used, ny, minimum)
    ng = int(group.max()) + 1 if group.size else 0
    n = np.bincount(group, weights=counts, minlength=ng)
    m = np.bincount(group, weights=mu, minlength=ng)
    v, fitted, constraint = None, m, 0.0
    if variance is not None:
        v = np.bincount(group, weights=np.asarray(variance, dtype=float), minlength=ng)
        sampled = v > 0.0
        k = np.where(sampled, m * m / np.where(sampled, v, 1.0), 0.0)
        beta = np.where(sampled, (n + k) / np.where(sampled, m + k, 1.0), 1.0)
        fitted = beta * m
        on = sampled & (k > 0.0)
        constraint = float(2.0 * np.sum(beta[on] * k[on] - k[on]
                                        - k[on] * np.log(beta[on])))
    nz = n > 0
    terms = fitted - n
    terms[nz] += n[nz] * np.log(n[nz] / fitted[nz])
    return BinnedStatistic(float(2.0 * terms.sum() + constraint), ng, group, n, m, v)

"""Fits of the coefficients a[I][L] to a sample of Dalitz-plot events.

The amplitude is linear in the coefficients, A = sum_k a_k B_k(x, y), so the fit
evaluates the basis B once at every event and the integral of |A|^2 over the plot is
the quadratic form a^T Re(N) a with N_kl = integral of B_k conj(B_l) dx dy, computed once
from the basis at the nodes of a quadrature rule. Each step of the minimiser then costs
a few passes over the stored basis.
"""

import numbers
import types

import numpy as np

from ._common import channel_key, channel_name, coefficient_vector, events
from .quadrature import box, plot_rule
from .result import FitResult

# Nodes per panel and direction of the normalisation integral (relative error below
# 1e-10 on the test integrands with kinks; 1e-6 is the goal).
NORMALISATION_NODES = 24
# Nodes per panel within a bin of a binned fit (bin contents to about 1e-8 where the
# boundary cuts the bin).
BIN_NODES = 8

DEFAULT_FIXED = types.MappingProxyType({(0, 0): 1.0})


def normalisation_matrix(model, n=NORMALISATION_NODES, rule=None):
    """N_kl = integral over the plot of B_k conj(B_l) dx dy (complex Hermitian), by the
    rule of plot_rule with n nodes per panel (relative error about 1e-8 at the default for
    the two-body model; the literal three-body basis jumps at the midpoints of the solver's
    grid, which limits it to about 1e-3 there: see quadrature)."""
    rule = plot_rule(model, n) if rule is None else rule
    b = np.asarray(model.basis(rule.x, rule.y))
    return (b * rule.w[:, None]).T @ b.conj()


class _Unbinned:
    """-sum_i ln(|A_i|^2 / integral |A|^2) and its gradient in the free coefficients.

    A_i = B_i a in real arithmetic (real and imaginary parts of the basis stored apart);
    the amplitudes of the last coefficients are kept, so that the gradient MIGRAD asks for
    at the point of a value costs no new pass over the basis."""

    errordef = 0.5

    def __init__(self, basis, norm):
        self.br = np.ascontiguousarray(basis.real)
        self.bi = np.ascontiguousarray(basis.imag)
        self.r = np.ascontiguousarray(norm.real)
        self.n = basis.shape[0]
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

    def value(self, a):
        _, _, p = self._amplitudes(a)
        if not np.all(p > 0.0):
            return np.inf
        return float(-np.sum(np.log(p)) + self.n * np.log(a @ self.r @ a))

    def gradient(self, a):
        ar, ai, p = self._amplitudes(a)
        ra = self.r @ a
        return -2.0 * (self.br.T @ (ar / p) + self.bi.T @ (ai / p)) + 2.0 * self.n * ra / (a @ ra)


class _Binned:
    """Poisson likelihood ratio 2 sum_b (mu_b - n_b + n_b ln(n_b / mu_b)) with
    mu_b = n a^T R_b a / a^T R a (R_b the normalisation matrix of bin b) and its gradient."""

    errordef = 1.0

    def __init__(self, counts, bin_norms, norm):
        self.counts = counts
        self.rb = bin_norms
        self.r = np.ascontiguousarray(norm.real)
        self.n = float(counts.sum())
        nz = counts > 0
        self.saturated = np.zeros_like(counts, dtype=float)
        self.saturated[nz] = counts[nz] * np.log(counts[nz])

    def mu(self, a):
        return self.n * np.einsum("bkl,k,l->b", self.rb, a, a) / (a @ self.r @ a)

    def value(self, a):
        mu = self.mu(a)
        nz = self.counts > 0
        if np.any(mu[nz] <= 0.0):
            return np.inf
        terms = mu - self.counts
        terms[nz] += self.saturated[nz] - self.counts[nz] * np.log(mu[nz])
        return float(2.0 * np.sum(terms))

    def gradient(self, a):
        rba = np.einsum("bkl,l->bk", self.rb, a)
        q = rba @ a
        ra = self.r @ a
        norm = a @ ra
        mu = self.n * q / norm
        dmu = self.n * (2.0 * rba / norm - (q / norm**2)[:, None] * (2.0 * ra)[None, :])
        with np.errstate(divide="ignore", invalid="ignore"):
            factor = np.where(self.counts > 0, 1.0 - self.counts / mu, 1.0)
        return 2.0 * factor @ dmu


def histogram_edges(model, bins):
    """Edges in x and y of the binning of a binned fit: bins x bins cells over the plot's
    bounding box."""
    (xmin, xmax), (ymin, ymax) = box(model)
    return np.linspace(xmin, xmax, bins + 1), np.linspace(ymin, ymax, bins + 1)


def bin_normalisation(model, xedges, yedges, n=BIN_NODES):
    """R_b = Re integral over (bin b and the plot) of B_k conj(B_l), for the bins in
    row-major (x, y) order, shape (nx * ny, K, K)."""
    rule = plot_rule(model, n, x_edges=xedges[1:-1], y_edges=yedges[1:-1])
    b = np.asarray(model.basis(rule.x, rule.y))
    ix = np.clip(np.searchsorted(xedges, rule.x) - 1, 0, len(xedges) - 2)
    iy = np.clip(np.searchsorted(yedges, rule.y) - 1, 0, len(yedges) - 2)
    index = ix * (len(yedges) - 1) + iy
    nb = (len(xedges) - 1) * (len(yedges) - 1)
    k = b.shape[1]
    out = np.empty((nb, k, k))
    for i in range(k):
        for j in range(i, k):
            v = np.bincount(index, weights=rule.w * (b[:, i] * b[:, j].conj()).real,
                            minlength=nb)
            out[:, i, j] = v
            out[:, j, i] = v
    return out


def fit(model, x, y, fixed=DEFAULT_FIXED, start=None, binned=False, bins=50, minos=False,
        normalisation_nodes=NORMALISATION_NODES):
    """Fit the coefficients a[I][L] of model to the events (x, y).

    Unbinned (default): minimises -sum_i ln(|A(x_i, y_i)|^2 / integral |A|^2 dx dy) over
    the plot. Binned: bins x bins cells over the plot's bounding box, minimises the
    Poisson likelihood ratio chi2 = 2 sum_b (mu_b - n_b + n_b ln(n_b / mu_b)) with mu_b the
    share of the sample that |A|^2 puts into cell b (integrated over the part of the cell
    inside the plot); ndf = cells that overlap the plot - 1 - free coefficients.

    fixed: {(I, L): value} of the coefficients held fixed (the likelihood does not see the
    overall scale of a, so at least one must be fixed at a non-zero value). start: start
    values of the free coefficients in any form model.coefficients takes (default 0.5
    for every free one). MINOS errors with minos=True. The minimiser is iminuit's MIGRAD
    followed by HESSE.

    Returns a FitResult: .values and .errors ({(I, L): float} for every channel, fixed
    ones with error 0), .free (free channels in channel order), .covariance and
    .correlation (over .free), .nll or .chi2 and .ndf, .valid, .minuit, .minos.

    ValueError for events outside the plot or not finite, an empty sample, unknown
    channels or non-finite values in fixed, no fixed non-zero coefficient, bins < 1.
    """
    from iminuit import Minuit

    channels = [tuple(c) for c in model.channels]
    fixed_values = {}
    for key, value in dict(fixed).items():
        c = channel_key(model, key, "fixed coefficient")
        value = float(value)
        if not np.isfinite(value):
            raise ValueError(f"fixed coefficient {c}: value {value!r} is not finite")
        fixed_values[c] = value
    if not any(v != 0.0 for v in fixed_values.values()):
        raise ValueError("the likelihood does not depend on the overall scale of the "
                         "coefficients: fix at least one of them at a non-zero value")
    x, y = events(model, x, y)
    if binned:
        if (isinstance(bins, (bool, np.bool_))
                or not isinstance(bins, (numbers.Integral, np.integer)) or bins < 1):
            raise ValueError(f"bins must be a positive integer, not {bins!r}")
        bins = int(bins)
    free = [c for c in channels if c not in fixed_values]
    a0 = (np.full(len(channels), 0.5) if start is None
          else coefficient_vector(model, start, "the start values"))
    for c, v in fixed_values.items():
        a0[channels.index(c)] = v
    free_index = np.array([channels.index(c) for c in free], dtype=int)

    norm = normalisation_matrix(model, normalisation_nodes)
    if binned:
        xedges, yedges = histogram_edges(model, bins)
        counts, _, _ = np.histogram2d(x, y, bins=[xedges, yedges])
        counts = counts.ravel()
        rb = bin_normalisation(model, xedges, yedges)
        used = np.einsum("bkk->b", np.abs(rb)) > 0.0
        cost = _Binned(counts[used], rb[used], norm)
        ndf = int(used.sum()) - 1 - len(free)
    else:
        cost = _Unbinned(np.asarray(model.basis(x, y)), norm)

    full = a0.copy()

    def expand(p):
        a = full.copy()
        a[free_index] = p
        return a

    def value(p):
        return cost.value(expand(np.asarray(p, dtype=float)))

    def gradient(p):
        return cost.gradient(expand(np.asarray(p, dtype=float)))[free_index]

    names = [channel_name(c) for c in free]
    minuit = None
    covariance = np.zeros((0, 0))
    valid = True
    minos_errors = None
    if free:
        minuit = Minuit(value, a0[free_index], grad=gradient, name=names)
        minuit.errordef = cost.errordef
        minuit.errors = [max(0.1 * abs(v), 0.05) for v in a0[free_index]]
        minuit.migrad()
        minuit.hesse()
        valid = bool(minuit.valid and minuit.fmin.has_accurate_covar)
        if minos:
            minuit.minos()
            minos_errors = {c: (float(minuit.merrors[nm].lower), float(minuit.merrors[nm].upper))
                            for c, nm in zip(free, names)}
            valid = valid and all(minuit.merrors[nm].is_valid for nm in names)
        best = np.array(minuit.values, dtype=float)
        covariance = np.array(minuit.covariance, dtype=float)
        errs = np.array(minuit.errors, dtype=float)
        minimum = float(minuit.fval)
    else:
        best = np.zeros(0)
        errs = np.zeros(0)
        minimum = value(best)
    a = expand(best)
    errors = dict.fromkeys(channels, 0.0)
    for c, e in zip(free, errs):
        errors[c] = float(e)
    sd = np.sqrt(np.diag(covariance))
    with np.errstate(divide="ignore", invalid="ignore"):
        correlation = covariance / np.outer(sd, sd) if len(free) else covariance.copy()
    result = FitResult(channels=channels, values={c: float(v) for c, v in zip(channels, a)},
                       errors=errors, free=free, covariance=covariance,
                       correlation=correlation, valid=valid, minuit=minuit,
                       minos=minos_errors)
    if binned:
        result.chi2 = minimum
        result.ndf = ndf
    else:
        result.nll = minimum
    return result

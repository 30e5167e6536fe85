"""Fits of the coefficients a[I][L] to samples of Dalitz-plot events.

The amplitude is linear in the coefficients, A = sum_k a_k B_k(x, y), so the fit
evaluates the basis B once at every event and the integral of |A|^2 over the plot is
the quadratic form a^T Re(N) a with N_kl = integral of B_k conj(B_l) dx dy, computed once
from the basis at the nodes of a quadrature rule. Each step of the minimiser then costs
a few passes over the stored basis.

Every fit is the minimum of a sum of costs (UnbinnedCost, BinnedCost, the tables' chi2)
over one coefficient vector, found by minimise. A cost has .channels (the coefficients it
takes, as (I, L)), .extras (further parameters: Extra(name, start, lower, upper)),
.errordef (0.5 for -ln L, 1 for chi2), .points (events or bins), .value(a, e) and
.gradient(a, e) -> (d/da, d/de).
"""

import numbers
import types

import numpy as np

from ._common import (channel_key, channel_name, coefficient_vector, events, parse_channel,
                      warn_if_literal)
from .acceptance import Acceptance
from .background import Background, check_fraction
from .quadrature import box, plot_rule
from .result import FitResult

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

DEFAULT_FIXED = types.MappingProxyType({(0, 0): 1.0})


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


def _background_extras(fraction):
    return [] if fraction is not None else [Extra("background", 0.1, 0.0, 1.0)]


class UnbinnedCost:
    """-ln L of a sample of events and its gradient.

    Without background: -ln L = -sum_i ln |A_i|^2 + n ln(a^T R a), R = Re N the
    (acceptance-weighted) normalisation matrix; the term -sum_i ln eps_i, which does not
    depend on the parameters, is left out. With a background of normalised density g_i at
    the events and fraction f:
        -ln L = -sum_i ln[(1 - f) eps_i |A_i|^2 / a^T R a + f g_i],
    eps_i the acceptance at the events on the scale of R.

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


def _parameter_names(costs):
    """Names of every cost's extras, made unique with a suffix _k (k the cost's index)
    where several costs name the same extra."""
    count = {}
    for cost in costs:
        for extra in cost.extras:
            count[extra.name] = count.get(extra.name, 0) + 1
    names = []
    for k, cost in enumerate(costs):
        names.append([e.name if count[e.name] == 1 else f"{e.name}_{k}" for e in cost.extras])
    return names


def _check_constraints(constraints):
    out = []
    for i, item in enumerate(constraints):
        try:
            function, value, error = item
        except (TypeError, ValueError):
            raise ValueError(f"constraint {i}: expected (function, value, error), "
                             f"got {item!r}") from None
        if not callable(function):
            raise ValueError(f"constraint {i}: {function!r} is not callable")
        value, error = float(value), float(error)
        if not np.isfinite(value):
            raise ValueError(f"constraint {i}: value {value!r} is not finite")
        if not (np.isfinite(error) and error > 0.0):
            raise ValueError(f"constraint {i}: error {error!r} must be positive and finite")
        out.append((function, value, error))
    return out


def _constraint_term(function, value, error, a):
    v = float(function(a))
    if not np.isfinite(v):
        return np.inf
    return 0.5 * ((v - value) / error) ** 2


def _constraint_gradient(function, value, error, a):
    """Gradient of ((f(a) - value) / error)^2 / 2 by central differences of f."""
    f0 = float(function(a))
    g = np.empty_like(a)
    for k in range(a.size):
        h = 1e-6 * max(abs(a[k]), 1e-2)
        up, down = a.copy(), a.copy()
        up[k] += h
        down[k] -= h
        g[k] = (float(function(up)) - float(function(down))) / (2.0 * h)
    return (f0 - value) / error**2 * g


def minimise(costs, fixed, start=None, minos=False, constraints=()):
    """Minimises the sum of the costs (each value / (2 errordef): -ln L and chi2 / 2) and
    of Gaussian constraints over one shared coefficient vector, by iminuit's MIGRAD
    followed by HESSE (and MINOS with minos=True).

    costs: objects with .channels, .extras, .errordef, .points, .value(a, e) and
    .gradient(a, e) (see UnbinnedCost). The coefficient vector runs over the union of the
    costs' channels in the order of first appearance; a channel missing in one cost is
    absent there. Every cost's extras are free parameters named as given, with a suffix
    _k (k the cost's index) when several costs name the same extra.
    fixed: {(I, L) or "aIL": value} of the fixed coefficients, and extras by name.
    start: {(I, L) or "aIL" or extra name: value} (default 0.5 for a coefficient, the
    extra's start value).
    constraints: [(function, value, error)], function of the coefficient vector over the
    union of channels, each adding ((function(a) - value) / error)^2 / 2.

    Returns a FitResult: .values/.errors over the channels and the extras (by name),
    .free (free channels, then free extras), .covariance, .correlation, .valid and .reason
    (why not valid), .nll (sum of the -ln L costs), .chi2 (sum of the chi2 costs), .ndf
    and .pvalue when every cost is a chi2 (points - free parameters), .constraints
    ([{"value": fitted, "target": value, "error": error}]), .extras (names). The
    minimiser sees every free extra as value / scale, scale = |start| (1 for a start at
    0), with its limits divided likewise; the values, errors, covariance, correlation and
    MINOS errors of the result are converted back, while .minuit keeps the minimiser's
    scaled units.

    ValueError for no costs, unknown or non-finite fixed values or start values, no
    fixed non-zero coefficient, malformed constraints, and points that do not exceed the
    free parameters.
    """
    from iminuit import Minuit

    costs = list(costs)
    if not costs:
        raise ValueError("minimise needs at least one cost")
    channels = []
    for cost in costs:
        for c in cost.channels:
            c = tuple(c)
            if c not in channels:
                channels.append(c)
    extra_names = _parameter_names(costs)
    all_extras = [(name, extra) for names, cost in zip(extra_names, costs)
                  for name, extra in zip(names, cost.extras)]
    extra_index = {name: i for i, (name, _) in enumerate(all_extras)}

    def key_of(key, what):
        if isinstance(key, str) and key in extra_index:
            return key
        c = parse_channel(key, what)
        if c not in channels:
            raise ValueError(f"{what}: {c} is not a channel of the fit (channels "
                             f"{channels}) nor one of its parameters "
                             f"{list(extra_index)}")
        return c

    fixed_values = {}
    for key, value in dict(fixed).items():
        k = key_of(key, "fixed coefficient")
        value = float(value)
        if not np.isfinite(value):
            raise ValueError(f"fixed {k}: value {value!r} is not finite")
        fixed_values[k] = value
    if not any(v != 0.0 for k, v in fixed_values.items() if not isinstance(k, str)):
        raise ValueError("the likelihood does not depend on the overall scale of the "
                         "coefficients: fix at least one of them at a non-zero value")
    a0 = np.full(len(channels), 0.5)
    e0 = np.array([extra.start for _, extra in all_extras], dtype=float)
    for key, value in dict(start or {}).items():
        k = key_of(key, "start value")
        value = float(value)
        if not np.isfinite(value):
            raise ValueError(f"start value of {k}: {value!r} is not finite")
        if isinstance(k, str):
            e0[extra_index[k]] = value
        else:
            a0[channels.index(k)] = value
    for k, v in fixed_values.items():
        if isinstance(k, str):
            e0[extra_index[k]] = v
        else:
            a0[channels.index(k)] = v
    constraints = _check_constraints(constraints)

    free = [c for c in channels if c not in fixed_values]
    free_extras = [name for name, _ in all_extras if name not in fixed_values]
    free_index = np.array([channels.index(c) for c in free], dtype=int)
    free_extra_index = np.array([extra_index[n] for n in free_extras], dtype=int)
    n_free = len(free) + len(free_extras)
    points = sum(int(cost.points) for cost in costs)
    if points <= n_free:
        raise ValueError(f"the fit sees {points} events or bins for {n_free} free "
                         "parameters: it needs more than one per parameter")
    for name, extra in all_extras:
        v = e0[extra_index[name]]
        if (extra.lower is not None and v < extra.lower) or (
                extra.upper is not None and v > extra.upper):
            raise ValueError(f"{name}: value {v!r} lies outside its range "
                             f"[{extra.lower}, {extra.upper}]")

    # Where each cost's channels and extras sit in the full vectors.
    maps = []
    offset = 0
    for cost in costs:
        ci = np.array([channels.index(tuple(c)) for c in cost.channels], dtype=int)
        ei = np.arange(offset, offset + len(cost.extras), dtype=int)
        offset += len(cost.extras)
        maps.append((ci, ei, 0.5 / cost.errordef))

    n_coef = len(free)
    # MIGRAD works on every free extra over the size of its start (1 for a start at 0):
    # a normalisation ~ 1e5 next to coefficients ~ 1 leaves the minimiser's first steps
    # and its estimated distance to the minimum out of scale, and it can stop early.
    extra_scale = np.abs(e0[free_extra_index])
    extra_scale[extra_scale == 0.0] = 1.0
    scale = np.concatenate([np.ones(n_coef), extra_scale])

    def expand(p):
        a = a0.copy()
        e = e0.copy()
        a[free_index] = p[:n_coef]
        e[free_extra_index] = p[n_coef:] * extra_scale
        return a, e

    def value(p):
        a, e = expand(np.asarray(p, dtype=float))
        total = 0.0
        for cost, (ci, ei, scale) in zip(costs, maps):
            total += scale * cost.value(a[ci], e[ei])
        for function, target, error in constraints:
            total += _constraint_term(function, target, error, a)
        return total

    def gradient(p):
        a, e = expand(np.asarray(p, dtype=float))
        ga = np.zeros_like(a)
        ge = np.zeros_like(e)
        for cost, (ci, ei, scale) in zip(costs, maps):
            da, de = cost.gradient(a[ci], e[ei])
            np.add.at(ga, ci, scale * np.asarray(da, dtype=float))
            if ei.size:
                ge[ei] += scale * np.asarray(de, dtype=float)
        for function, target, error in constraints:
            ga += _constraint_gradient(function, target, error, a)
        return np.concatenate([ga[free_index], ge[free_extra_index] * extra_scale])

    names = [channel_name(c) for c in free] + free_extras
    p0 = np.concatenate([a0[free_index], e0[free_extra_index] / extra_scale])
    minuit = None
    covariance = np.zeros((0, 0))
    valid, reason = True, None
    minos_errors = None
    if n_free:
        minuit = Minuit(value, p0, grad=gradient, name=names)
        minuit.errordef = 0.5
        steps = [max(0.1 * abs(v), 0.05) for v in a0[free_index]]
        for name, s in zip(free_extras, extra_scale):
            extra = all_extras[extra_index[name]][1]
            minuit.limits[name] = (None if extra.lower is None else extra.lower / s,
                                   None if extra.upper is None else extra.upper / s)
            steps.append(0.05)
        minuit.errors = steps
        minuit.migrad()
        minuit.hesse()
        valid = bool(minuit.valid and minuit.fmin.has_accurate_covar)
        if not minuit.valid:
            reason = "MIGRAD did not converge to a minimum"
            if minuit.fmin.is_above_max_edm:
                reason += " (estimated distance to the minimum above tolerance)"
            if minuit.fmin.has_reached_call_limit:
                reason += " (call limit reached)"
        elif not minuit.fmin.has_accurate_covar:
            reason = "HESSE found no accurate covariance (a parameter is not constrained)"
        if minos:
            minuit.minos()
            minos_errors = {}
            for k, nm, s in zip(free + free_extras, names, scale):
                minos_errors[k] = (float(minuit.merrors[nm].lower) * s,
                                   float(minuit.merrors[nm].upper) * s)
            if valid and not all(minuit.merrors[nm].is_valid for nm in names):
                valid, reason = False, "a MINOS error is not valid"
        best = np.array(minuit.values, dtype=float)
        covariance = np.array(minuit.covariance, dtype=float) * np.outer(scale, scale)
        errs = np.sqrt(np.maximum(np.diag(covariance), 0.0))
    else:
        best = np.zeros(0)
        errs = np.zeros(0)
    a, e = expand(best)
    if not np.isfinite(value(best)):
        valid, reason = False, "the cost is not finite at the minimum"

    values = {c: float(v) for c, v in zip(channels, a)}
    values.update({name: float(e[extra_index[name]]) for name, _ in all_extras})
    errors = dict.fromkeys(list(values), 0.0)
    for k, err in zip(free + free_extras, errs):
        errors[k] = float(err)
    sd = np.sqrt(np.diag(covariance))
    with np.errstate(divide="ignore", invalid="ignore"):
        correlation = covariance / np.outer(sd, sd) if n_free else covariance.copy()
    nll = chi2 = None
    for cost, (ci, ei, _) in zip(costs, maps):
        v = float(cost.value(a[ci], e[ei]))
        if cost.errordef == 0.5:
            nll = v if nll is None else nll + v
        else:
            chi2 = v if chi2 is None else chi2 + v
    ndf = pvalue = None
    if nll is None and not constraints:
        from scipy.stats import chi2 as chi2_distribution
        ndf = points - sum(int(getattr(cost, "ndf_offset", 0)) for cost in costs) - n_free
        pvalue = float(chi2_distribution.sf(chi2, ndf))
    fitted_constraints = None
    if constraints:
        fitted_constraints = [{"value": float(function(a)), "target": target, "error": error}
                              for function, target, error in constraints]
    return FitResult(channels=channels, values=values, errors=errors,
                     free=free + free_extras, covariance=covariance, correlation=correlation,
                     valid=valid, minuit=minuit, nll=nll, chi2=chi2, ndf=ndf,
                     minos=minos_errors, pvalue=pvalue, constraints=fitted_constraints,
                     reason=reason, extras=[name for name, _ in all_extras])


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


def _check_bins(model, bins):
    if (isinstance(bins, (bool, np.bool_))
            or not isinstance(bins, (numbers.Integral, np.integer)) or bins < 1):
        raise ValueError(f"bins must be a positive integer, not {bins!r}")
    if bins > MAX_BINS:
        raise ValueError(f"bins must be at most {MAX_BINS} per direction, not {bins}")
    bins = int(bins)
    # Nodes of the rule over the cells: panels in y (bin edges, where the x edges meet
    # the boundary, kinks) times panels in x, BIN_NODES^2 nodes each.
    kinks = len(list(model.kinks))
    nodes = BIN_NODES**2 * (3 * bins + 6 * kinks + 2) * (bins + 2 * kinks + 1)
    if nodes > MAX_BIN_RULE_NODES:
        raise ValueError(f"{bins} x {bins} bins need about {nodes:.1e} quadrature nodes "
                         f"(at most {MAX_BIN_RULE_NODES:.0e}): use fewer bins")
    return bins


def _start_dict(model, start):
    """start values in any form model.coefficients takes, as {(I, L): value}."""
    if start is None:
        return {}
    v = coefficient_vector(model, start, "the start values")
    if isinstance(start, dict):
        keys = {channel_key(model, k, "start value") for k in start}
        return {c: float(x) for c, x in zip(model.channels, v) if c in keys}
    return {tuple(c): float(x) for c, x in zip(model.channels, v)}


class _Binning:
    """The cells of a binned fit: edges, the cells kept (row-major mask) and their
    counts."""

    def __init__(self, xedges, yedges, used, counts):
        self.xedges, self.yedges, self.used, self.counts = xedges, yedges, used, counts


def events_cost(model, x, y, acceptance=None, background=None, background_fraction=None,
                binned=False, bins=50, normalisation_nodes=NORMALISATION_NODES):
    """The cost of a sample of events: an UnbinnedCost or (binned=True) a BinnedCost,
    with acceptance and background in any form fit takes (see fit). The events are
    checked (finite, real, inside the plot) here. A BinnedCost carries .binning (edges,
    cells kept, counts)."""
    fraction = check_fraction(background_fraction)
    if background is None and fraction not in (None, 0.0):
        raise ValueError("background_fraction is given without a background density")
    normalisation_nodes = _check_nodes(normalisation_nodes)
    if binned:
        bins = _check_bins(model, bins)
    x, y = events(model, x, y)
    acc = Acceptance(model, acceptance)
    bkg = None if background is None else Background(model, background, normalisation_nodes)
    channels = [tuple(c) for c in model.channels]
    if not binned:
        norm = acc.normalisation(normalisation_nodes)
        basis = np.asarray(model.basis(x, y))
        if bkg is None:
            acc.check_events(x, y)
            return UnbinnedCost(channels, basis, norm)
        eps = acc.at_events(x, y)
        g = bkg.at_events(x, y)
        dead = (eps == 0.0) & (g == 0.0)
        if dead.any():
            i = int(np.flatnonzero(dead)[0])
            raise ValueError(f"{int(dead.sum())} events lie where neither the acceptance "
                             f"nor the background density is positive (the first, event "
                             f"{i}: x = {x[i]!r}, y = {y[i]!r})")
        return UnbinnedCost(channels, basis, norm, signal_weight=eps, background=g,
                            fraction=fraction)
    xedges, yedges = histogram_edges(model, bins)
    counts, _, _ = np.histogram2d(x, y, bins=[xedges, yedges])
    counts = counts.ravel()
    rb = acc.bin_normalisations(xedges, yedges, BIN_NODES)
    norm = rb.sum(axis=0) if acc.kind == "sample" else acc.normalisation(normalisation_nodes)
    if bkg is None:
        acc.check_events(x, y)
    share = None if bkg is None else bkg.cell_shares(xedges, yedges, BIN_NODES)
    signal = np.einsum("bkk->b", np.abs(rb)) > 0.0
    used = signal if share is None else signal | (share > 0.0)
    empty = (counts > 0) & ~used
    if empty.any():
        i = int(np.flatnonzero(empty)[0])
        ix, iy = divmod(i, bins)
        raise ValueError(
            f"{int(empty.sum())} cells hold events where the model predicts none (the "
            f"first, x in [{xedges[ix]:.4g}, {xedges[ix + 1]:.4g}], y in "
            f"[{yedges[iy]:.4g}, {yedges[iy + 1]:.4g}]: no acceptance there)")
    cost = BinnedCost(channels, counts[used], rb[used], norm,
                      background=None if share is None else share[used], fraction=fraction)
    cost.binning = _Binning(xedges, yedges, used, counts)
    return cost


def _finish_binned(result, cost):
    """chi2, ndf and p-value of a binned fit on cells grouped to enough predicted events
    (see gof.group_cells); valid = False with the reason when ndf <= 0."""
    from .gof import binned_statistic
    a = np.array([result.values[c] for c in cost.channels])
    e = np.array([result.values[x.name] for x in cost.extras]
                 if cost.extras else [], dtype=float)
    # A background fraction fixed by the caller is not among the extras.
    stat = binned_statistic(cost.binning.counts, cost.mu(a, e), cost.binning.used,
                            len(cost.binning.yedges) - 1)
    result.chi2 = stat.chi2
    result.ndf = stat.cells - 1 - len(result.free)
    from scipy.stats import chi2 as chi2_distribution
    if result.ndf <= 0:
        result.pvalue = None
        why = (f"ndf = {result.ndf}: {stat.cells} groups of cells with enough predicted "
               f"events for {len(result.free)} free parameters")
        result.valid = False
        result.reason = why if result.reason is None else f"{why}; {result.reason}"
    else:
        result.pvalue = float(chi2_distribution.sf(result.chi2, result.ndf))
    result.bins = len(cost.binning.yedges) - 1
    return result


def fit(model, x, y, fixed=DEFAULT_FIXED, start=None, binned=False, bins=50, minos=False,
        normalisation_nodes=NORMALISATION_NODES, acceptance=None, background=None,
        background_fraction=None):
    """Fit the coefficients a[I][L] of model to the events (x, y).

    Unbinned (default): minimises -ln L = -sum_i ln p(x_i, y_i) with the density
        p = (1 - f) eps |A|^2 / integral eps |A|^2 + f b / integral b
    over the plot (without background -ln L = -sum ln |A_i|^2 + n ln integral eps |A|^2:
    the constant -sum ln eps_i is left out). Binned: bins x bins cells over the plot's
    bounding box, minimises the Poisson likelihood ratio
    2 sum_b (mu_b - n_b + n_b ln(n_b / mu_b)) with mu_b the share of the sample that the
    density puts into cell b (integrated over the part of the cell inside the plot). The
    reported .chi2, .ndf and .pvalue of a binned fit are those of the cells grouped to at
    least 5 predicted events (gof.group_cells): ndf = groups - 1 - free parameters, and a
    fit with ndf <= 0 is not valid.

    fixed: {(I, L) or "aIL": value} of the coefficients held fixed (the likelihood does
    not see the overall scale of a, so at least one must be fixed at a non-zero value).
    start: start values of the free coefficients in any form model.coefficients takes
    (default 0.5 for every free one); a dict may also hold "background", the start of a
    free background fraction (default 0.1). MINOS errors with minos=True. The minimiser is
    iminuit's MIGRAD followed by HESSE. normalisation_nodes: nodes per panel of the
    normalisation integral, an integer from 12 to 128.
    acceptance: None, an accepted phase-space sample (x_mc, y_mc) or (x_mc, y_mc, w_mc),
    a function eps(x, y) or an AcceptanceMap (see the acceptance module).
    background: None, a function b(x, y) >= 0 or a sample (x_b, y_b) (see the background
    module); background_fraction: None fits f in [0, 1) (reported under "background" in
    .values, .errors, .free and .extras), a number in [0, 1) fixes it.

    Returns a FitResult: .values and .errors ({(I, L): float} for every channel, fixed
    ones with error 0, and "background" when fitted), .free (free channels in channel
    order, then "background"), .covariance and .correlation (over .free), .nll or .chi2,
    .ndf and .pvalue, .valid and .reason, .minuit, .minos; a binned result also has .bins.

    ValueError for events that are not real finite numbers or lie outside the plot (the
    first named), an empty sample, no more events than free parameters, unknown channels
    or non-finite values in fixed, no fixed non-zero coefficient, bins not an integer in
    1..1000 (or more cells than the quadrature can hold), normalisation_nodes out of range,
    an acceptance or background of the wrong form or with negative or non-finite values,
    events where the acceptance is 0, background_fraction outside [0, 1).
    """
    warn_if_literal(model, "fit")
    fixed = {channel_key(model, k, "fixed coefficient"): v for k, v in dict(fixed).items()}
    extra_start = {}
    if isinstance(start, dict) and "background" in start:
        start = dict(start)
        extra_start["background"] = start.pop("background")
    start = dict(_start_dict(model, start), **extra_start)
    cost = events_cost(model, x, y, acceptance=acceptance, background=background,
                       background_fraction=background_fraction, binned=binned, bins=bins,
                       normalisation_nodes=normalisation_nodes)
    result = minimise([cost], fixed, start=start, minos=minos)
    if binned:
        _finish_binned(result, cost)
    return result


_EVENT_KEYS = {"model", "x", "y", "acceptance", "background", "background_fraction",
               "binned", "bins", "normalisation_nodes"}


def fit_joint(parts, fixed=DEFAULT_FIXED, start=None, minos=False, constraints=()):
    """Fit one coefficient vector to several data sets at once.

    parts: a list of dicts, each either a sample of events
        {"model": m, "x": x, "y": y, "acceptance": ..., "background": ...,
         "background_fraction": ..., "binned": False, "bins": 50,
         "normalisation_nodes": 24}
    (keys as the arguments of fit; only model, x and y are required) or a table
        {"model": m, "table": T}   (T from read_table).
    All parts share the coefficients: channels are matched by (I, L), a channel missing
    in one model is absent there; the -ln L of the samples and chi2 / 2 of the tables (and
    binned samples) are added. Extras of several parts with the same name get a suffix
    _k, k the index of the part (e.g. "background_0", "norm_1"). A table's norm starts at
    its weighted least-squares value at the start coefficients (as in fit_table).
    fixed, start: {(I, L) or "aIL" or extra name: value}. constraints: [(function, value,
    error)] Gaussian constraints on functions of the coefficient vector (aligned with the
    result's .channels, the union of the parts' channels in order of first appearance),
    each adding ((function(a) - value) / error)^2 / 2 to -ln L.

    Returns a FitResult as minimise does (.nll the sum of the samples' -ln L, .chi2 of the
    tables and binned samples; .constraints the fitted values of the constrained
    functions). ValueError for an empty list, a part of neither form or with unknown keys,
    and everything fit refuses.
    """
    parts = list(parts)
    if not parts:
        raise ValueError("fit_joint needs at least one part")
    costs = []
    for k, part in enumerate(parts):
        if not isinstance(part, dict) or "model" not in part:
            raise ValueError(f"part {k}: expected a dict with a \"model\" and either "
                             "\"x\" and \"y\" or \"table\"")
        model = part["model"]
        if "table" in part:
            if set(part) != {"model", "table"}:
                raise ValueError(f"part {k}: a table part takes only \"model\" and "
                                 f"\"table\", got {sorted(part)}")
            from .table import table_cost
            costs.append(table_cost(model, part["table"],
                                    start=_table_start(model, start, fixed)))
            continue
        unknown = set(part) - _EVENT_KEYS
        if unknown or "x" not in part or "y" not in part:
            raise ValueError(f"part {k}: an events part takes \"model\", \"x\", \"y\" and "
                             f"optionally {sorted(_EVENT_KEYS - {'model', 'x', 'y'})}; got "
                             f"{sorted(part)}")
        warn_if_literal(model, "fit_joint")
        options = {key: v for key, v in part.items() if key not in ("model", "x", "y")}
        try:
            costs.append(events_cost(model, part["x"], part["y"], **options))
        except ValueError as e:
            raise ValueError(f"part {k}: {e}") from None
    result = minimise(costs, fixed, start=start, minos=minos, constraints=constraints)
    if any(hasattr(cost, "binning") for cost in costs) and result.ndf is not None:
        _joint_binned_ndf(result, costs)
    return result


def _table_start(model, start, fixed):
    """Coefficients of a table part's model at the fit's start (0.5 where neither start
    nor fixed names a channel), at which its norm starts from the least-squares value."""
    channels = [tuple(c) for c in model.channels]
    a0 = np.full(len(channels), 0.5)
    for values in (start or {}, fixed or {}):
        for key, value in dict(values).items():
            try:
                c = parse_channel(key, "start value")
            except ValueError:
                continue            # an extra by name, or refused later by minimise
            try:
                v = float(value)
            except (TypeError, ValueError):
                continue            # refused with its reason by minimise
            if c in channels and np.isfinite(v):
                a0[channels.index(c)] = v
    return a0


def _joint_binned_ndf(result, costs):
    """chi2, ndf and p-value of a fit of tables and binned samples with the binned
    samples' cells grouped as in a binned fit (tables count bin by bin)."""
    from scipy.stats import chi2 as chi2_distribution

    from .gof import binned_statistic
    names = _parameter_names(costs)
    chi2, dof = 0.0, 0
    for cost, extra_names in zip(costs, names):
        a = np.array([result.values[c] for c in cost.channels])
        e = np.array([result.values[n] for n in extra_names], dtype=float)
        if hasattr(cost, "binning"):
            b = cost.binning
            stat = binned_statistic(b.counts, cost.mu(a, e), b.used, len(b.yedges) - 1)
            chi2 += stat.chi2
            dof += stat.cells - int(getattr(cost, "ndf_offset", 0))
        else:
            chi2 += float(cost.value(a, e))
            dof += int(cost.points) - int(getattr(cost, "ndf_offset", 0))
    result.chi2 = chi2
    result.ndf = dof - len(result.free)
    if result.ndf <= 0:
        result.pvalue = None
        why = f"ndf = {result.ndf} for {len(result.free)} free parameters"
        result.valid = False
        result.reason = why if result.reason is None else f"{why}; {result.reason}"
    else:
        result.pvalue = float(chi2_distribution.sf(chi2, result.ndf))

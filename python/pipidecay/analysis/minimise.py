"""The minimiser: a sum of costs and Gaussian constraints minimised by MIGRAD and HESSE.

minimise knows of a cost only its interface (see costs): .channels, .extras (objects with
.name, .start, .lower, .upper), .errordef, .points, .value(a, e) and .gradient(a, e). It
returns a FitResult.
"""

import numpy as np

from ._common import channel_name, parse_channel
from .result import FitResult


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


# Newton refinement of MIGRAD's minimum: at most this many steps, stopped once a step is
# below STEP_TOLERANCE standard deviations in every parameter.
NEWTON_STEPS = 50
STEP_TOLERANCE = 1e-8


def _newton(value, gradient, hessian, p, lower, upper):
    """The minimum refined from p by Newton steps on the exact Hessian, and the covariance
    (the inverse Hessian of the total) there; None unless the steps converge to a point
    inside the limits with a positive definite Hessian.

    MIGRAD stops within its tolerance of the minimum and HESSE takes finite differences
    there: along a shallow, curved valley (nearly degenerate coefficients) both move with
    the last bits of the arithmetic, and the errors with them; and MIGRAD's tolerance is
    absolute, so a cost of a far too small scale meets it at the start. Newton steps do not
    depend on the scale, and at the exact minimum with the exact Hessian the errors are
    those of the data alone."""
    f = value(p)
    for _ in range(NEWTON_STEPS):
        h = hessian(p)
        factor, damping = _damped_cholesky(h)
        if factor is None:
            return None
        step = np.linalg.solve(factor.T, np.linalg.solve(factor, gradient(p)))
        if damping == 0.0:
            covariance = np.linalg.inv(h)
            sigma = np.sqrt(np.diag(covariance))
            if np.all(np.abs(step) <= STEP_TOLERANCE * sigma):
                return p, covariance
        t = 1.0
        while t >= 1e-6:
            q = p - t * step
            if np.all(q >= lower) and np.all(q <= upper):
                fq = value(q)
                if fq <= f:
                    break
            t *= 0.5
        else:
            # No descent along the step: p is the minimum to the rounding of the cost,
            # unless the step is large (a minimum on a limit, or not a minimum at all).
            if damping == 0.0 and np.all(np.abs(step) <= 1e-4 * sigma):
                return p, covariance
            return None
        p, f = q, fq
    return None


def _damped_cholesky(h):
    """The Cholesky factor of h + damping * diag(h), with the smallest damping of 0, 1e-8,
    1e-7, ... 1e4 that makes it positive definite (Levenberg-Marquardt: far from the
    minimum the exact Hessian of a chi2 of a quadratic form need not be); (None, None)
    when none does."""
    d = np.abs(np.diag(h))
    d[d == 0.0] = 1.0
    for damping in [0.0] + [10.0 ** k for k in range(-8, 5)]:
        try:
            return np.linalg.cholesky(h + damping * np.diag(d)), damping
        except np.linalg.LinAlgError:
            continue
    return None, None


def _still(minuit):
    """Whether MIGRAD ended where it started (its parameters are of order 1: extras are
    scaled by their start values; a limit's transformation moves a value by a few ulps)."""
    end = np.asarray(minuit.values, dtype=float)
    begin = np.asarray([p.value for p in minuit.init_params], dtype=float)
    return bool(np.all(np.abs(end - begin) <= 1e-9 * np.maximum(np.abs(begin), 1.0)))


def minimise(costs, fixed, start=None, minos=False, constraints=()):
    """Minimises the sum of the costs (each value / (2 errordef): -ln L and chi2 / 2) and
    of Gaussian constraints over one shared coefficient vector, by iminuit's MIGRAD
    followed by HESSE (and MINOS with minos=True).

    costs: objects with .channels, .extras, .errordef, .points, .value(a, e) and
    .gradient(a, e) (see costs). The coefficient vector runs over the union of the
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

    def hessian_p(p):
        """Exact second derivatives of the total over the free parameters (the minimiser's
        scaled units), from the costs' hessian."""
        a, e = expand(np.asarray(p, dtype=float))
        n_a = len(channels)
        h = np.zeros((n_a + len(e), n_a + len(e)))
        for cost, (ci, ei, scale) in zip(costs, maps):
            where = np.concatenate([ci, n_a + ei])
            np.add.at(h, (where[:, None], where[None, :]),
                      scale * np.asarray(cost.hessian(a[ci], e[ei]), dtype=float))
        chosen = np.concatenate([free_index, n_a + free_extra_index])
        return h[np.ix_(chosen, chosen)] * np.outer(scale_p, scale_p)

    scale_p = np.concatenate([np.ones(n_coef), extra_scale])
    lower_p = np.full(n_free, -np.inf)
    upper_p = np.full(n_free, np.inf)
    for j, name in enumerate(free_extras):
        extra = all_extras[extra_index[name]][1]
        if extra.lower is not None:
            lower_p[n_coef + j] = extra.lower / extra_scale[j]
        if extra.upper is not None:
            upper_p[n_coef + j] = extra.upper / extra_scale[j]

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
        exact = None
        if not constraints and all(hasattr(c, "hessian") for c in costs):
            exact = _newton(value, gradient, hessian_p, np.array(minuit.values), lower_p,
                            upper_p)
        valid = bool(minuit.valid and minuit.fmin.has_accurate_covar)
        if exact is not None:
            # A point of zero gradient with a positive definite exact Hessian: the minimum,
            # whatever MIGRAD and HESSE made of it.
            valid = True
        elif not minuit.valid:
            reason = "MIGRAD did not converge to a minimum"
            if minuit.fmin.is_above_max_edm:
                reason += " (estimated distance to the minimum above tolerance)"
            if minuit.fmin.has_reached_call_limit:
                reason += " (call limit reached)"
        elif not minuit.fmin.has_accurate_covar:
            reason = "HESSE found no accurate covariance (a parameter is not constrained)"
        if exact is None and _still(minuit):
            # MIGRAD's tolerance is absolute: a cost of a far too small scale (a table's
            # covariance far too large) meets it at the start. Newton steps on an exact
            # Hessian do not depend on the scale and, where they ran, found the minimum.
            valid = False
            reason = ("MIGRAD ended at its start values: the cost changes by less than its "
                      "tolerance over the first steps (estimated distance to the minimum "
                      f"{minuit.fmin.edm:.2g} at a cost of {minuit.fmin.fval:.3g}), so no "
                      "minimum was found; the scale of the cost is off (for a table, a "
                      "covariance far larger than the squares of its values?)")
        if minos:
            minuit.minos()
            minos_errors = {}
            for k, nm, s in zip(free + free_extras, names, scale):
                minos_errors[k] = (float(minuit.merrors[nm].lower) * s,
                                   float(minuit.merrors[nm].upper) * s)
            if valid and not all(minuit.merrors[nm].is_valid for nm in names):
                valid, reason = False, "a MINOS error is not valid"
        if exact is not None:
            best, covariance = exact
        else:
            best = np.array(minuit.values, dtype=float)
            covariance = np.array(minuit.covariance, dtype=float)
        covariance = covariance * np.outer(scale, scale)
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

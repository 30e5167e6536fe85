"""Dalitz-plot parameters: the polynomial nearest |A(x, y)|^2 and its errors from a fit.

The polynomial fits |A(x, y)|^2 best over the plot; the uncertainties of its parameters
come from a fit's covariance."""

import math
import warnings
from dataclasses import dataclass

import numpy as np

from ._common import (coefficient_vector, model_record, neutral_mode, package_record,
                      warn_if_literal)
from .quadrature import plot_rule
from .result import FitResult, _plain_data

# Monomials x^i y^j of the parametrisation, with their names and total degree.
MONOMIALS = (("N", 0, 0), ("a", 0, 1), ("b", 0, 2), ("c", 1, 0), ("d", 2, 0), ("e", 1, 1),
             ("f", 0, 3), ("g", 2, 1), ("h", 1, 2), ("l", 3, 0))
NAMES = tuple(name for name, _, _ in MONOMIALS)
# Names of the unnormalised products: N itself, then N a, N b, ...
PRODUCT_NAMES = ("N",) + tuple("N" + name for name in NAMES[1:])
# The neutral mode (three pi0): N (1 + 2 alpha Z + 6 beta Z^{3/2} sin 3 phi + 2 gamma Z^2)
# with Z = X^2 + Y^2 and phi the polar angle of (X, Y) from the X axis (X = sqrt(Z) cos phi,
# Y = sqrt(Z) sin phi), so that Z^{3/2} sin 3 phi = 3 X^2 Y - Y^3. Each term: its name, its
# degree in (X, Y), the factor in front of its parameter and the function of (X, Y).
NEUTRAL_TERMS = (
    ("N", 0, 1.0, lambda x, y: np.ones_like(x)),
    ("alpha", 2, 2.0, lambda x, y: x * x + y * y),
    ("beta", 3, 6.0, lambda x, y: (3.0 * x * x - y * y) * y),
    ("gamma", 4, 2.0, lambda x, y: (x * x + y * y) ** 2),
)
NEUTRAL_NAMES = tuple(name for name, _, _, _ in NEUTRAL_TERMS)
NEUTRAL_PRODUCT_NAMES = ("N",) + tuple("N" + name for name in NEUTRAL_NAMES[1:])
CHARGED_ORDERS = (1, 2, 3)
NEUTRAL_ORDERS = (2, 3, 4)
# Nodes per panel and direction of the integrals (the parameters change by less than
# 1e-9 from 24 to 48 nodes for the smooth test cases).
DALITZ_NODES = 24
# A significance of N below this, or ratio errors above RATIO_ERROR_FACTOR times the
# largest ratio, makes the ratios meaningless.
N_SIGNIFICANCE = 3.0
RATIO_ERROR_FACTOR = 10.0
# N below this share of the plot's mean |A|^2 (or negative) makes the ratios a = N a / N,
# ... large and the expansion about the centre meaningless. For the two-body and
# three-body models at M = 0.949 GeV and at the eta mass (300 random coefficient sets of
# order 1 each) N / mean is at least 0.46 at orders 1 and 2 and, at the eta mass, at
# order 3; at order 3 and M = 0.949 GeV, where |A|^2 rises tenfold towards the top of
# the plot and the cubic terms carry it, it spreads from -0.35 to 1.26 and lies below
# 0.1 for 57 to 66 % of the sets. The limit is a fifth of the smallest value of the
# other cases.
N_FRACTION = 0.1
# An rms of |A|^2 - polynomial over the plot above this share of the mean |A|^2: the
# polynomial describes |A|^2 worse than for any of those fits, where it is at most 1.18,
# 1.10 and 0.81 at orders 1, 2 and 3 at M = 0.949 GeV (the rho in the plot) and 0.47,
# 0.10 and 0.004 at the eta mass.
RESIDUAL_LIMIT = 1.5


class DalitzParametrisationWarning(UserWarning):
    """The Dalitz-plot parameters of a fit are not meaningful: N is compatible with 0, far
    below the plot's mean |A|^2, or the errors of the ratios a = N a / N, ... exceed their
    values by far, so the ratios and their linearised errors say nothing (quote the
    unnormalised products N a, N b, ..., DalitzParameters.products); or the polynomial
    describes |A|^2 poorly (DalitzParameters.residual)."""


class Covariance:
    """A covariance matrix with names: .names (tuple), .matrix (2-D float64 array).

    cov["a", "b"] is the element of the two named parameters, cov[i, j] (or any numpy
    index) that of .matrix; np.asarray(cov) is the matrix."""

    def __init__(self, names, matrix):
        self.names = tuple(names)
        self.matrix = np.asarray(matrix, dtype=float).reshape(len(self.names), len(self.names))

    def __getitem__(self, key):
        if isinstance(key, tuple) and len(key) == 2 and all(isinstance(k, str) for k in key):
            try:
                return float(self.matrix[self.names.index(key[0]), self.names.index(key[1])])
            except ValueError:
                raise KeyError(f"{key} are not both among {self.names}") from None
        return self.matrix[key]

    def __array__(self, dtype=None, copy=None):
        return self.matrix if dtype is None else self.matrix.astype(dtype)

    @property
    def shape(self):
        return self.matrix.shape

    def correlation(self):
        """The correlation matrix as a Covariance of the same names (NaN where an error
        is 0)."""
        s = np.sqrt(np.diag(self.matrix))
        with np.errstate(divide="ignore", invalid="ignore"):
            return Covariance(self.names, self.matrix / np.outer(s, s))

    def __repr__(self):
        return f"Covariance(names={self.names!r}, matrix={self.matrix.tolist()!r})"


@dataclass
class DalitzParameters:
    """Dalitz-plot parameters of a fit with their uncertainties.

    values, errors   {"N": ..., "a": ..., ..., "l": ...} ({"N", "alpha", "beta",
                     "gamma"} for three neutral pions): the parameters of
                     dalitz_parameters and their errors (terms above the order are 0 with
                     error 0)
    covariance       Covariance over the parameters of the order (N first)
    products         {"N": N, "Na": N a, ..., "Nl": N l}: the polynomial's coefficients
                     themselves, meaningful whatever N is
    product_errors   their errors
    product_covariance  Covariance over the products of the order
    order, method    the order of the polynomial and the propagation method
    (N, the products and their errors go as the square of the coefficients' scale and
    their covariance as its fourth power, which may overflow to inf first)
    meaningful       False when N is compatible with 0 (|N| < 3 sigma_N), N is below a
                     tenth of the plot's mean |A|^2 (N_FRACTION), the ratio errors exceed
                     the largest ratio tenfold, or the polynomial misses |A|^2 by more
                     than RESIDUAL_LIMIT (a DalitzParametrisationWarning was then issued)
    n_fraction       N over the mean of |A|^2 over the plot, at the fitted coefficients
    residual         rms of |A|^2 - polynomial over the plot, over the mean |A|^2
    model_options, package   the model's options and the package, as in FitResult
    """

    values: dict
    errors: dict
    covariance: Covariance
    products: dict
    product_errors: dict
    product_covariance: Covariance
    order: int
    method: str
    meaningful: bool
    n_fraction: float = None
    residual: float = None
    model_options: dict = None
    package: dict = None

    def to_json(self):
        """Plain data for json.dump: "values", "errors", "covariance" ({"names",
        "matrix"}), "products", "product_errors", "product_covariance", "order",
        "method", "meaningful", and where known "n_fraction", "residual", "model" and
        "package"; non-finite numbers as null."""
        def number(v):
            v = float(v)
            return v if math.isfinite(v) else None

        def cov(c):
            return {"names": list(c.names),
                    "matrix": [[number(v) for v in row] for row in c.matrix]}

        return {"values": {k: number(v) for k, v in self.values.items()},
                "errors": {k: number(v) for k, v in self.errors.items()},
                "covariance": cov(self.covariance),
                "products": {k: number(v) for k, v in self.products.items()},
                "product_errors": {k: number(v) for k, v in self.product_errors.items()},
                "product_covariance": cov(self.product_covariance),
                "order": self.order, "method": self.method,
                "meaningful": bool(self.meaningful),
                **{k: number(v) for k, v in (("n_fraction", self.n_fraction),
                                             ("residual", self.residual)) if v is not None},
                **{k: v for k, v in (("model", self.model_options),
                                     ("package", self.package)) if v is not None}}

    @classmethod
    def from_json(cls, d):
        """The DalitzParameters of a dict written by to_json (null numbers as NaN).
        ValueError naming the key for a dict that is not of that form."""
        def fail(why):
            raise ValueError(f"Dalitz-plot parameters: {why}")

        if not isinstance(d, dict):
            fail(f"read from a dict, not {type(d).__name__}")
        for key in ("values", "errors", "covariance", "products", "product_errors",
                    "product_covariance", "order", "method", "meaningful"):
            if key not in d:
                fail(f"the key {key!r} is missing")
        order, method, meaningful = d["order"], d["method"], d["meaningful"]
        if isinstance(order, bool) or order not in (1, 2, 3):
            fail(f"\"order\" must be 1, 2 or 3, not {order!r}")
        if method not in ("linear", "sample"):
            fail(f"\"method\" must be \"linear\" or \"sample\", not {method!r}")
        if not isinstance(meaningful, bool):
            fail(f"\"meaningful\" must be true or false, not {meaningful!r}")
        used = [name for name, i, j in MONOMIALS if i + j <= order]

        def number(v, where):
            if v is None:
                return math.nan
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                fail(f"{where}: {v!r} is not a number")
            try:
                return float(v)
            except OverflowError:
                fail(f"{where}: a number outside the range of a float")

        def numbers_of(key, names):
            given = d[key]
            if not isinstance(given, dict) or sorted(given) != sorted(names):
                fail(f"\"{key}\" must be an object over {', '.join(names)}")
            return {k: number(given[k], f"{key}[{k!r}]") for k in names}

        def covariance(key, names):
            given = d[key]
            if not isinstance(given, dict) or set(given) != {"names", "matrix"}:
                fail(f"\"{key}\" must be an object of \"names\" and \"matrix\"")
            if given["names"] != list(names):
                fail(f"\"{key}\" names must be {list(names)} for order {order}")
            rows = given["matrix"]
            k = len(names)
            if not isinstance(rows, list) or len(rows) != k or any(
                    not isinstance(r, list) or len(r) != k for r in rows):
                fail(f"\"{key}\" matrix must be {k} rows of {k} numbers")
            matrix = [[number(v, f"{key}[{i}][{j}]") for j, v in enumerate(r)]
                      for i, r in enumerate(rows)]
            return Covariance(names, matrix)

        product_names = [PRODUCT_NAMES[NAMES.index(n)] for n in used]
        optional = {k: number(d[k], k) if d.get(k) is not None else None
                    for k in ("n_fraction", "residual")}
        records = {}
        for key in ("model", "package"):
            if d.get(key) is not None:
                if not isinstance(d[key], dict):
                    fail(f"\"{key}\" must be an object")
                records[key] = _plain_data(d[key], f"\"{key}\"")
        return cls(values=numbers_of("values", NAMES), errors=numbers_of("errors", NAMES),
                   covariance=covariance("covariance", used),
                   products=numbers_of("products", PRODUCT_NAMES),
                   product_errors=numbers_of("product_errors", PRODUCT_NAMES),
                   product_covariance=covariance("product_covariance", product_names),
                   order=int(order), method=method, meaningful=meaningful, **optional,
                   model_options=records.get("model"), package=records.get("package"))


def parameter_names(model):
    """(names, product names) of the Dalitz-plot parameters of model: N, a, ..., l for
    the charged mode; N, alpha, beta, gamma for three neutral pions."""
    if neutral_mode(model):
        return NEUTRAL_NAMES, NEUTRAL_PRODUCT_NAMES
    return NAMES, PRODUCT_NAMES


def _check_order(model, order):
    if neutral_mode(model):
        if isinstance(order, bool) or order not in NEUTRAL_ORDERS:
            raise ValueError(f"order must be 2, 3 or 4 for three neutral pions (2: N and "
                             f"alpha, 3: and beta, 4: and gamma), not {order!r}")
    elif isinstance(order, bool) or order not in CHARGED_ORDERS:
        raise ValueError(f"order must be 1, 2 or 3, not {order!r}")


def _terms(model, order):
    """[(name, factor, function of (x, y))] of the parametrisation of model up to the
    order: the parameter is the least-squares coefficient of the function divided by the
    factor and by N."""
    if neutral_mode(model):
        return [(name, factor, f) for name, degree, factor, f in NEUTRAL_TERMS
                if degree <= order]
    return [(name, 1.0, (lambda x, y, i=i, j=j: x**i * y**j))
            for name, i, j in MONOMIALS if i + j <= order]


class _Projection:
    """Least-squares projection of |A|^2 = |basis a|^2 at the nodes of a rule onto the
    terms of an order (the monomials x^i y^j, or for three neutral pions 1, Z, Z^{3/2}
    sin 3 phi, Z^2), by a QR factorisation of the weighted design matrix computed once.
    The coefficients are scaled by a power of two into [0.5, 1) of their largest modulus
    before squaring (exact), so that |A|^2 neither underflows nor overflows; N and the
    products carry the scale back (and may then underflow or overflow), the ratios do not
    depend on it."""

    def __init__(self, model, order, nodes):
        rule = plot_rule(model, nodes)
        self.used = _terms(model, order)
        self.factors = np.array([factor for _, factor, _ in self.used])
        design = np.stack([f(rule.x, rule.y) for _, _, f in self.used], axis=1)
        self.root = np.sqrt(rule.w)
        self.q, self.r = np.linalg.qr(design * self.root[:, None])
        self.basis = np.asarray(model.basis(rule.x, rule.y))

    def scaled(self, a, exponent):
        """The products N, N a, ... (N, N alpha, ...) of |A|^2 for the coefficients
        a * 2^-exponent: the least-squares coefficients of the terms over their factors."""
        amplitude = self.basis @ np.ldexp(a, -exponent)
        f = amplitude.real**2 + amplitude.imag**2
        return np.linalg.solve(self.r, self.q.T @ (f * self.root)) / self.factors

    def description(self, a, exponent):
        """(N / mean |A|^2, rms of |A|^2 - polynomial / mean |A|^2) over the plot, with
        the uniform weight of the fit, for the coefficients a (scale-free)."""
        amplitude = self.basis @ np.ldexp(a, -exponent)
        f = (amplitude.real**2 + amplitude.imag**2) * self.root
        residual = f - self.q @ (self.q.T @ f)
        area = float(np.sum(self.root**2))
        mean = float(np.sum(f * self.root)) / area
        n = float(np.linalg.solve(self.r, self.q.T @ f)[0])
        return n / mean, math.sqrt(float(residual @ residual) / area) / mean


def _exponent(a):
    """The power of two that brings the largest |a_k| into [0.5, 1); None for a = 0."""
    largest = float(np.max(np.abs(a))) if len(a) else 0.0
    if largest == 0.0:
        return None
    return math.frexp(largest)[1]


def _unscale(c, exponent):
    with np.errstate(over="ignore", under="ignore"):
        return np.ldexp(c, 2 * exponent)


def _parameters(c, n_full, used, names):
    """{"N", "a", ...} from the scaled products c (ratios) and the full N."""
    out = dict.fromkeys(names, 0.0)
    out["N"] = float(n_full)
    for (name, _, _), value in zip(used[1:], c[1:]):
        out[name] = float(value / c[0])
    return out


def _decimal(n_scaled, exponent):
    """n_scaled * 2^(2 exponent) written in decimal, also outside the float range."""
    if n_scaled == 0.0:
        return "0"
    digits = math.log10(abs(n_scaled)) + 2 * exponent * math.log10(2.0)
    power = math.floor(digits)
    return f"{'-' if n_scaled < 0 else ''}{10.0 ** (digits - power):.4g}e{power:+d}"


def _check_range(n_scaled, n_full, exponent, stacklevel=3):
    if not n_scaled != 0.0 or not np.isfinite(n_scaled):
        raise ValueError("|A|^2 vanishes on the Dalitz plot: no Dalitz-plot parameters")
    if np.isfinite(n_full) and abs(n_full) >= np.finfo(float).tiny:
        return
    what = "overflows" if not np.isfinite(n_full) else "underflows"
    warnings.warn(
        f"Dalitz-plot parameters: N = {_decimal(n_scaled, exponent)} {what} the "
        f"floating-point range and is returned as {float(n_full):.4g}; the ratios a, b, "
        "... do not depend on the scale of the coefficients and are not affected",
        RuntimeWarning, stacklevel=stacklevel)


def dalitz_parameters(model, a, order=3, nodes=DALITZ_NODES, method="linear", **propagate):
    """Dalitz-plot parameters of |A(x, y)|^2 for the coefficients a or a fit result.

    The least-squares fit, with uniform weight over the whole physical region in (x, y),
    of |A|^2 by N (1 + a y + b y^2 + c x + d x^2 + e x y + f y^3 + g x^2 y + h x y^2 + l x^3):
    the parameters minimise the integral over the plot of (|A|^2 - polynomial)^2, a linear
    least-squares problem in N, N a, ..., N l whose integrals are computed with a
    quadrature over the plot that maps out the square-root ends of its boundary and is
    split where |A|^2 is not smooth (the kinks of the model in s, t and u). At the default
    nodes the parameters are within about 1e-7 (relative to the largest) of their
    converged values where |A|^2 is smooth between the kinks (two-body); the literal
    three-body |A|^2 also jumps at the midpoints of the solver's grid, which are not split,
    and its parameters are good to about 1e-3 (see the quadrature module).

    For a model of three neutral pions (charges (0, 0, 0)) the form is the experiments'
    N (1 + 2 alpha Z + 6 beta Z^{3/2} sin 3 phi + 2 gamma Z^2), Z = x^2 + y^2 and phi the
    polar angle of (x, y) from the x axis (x = sqrt(Z) cos phi, y = sqrt(Z) sin phi, so
    Z^{3/2} sin 3 phi = 3 x^2 y - y^3), fitted in the same way: order 2 gives N and alpha,
    3 adds beta, 4 adds gamma. There y = 3 T3 / Q - 1 and |x| = sqrt(3) |T1 - T2| / Q
    (T the kinetic energies of the pions): |A|^2 of three identical pions is even in x,
    and the form depends on x^2 alone.

    The coefficients are scaled internally by a power of two, so that any scale works:
    the ratios a, b, ... do not depend on it and N scales as its square (a N that
    overflows or underflows the floating-point range is returned as inf or 0, with a
    RuntimeWarning saying so).

    a: coefficients in any form model.coefficients takes, or a FitResult whose channels
    include the model's (further channels of a joint fit, or the channels of a fit of the
    charged mode that the neutral model lacks, are ignored; its extras do not enter).
    order: highest total degree of the polynomial (1, 2 or 3; for three neutral pions 2, 3
    or 4); the parameters of higher terms are returned as 0. nodes: nodes per panel of the
    quadrature.
    method and the further keywords (samples, seed, step): how the fit's covariance is
    propagated (FitResult.propagate; "linear" by default); only with a FitResult.

    Returns for coefficients {"N": ..., "a": ..., ..., "l": ...} ({"N", "alpha", "beta",
    "gamma"} for three neutral pions); for a FitResult a DalitzParameters with .values,
    .errors, .covariance and the unnormalised products N a, N b, ... (N alpha, ...;
    .products, .product_errors, .product_covariance). When N of the fit is
    compatible with 0 (|N| < 3 sigma_N), below a tenth of the plot's mean |A|^2
    (.n_fraction), or the errors of the ratios exceed the largest ratio tenfold, warns
    (DalitzParametrisationWarning) that the ratios are not meaningful for these
    coefficients, and when the polynomial misses |A|^2 by more than 1.5 times its mean
    (rms over the plot, .residual) that the parameters do not describe the plot; either
    sets .meaningful = False. Warns (LiteralSolverWarning) for a literal three-body
    model, and (ModelMismatchWarning) when the fit was made with a model of other options
    (FitResult.check_model).
    ValueError for another order, a coefficient form the model refuses, |A|^2 that
    vanishes on the plot, a FitResult lacking a channel of the model or one whose
    covariance is not finite, propagation keywords with plain coefficients, and unknown
    keywords.
    """
    warn_if_literal(model, "dalitz_parameters")
    _check_order(model, order)
    unknown = sorted(set(propagate) - {"samples", "seed", "step"})
    if unknown:
        raise ValueError(f"dalitz_parameters takes no argument {', '.join(unknown)} (the "
                         "propagation takes method, samples, seed and step)")
    if isinstance(a, FitResult):
        return _of_fit(model, a, order, nodes, method, propagate)
    if method != "linear" or propagate:
        raise ValueError("method, samples, seed and step propagate a fit's covariance: "
                         "pass a FitResult, not plain coefficients")
    coefficients = coefficient_vector(model, a)
    exponent = _exponent(coefficients)
    if exponent is None:
        raise ValueError("|A|^2 vanishes on the Dalitz plot: no Dalitz-plot parameters")
    projection = _Projection(model, order, nodes)
    c = projection.scaled(coefficients, exponent)
    n_full = _unscale(c[0], exponent)
    _check_range(c[0], n_full, exponent)
    return _parameters(c, n_full, projection.used, parameter_names(model)[0])


def _of_fit(model, result, order, nodes, method, propagate):
    result.check_model(model, "dalitz_parameters", stacklevel=3)
    missing = [c for c in model.channels if tuple(c) not in result.channels]
    if missing:
        raise ValueError(f"the fit result has no coefficient for the channels {missing} "
                         f"of the model (fitted channels {result.channels})")
    pick = np.array([result.channels.index(tuple(c)) for c in model.channels], dtype=int)
    central = result.coefficients()[pick]
    exponent = _exponent(central)
    if exponent is None:
        raise ValueError("|A|^2 vanishes on the Dalitz plot: no Dalitz-plot parameters")
    projection = _Projection(model, order, nodes)
    used = projection.used
    k = len(used)

    def parameters_and_products(a):
        # [N, a, b, ..., N, N a, N b, ...] over the monomials of the order, N and the
        # products of the coefficients scaled by 2^-exponent
        c = projection.scaled(a[pick], exponent)
        return np.concatenate([[c[0]], c[1:] / c[0], c])

    c0 = projection.scaled(central, exponent)
    _check_range(c0[0], _unscale(c0[0], exponent), exponent, stacklevel=4)
    values, cov = result.propagate(parameters_and_products, method=method, **propagate)
    # Back to the scale of the coefficients: N and the products go as its square.
    powers = np.zeros(2 * k, dtype=int)
    powers[0] = powers[k:] = 2 * exponent
    # (The errors are scaled, not the variances, which overflow sooner.)
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        values = np.ldexp(values, powers)
        errors = np.ldexp(np.sqrt(np.maximum(np.diag(cov), 0.0)), powers)
        cov = np.ldexp(np.ldexp(cov, powers[:, None]), powers[None, :])
    all_names, all_product_names = parameter_names(model)
    names = [name for name, _, _ in used]
    product_names = [all_product_names[all_names.index(n)] for n in names]

    out_values = dict.fromkeys(all_names, 0.0)
    out_errors = dict.fromkeys(all_names, 0.0)
    products = dict.fromkeys(all_product_names, 0.0)
    product_errors = dict.fromkeys(all_product_names, 0.0)
    for n, v, e in zip(names, values[:k], errors[:k]):
        out_values[n], out_errors[n] = float(v), float(e)
    for n, v, e in zip(product_names, values[k:], errors[k:]):
        products[n], product_errors[n] = float(v), float(e)

    n_value, n_error = out_values["N"], out_errors["N"]
    ratios = [abs(out_values[n]) for n in names[1:]]
    ratio_errors = [out_errors[n] for n in names[1:]]
    n_fraction, residual = projection.description(central, exponent)
    ratio_reasons = []
    if not abs(n_value) >= N_SIGNIFICANCE * n_error:
        ratio_reasons.append(f"N = {n_value:.3g} +- {n_error:.2g} is not significantly "
                             "different from 0")
    if not n_fraction >= N_FRACTION:
        ratio_reasons.append(f"N is {n_fraction:.3g} of the mean |A|^2 over the plot "
                             f"(below {N_FRACTION:g})")
    if bool(ratios) and max(ratio_errors) > RATIO_ERROR_FACTOR * max(ratios):
        ratio_reasons.append(f"the errors of the ratios (up to {max(ratio_errors):.3g}) "
                             f"exceed their values (up to {max(ratios):.3g}) more than "
                             f"{RATIO_ERROR_FACTOR:g}-fold")
    poor = not residual <= RESIDUAL_LIMIT
    meaningful = not (ratio_reasons or poor)
    if not meaningful:
        parts = []
        if ratio_reasons:
            parts.append(f"{'; '.join(ratio_reasons)}, so the parametrisation N (1 + a y + "
                         "...) is not meaningful for these coefficients and the ratios a, "
                         "b, ... and their errors say nothing; quote the unnormalised "
                         "products N a, N b, ... (.products, .product_errors), which are "
                         "returned as well")
        if poor:
            parts.append(f"the polynomial of order {order} misses |A|^2 by {residual:.3g} "
                         f"of its mean over the plot (rms, .residual; above "
                         f"{RESIDUAL_LIMIT:g}), so the parameters do not describe the "
                         "Dalitz plot: a higher order, or |A|^2 itself, does")
        warnings.warn(f"Dalitz-plot parameters: {'. Also, '.join(parts)}",
                      DalitzParametrisationWarning, stacklevel=3)
    return DalitzParameters(
        values=out_values, errors=out_errors,
        covariance=Covariance(names, cov[:k, :k]),
        products=products, product_errors=product_errors,
        product_covariance=Covariance(product_names, cov[k:, k:]),
        order=order, method=method, meaningful=meaningful, n_fraction=n_fraction,
        residual=residual, model_options=model_record(model), package=package_record())


def fit_polynomial(rule, f, order=3):
    """Parameters of the weighted least-squares polynomial fit of the values f at the
    nodes of rule (the continuous fit when the rule integrates over the plot)."""
    used = [(name, i, j) for name, i, j in MONOMIALS if i + j <= order]
    design = np.stack([rule.x**i * rule.y**j for _, i, j in used], axis=1)
    root = np.sqrt(rule.w)
    c, *_ = np.linalg.lstsq(design * root[:, None], f * root, rcond=None)
    N = float(c[0])
    if not N != 0.0 or not np.isfinite(N):
        raise ValueError("|A|^2 vanishes on the Dalitz plot: no Dalitz-plot parameters")
    out = dict.fromkeys(NAMES, 0.0)
    out["N"] = N
    for (name, _, _), value in zip(used[1:], c[1:]):
        out[name] = float(value / N)
    return out

"""Widths, the neutral-mode parametrisation and the neutral prediction of a charged fit,
against integrals over (s, t) written here from the kinematics alone: a Gauss-Legendre
rule in s and, at each s, in t between the textbook limits, with the invariants turned
into (x, y) through the pions' kinetic energies."""

import math

import numpy as np
import pytest

import pipidecay
from analysis_fixtures import FunctionModel
from pipidecay.analysis.predict import neutral_options

M_ETA = 0.547862
M_CHARGED, M_NEUTRAL = 0.13957, 0.13498
CHARGED, NEUTRAL = (1, -1, 0), (0, 0, 0)
A = {(0, 0): 1.0, (1, 1): 0.35, (2, 0): 0.02}


@pytest.fixture(scope="module")
def models():
    """The three-body models of the eta of both modes (S and P waves)."""
    return {c: pipidecay.Model(imax=2, lmax=1, M=M_ETA, charges=c) for c in (CHARGED, NEUTRAL)}


def masses_of(charges):
    return tuple(M_NEUTRAL if q == 0 else M_CHARGED for q in charges)


def st_rule(M, masses, n=240):
    """Nodes (s, t) and weights of the integral over the physical region in (s, t),
    s = (p1 + p2)^2, t = (p2 + p3)^2: t between (E2* + E3*)^2 - (p2* +- p3*)^2 (energies
    in the rest frame of 1 2), each end mapped by z = c - h cos(theta)."""
    m1, m2, m3 = masses
    theta, w = np.polynomial.legendre.leggauss(n)
    theta = 0.5 * math.pi * (theta + 1.0)
    cos_t, sin_w = np.cos(theta), np.sin(theta) * w * 0.5 * math.pi
    s_lo, s_hi = (m1 + m2) ** 2, (M - m3) ** 2
    s = 0.5 * (s_lo + s_hi) - 0.5 * (s_hi - s_lo) * cos_t
    ws = 0.5 * (s_hi - s_lo) * sin_w
    rs = np.sqrt(s)
    e2 = (s - m1**2 + m2**2) / (2 * rs)
    e3 = (M**2 - s - m3**2) / (2 * rs)
    p2, p3 = np.sqrt(np.maximum(e2**2 - m2**2, 0)), np.sqrt(np.maximum(e3**2 - m3**2, 0))
    t_lo, t_hi = (e2 + e3) ** 2 - (p2 + p3) ** 2, (e2 + e3) ** 2 - (p2 - p3) ** 2
    t = 0.5 * (t_lo + t_hi)[:, None] - 0.5 * (t_hi - t_lo)[:, None] * cos_t[None, :]
    w = ws[:, None] * 0.5 * (t_hi - t_lo)[:, None] * sin_w[None, :]
    return np.broadcast_to(s[:, None], t.shape).ravel(), t.ravel(), w.ravel()


def xy_of_st(M, masses, s, t):
    """(x, y) of the invariants from the kinetic energies T_k of the pions in the rest
    frame of the decay: y = 3 T3 / Q - 1, x = sqrt(3) (T2 - T1) / Q."""
    m1, m2, m3 = masses
    Q = M - m1 - m2 - m3
    u = M**2 + m1**2 + m2**2 + m3**2 - s - t
    # (P - p_k)^2 = M^2 + m_k^2 - 2 M E_k for the pair without pion k.
    T1 = (M**2 + m1**2 - t) / (2 * M) - m1
    T2 = (M**2 + m2**2 - u) / (2 * M) - m2
    T3 = (M**2 + m3**2 - s) / (2 * M) - m3
    return math.sqrt(3.0) * (T2 - T1) / Q, 3 * T3 / Q - 1


@pytest.mark.parametrize("charges", [CHARGED, NEUTRAL], ids=["charged", "neutral"])
def test_xy_are_the_usual_dalitz_variables(models, charges):
    # The model's (x, y) is the map above: stu of it gives the invariants back.
    model = models[charges]
    s, t, _ = st_rule(M_ETA, masses_of(charges), n=12)
    x, y = xy_of_st(M_ETA, masses_of(charges), s, t)
    ms, mt, _ = model.stu(x, y)
    assert np.max(np.abs(ms - s)) < 1e-14 and np.max(np.abs(mt - t)) < 1e-14
    assert model.masses == masses_of(charges)


@pytest.mark.parametrize("charges, symmetry", [(CHARGED, 1), (NEUTRAL, 6)],
                         ids=["charged", "neutral"])
def test_width_is_the_integral_over_s_and_t(models, charges, symmetry):
    model = models[charges]
    masses = masses_of(charges)
    s, t, w = st_rule(M_ETA, masses)
    x, y = xy_of_st(M_ETA, masses, s, t)
    a = {c: v for c, v in A.items() if c in model.channels}
    rate = np.sum(w * np.abs(model.amplitude(x, y, a)) ** 2)
    expected = rate / (symmetry * (2 * math.pi) ** 3 * 32 * M_ETA**3)
    got = pipidecay.width(model, a)
    assert got == pytest.approx(expected, rel=3e-3)
    # The same from the other coefficient forms, and scaling as a^2.
    assert pipidecay.width(model, model.coefficients(a)) == got
    assert pipidecay.width(model, {c: 3 * v for c, v in a.items()}) == pytest.approx(9 * got,
                                                                                    rel=1e-12)


def charged_fit(model):
    """A fit of the charged model to pseudo-data of A (a00 fixed)."""
    x, y = pipidecay.generate(model, A, 4000, seed=3)
    return pipidecay.fit(model, x, y, start=A)


@pytest.fixture(scope="module")
def fitted(models):
    return charged_fit(models[CHARGED])


def test_width_of_a_fit_and_its_error(models, fitted):
    model = models[CHARGED]
    assert pipidecay.width(model, fitted) == pipidecay.width(model, fitted.coefficients())
    value, cov = fitted.propagate(lambda v: pipidecay.width(model, v))
    assert value == pipidecay.width(model, fitted) and cov[0, 0] > 0
    # A fit without a channel of the model is refused.
    neutral_fit = pipidecay.FitResult([(0, 0), (2, 0)], {(0, 0): 1.0, (2, 0): 0.1},
                                      {(0, 0): 0.0, (2, 0): 0.01}, [(2, 0)], [[1e-4]],
                                      [[1.0]], True)
    with pytest.raises(ValueError, match=r"no coefficient for the channels \[\(1, 1\)\]"):
        pipidecay.width(model, neutral_fit)


def least_squares(model, a, terms):
    """Coefficients of the least-squares fit of |A|^2 by the given functions of (x, y)
    with uniform weight over the plot (ds dt = constant dx dy)."""
    masses = model.masses
    s, t, w = st_rule(M_ETA, masses)
    x, y = xy_of_st(M_ETA, masses, s, t)
    f = np.abs(model.amplitude(x, y, a)) ** 2
    g = np.stack([h(x, y) for h in terms], axis=1)
    return np.linalg.solve(g.T @ (w[:, None] * g), g.T @ (w * f))


Z = lambda x, y: x * x + y * y                                          # noqa: E731
ONE = lambda x, y: np.ones_like(x)                                      # noqa: E731
# Z^{3/2} sin 3 phi with phi the polar angle of (x, y) from the x axis.
SIN3 = lambda x, y: Z(x, y) ** 1.5 * np.sin(3 * np.arctan2(y, x))      # noqa: E731
ZZ = lambda x, y: Z(x, y) ** 2                                          # noqa: E731


@pytest.mark.parametrize("order, terms", [
    (2, [ONE, Z]), (3, [ONE, Z, SIN3]), (4, [ONE, Z, SIN3, ZZ])])
def test_neutral_parameters_are_the_least_squares_form(models, order, terms):
    model = models[NEUTRAL]
    a = {(0, 0): 1.0, (2, 0): 0.02}
    c = least_squares(model, a, terms)
    p = pipidecay.dalitz_parameters(model, a, order=order)
    assert list(p) == ["N", "alpha", "beta", "gamma"]
    expected = {"N": c[0], "alpha": c[1] / (2 * c[0]),
                "beta": c[2] / (6 * c[0]) if order >= 3 else 0.0,
                "gamma": c[3] / (2 * c[0]) if order >= 4 else 0.0}
    assert p["N"] == pytest.approx(expected["N"], rel=3e-4)
    for k in ("alpha", "beta", "gamma"):
        assert p[k] == pytest.approx(expected[k], abs=3e-4), k
    if order == 2:
        assert -0.03 < p["alpha"] < -0.015      # the slope of the eta's neutral plot


def test_neutral_form_recovers_its_own_parameters():
    # |A|^2 = N (1 + 2 alpha Z + 6 beta Z^{3/2} sin 3 phi + 2 gamma Z^2) exactly.
    N, alpha, beta, gamma = 0.7, -0.03, 0.02, 0.01

    def root(x, y, s, t, u):
        return np.sqrt(N * (1 + 2 * alpha * Z(x, y) + 6 * beta * SIN3(x, y)
                            + 2 * gamma * ZZ(x, y)))

    model = FunctionModel([root], masses=(M_NEUTRAL,) * 3, M=M_ETA)
    model.options = {"charges": NEUTRAL}
    p = pipidecay.dalitz_parameters(model, [1.0], order=4)
    assert p == pytest.approx({"N": N, "alpha": alpha, "beta": beta, "gamma": gamma},
                              abs=1e-12)


def test_neutral_parameters_of_a_fit(models, fitted):
    neutral = models[NEUTRAL]
    p = pipidecay.dalitz_parameters(neutral, fitted, order=3)
    assert set(p.values) == {"N", "alpha", "beta", "gamma"} and p.values["gamma"] == 0.0
    assert p.covariance.names == ("N", "alpha", "beta")
    assert set(p.products) == {"N", "Nalpha", "Nbeta", "Ngamma"}
    assert p.products["Nalpha"] == pytest.approx(p.values["N"] * p.values["alpha"],
                                                 rel=1e-12)
    # The error of alpha is the propagated error of alpha of the plain coefficients
    # (the fit's a11 does not enter the neutral amplitude).
    pick = [fitted.channels.index(c) for c in neutral.channels]
    _, cov = fitted.propagate(
        lambda v: pipidecay.dalitz_parameters(neutral, v[pick], order=3)["alpha"])
    assert p.errors["alpha"] == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-6)
    assert p.errors["alpha"] > 0


@pytest.mark.parametrize("charges, order, message", [
    (NEUTRAL, 1, "2, 3 or 4 for three neutral pions"),
    (NEUTRAL, 5, "2, 3 or 4 for three neutral pions"),
    (CHARGED, 4, "order must be 1, 2 or 3"),
])
def test_orders_of_the_two_forms(models, charges, order, message):
    with pytest.raises(ValueError, match=message):
        pipidecay.dalitz_parameters(models[charges], [1.0] * len(models[charges].channels),
                                    order=order)


def test_prediction_is_alpha_and_the_ratio_of_widths(models, fitted):
    charged, neutral = models[CHARGED], models[NEUTRAL]
    p = pipidecay.predict_neutral(charged, fitted, neutral=neutral)
    a = fitted.coefficients()
    pick = [fitted.channels.index(c) for c in neutral.channels]

    def alpha_r(v):
        return [pipidecay.dalitz_parameters(neutral, v[pick], order=2)["alpha"],
                pipidecay.width(neutral, v[pick]) / pipidecay.width(charged, v)]

    expected, cov = fitted.propagate(alpha_r)
    assert p.alpha == pytest.approx(expected[0], rel=1e-10)
    assert p.r == pytest.approx(expected[1], rel=1e-10)
    assert p.width_neutral / p.width_charged == pytest.approx(p.r, rel=1e-14)
    assert np.allclose(p.covariance, cov, rtol=1e-5, atol=0)
    assert p.alpha_error > 0 and p.r_error > 0
    assert p.neutral_options == {k: v for k, v in neutral.options.items()
                                 if k != "progress"}
    # Plain coefficients: the same values, no errors; the neutral model built inside.
    q = pipidecay.predict_neutral(charged, a)
    assert (q.alpha, q.r) == pytest.approx((p.alpha, p.r), rel=1e-12)
    assert q.alpha_error is None and q.covariance is None and q.to_json()["r_error"] is None


def test_neutral_options_keep_the_masses_and_shifts():
    m = pipidecay.Model(imax=2, lmax=1, M=0.6, m_neutral=0.135, rescattering="two-body",
                        pipi_shifts={2: 1.0})
    o = neutral_options(m)
    assert o["charges"] == NEUTRAL and o["M"] == 0.6 and o["m_neutral"] == 0.135
    assert o["pipi_shifts"] == {2: 1.0} and o["rescattering"] == "two-body"
    assert pipidecay.Model(**o).masses == (0.135,) * 3


@pytest.mark.parametrize("which, kwargs, message", [
    ("neutral", {}, "model of the charged mode"),
    ("charged", {"order": 1}, "2, 3 or 4"),
    ("charged", {"neutral": "other"}, "options of the fit's model"),
    ("charged", {"seed": 1, "plain": True}, "pass a FitResult"),
    ("charged", {"bogus": 1}, "no argument bogus"),
])
def test_prediction_refusals(models, fitted, which, kwargs, message):
    kwargs = dict(kwargs)
    a = fitted.coefficients() if kwargs.pop("plain", False) else fitted
    if kwargs.get("neutral") == "other":
        kwargs["neutral"] = pipidecay.Model(imax=2, lmax=1, M=0.56, charges=NEUTRAL)
    model = models[CHARGED if which == "charged" else NEUTRAL]
    with pytest.raises(ValueError, match=message):
        pipidecay.predict_neutral(model, a if which == "charged" else [1.0, 0.0], **kwargs)


def test_a_charged_fit_meets_its_neutral_model(models, fitted):
    # The neutral model of the fit's own options takes the fitted coefficients without a
    # word; one of other options is named in a warning, as for the charged mode.
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipidecay.dalitz_parameters(models[NEUTRAL], fitted, order=2)
    options = dict(models[NEUTRAL].options, panel_order=10)
    with pytest.warns(pipidecay.ModelMismatchWarning, match="panel_order"):
        pipidecay.dalitz_parameters(pipidecay.Model(**options), fitted, order=2)

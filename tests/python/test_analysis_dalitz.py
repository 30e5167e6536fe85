"""Dalitz-plot parameters: exact recovery of known polynomials, convergence of the
quadrature on the real model, the zeros that charge-conjugation symmetry imposes."""

import json
import math

import numpy as np
import pytest

import pipidecay
from analysis_fixtures import FunctionModel, polynomial_model
from pipidecay.analysis import dalitz_parameters

# A cubic, positive over the plot, with every one of the ten terms.
CUBIC = {"N": 1.0, "a": 0.3, "b": -0.2, "c": 0.1, "d": 0.25, "e": 0.05, "f": 0.1,
         "g": -0.15, "h": 0.07, "l": 0.02}
POWERS = {"N": (0, 0), "a": (0, 1), "b": (0, 2), "c": (1, 0), "d": (2, 0), "e": (1, 1),
          "f": (0, 3), "g": (2, 1), "h": (1, 2), "l": (3, 0)}


def cubic(x, y):
    return sum(v * x ** POWERS[k][0] * y ** POWERS[k][1] for k, v in CUBIC.items())


def root_of_cubic_model():
    """One channel whose amplitude is sqrt(cubic): |A|^2 is the cubic itself."""
    return FunctionModel([lambda x, y, s, t, u: np.sqrt(cubic(x, y))])


def expected_polynomial(a0, a1, a2):
    # |A|^2 = (a0 + a1 y)^2 + a2^2 x^2
    return {"N": a0**2, "a": 2 * a1 / a0, "b": (a1 / a0) ** 2, "d": (a2 / a0) ** 2}


@pytest.mark.parametrize("model, a, order, expected", [
    (polynomial_model(), [1.0, 0.6, 0.8], 3, expected_polynomial(1.0, 0.6, 0.8)),
    (polynomial_model(), [2.0, -0.5, 0.3], 3, expected_polynomial(2.0, -0.5, 0.3)),
    (polynomial_model(), [2.0, -0.5, 0.3], 2, expected_polynomial(2.0, -0.5, 0.3)),
    (polynomial_model(), [1.0, 0.6, 0.0], 1, None),
    (root_of_cubic_model(), [2.0], 3, {k: (4.0 if k == "N" else v) for k, v in CUBIC.items()}),
])
def test_known_polynomials_are_recovered(model, a, order, expected):
    p = dalitz_parameters(model, a, order=order)
    assert list(p) == ["N", "a", "b", "c", "d", "e", "f", "g", "h", "l"]
    if expected is None:
        # (1 + 0.6 y)^2 to first order: not exact, but the quadratic terms are dropped.
        assert p["b"] == p["d"] == p["f"] == p["l"] == 0.0
        assert 0.9 < p["a"] < 1.5
        return
    for k in p:
        assert p[k] == pytest.approx(expected.get(k, 0.0), abs=1e-10), k


def test_lower_order_is_the_least_squares_projection():
    """The order-2 parameters of a cubic are its best quadratic in the L2 norm over the
    plot: the residual is orthogonal to every quadratic monomial."""
    from pipidecay.analysis import plot_rule
    model = root_of_cubic_model()
    p = dalitz_parameters(model, [1.0], order=2)
    assert p["f"] == p["g"] == p["h"] == p["l"] == 0.0
    rule = plot_rule(model, 32)
    x, y = rule.x, rule.y
    fitted = p["N"] * (1 + p["a"] * y + p["b"] * y**2 + p["c"] * x + p["d"] * x**2
                       + p["e"] * x * y)
    residual = cubic(x, y) - fitted
    for i, j in [(0, 0), (0, 1), (0, 2), (1, 0), (2, 0), (1, 1)]:
        assert abs(rule.integrate(residual * x**i * y**j)) < 1e-12
    # ... and not of a cubic one: y^3 is not orthogonal to it.
    assert abs(rule.integrate(residual * y**3)) > 1e-4


@pytest.fixture(scope="module")
def converged_three_body():
    import pipidecay
    return pipidecay.Model(imax=2, lmax=1, solver="converged", order=6, threads=2)


@pytest.mark.parametrize("which, a, tolerance", [
    # |A|^2 of the two-body model, with its cusp at t, u = 4 mpi^2.
    ("two_body", None, 1e-6),
    # The converged three-body solver: kinks at 4 mpi^2 and at the top of its grid.
    ("converged_three_body", {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}, 1e-5),
])
def test_quadrature_converges(which, a, tolerance, coefficients, request):
    """Parameters at 16, 24 and 48 nodes per panel: the default (24) is within the
    tolerance of the 48-node values, 16 nodes farther; the symmetry zeros vanish."""
    model = request.getfixturevalue(which)
    a = coefficients if a is None else a
    ref = dalitz_parameters(model, a, nodes=48)
    coarse = dalitz_parameters(model, a, nodes=16)
    default = dalitz_parameters(model, a)
    scale = max(abs(v) for v in ref.values())
    worst_default = max(abs(default[k] - ref[k]) for k in ref) / scale
    worst_coarse = max(abs(coarse[k] - ref[k]) for k in ref) / scale
    assert worst_default < tolerance
    assert worst_coarse > worst_default
    for k in ("c", "e", "h", "l"):
        assert abs(ref[k]) < 1e-8 * scale


SYMMETRIC_ZEROS = ("c", "e", "h", "l")


@pytest.mark.parametrize("a", [
    None,   # the coefficient file
    {(0, 0): 1.0, (1, 1): 0.7},
    {(0, 0): 1.0, (0, 2): 0.4, (1, 1): -0.8, (2, 0): 0.5, (2, 2): 0.3},
])
@pytest.mark.parametrize("which", ["two_body", "three_body"])
def test_charge_conjugation_zeros(which, a, coefficients, request):
    model = request.getfixturevalue(which)
    p = dalitz_parameters(model, coefficients if a is None else a)
    scale = max(abs(v) for k, v in p.items() if k != "N")
    for k in SYMMETRIC_ZEROS:
        assert abs(p[k]) < 1e-4 * max(scale, 1.0), (k, p)
    assert any(abs(p[k]) > 1e-2 for k in ("a", "b", "d")), p


@pytest.mark.parametrize("order", [0, 4, True, 2.5, "3"])
def test_refuses_other_orders(order):
    with pytest.raises(ValueError, match="order"):
        dalitz_parameters(polynomial_model(), [1.0, 0.0, 0.0], order=order)


def test_refuses_a_vanishing_amplitude_and_bad_coefficients():
    with pytest.raises(ValueError, match="vanishes"):
        dalitz_parameters(polynomial_model(), [0.0, 0.0, 0.0])
    with pytest.raises(ValueError):
        dalitz_parameters(polynomial_model(), [1.0, 0.0])
    with pytest.raises(ValueError, match="finite"):
        dalitz_parameters(polynomial_model(), [1.0, np.nan, 0.0])


SCALE_CASES = [
    # scale, what N does
    (1e-170, "underflows"), (1e-160, "underflows"), (1e-100, None), (1e-10, None),
    (1e10, None), (1e100, None), (1e155, "overflows"), (1e200, "overflows"),
]


@pytest.mark.parametrize("scale, trouble", SCALE_CASES)
@pytest.mark.parametrize("single", [True, False])
def test_any_scale_of_the_coefficients(scale, trouble, single, two_body, coefficients):
    """The ratios do not depend on the scale of the coefficients and N goes as its
    square; where N leaves the floating-point range it says so and the ratios stay."""
    import warnings
    a = np.zeros(len(two_body.channels)) if single else two_body.coefficients(coefficients)
    if single:
        a[0] = 1.0
    ref = dalitz_parameters(two_body, a)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p = dalitz_parameters(two_body, a * scale)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    size = max(abs(v) for k, v in ref.items() if k != "N")
    for k in ref:
        if k != "N":
            assert p[k] == pytest.approx(ref[k], rel=1e-12, abs=1e-12 * size), k
    if trouble is None:
        assert not messages
        assert p["N"] == pytest.approx(ref["N"] * scale**2, rel=1e-12)
    else:
        assert len(messages) == 1 and trouble in messages[0]
        assert "vanishes" not in messages[0]
        if trouble == "overflows":
            assert p["N"] == math.copysign(math.inf, ref["N"])
        else:
            expected = ref["N"] * scale * scale
            # subnormal or 0: as good as the few bits left
            assert abs(p["N"] - expected) <= 1e-2 * abs(expected) + 5e-324


def hand_fit(a, sigma, rho=0.2, channels=((0, 0), (0, 2), (1, 1))):
    """A fit result on the polynomial model with the given coefficients and errors, all
    free, correlation rho between the first two."""
    from pipidecay import FitResult
    sigma = np.asarray(sigma, dtype=float)
    corr = np.eye(3)
    corr[0, 1] = corr[1, 0] = rho
    cov = corr * np.outer(sigma, sigma)
    channels = list(channels)
    return FitResult(channels=channels, values=dict(zip(channels, a)),
                     errors=dict(zip(channels, sigma)), free=channels, covariance=cov,
                     correlation=corr, valid=True)


def polynomial_jacobian(a):
    """d(N, a, b, d, N, Na, Nb, Nd) / d(a0, a1, a2) of |A|^2 = (a0 + a1 y)^2 + a2^2 x^2 =
    a0^2 (1 + (2 a1 / a0) y + (a1 / a0)^2 y^2 + (a2 / a0)^2 x^2)."""
    a0, a1, a2 = a
    n = [2 * a0, 0, 0]
    return np.array([n,
                     [-2 * a1 / a0**2, 2 / a0, 0],
                     [-2 * a1**2 / a0**3, 2 * a1 / a0**2, 0],
                     [-2 * a2**2 / a0**3, 0, 2 * a2 / a0**2],
                     n,
                     [2 * a1, 2 * a0, 0],
                     [0, 2 * a1, 0],
                     [0, 0, 2 * a2]])


@pytest.mark.parametrize("a, sigma, warning", [
    ((1.0, 0.6, 0.8), (0.05, 0.03, 0.04), None),
    ((-0.7, 0.4, 0.2), (0.02, 0.05, 0.01), None),
    # N = 1e-4 +- 1e-3
    ((0.01, 1.0, 0.8), (0.05, 0.03, 0.04), "not significantly different from 0"),
    # N = 1 +- 0.1, but a = 0.02 +- 4
    ((1.0, 0.01, 0.01), (0.05, 2.0, 0.001), "exceed"),
])
@pytest.mark.parametrize("order", [2, 3])
def test_errors_of_a_fit_against_the_closed_form(a, sigma, warning, order):
    import warnings
    from pipidecay import DalitzParametrisationWarning
    model = polynomial_model()
    r = hand_fit(a, sigma)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p = dalitz_parameters(model, r, order=order)
    ours = [str(w.message) for w in caught if w.category is DalitzParametrisationWarning]
    if warning is None:
        assert not ours and p.meaningful
    else:
        assert len(ours) == 1 and warning in ours[0] and "products" in ours[0]
        assert not p.meaningful
    a0, a1, a2 = a
    expected = {"N": a0**2, "a": 2 * a1 / a0, "b": (a1 / a0) ** 2, "d": (a2 / a0) ** 2}
    plain = dalitz_parameters(model, a, order=order)
    for k in p.values:
        assert p.values[k] == pytest.approx(expected.get(k, 0.0), rel=1e-9, abs=1e-9), k
        assert p.values[k] == pytest.approx(plain[k], rel=1e-12, abs=1e-12), k
    products = {"N": a0**2, "Na": 2 * a0 * a1, "Nb": a1**2, "Nd": a2**2}
    for k in p.products:
        assert p.products[k] == pytest.approx(products.get(k, 0.0), rel=1e-9, abs=1e-9), k
    # Linear propagation: J C J^T with the closed-form Jacobian.
    jac = polynomial_jacobian(a)
    cov = jac @ r.covariance @ jac.T
    names = ["N", "a", "b", "d"]
    for i, u in enumerate(names):
        assert p.errors[u] == pytest.approx(math.sqrt(cov[i, i]), rel=1e-7), u
        assert p.product_errors[products_name(u)] == pytest.approx(
            math.sqrt(cov[4 + i, 4 + i]), rel=1e-7), u
        for j, v in enumerate(names):
            assert p.covariance[u, v] == pytest.approx(cov[i, j], rel=1e-7,
                                                       abs=1e-8 * math.sqrt(cov[i, i] * cov[j, j]))
    terms = ("N", "a", "b", "c", "d", "e") + (("f", "g", "h", "l") if order == 3 else ())
    assert p.covariance.names == terms and p.covariance.shape == (len(terms),) * 2
    assert p.product_covariance.names == tuple(products_name(t) for t in terms)
    for k in ("c", "e", "f", "g", "h", "l"):
        assert abs(p.values[k]) < 1e-9 and p.errors[k] < 1e-7 * max(p.errors.values())
    json.dumps(p.to_json(), allow_nan=False)


def products_name(name):
    return "N" if name == "N" else "N" + name


def test_fit_result_of_a_joint_fit_and_refusals():
    """Channels beyond the model's are ignored; a missing one, propagation keywords with
    plain coefficients and a literal three-body model are reported."""
    import warnings
    from pipidecay import LiteralSolverWarning
    model = polynomial_model()
    r = hand_fit((1.0, 0.6, 0.8), (0.05, 0.03, 0.04))
    wider = hand_fit((1.0, 0.6, 0.8), (0.05, 0.03, 0.04),
                     channels=((0, 0), (0, 2), (1, 1)))
    wider.channels.append((2, 0))
    wider.values[(2, 0)] = 5.0
    wider.errors[(2, 0)] = 0.0
    assert dalitz_parameters(model, wider).values == dalitz_parameters(model, r).values
    narrow = hand_fit((1.0, 0.6, 0.8), (0.05, 0.03, 0.04), channels=((0, 0), (0, 2), (2, 0)))
    with pytest.raises(ValueError, match="no coefficient for the channels"):
        dalitz_parameters(model, narrow)
    with pytest.raises(ValueError, match="FitResult"):
        dalitz_parameters(model, [1.0, 0.6, 0.8], method="sample")
    with pytest.raises(ValueError, match="no argument sample"):
        dalitz_parameters(model, r, sample=100)
    literal = polynomial_model()
    literal.three_body, literal.solver = True, "literal"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dalitz_parameters(literal, [1.0, 0.6, 0.8])
    assert [w.category for w in caught] == [LiteralSolverWarning]


@pytest.mark.parametrize("scale", [1e-100, 1e100])
def test_errors_of_a_fit_at_any_scale(scale):
    """Ratios and their errors do not depend on the scale; N, the products and their
    errors go as its square."""
    model = polynomial_model()
    a, sigma = np.array([1.0, 0.6, 0.8]), np.array([0.05, 0.03, 0.04])
    ref = dalitz_parameters(model, hand_fit(a, sigma))
    p = dalitz_parameters(model, hand_fit(a * scale, sigma * scale))
    for k in ("a", "b", "d"):
        assert p.values[k] == pytest.approx(ref.values[k], rel=1e-12)
        assert p.errors[k] == pytest.approx(ref.errors[k], rel=1e-6)
    for k in ("N", "Na", "Nb", "Nd"):
        assert p.products[k] == pytest.approx(ref.products[k] * scale**2, rel=1e-12)
        assert p.product_errors[k] == pytest.approx(ref.product_errors[k] * scale**2,
                                                    rel=1e-6)
    assert p.errors["N"] == pytest.approx(ref.errors["N"] * scale**2, rel=1e-6)


def _precise_fit(model, a, error=1e-4):
    """A fit result of the model at the coefficients a, every free coefficient with a
    small error (so that N is significant whatever it is)."""
    from pipidecay import FitResult
    channels = model.channels
    values = dict(zip(channels, model.coefficients(a)))
    free = channels[1:]
    cov = np.eye(len(free)) * error**2
    return FitResult(channels=channels, values=values,
                     errors={c: (error if c in free else 0.0) for c in channels},
                     free=free, covariance=cov, correlation=np.eye(len(free)), valid=True)


def _peaked():
    """|A|^2 = (a00 + exp(-(x^2 + (y + 0.3)^2) / 0.05))^2: a peak no cubic follows."""
    return FunctionModel([lambda x, y, s, t, u: 1.0,
                          lambda x, y, s, t, u: np.exp(-(x**2 + (y + 0.3) ** 2) / 0.05)])


@pytest.mark.parametrize("case, order, flagged", [
    ("eta", 2, None), ("eta", 3, None), ("default", 2, None),
    # |A|^2 rises tenfold towards the top of the plot and the cubic terms carry it: N
    # (significant) is below a tenth of the mean |A|^2, here negative.
    ("default", 3, "of the mean |A|^2 over the plot"),
    ("peak", 2, "misses |A|^2 by"), ("peak", 3, "misses |A|^2 by"),
])
def test_parameters_flagged_when_N_is_small_or_the_polynomial_poor(case, order, flagged):
    """Not only an N compatible with 0: an N far below the plot's mean |A|^2 or a
    polynomial that describes |A|^2 poorly (rms residual over the mean |A|^2) make the
    parameters not meaningful, with one warning saying which; the model at the eta mass
    and at its default M = 0.949 GeV to order 2 are not flagged."""
    import warnings
    from pipidecay import DalitzParametrisationWarning
    if case == "peak":
        model, a = _peaked(), [0.1, 1.0]
    else:
        model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1,
                                M=0.5479 if case == "eta" else 0.949)
        a = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}
    r = _precise_fit(model, a)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p = dalitz_parameters(model, r, order=order)
    ours = [str(w.message) for w in caught if w.category is DalitzParametrisationWarning]
    assert abs(p.values["N"]) > 3 * p.errors["N"]      # N itself is significant
    if flagged is None:
        assert not ours and p.meaningful and p.n_fraction > 0.4
    else:
        assert len(ours) == 1 and flagged in ours[0] and not p.meaningful
    if case == "eta":
        assert p.residual < 0.1
    if case == "default":
        assert 0.4 < p.residual < 1.5
    if case == "default" and order == 3:
        assert p.n_fraction < 0.1 and abs(p.values["d"]) > 10
    if case == "peak":
        assert p.residual > 2.0 and p.n_fraction > 1.0
    # The polynomial model is a quadratic: described exactly from order 2 on.
    exact = dalitz_parameters(polynomial_model(), hand_fit((1.0, 0.6, 0.8),
                                                           (0.05, 0.03, 0.04)), order=order)
    assert exact.meaningful and exact.residual < 1e-9


def test_dalitz_parameters_json_round_trip_and_refusals():
    model = polynomial_model()
    p = dalitz_parameters(model, hand_fit((1.0, 0.6, 0.8), (0.05, 0.03, 0.04)), order=2)
    d = json.loads(json.dumps(p.to_json(), allow_nan=False))
    assert d["model"]["channels"] == ["a00", "a02", "a11"] and d["package"]["version"]
    back = pipidecay.DalitzParameters.from_json(d)
    assert back.to_json() == d
    assert back.values == p.values and back.meaningful and back.order == 2
    assert np.array_equal(np.asarray(back.covariance), np.asarray(p.covariance))
    assert back.covariance.names == p.covariance.names and back.residual == p.residual
    older = {k: v for k, v in d.items() if k not in ("model", "package", "n_fraction",
                                                     "residual")}
    assert pipidecay.DalitzParameters.from_json(older).residual is None
    for edit, message in [
            (lambda d: d.pop("values"), "'values' is missing"),
            (lambda d: d.update(order=4), "order"),
            (lambda d: d["values"].update(a=10 ** 400), r"values\['a'\]"),
            (lambda d: d["values"].pop("l"), r"\"values\" must be an object over"),
            (lambda d: d["covariance"].update(names=["N", "a"]), "names must be"),
            (lambda d: d["covariance"]["matrix"][0].append(1.0), "rows of"),
            (lambda d: d.update(meaningful="yes"), "true or false"),
            (lambda d: d.update(model=[1]), r"\"model\" must be an object")]:
        bad = json.loads(json.dumps(d))
        edit(bad)
        with pytest.raises(ValueError, match=message):
            pipidecay.DalitzParameters.from_json(bad)

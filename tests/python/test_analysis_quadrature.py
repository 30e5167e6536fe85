"""Quadrature over the Dalitz plot and the normalisation matrix of the fits, against
integrals computed another way: adaptive quadrature in s of closed-form integrals in t
over the textbook limits of the plot."""

import math

import numpy as np
import pytest

from analysis_fixtures import (FunctionModel, integral_in_s, moment, plot_area_independent,
                               polynomial_model)
from pipidecay.analysis import normalisation_matrix, plot_rule

K_THRESHOLD = 4 * 0.13804**2   # t^ cusp, inside the plot in t and u


def test_area_converges_to_the_independent_value():
    model = polynomial_model()
    area = plot_area_independent(model)
    errors = [abs(plot_rule(model, n).w.sum() / area - 1.0) for n in (4, 8, 16, 24)]
    # Fast (spectral) convergence: each doubling gains orders of magnitude.
    assert errors[0] > 1e-5
    assert errors[1] < 1e-4 and errors[1] < errors[0] / 30
    assert errors[2] < 1e-9
    assert errors[3] < 1e-13


@pytest.mark.parametrize("i, j", [(0, 1), (0, 2), (2, 0), (1, 1), (2, 1), (0, 3), (4, 2),
                                  (1, 0), (3, 0), (1, 2)])
def test_moments_against_closed_form_in_x(i, j):
    model = polynomial_model()
    rule = plot_rule(model, 32)
    got = rule.integrate(rule.x**i * rule.y**j)
    ref = moment(model, i, j)
    scale = moment(model, 0, 0)   # odd moments in x vanish: compare with the area
    assert abs(got - ref) < 1e-12 * scale


def test_integrands_with_kinks_converge_once_split():
    """sqrt|t - k| (cusp on a line crossing the plot), sqrt(u - k) above a second line
    (vanishing on one side), a step in s: the rule must split at all of them."""
    k1, k2, k3 = K_THRESHOLD, 0.2, 0.3

    def f(x, y, s, t, u):
        return np.sqrt(np.abs(t - k1)) + np.sqrt(np.abs(u - k1)) * (u > k2) + (s > k3)

    def inner(s, tlo, thi):
        m1, m2, m3 = model.masses
        Sigma = model.M**2 + m1**2 + m2**2 + m3**2

        def prim(t):   # antiderivative of sqrt|t - k1|
            return math.copysign(2.0 / 3.0 * abs(t - k1) ** 1.5, t - k1)

        ulo, uhi = Sigma - s - thi, Sigma - s - tlo
        lo = max(ulo, k2)
        part_u = 2.0 / 3.0 * ((uhi - k1) ** 1.5 - (lo - k1) ** 1.5) if uhi > lo else 0.0
        return prim(thi) - prim(tlo) + part_u + ((thi - tlo) if s > k3 else 0.0)

    model = FunctionModel([f], kinks=[k1, k2, k3])
    ref = integral_in_s(model, inner, points=[k3])
    errors = {}
    for n in (4, 8, 16, 24):
        rule = plot_rule(model, n)
        errors[n] = abs(rule.integrate(model.basis(rule.x, rule.y)[:, 0]).real / ref - 1.0)
    assert errors[8] < 1e-7 and errors[8] < errors[4] / 100
    assert errors[16] < 1e-11 and errors[24] < 1e-13
    # Without the splits the same nodes count converges only algebraically.
    blind = plot_rule(model, 24, kinks=[])
    assert abs(blind.integrate(model.basis(blind.x, blind.y)[:, 0]).real / ref - 1.0) > 1e-6


def test_normalisation_matrix_of_the_polynomial_basis():
    """Basis 1, y, i x: N_kl = integral B_k conj(B_l) from the closed-form moments."""
    model = polynomial_model()
    m = {(i, j): moment(model, i, j) for i, j in [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1),
                                                  (2, 0)]}
    ref = np.array([[m[0, 0], m[0, 1], -1j * m[1, 0]],
                    [m[0, 1], m[0, 2], -1j * m[1, 1]],
                    [1j * m[1, 0], 1j * m[1, 1], m[2, 0]]])
    N = normalisation_matrix(model)
    assert np.allclose(N, N.conj().T, rtol=0, atol=1e-15)
    assert np.max(np.abs(N - ref)) < 1e-12 * m[0, 0]


def test_rule_refuses_no_nodes():
    with pytest.raises(ValueError, match="at least one node"):
        plot_rule(polynomial_model(), 0)

"""The end of a table fit: Newton steps on the exact Hessian of chi2 to the minimum, and the
covariance from that Hessian, on the nearly degenerate S+P+D fit of the shipped KLOE-2
record (where MIGRAD's stopping point and HESSE's differences move with rounding)."""

import numpy as np
import pytest

import pipidecay
from conftest import SOURCE_DIR
from pipidecay.analysis.costs import table_cost

RECORD = SOURCE_DIR / "examples" / "kloe2-2016" / "dalitz_371.yaml"
FIXED = {(0, 0): 1.0}


@pytest.fixture(scope="module")
def degenerate():
    """The S+P+D model at the eta mass and the record: coefficients a02 and a22 nearly
    degenerate (a22 ~ 60 +- 15)."""
    model = pipidecay.Model(imax=2, lmax=2, M=0.547862)
    return model, pipidecay.read_table(RECORD)


def test_hessian_of_the_table_cost_is_that_of_its_gradient(degenerate):
    # Central differences of the analytic gradient, column by column, at a point away
    # from the minimum (where the term in the residuals matters).
    model, table = degenerate
    cost = table_cost(model, table)
    a = np.array([1.0, -5.0, 0.9, -0.3, 40.0])
    e = np.array([9000.0])
    h = cost.hessian(a, e)
    p = np.concatenate([a, e])
    numeric = np.empty_like(h)
    for k in range(p.size):
        step = 1e-5 * max(abs(p[k]), 1.0)
        up, down = p.copy(), p.copy()
        up[k] += step
        down[k] -= step
        gu = np.concatenate(cost.gradient(up[:-1], up[-1:]))
        gd = np.concatenate(cost.gradient(down[:-1], down[-1:]))
        numeric[:, k] = (gu - gd) / (2.0 * step)
    np.testing.assert_allclose(h, h.T, rtol=1e-12, atol=0.0)
    np.testing.assert_allclose(h, numeric, rtol=2e-6, atol=1e-9 * np.abs(h).max())


def test_errors_do_not_depend_on_where_the_minimiser_starts(degenerate):
    # Two starts far apart: MIGRAD alone stops at different points of the valley and
    # HESSE there gives errors several per cent apart; at the exact minimum they agree.
    model, table = degenerate
    starts = [None, {(0, 2): -2.0, (1, 1): 0.5, (2, 0): 0.1, (2, 2): 20.0}]
    results = [pipidecay.fit_table(model, table, fixed=FIXED, start=s) for s in starts]
    assert all(r.valid for r in results)
    first, second = results
    for c in first.free:
        assert second.values[c] == pytest.approx(first.values[c],
                                                 abs=1e-6 * first.errors[c]), c
        assert second.errors[c] == pytest.approx(first.errors[c], rel=1e-5), c
    assert second.chi2 == pytest.approx(first.chi2, rel=1e-12)


def test_minimum_and_covariance_against_differences_of_chi2(degenerate):
    # The gradient vanishes at the result, and the covariance is 2 H^-1 with H the
    # Hessian of chi2 taken by second differences of the cost's value alone.
    model, table = degenerate
    r = pipidecay.fit_table(model, table, fixed=FIXED)
    cost = table_cost(model, table)
    free = list(r.free)
    p = np.array([r.values[k] for k in free])
    sigma = np.array([r.errors[k] for k in free])

    def chi2(q):
        values = dict(r.values)
        values.update(zip(free, q))
        a = np.array([values[c] for c in model.channels])
        return cost.value(a, np.array([values["norm"]]))

    g = np.empty(p.size)
    h = np.empty((p.size, p.size))
    # Steps far below sigma: along the valley's narrow direction chi2 is far from
    # quadratic over a fraction of sigma.
    step = 1e-4 * sigma
    for i in range(p.size):
        ei = np.zeros(p.size)
        ei[i] = step[i]
        g[i] = (chi2(p + ei) - chi2(p - ei)) / (2.0 * step[i])
        for j in range(p.size):
            ej = np.zeros(p.size)
            ej[j] = step[j]
            h[i, j] = (chi2(p + ei + ej) - chi2(p + ei - ej) - chi2(p - ei + ej)
                       + chi2(p - ei - ej)) / (4.0 * step[i] * step[j])
    # A change of chi2 by 1 moves each parameter by about sigma: the gradient in those
    # units is far below 1 at the minimum.
    assert np.all(np.abs(g * sigma) < 1e-4)
    np.testing.assert_allclose(r.covariance, 2.0 * np.linalg.inv(h), rtol=2e-3,
                               atol=2e-3 * np.outer(sigma, sigma).max())


class _WithoutHessian:
    """A cost as given, without its exact Hessian: minimise then has MIGRAD and HESSE
    alone."""

    def __init__(self, cost):
        self._cost = cost
        for name in ("channels", "extras", "errordef", "points"):
            setattr(self, name, getattr(cost, name))

    def value(self, a, e):
        return self._cost.value(a, e)

    def gradient(self, a, e):
        return self._cost.gradient(a, e)


def test_a_cost_too_flat_for_migrad_without_a_hessian_is_not_valid():
    # chi2 ~ 1e-17 over the whole range: MIGRAD's absolute tolerance holds at the start,
    # so without Newton steps the start values would come back as the minimum.
    from pipidecay.analysis import minimise
    from pipidecay.analysis.table import Table
    model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1, M=0.547862)
    table = pipidecay.read_table(RECORD)
    flat = Table(table.x_low, table.x_high, table.y_low, table.y_high, table.values,
                 1e20 * table.covariance)
    r = minimise([_WithoutHessian(table_cost(model, flat))], FIXED)
    assert not r.valid and "MIGRAD ended at its start values" in r.reason
    assert minimise([table_cost(model, flat)], FIXED).valid

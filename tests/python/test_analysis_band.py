"""pi-pi error band: the 28 shifted models, one entry each, and which entries reach which
channel of the real models."""

import os

import numpy as np
import pytest

import pipidecay
from pipidecay.analysis import pipi_band

SANITIZED = os.environ.get("PIPIDECAY_SANITIZED") == "1"


class RecordingModel:
    """Stands in for Model: records its options."""

    built = []

    def __init__(self, **options):
        self.options = options
        RecordingModel.built.append(options)


def shift_quantity(model):
    # central + k (n + 1) [1, 2] for the shift {n: k}: (up - down) / 2 = (n + 1) [1, 2].
    value = np.array([10.0, 20.0])
    for n, k in (model.options.get("pipi_shifts") or {}).items():
        value = value + k * (n + 1) * np.array([1.0, 2.0])
    return value


def test_band_mechanics_and_error(capsys):
    RecordingModel.built = []
    options = {"imax": 1, "lmax": 1, "rescattering": "two-body", "nodes": 77}
    band = pipi_band(options, shift_quantity, progress=True, model_factory=RecordingModel)
    built = RecordingModel.built
    assert len(built) == 29
    assert built[0] == options
    shifts = [b["pipi_shifts"] for b in built[1:]]
    assert sorted((n, k) for s in shifts for n, k in s.items()) == \
        sorted((n, k) for n in range(14) for k in (1, -1))
    assert all(len(s) == 1 for s in shifts)
    assert all({k: v for k, v in b.items() if k != "pipi_shifts"} == options for b in built)
    assert np.array_equal(band.central, [10.0, 20.0])
    assert band.up.shape == band.down.shape == (14, 2)
    for n in range(14):
        assert np.array_equal(band.up[n], [10.0 + (n + 1), 20.0 + 2 * (n + 1)])
        assert np.array_equal(band.down[n], [10.0 - (n + 1), 20.0 - 2 * (n + 1)])
    root = np.sqrt(sum((n + 1) ** 2 for n in range(14)))
    assert np.allclose(band.error, [root, 2 * root], rtol=1e-15)
    assert "29/29" in capsys.readouterr().err


def test_band_without_progress_prints_nothing(capsys):
    pipi_band({}, shift_quantity, progress=False, model_factory=RecordingModel)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("options, quantity, message", [
    ({"pipi_shifts": {0: 1}}, shift_quantity, "pipi_shifts"),
    ([("imax", 1)], shift_quantity, "dict"),
    ({}, lambda m: np.zeros(3 if m.options.get("pipi_shifts") else 2), "shape"),
])
def test_band_refusals(options, quantity, message):
    with pytest.raises(ValueError, match=message):
        pipi_band(options, quantity, progress=False, model_factory=RecordingModel)


def test_band_refuses_options_the_model_refuses():
    with pytest.raises(ValueError):
        pipi_band({"rescattering": "four-body"}, lambda m: 0.0, progress=False)


# Entries of the pi-pi table of each wave (I, L).
WAVE_ENTRIES = {(0, 0): range(0, 4), (1, 1): range(4, 6), (2, 0): range(6, 8),
                (0, 2): range(8, 10), (2, 2): range(10, 14)}


def test_two_body_band_moves_each_wave_by_its_own_entries():
    x = np.array([0.05, 0.3, -0.2, 0.1])   # off x = 0, where the P-wave vanishes
    y = np.array([0.0, -0.4, 0.5, 0.3])

    def per_channel(model):
        return np.abs(model.basis(x, y)) ** 2          # (points, channels)

    band = pipi_band({"rescattering": "two-body"}, per_channel, progress=False)
    channels = two_body_channels()
    for k, c in enumerate(channels):
        for n in range(14):
            moved = not np.array_equal(band.up[n][:, k], band.central[:, k])
            moved |= not np.array_equal(band.down[n][:, k], band.central[:, k])
            assert moved == (n in WAVE_ENTRIES[c]), (c, n)
        assert np.all(band.error[:, k] > 0)


def two_body_channels():
    return pipidecay.Model(rescattering="two-body").channels


@pytest.mark.skipif(SANITIZED, reason="29 three-body precomputations")
def test_three_body_band_of_the_s_wave():
    """Only the I=0 S-wave enters the integral equation of the channel (0, 0): entries 0..3
    move G^ and the amplitude, the others leave them exactly as they are."""
    options = {"imax": 0, "lmax": 0, "nodes": 81}
    s = np.array([0.1, 0.2, 0.3])

    def ghat(model):
        g = model.ghat(s, (0, 0), (0, 0))
        return np.concatenate([g.real, g.imag])

    band = pipi_band(options, ghat, progress=False)
    for n in range(14):
        same = np.array_equal(band.up[n], band.central) and \
            np.array_equal(band.down[n], band.central)
        assert same == (n >= 4), n
    assert np.all(band.error > 0)


def test_band_warns_for_a_literal_three_body_model():
    class LiteralModel(RecordingModel):
        three_body = True
        solver = "literal"

    with pytest.warns(pipidecay.LiteralSolverWarning, match="pipi_band"):
        pipi_band({}, shift_quantity, progress=False, model_factory=LiteralModel)


@pytest.mark.parametrize("refit, quantity, message", [
    (None, None, "needs a quantity"),
    ((np.zeros(3),), None, r"\(x, y\) or \(x, y, fit_kwargs\)"),
    ("events.txt", None, r"\(x, y\) or \(x, y, fit_kwargs\)"),
    ((np.zeros(3), np.zeros(3), {"model": 1}), None, "must not set \\['model'\\]"),
])
def test_band_refit_refusals(refit, quantity, message):
    with pytest.raises(ValueError, match=message):
        pipi_band({}, quantity, progress=False, model_factory=RecordingModel, refit=refit)


# The measurement of the refit band: a small two-body model and a few thousand events.
REFIT_OPTIONS = {"imax": 2, "lmax": 1, "rescattering": "two-body"}
REFIT_TRUTH = {(0, 0): 1.0, (1, 1): 0.8, (2, 0): 0.5}


@pytest.fixture(scope="module")
def measured():
    m = pipidecay.Model(**REFIT_OPTIONS)
    return pipidecay.generate(m, REFIT_TRUTH, 4000, seed=5)


def coefficients_and_slopes(model, a):
    p = pipidecay.dalitz_parameters(model, a, order=2)
    return [a[1], a[2], p["a"], p["b"], p["d"]]


def test_refit_band_refits_in_every_model_and_differs_from_the_fixed_band(measured):
    x, y = measured
    start = {"start": REFIT_TRUTH}
    band = pipi_band(REFIT_OPTIONS, lambda m, r: coefficients_and_slopes(m, r.coefficients()),
                     progress=False, refit=(x, y, start))
    assert band.valid is True
    assert len(band.up_fits) == len(band.down_fits) == 14
    # The central fit and one shifted fit are the fits a user would make by hand (the
    # shifted ones start from the central fit's coefficients).
    central = pipidecay.fit(pipidecay.Model(**REFIT_OPTIONS), x, y, **start)
    assert band.central_fit.values == central.values
    shifted = pipidecay.fit(pipidecay.Model(**REFIT_OPTIONS, pipi_shifts={4: -1}), x, y,
                            start=central.coefficients())
    assert band.down_fits[4].values == shifted.values
    assert np.array_equal(band.down[4], coefficients_and_slopes(
        pipidecay.Model(**REFIT_OPTIONS, pipi_shifts={4: -1}), shifted.coefficients()))
    # The band of the measurement: the fitted coefficients move with the pi-pi inputs,
    # and |A|^2 follows the data, so its slopes move less than at fixed coefficients.
    fixed = pipi_band(REFIT_OPTIONS, lambda m: coefficients_and_slopes(m, central.coefficients()),
                      progress=False)
    assert np.array_equal(fixed.central, band.central)
    assert np.all(fixed.error[:2] == 0.0) and np.all(band.error[:2] > 1e-3)
    assert band.error[2] < 0.8 * fixed.error[2]
    # Each pi-pi shift moves the refitted coefficients by far less than their statistical
    # error, and the band stays below it.
    assert np.all(band.error[:2] < 0.5 * np.array([central.errors[(1, 1)],
                                                   central.errors[(2, 0)]]))


def test_refit_band_of_the_coefficients_by_default(measured):
    x, y = measured
    band = pipi_band(REFIT_OPTIONS, progress=False, refit=(x, y))
    assert band.central.shape == (3,) and band.up.shape == (14, 3)
    assert band.central[0] == 1.0 and band.error[0] == 0.0
    assert np.array_equal(band.central, band.central_fit.coefficients())
    for n in range(14):
        assert np.array_equal(band.up[n], band.up_fits[n].coefficients())

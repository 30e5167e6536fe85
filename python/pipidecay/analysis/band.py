"""Error bands from the uncertainties of the pi-pi parameter table."""

from dataclasses import dataclass

import numpy as np

from .._model import Model
from ._common import warn_if_literal
from .fit import fit, fit_table
from .table import Table

# Entries of the pi-pi table that carry an uncertainty.
PIPI_ENTRIES = 14


@dataclass
class Band:
    """central: quantity of the central model; up, down: shape (14, ...) with entry n of
    the pi-pi table moved up / down by one uncertainty; error: sqrt(sum_n ((up_n -
    down_n) / 2)^2).

    For a band with refits (pipi_band(..., refit=...)) also central_fit, up_fits and
    down_fits (the FitResult of the central model and the 14 + 14 of the shifted ones) and
    valid (whether all 29 fits are valid); None for a band at fixed coefficients."""

    central: np.ndarray
    up: np.ndarray
    down: np.ndarray
    error: np.ndarray
    central_fit: object = None
    up_fits: list = None
    down_fits: list = None
    valid: bool = None


def _refit_arguments(refit, quantity):
    """(data, fit keyword arguments, quantity) of a refit band, data (x, y) or a Table;
    ValueError otherwise."""
    if isinstance(refit, Table):
        refit = (refit,)
    if isinstance(refit, (tuple, list)) and refit and isinstance(refit[0], Table):
        if len(refit) not in (1, 2):
            raise ValueError("a refit of a table is (table,) or (table, fit_kwargs) with "
                             "the keyword arguments of fit_table")
        data = refit[0]
        kwargs = dict(refit[1]) if len(refit) == 2 and refit[1] is not None else {}
        taken = sorted(set(kwargs) & {"model", "table"})
    else:
        if not isinstance(refit, (tuple, list)) or len(refit) not in (2, 3):
            raise ValueError("refit must be (x, y) or (x, y, fit_kwargs) with the events and "
                             "the keyword arguments of fit, or (table, fit_kwargs) with a "
                             f"Table, not {type(refit).__name__}")
        data = (refit[0], refit[1])
        kwargs = dict(refit[2]) if len(refit) == 3 and refit[2] is not None else {}
        taken = sorted(set(kwargs) & {"model", "x", "y"})
    if not all(isinstance(k, str) for k in kwargs):
        raise ValueError("the fit keyword arguments of refit must be named by strings")
    if taken:
        raise ValueError(f"the fit keyword arguments of refit must not set {taken}: the "
                         "band supplies the model and the data")
    if quantity is None:
        def quantity(model, result):
            return result.coefficients()
    return data, kwargs, quantity


def check_band_options(options, why):
    """ValueError unless options is a dict of keyword arguments of Model without
    pipi_shifts (why: what moves the pi-pi entries instead)."""
    if not isinstance(options, dict):
        raise ValueError(f"options must be a dict of keyword arguments of Model, not "
                         f"{options!r}")
    if options.get("pipi_shifts"):
        raise ValueError(f"options must not set pipi_shifts: {why}")


def pipi_band(options, quantity=None, progress=True, model_factory=None, refit=None):
    """Band of a quantity from the uncertainties of the 14 pi-pi table entries.

    options: the keyword arguments of pipidecay.Model for the central model (without
    pipi_shifts: every shifted model moves one entry alone, the others at their default
    values). Builds the central model and, for each entry n = 0..13, the models with
    pipi_shifts={n: +1} and {n: -1} (28 models, each with its own precomputation; a tqdm
    bar on stderr counts them when progress is true). model_factory: the model class
    (default pipidecay.Model).

    Two kinds of band:
      refit None (fixed coefficients): quantity(model) for each model, with whatever
        coefficients quantity uses held fixed. This is the pi-pi uncertainty of a
        prediction made from given coefficients.
      refit=(x, y) or (x, y, fit_kwargs) (a measurement): in each of the 29 models the
        events (x, y) are fitted again, fit(model, x, y, **fit_kwargs), or with
        refit=(table, fit_kwargs) (a Table; or the Table alone) the table,
        fit_table(model, table, **fit_kwargs), and the band is of
        quantity(model, result) of the refitted FitResult (default: the fitted coefficient
        vector, result.coefficients()). fit_kwargs["start"], if given, starts the central
        fit; the 28 shifted fits start from the central fit's coefficients. This is the
        pi-pi uncertainty a measurement quotes: the coefficients absorb what they can of
        each shift, so quantities the data constrain move far less than at fixed
        coefficients.
    quantity returns an array-like (or a number) of the same shape for every model.

    Which phase-shift branches each group of entries moves:
      n = 0..3   I=0 S-wave: the low-energy cot(delta) formula (sqrt(s) <= 0.85 GeV) and,
                 through its matching at 0.85 GeV, the upper branch below the K-Kbar
                 threshold; above 2 mK the branch is fixed;
      n = 4, 5   P-wave: the low-energy formula (sqrt(s) <= 2 mK) and the upper branch,
                 which starts at the lower one's value at the K-Kbar threshold;
      n = 6, 7   I=2 S-wave: the low-energy formula only (sqrt(s) <= 0.85 GeV); the upper
                 branch holds numbers fixed from the default entries;
      n = 8, 9   I=0 D-wave: the low-energy formula only (sqrt(s) <= 2 mK); the upper
                 branch is fixed;
      n = 10..13 I=2 D-wave: its single branch over the whole range (n = 13 is the Delta
                 of its zero factor 4 (mpi^2 + Delta^2) - s).
    Every entry also moves the continuation of its wave below the two-pion threshold,
    which the three-body integral equation reads on its grid. The inelasticities do not
    depend on the table.

    Warns (LiteralSolverWarning) when the central model is a literal three-body model.
    Returns a Band (with the 29 FitResults and .valid for a refit band). ValueError for
    options that are not a dict of keyword arguments, that set pipi_shifts, or that the
    model refuses, for a refit that is not (x, y[, fit_kwargs]) or whose fit refuses the
    events or options, for a missing quantity without refit, and for quantities whose
    shapes differ.
    """
    check_band_options(options, "the band moves one pi-pi entry at a time from the "
                       "default table")
    if refit is None:
        if quantity is None:
            raise ValueError("pipi_band needs a quantity(model) (or refit=(x, y, "
                             "fit_kwargs) for the band of fitted coefficients)")
    else:
        data, fit_kwargs, quantity = _refit_arguments(refit, quantity)
    if model_factory is None:
        model_factory = Model
    base = {k: v for k, v in options.items() if k not in ("pipi_shifts", "progress")}

    fits = {}

    def evaluate(model, key):
        if refit is None:
            return np.asarray(quantity(model), dtype=float)
        kwargs = fit_kwargs
        if isinstance(data, Table):
            if key is not None:
                central_fit = fits[None]
                kwargs = {**fit_kwargs, "start": {c: central_fit.values[c]
                                                  for c in central_fit.free_channels()}}
            result = fit_table(model, data, **kwargs)
        else:
            if key is not None:
                kwargs = {**fit_kwargs, "start": fits[None].coefficients()}
            result = fit(model, *data, **kwargs)
        fits[key] = result
        return np.asarray(quantity(model, result), dtype=float)

    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=2 * PIPI_ENTRIES + 1, unit="model",
                   desc="pi-pi band" if refit is None else "pi-pi band, refits")
    try:
        model = model_factory(**base)
        warn_if_literal(model, "pipi_band")
        central = evaluate(model, None)
        if bar is not None:
            bar.update(1)
        shifted = {}
        for n in range(PIPI_ENTRIES):
            for k in (+1, -1):
                value = evaluate(model_factory(**base, pipi_shifts={n: k}), (n, k))
                if value.shape != central.shape:
                    raise ValueError(f"the quantity has shape {value.shape} for entry {n} "
                                     f"moved by {k:+d} but {central.shape} for the central "
                                     "model")
                shifted[n, k] = value
                if bar is not None:
                    bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    up = np.stack([shifted[n, +1] for n in range(PIPI_ENTRIES)])
    down = np.stack([shifted[n, -1] for n in range(PIPI_ENTRIES)])
    error = np.sqrt(np.sum(((up - down) / 2.0) ** 2, axis=0))
    band = Band(central=central, up=up, down=down, error=error)
    if refit is not None:
        band.central_fit = fits[None]
        band.up_fits = [fits[n, +1] for n in range(PIPI_ENTRIES)]
        band.down_fits = [fits[n, -1] for n in range(PIPI_ENTRIES)]
        band.valid = all(bool(r.valid) for r in fits.values())
    return band

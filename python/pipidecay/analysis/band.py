"""Error bands from the uncertainties of the pi-pi parameter table."""

from dataclasses import dataclass

import numpy as np

# Entries of the pi-pi table that carry an uncertainty.
PIPI_ENTRIES = 14


@dataclass
class Band:
    """central: quantity of the central model; up, down: shape (14, ...) with entry n of
    the pi-pi table moved up / down by one uncertainty; error: sqrt(sum_n ((up_n -
    down_n) / 2)^2)."""

    central: np.ndarray
    up: np.ndarray
    down: np.ndarray
    error: np.ndarray


def pipi_band(options, quantity, progress=True, model_factory=None):
    """Band of quantity(model) from the uncertainties of the 14 pi-pi table entries.

    options: the keyword arguments of pipidecay.Model for the central model (without
    pipi_shifts: every shifted model moves one entry alone, the others at their default
    values). quantity(model) returns an array-like (or a number) of the same shape for
    every model. Builds the central model and, for each entry n = 0..13, the models with
    pipi_shifts={n: +1} and {n: -1} (28 models, each with its own precomputation; a tqdm
    bar on stderr counts them when progress is true). model_factory: the model class
    (default pipidecay.Model).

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

    Returns a Band. ValueError for options that are not a dict of keyword arguments, that
    set pipi_shifts, or that the model refuses, and for quantities whose shapes differ.
    """
    if not isinstance(options, dict):
        raise ValueError(f"options must be a dict of keyword arguments of Model, not "
                         f"{options!r}")
    if options.get("pipi_shifts"):
        raise ValueError("options must not set pipi_shifts: the band moves one pi-pi "
                         "entry at a time from the default table")
    if model_factory is None:
        from .. import Model as model_factory
    base = {k: v for k, v in options.items() if k not in ("pipi_shifts", "progress")}

    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=2 * PIPI_ENTRIES + 1, desc="pi-pi band", unit="model")
    try:
        central = np.asarray(quantity(model_factory(**base)), dtype=float)
        if bar is not None:
            bar.update(1)
        shifted = {}
        for n in range(PIPI_ENTRIES):
            for k in (+1, -1):
                value = np.asarray(quantity(model_factory(**base, pipi_shifts={n: k})),
                                   dtype=float)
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
    return Band(central=central, up=up, down=down, error=error)

"""pipidecay: M -> pi pi pi decay amplitudes with pi-pi rescattering, and their analysis.

The model (pipidecay._model), the analysis on it (pipidecay.analysis: pseudo-data, fits to
events and published tables, Dalitz-plot parameters with errors, widths and the neutral
mode predicted from a charged fit, pi-pi bands, uncertainty budgets), the toy
studies (pipidecay.study) and the command line (pipidecay.cli).

    import pipidecay
    m = pipidecay.Model(imax=2, lmax=1)                  # three-body, converged solver
    x, y = pipidecay.generate(m, {(0, 0): 1.0, (1, 1): 0.8}, 20000, seed=1)
    r = pipidecay.fit(m, x, y, fixed={"a00": 1.0})
    p = pipidecay.dalitz_parameters(m, r, order=2)       # .values, .errors, .covariance

Figures of a fit: pipidecay.analysis.plots.fit_figures (needs matplotlib).
"""

from ._model import Model, read_coefficients
from .analysis import (AcceptanceMap, Budget, DalitzParameters, DalitzParametrisationWarning,
                       FitResult, LiteralSolverWarning, ModelMismatchWarning, NeutralPrediction,
                       Table, dalitz_parameters, fit, fit_joint, fit_table, generate, gof,
                       pipi_band, predict_neutral, read_acceptance_sample, read_events,
                       read_table, uncertainty_budget, width)
from .analysis._common import package_record as _package_record
from . import study
from .study import Study, StudyResult, run_study

# The project's version, and the git commit of the sources built (None when unknown).
__version__ = _package_record()["version"]
__commit__ = _package_record()["commit"]

__all__ = ["AcceptanceMap", "Budget", "DalitzParameters", "DalitzParametrisationWarning",
           "FitResult", "LiteralSolverWarning", "Model", "ModelMismatchWarning",
           "NeutralPrediction", "Study", "StudyResult", "Table", "dalitz_parameters", "fit",
           "fit_joint", "fit_table", "generate", "gof", "pipi_band", "predict_neutral",
           "read_acceptance_sample", "read_coefficients", "read_events", "read_table",
           "run_study", "study", "uncertainty_budget", "width"]

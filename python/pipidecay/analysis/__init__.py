"""Analysis on the decay amplitude model: pseudo-data, fits, Dalitz-plot parameters, bands.

Pseudo-data, fits of the coefficients a[I][L] to events (with acceptance and background)
and to published binned tables, joint fits, goodness of fit, Dalitz-plot parameters with
errors, partial widths, the neutral mode predicted from a charged fit, error bands from
the pi-pi uncertainties and the uncertainty budget of a measurement.

The functions take any model with the interface of pipidecay.Model: channels, basis,
amplitude, coefficients, inside, y_range, x_range, kinks, M and masses.

The modules sit in layers (the data, the costs, the minimiser, the fits, then what works
on fit results), each importing only those below it; docs/library.md lists them.
"""

from ._common import LiteralSolverWarning
from .acceptance import AcceptanceMap, sample_normalisation
from .band import Band, pipi_band
from .budget import Budget, BudgetLine, uncertainty_budget
from .costs import Extra, normalisation_matrix, table_cost
from .dalitz import DalitzParameters, DalitzParametrisationWarning, dalitz_parameters
from .events import read_acceptance_sample, read_events
from .fit import fit, fit_joint, fit_table
from .generate import generate
from .gof import GoodnessOfFit, gof
from .minimise import minimise
from .predict import NeutralPrediction, predict_neutral
from .quadrature import plot_rule
from .result import FitResult, ModelMismatchWarning
from .table import Table, read_table
from .width import width

__all__ = ["AcceptanceMap", "Band", "Budget", "BudgetLine", "DalitzParameters",
           "DalitzParametrisationWarning", "Extra", "FitResult", "GoodnessOfFit",
           "LiteralSolverWarning", "ModelMismatchWarning", "NeutralPrediction", "Table",
           "dalitz_parameters", "fit", "fit_joint", "fit_table", "generate", "gof", "minimise",
           "normalisation_matrix", "pipi_band", "plot_rule", "predict_neutral",
           "read_acceptance_sample", "read_events", "read_table", "sample_normalisation",
           "table_cost", "uncertainty_budget", "width"]

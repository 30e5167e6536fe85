"""Analysis on the decay amplitude model: pseudo-data, fits of the coefficients a[I][L],
Dalitz-plot parameters and error bands from the pi-pi uncertainties.

The functions take any model with the interface of pipidecay.Model: channels, basis,
amplitude, coefficients, inside, y_range, x_range, kinks, M and masses.
"""

from ._common import LiteralSolverWarning
from .band import Band, pipi_band
from .dalitz import dalitz_parameters
from .acceptance import AcceptanceMap, sample_normalisation
from .fit import Extra, FitResult, fit, fit_joint, minimise, normalisation_matrix
from .generate import generate
from .gof import GoodnessOfFit, gof
from .quadrature import plot_rule
from .table import Table, fit_table, read_table, table_cost

__all__ = ["Band", "FitResult", "LiteralSolverWarning", "dalitz_parameters", "fit", "generate",
           "normalisation_matrix", "pipi_band", "plot_rule"]
__all__ += ["AcceptanceMap", "Extra", "GoodnessOfFit", "fit_joint", "gof", "minimise",
            "sample_normalisation"]
__all__ += ["Table", "fit_table", "read_table", "table_cost"]

from .dalitz import DalitzParameters, DalitzParametrisationWarning  # noqa: E402

__all__ += ["DalitzParameters", "DalitzParametrisationWarning"]

"""pipidecay: decay amplitudes M -> pi pi pi on the Dalitz plot with pi-pi rescattering.

    import pipidecay
    m = pipidecay.Model(imax=2, lmax=2, rescattering="three-body", nodes=601)
    a = pipidecay.read_coefficients("input_params/input_fitting_params.txt")
    A = m.amplitude([0.1, -0.2], [0.0, 0.3], a)    # complex128 array
    B = m.basis(0.1, 0.0)                          # one value per channel in m.channels
"""

from ._model import Model, read_coefficients

__all__ = ["Model", "read_coefficients"]

# --- further imports of the package (analysis subpackage) go below this line ---
from .analysis import (FitResult, LiteralSolverWarning, dalitz_parameters, fit, generate,
                       pipi_band)

__all__ += ["FitResult", "LiteralSolverWarning", "dalitz_parameters", "fit", "generate",
            "pipi_band"]
from .analysis import AcceptanceMap, fit_joint, gof

__all__ += ["AcceptanceMap", "fit_joint", "gof"]
from .analysis import Table, fit_table, read_table

__all__ += ["Table", "fit_table", "read_table"]
from .analysis import DalitzParameters, DalitzParametrisationWarning

__all__ += ["DalitzParameters", "DalitzParametrisationWarning"]

# --- toy studies ---
from . import study
from .study import Study, StudyResult, run_study

__all__ += ["Study", "StudyResult", "run_study", "study"]

"""The uncertainty budget of a measurement: statistical, pi-pi, numerical and model lines.

The quantities are the neutral-mode predictions (alpha, r) and the Dalitz-plot parameters
of a fit of the charged mode; every line but the statistical one refits the same data:

    statistical  the fit's covariance propagated (FitResult.propagate)
    pi-pi        the data refitted in each of the 28 models of the pi-pi band
                 (pipi_band(refit=...)): sqrt(sum_n ((up_n - down_n) / 2)^2)
    numerical    the data refitted with a higher panel order of the three-body solver:
                 the shift
    model        the data refitted in other models, S+P against S+P+D waves and three-body
                 against two-body rescattering: the shift of each variant

The statistical, pi-pi and numerical lines are added in quadrature into the total; the
model lines are the spread of a few discrete choices, not Gaussian errors, and are quoted
beside the total, not added to it.
"""

import math
import re
import time
from dataclasses import dataclass, field

from .._model import Model
from ._common import channel_key, neutral_mode, warn_if_literal
from .band import check_band_options, pipi_band
from .dalitz import CHARGED_ORDERS, dalitz_parameters
from .fit import DEFAULT_FIXED, fit, fit_table
from .predict import predict_neutral
from .table import Table
from .width import model_coefficients

# The Dalitz-plot parameters of the charged mode that a C-even |A|^2 can have (c, e, h, l
# multiply odd powers of x and vanish), by order.
C_EVEN = ("a", "b", "d", "f", "g")
_DEGREE = {"a": 1, "b": 2, "d": 2, "f": 3, "g": 3}
_CHANNEL = re.compile(r"a[0-9][0-9]", re.ASCII)
# The panel order of the numerical line: the central one raised by this much.
PANEL_ORDER_STEP = 4


@dataclass
class BudgetLine:
    """One line of a budget.

    kind      "statistical", "pi-pi", "numerical" or "model"
    label     what was varied (e.g. "S+P+D waves (lmax 2)")
    shifts    {quantity: error or shift}: errors (>= 0) for the statistical and pi-pi
              lines, signed shifts (variant - central) for the numerical and model lines
    values    {quantity: value} of the refit of a variant (None for the error lines)
    options   the model options of the variant (None for the error lines)
    chi2, ndf, pvalue, valid   of the variant's refit (of all 29 refits for pi-pi: valid)
    """

    kind: str
    label: str
    shifts: dict
    values: dict = None
    options: dict = None
    chi2: float = None
    ndf: int = None
    pvalue: float = None
    valid: bool = True


@dataclass
class Budget:
    """The uncertainty budget of uncertainty_budget.

    names     the quantities: "alpha", "r", then the Dalitz-plot parameters of the fit
    central   {name: value} of the central fit
    lines     the BudgetLines: statistical, pi-pi, numerical, then the model variants
    total     {name: sqrt(statistical^2 + pi-pi^2 + numerical^2)}
    model     {name: the largest |shift| of the model variants} (a spread, not an error)
    fit       the FitResult of the central fit
    options   the options of the central model
    seconds   the time the budget took
    valid     whether every fit of the budget is valid
    """

    names: list
    central: dict
    lines: list
    total: dict
    model: dict
    fit: object
    options: dict
    seconds: float
    valid: bool = field(default=True)

    def line(self, kind):
        """The lines of a kind, in order."""
        return [x for x in self.lines if x.kind == kind]

    def text_lines(self, digits=4):
        """The budget as lines of text: one column per quantity, one row per line."""
        width = max(11, digits + 7)
        rows = [("", [f"{n:>{width}}" for n in self.names])]
        rows.append(("central", [f"{self.central[n]:>{width}.{digits + 1}g}"
                                 for n in self.names]))
        for x in self.lines:
            sign = "+" if x.kind in ("numerical", "model") else ""
            label = x.kind if x.kind in ("statistical", "pi-pi") else f"{x.kind}: {x.label}"
            rows.append((label, [f"{x.shifts[n]:>{sign}{width}.{digits - 1}g}"
                                 for n in self.names]))
            if x.kind == "numerical":
                rows.append(("total (stat, pi-pi, numerical)",
                             [f"{self.total[n]:>{width}.{digits - 1}g}" for n in self.names]))
        rows.append(("model spread (largest |shift|)",
                     [f"{self.model[n]:>{width}.{digits - 1}g}" for n in self.names]))
        first = max(len(label) for label, _ in rows)
        return [label.ljust(first) + " " + " ".join(cells) for label, cells in rows]

    def to_json(self):
        """Plain data: "names", "central", "total", "model", "lines" (each {"kind",
        "label", "shifts", "values", "options", "chi2", "ndf", "pvalue", "valid"}),
        "fit" (FitResult.to_json()), "options", "seconds", "valid"; non-finite numbers
        as null."""
        def number(v):
            if v is None:
                return None
            v = float(v)
            return v if math.isfinite(v) else None

        def numbers(d):
            return None if d is None else {k: number(v) for k, v in d.items()}

        def plain_options(o):
            if o is None:
                return None
            o = dict(o)
            o["charges"] = list(o["charges"])
            if o.get("pipi_shifts") is not None:
                o["pipi_shifts"] = {str(k): v for k, v in o["pipi_shifts"].items()}
            return o

        return {"names": list(self.names), "central": numbers(self.central),
                "total": numbers(self.total), "model": numbers(self.model),
                "lines": [{"kind": x.kind, "label": x.label, "shifts": numbers(x.shifts),
                           "values": numbers(x.values), "options": plain_options(x.options),
                           "chi2": number(x.chi2), "ndf": x.ndf, "pvalue": number(x.pvalue),
                           "valid": bool(x.valid)} for x in self.lines],
                "fit": self.fit.to_json(), "options": plain_options(self.options),
                "seconds": number(self.seconds), "valid": bool(self.valid)}


def _quantities(model, a, order, alpha_order, names):
    """{name: value} of alpha, r and the Dalitz-plot parameters for coefficients a."""
    p = predict_neutral(model, a, order=alpha_order)
    d = dalitz_parameters(model, a, order=order)
    out = {"alpha": p.alpha, "r": p.r}
    out.update({n: d[n] for n in names[2:]})
    return out


def uncertainty_budget(options, data, fixed=DEFAULT_FIXED, order=3, alpha_order=2,
                       panel_order=None, fit_kwargs=None, progress=False):
    """Uncertainty budget of alpha, r (predict_neutral) and the Dalitz-plot parameters of
    a fit of the charged mode, from refits of the data in varied models.

    options: keyword arguments of pipidecay.Model for the central model (charged mode,
    without pipi_shifts), e.g. {"imax": 2, "lmax": 1, "M": 0.547862}. data: a Table
    (fitted by fit_table) or events (x, y) (fitted by fit). fixed: the fixed coefficients
    of every fit (default a00 = 1). order: of the Dalitz-plot parameters (the C-even ones
    a, b, d, f, g up to it are listed). alpha_order: of the neutral form alpha is taken
    from (predict_neutral). panel_order: of the numerical line (default the central
    panel order + 4; it moves only the three-body solver). fit_kwargs: further keyword
    arguments of fit_table or fit (e.g. nodes, acceptance). progress: a tqdm bar of the
    29 fits of the pi-pi band.

    The lines, each a refit of the same data:
      statistical  errors propagated from the central fit's covariance;
      pi-pi        the band of the refits in the 28 models with one pi-pi entry moved by
                   +-1 uncertainty (pipi_band(refit=...));
      numerical    the shift with the three-body solver at panel_order;
      model        the shift in the model with the other set of waves (lmax 2 for a
                   central lmax 1, else lmax 1: S+P against S+P+D) and in the model of
                   the other rescattering (two-body against three-body).
    Budget.total adds statistical, pi-pi and numerical in quadrature; Budget.model is the
    largest |shift| of the model variants, a spread of discrete choices quoted beside the
    total (not added to it, and not a Gaussian error).

    Returns a Budget. ValueError for options that are not a dict, that set pipi_shifts or
    charges (0, 0, 0), or that the model refuses; data that is neither a Table nor
    (x, y); an order other than 1, 2 or 3; fixed coefficients that are not channels of a
    variant; and whatever the fits refuse.
    """
    start_time = time.perf_counter()
    check_band_options(options, "the budget moves the pi-pi entries itself")
    if isinstance(order, bool) or order not in CHARGED_ORDERS:
        raise ValueError(f"order must be 1, 2 or 3, not {order!r}")
    if isinstance(data, Table):
        def refit(model, **kwargs):
            return fit_table(model, data, **kwargs)
    else:
        if not isinstance(data, (tuple, list)) or len(data) != 2:
            raise ValueError("data must be a Table (read_table) or events (x, y), not "
                             f"{type(data).__name__}")

        def refit(model, **kwargs):
            return fit(model, data[0], data[1], **kwargs)
    base = {k: v for k, v in options.items() if k not in ("pipi_shifts", "progress")}
    kwargs = dict(fit_kwargs or {})
    if "fixed" in kwargs:
        raise ValueError("give the fixed coefficients as fixed=, not in fit_kwargs")
    fixed = dict(fixed)

    model = Model(**base)
    if neutral_mode(model):
        raise ValueError("the budget is of a fit to the charged mode: options must not set "
                         "charges (0, 0, 0)")
    warn_if_literal(model, "uncertainty_budget")
    names = ["alpha", "r"] + [n for n in C_EVEN if _DEGREE[n] <= order]

    def check_fixed(m, what):
        for k in fixed:
            if isinstance(k, str) and not _CHANNEL.fullmatch(k):
                continue            # an extra such as "norm", checked by the fit
            channel_key(m, k, f"fixed coefficient of the {what}")

    check_fixed(model, "central model")

    def quantity(m, result):
        q = _quantities(m, model_coefficients(m, result), order, alpha_order, names)
        return [q[n] for n in names]

    # The band's central refit is the central fit of the budget.
    band_kwargs = {"fixed": fixed, **kwargs}
    def central_or_shifted(**o):
        # The band's central model is the one built above.
        return model if "pipi_shifts" not in o else Model(**o)

    band = pipi_band(base, quantity, progress=progress, model_factory=central_or_shifted,
                     refit=((data, band_kwargs) if isinstance(data, Table)
                            else (data[0], data[1], band_kwargs)))
    central_fit = band.central_fit
    valid = bool(band.valid)
    prediction = predict_neutral(model, central_fit, order=alpha_order)
    parameters = dalitz_parameters(model, central_fit, order=order)
    central = {"alpha": prediction.alpha, "r": prediction.r}
    central.update({n: parameters.values[n] for n in names[2:]})
    lines = [BudgetLine("statistical", "propagated from the fit's covariance",
                        {"alpha": prediction.alpha_error, "r": prediction.r_error,
                         **{n: parameters.errors[n] for n in names[2:]}})]
    lines.append(BudgetLine("pi-pi", "refits in the 28 models of the pi-pi band",
                            dict(zip(names, (float(e) for e in band.error))),
                            valid=bool(band.valid)))

    def variant(kind, label, changes):
        o = {**base, **changes}
        m = Model(**o)
        check_fixed(m, f"model of {label}")
        r = refit(m, fixed=fixed, **kwargs)
        q = _quantities(m, model_coefficients(m, r), order, alpha_order, names)
        return BudgetLine(kind, label, {n: q[n] - central[n] for n in names}, values=q,
                          options=m.options, chi2=r.chi2, ndf=r.ndf, pvalue=r.pvalue,
                          valid=bool(r.valid))

    o = model.options
    higher = o["panel_order"] + PANEL_ORDER_STEP if panel_order is None else panel_order
    lines.append(variant("numerical", f"panel order {higher} (central {o['panel_order']})",
                         {"panel_order": higher}))
    other_lmax = 2 if o["lmax"] == 1 else 1
    waves = {1: "S+P waves", 2: "S+P+D waves"}.get(other_lmax)
    lines.append(variant("model", f"{waves} (lmax {other_lmax})", {"lmax": other_lmax}))
    other = "two-body" if o["rescattering"] == "three-body" else "three-body"
    lines.append(variant("model", f"{other} rescattering", {"rescattering": other}))
    valid = valid and all(x.valid for x in lines)

    errors = [x for x in lines if x.kind in ("statistical", "pi-pi", "numerical")]
    total = {n: math.sqrt(sum(x.shifts[n] ** 2 for x in errors)) for n in names}
    spread = {n: max(abs(x.shifts[n]) for x in lines if x.kind == "model") for n in names}
    return Budget(names=names, central=central, lines=lines, total=total, model=spread,
                  fit=central_fit, options=model.options, valid=valid,
                  seconds=time.perf_counter() - start_time)


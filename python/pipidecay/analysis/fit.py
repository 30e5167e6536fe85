"""The fits: fit (events), fit_table (a table), fit_joint (several at once), on minimise.

Each checks its arguments, builds the costs of its data (costs.events_cost,
costs.table_cost), minimises their sum with minimise and adds what the kind of fit reports
beyond the minimum (the binned chi2 on grouped cells and its ndf, a table's chi2 and ndf),
the same checks of validity for every kind (_check_validity) and the record of what was
fitted (_record: the model's options, the inputs, the package's version).
"""

import math
import types

import numpy as np

from ._common import (channel_key, coefficient_vector, model_record, package_record,
                      parameter_name, parse_channel, warn_if_literal)
from .costs import NORMALISATION_NODES, TableCost, binned_statistic, events_cost, table_cost
from .minimise import _parameter_names, minimise
from .table import TABLE_NODES, Table

DEFAULT_FIXED = types.MappingProxyType({(0, 0): 1.0})
# Least effective size (sum w)^2 / sum w^2 of an accepted sample, as a share of the events
# it normalises: below it the sample's statistical error of the fitted coefficients,
# about sqrt(n / n_eff) of the reported error (which leaves it out), exceeds twice it.
MIN_SAMPLE_SHARE = 0.25


def _invalidate(result, why):
    """Marks result not valid, adding why to its reason."""
    result.reason = why if result.valid or not result.reason else f"{result.reason}; {why}"
    result.valid = False


def _check_validity(result, costs):
    """The checks every fit makes of its minimum, beyond the minimiser's own (which
    include that it moved from its start): no table's norm ended at its lower limit 0; no
    accepted sample is too small for the events it normalises (MIN_SAMPLE_SHARE)."""
    names = _parameter_names(costs)
    several = len(costs) > 1
    for k, (cost, extra_names) in enumerate(zip(costs, names)):
        where = f"part {k}: " if several else ""
        if isinstance(cost, TableCost):
            norm = extra_names[0]
            value, error = result.values[norm], result.errors[norm]
            if norm in result.free and value < 0.5 * error:
                # mu = 0 in every bin: the coefficients are then whatever the minimiser
                # left.
                _invalidate(result, f"{where}{norm} is at its lower limit 0 or within "
                            f"half an error of it ({value:.3g} +- {error:.3g}): the values "
                            "are not described by |A|^2 with a positive normalisation")
        acceptance = (getattr(cost, "inputs", None) or {}).get("acceptance") or {}
        if acceptance.get("kind") == "sample":
            n = cost.inputs["events"]
            size = acceptance["effective_size"]
            if size < MIN_SAMPLE_SHARE * n:
                _invalidate(result, f"{where}the accepted sample's effective size "
                            f"(sum w)^2 / sum w^2 = {size:.4g} is below a quarter of the "
                            f"{n} events it normalises: its statistical error of the "
                            f"coefficients, about {math.sqrt(n / max(size, 1e-300)):.3g} "
                            "times the errors reported, is not in them; use a larger "
                            "sample")
    return result


def _record(result, costs, models, joint=False):
    """What the fit was, as plain data in the result: the model's options (of each part
    for a joint fit), the inputs of the costs, the values held fixed, whether MINOS ran,
    and the package's version."""
    fixed = {parameter_name(k): float(v) for k, v in result.values.items()
             if k not in result.free}
    if joint:
        parts = [dict(getattr(cost, "inputs", None) or {"kind": type(cost).__name__},
                      model=model_record(model)) for cost, model in zip(costs, models)]
        result.inputs = {"kind": "joint", "parts": parts}
    else:
        result.model_options = model_record(models[0])
        result.inputs = dict(costs[0].inputs)
    result.inputs["fixed"] = fixed
    result.inputs["minos"] = result.minos is not None
    if result.constraints is not None:
        result.inputs["constraints"] = len(result.constraints)
    result.package = package_record()
    return result


def _start_dict(model, start):
    """start values in any form model.coefficients takes, as {(I, L): value}."""
    if start is None:
        return {}
    v = coefficient_vector(model, start, "the start values")
    if isinstance(start, dict):
        keys = {channel_key(model, k, "start value") for k in start}
        return {c: float(x) for c, x in zip(model.channels, v) if c in keys}
    return {tuple(c): float(x) for c, x in zip(model.channels, v)}


def _finish_binned(result, cost):
    """chi2, ndf and p-value of a binned fit on cells grouped to enough predicted events
    (see costs.group_cells); valid = False with the reason when ndf <= 0."""
    a = np.array([result.values[c] for c in cost.channels])
    e = np.array([result.values[x.name] for x in cost.extras]
                 if cost.extras else [], dtype=float)
    # A background fraction fixed by the caller is not among the extras.
    stat = binned_statistic(cost.binning.counts, cost.mu(a, e), cost.binning.used,
                            len(cost.binning.yedges) - 1, variance=cost.variance(a, e))
    result.chi2 = stat.chi2
    result.ndf = stat.cells - 1 - len(result.free)
    from scipy.stats import chi2 as chi2_distribution
    if result.ndf <= 0:
        result.pvalue = None
        why = (f"ndf = {result.ndf}: {stat.cells} groups of cells with enough predicted "
               f"events for {len(result.free)} free parameters")
        result.valid = False
        result.reason = why if result.reason is None else f"{why}; {result.reason}"
    else:
        result.pvalue = float(chi2_distribution.sf(result.chi2, result.ndf))
    result.bins = len(cost.binning.yedges) - 1
    return result


def fit(model, x, y, fixed=DEFAULT_FIXED, start=None, binned=False, bins=50, minos=False,
        normalisation_nodes=NORMALISATION_NODES, acceptance=None, background=None,
        background_fraction=None, background_bins=None, inputs=None, basis=None):
    """Fit the coefficients a[I][L] of model to the events (x, y).

    Unbinned (default): minimises -ln L = -sum_i ln p(x_i, y_i) with the density
        p = (1 - f) eps |A|^2 / integral eps |A|^2 + f b / integral b
    over the plot (without background -ln L = -sum ln |A_i|^2 + n ln integral eps |A|^2:
    the constant -sum ln eps_i is left out). Binned: bins x bins cells over the plot's
    bounding box, minimises the Poisson likelihood ratio
    2 sum_b (mu_b - n_b + n_b ln(n_b / mu_b)) with mu_b the share of the sample that the
    density puts into cell b (integrated over the part of the cell inside the plot). The
    reported .chi2, .ndf and .pvalue of a binned fit are those of the cells grouped to at
    least 5 predicted events (costs.group_cells): ndf = groups - 1 - free parameters, and a
    fit with ndf <= 0 is not valid; where an accepted sample or a background sample
    makes the prediction, its statistical variance enters that chi2
    (costs.binned_statistic).

    fixed: {(I, L) or "aIL": value} of the coefficients held fixed (the likelihood does
    not see the overall scale of a, so at least one must be fixed at a non-zero value).
    start: start values of the free coefficients in any form model.coefficients takes
    (default 0.5 for every free one); a dict may also hold "background", the start of a
    free background fraction (default 0.1). MINOS errors with minos=True. The minimiser is
    iminuit's MIGRAD followed by HESSE. normalisation_nodes: nodes per panel of the
    normalisation integral, an integer from 12 to 128.
    acceptance: None, an accepted phase-space sample (x_mc, y_mc) or (x_mc, y_mc, w_mc),
    a function eps(x, y) or an AcceptanceMap (see the acceptance module).
    background: None, a function b(x, y) >= 0, a sample (x_b, y_b) or "acceptance"
    (background flat in phase space before the detector: its observed density is the
    acceptance itself) (see the background module); background_fraction: None fits f in
    [0, 1) (reported under "background" in .values, .errors, .free and .extras), a number
    in [0, 1) fixes it. background_bins: cells per direction of the histograms that turn
    a background sample (and, with a background, an accepted sample) into a density at
    the events of an unbinned fit (default sqrt(n / 100) between 2 and 50: see the
    background module).
    For many fits of one model with the same options (toys): inputs, a costs.FitInputs
    prepared for this model, acceptance, background and binning, keeps the
    normalisation and the cells' integrals from fit to fit; basis, model.basis(x, y)
    when it is already at hand, is not evaluated again. Neither changes the result.

    Returns a FitResult: .values and .errors ({(I, L): float} for every channel, fixed
    ones with error 0, and "background" when fitted), .free (free channels in channel
    order, then "background"), .covariance and .correlation (over .free), .nll or .chi2,
    .ndf and .pvalue, .valid and .reason, .minuit, .minos; a binned result also has .bins.

    ValueError for events that are not real finite numbers or lie outside the plot (the
    first named), an empty sample, no more events than free parameters, unknown channels
    or non-finite values in fixed, no fixed non-zero coefficient, bins not an integer in
    1..1000 (or more cells than the quadrature can hold), normalisation_nodes out of range,
    an acceptance or background of the wrong form or with negative or non-finite values,
    events where the acceptance is 0, background_fraction outside [0, 1), inputs
    prepared for another model or other options, a basis of the wrong shape.
    """
    warn_if_literal(model, "fit")
    fixed = {channel_key(model, k, "fixed coefficient"): v for k, v in dict(fixed).items()}
    extra_start = {}
    if isinstance(start, dict) and "background" in start:
        start = dict(start)
        extra_start["background"] = start.pop("background")
    start = dict(_start_dict(model, start), **extra_start)
    cost = events_cost(model, x, y, acceptance=acceptance, background=background,
                       background_fraction=background_fraction, binned=binned, bins=bins,
                       normalisation_nodes=normalisation_nodes,
                       background_bins=background_bins, inputs=inputs, basis=basis)
    result = minimise([cost], fixed, start=start, minos=minos)
    if binned:
        _finish_binned(result, cost)
    _check_validity(result, [cost])
    return _record(result, [cost], [model])


_EVENT_KEYS = {"model", "x", "y", "acceptance", "background", "background_fraction",
               "binned", "bins", "normalisation_nodes", "background_bins"}


def fit_table(model, table, fixed=DEFAULT_FIXED, start=None, minos=False,
              nodes=TABLE_NODES):
    """Fit of the coefficients a[I][L] and the normalisation to a table.

    Minimises chi2 = (d - mu)^T V^-1 (d - mu), mu_b = norm * integral over (bin b and the
    plot) of |A|^2 (over the rectangle's area for densities), by minimise (MIGRAD,
    HESSE, MINOS with minos=True).

    model: the amplitude model; table: a Table (read_table); fixed: {(I, L) or "aIL":
    value} of the coefficients held fixed (chi2 sees only norm * a a^T, so at least one
    coefficient must be fixed at a non-zero value), and "norm" to fix the normalisation;
    start: {(I, L) or "aIL": value} start values of free coefficients (default 0.5; the
    start of norm is the weighted least-squares norm at the start coefficients); nodes:
    nodes per panel of the bin integrals.

    Returns a FitResult: .values and .errors over the channels and "norm", .free, the
    covariance and correlation over .free, .chi2, .ndf = bins - free coefficients - 1
    (bins - free coefficients when norm is fixed), .pvalue = P(chi2' > chi2) for ndf
    degrees of freedom, .valid and .reason (not valid also when norm ends at its limit
    0, or when MIGRAD ends at its start values: see _check_validity). The minimiser works
    on norm over its start value (.minuit is in those units; see minimise).

    ValueError for a table that is not a Table, a singular or non-positive-definite
    covariance, a bin wholly outside the plot, unknown channels, and whatever
    minimise refuses (e.g. no more bins than free parameters).
    """
    from scipy import stats

    warn_if_literal(model, "fit_table")
    if not isinstance(table, Table):
        raise ValueError(f"table must be a pipidecay.Table (see read_table), not "
                         f"{type(table).__name__}")
    channels = [tuple(c) for c in model.channels]
    a0 = np.full(len(channels), 0.5)
    for source, what in ((start or {}, "start value"), (dict(fixed), "fixed coefficient")):
        for key, value in dict(source).items():
            if key == "norm":
                continue
            c = channel_key(model, key, what)
            a0[channels.index(c)] = float(value)
    cost = TableCost(model, table, nodes, start=a0)
    result = minimise([cost], fixed, start=start, minos=minos)
    a = np.array([result.values[c] for c in channels])
    result.chi2 = cost.value(a, np.array([result.values["norm"]]))
    result.ndf = len(table) - len(result.free)
    result.nll = None
    result.pvalue = float(stats.chi2.sf(result.chi2, result.ndf)) if result.ndf > 0 else None
    _check_validity(result, [cost])
    return _record(result, [cost], [model])


def fit_joint(parts, fixed=DEFAULT_FIXED, start=None, minos=False, constraints=()):
    """Fit one coefficient vector to several data sets at once.

    parts: a list of dicts, each either a sample of events
        {"model": m, "x": x, "y": y, "acceptance": ..., "background": ...,
         "background_fraction": ..., "binned": False, "bins": 50,
         "normalisation_nodes": 24}
    (keys as the arguments of fit; only model, x and y are required) or a table
        {"model": m, "table": T}   (T from read_table).
    All parts share the coefficients: channels are matched by (I, L), a channel missing
    in one model is absent there; the -ln L of the samples and chi2 / 2 of the tables (and
    binned samples) are added. Extras of several parts with the same name get a suffix
    _k, k the index of the part (e.g. "background_0", "norm_1"). A table's norm starts at
    its weighted least-squares value at the start coefficients (as in fit_table).
    fixed, start: {(I, L) or "aIL" or extra name: value}. constraints: [(function, value,
    error)] Gaussian constraints on functions of the coefficient vector (aligned with the
    result's .channels, the union of the parts' channels in order of first appearance),
    each adding ((function(a) - value) / error)^2 / 2 to -ln L.

    Returns a FitResult as minimise does (.nll the sum of the samples' -ln L, .chi2 of the
    tables and binned samples; .constraints the fitted values of the constrained
    functions). ValueError for an empty list, a part of neither form or with unknown keys,
    and everything fit refuses.
    """
    parts = list(parts)
    if not parts:
        raise ValueError("fit_joint needs at least one part")
    costs, models = [], []
    for k, part in enumerate(parts):
        if not isinstance(part, dict) or "model" not in part:
            raise ValueError(f"part {k}: expected a dict with a \"model\" and either "
                             "\"x\" and \"y\" or \"table\"")
        model = part["model"]
        if "table" in part:
            if set(part) != {"model", "table"}:
                raise ValueError(f"part {k}: a table part takes only \"model\" and "
                                 f"\"table\", got {sorted(part)}")
            costs.append(table_cost(model, part["table"],
                                    start=_table_start(model, start, fixed)))
            models.append(model)
            continue
        unknown = set(part) - _EVENT_KEYS
        if unknown or "x" not in part or "y" not in part:
            raise ValueError(f"part {k}: an events part takes \"model\", \"x\", \"y\" and "
                             f"optionally {sorted(_EVENT_KEYS - {'model', 'x', 'y'})}; got "
                             f"{sorted(part)}")
        warn_if_literal(model, "fit_joint")
        options = {key: v for key, v in part.items() if key not in ("model", "x", "y")}
        try:
            costs.append(events_cost(model, part["x"], part["y"], **options))
        except ValueError as e:
            raise ValueError(f"part {k}: {e}") from None
        models.append(model)
    result = minimise(costs, fixed, start=start, minos=minos, constraints=constraints)
    if any(hasattr(cost, "binning") for cost in costs) and result.ndf is not None:
        _joint_binned_ndf(result, costs)
    _check_validity(result, costs)
    return _record(result, costs, models, joint=True)


def _table_start(model, start, fixed):
    """Coefficients of a table part's model at the fit's start (0.5 where neither start
    nor fixed names a channel), at which its norm starts from the least-squares value."""
    channels = [tuple(c) for c in model.channels]
    a0 = np.full(len(channels), 0.5)
    for values in (start or {}, fixed or {}):
        for key, value in dict(values).items():
            try:
                c = parse_channel(key, "start value")
            except ValueError:
                continue            # an extra by name, or refused later by minimise
            try:
                v = float(value)
            except (TypeError, ValueError):
                continue            # refused with its reason by minimise
            if c in channels and np.isfinite(v):
                a0[channels.index(c)] = v
    return a0


def _joint_binned_ndf(result, costs):
    """chi2, ndf and p-value of a fit of tables and binned samples with the binned
    samples' cells grouped as in a binned fit (tables count bin by bin)."""
    from scipy.stats import chi2 as chi2_distribution

    names = _parameter_names(costs)
    chi2, dof = 0.0, 0
    for cost, extra_names in zip(costs, names):
        a = np.array([result.values[c] for c in cost.channels])
        e = np.array([result.values[n] for n in extra_names], dtype=float)
        if hasattr(cost, "binning"):
            b = cost.binning
            stat = binned_statistic(b.counts, cost.mu(a, e), b.used, len(b.yedges) - 1,
                                    variance=cost.variance(a, e))
            chi2 += stat.chi2
            dof += stat.cells - int(getattr(cost, "ndf_offset", 0))
        else:
            chi2 += float(cost.value(a, e))
            dof += int(cost.points) - int(getattr(cost, "ndf_offset", 0))
    result.chi2 = chi2
    result.ndf = dof - len(result.free)
    if result.ndf <= 0:
        result.pvalue = None
        why = f"ndf = {result.ndf} for {len(result.free)} free parameters"
        result.valid = False
        result.reason = why if result.reason is None else f"{why}; {result.reason}"
    else:
        result.pvalue = float(chi2_distribution.sf(chi2, result.ndf))

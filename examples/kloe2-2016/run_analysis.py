#!/usr/bin/python3
"""The KLOE-2 2016 eta -> pi+ pi- pi0 Dalitz plot fitted: model variants, Dalitz-plot
parameters, the neutral-mode predictions, their uncertainty budget and the figures.

From the top of the source tree, after `bash scripts/run_tests.sh` (the package of
build-tests/python):

    PYTHONPATH=build-tests/python /usr/bin/python3 examples/kloe2-2016/run_analysis.py \\
        [--figures DIR] [--json FILE] [--no-budget]

prints everything to standard output; the figures (kloe2_slices.png, kloe2_pull_map.png)
go into DIR (default: kloe2-2016-figures in the working folder); --json writes the
printed numbers as one JSON object.
"""

import argparse
import json
import math
import pathlib
import sys
import time

import numpy as np

import pipidecay
from pipidecay.analysis.table import bin_integrals

HERE = pathlib.Path(__file__).resolve().parent
RECORD = HERE / "dalitz_371.yaml"
M_ETA = 0.547862
# The experiment's own polynomial fit to these data (arXiv:1601.06985; the C-odd c, e,
# h, l consistent with zero), central values.
KLOE_POLYNOMIAL = {"a": -1.095, "b": 0.145, "d": 0.081, "f": 0.141, "g": -0.044}
PARAMETERS = ("a", "b", "d", "f", "g")
# Published values of alpha, with their references (docs/measurement.md cites them).
PUBLISHED_ALPHA = (
    ("Crystal Ball at BNL-AGS (measured)", -0.031, 0.004),
    ("JPAC 2015, arXiv:1505.01715 (dispersive)", -0.022, 0.004),
    ("JPAC 2016, arXiv:1608.01447 (dispersive)", -0.025, 0.004),
)
VARIANTS = (
    ("three-body S+P", {"rescattering": "three-body", "lmax": 1}),
    ("three-body S+P+D", {"rescattering": "three-body", "lmax": 2}),
    ("two-body S+P", {"rescattering": "two-body", "lmax": 1}),
    ("two-body S+P+D", {"rescattering": "two-body", "lmax": 2}),
)
CENTRAL = VARIANTS[0]


def options(changes):
    return {"imax": 2, "M": M_ETA, **changes}


def fit_variants(table):
    """{label: (model, result, Dalitz-plot parameters, prediction)} of the variants."""
    out = {}
    for label, changes in VARIANTS:
        model = pipidecay.Model(**options(changes))
        result = pipidecay.fit_table(model, table)
        if not result.valid:
            raise SystemExit(f"the fit of {label} is not valid: {result.reason}")
        parameters = pipidecay.dalitz_parameters(model, result, order=3)
        prediction = pipidecay.predict_neutral(model, result)
        out[label] = (model, result, parameters, prediction)
    return out


def report(table, fits, budget):
    """The printed lines and the JSON record of the analysis."""
    central = fits[CENTRAL[0]][0]
    lines = [f"record: {RECORD.name}, {len(table)} bins of {table.value_label} in "
             f"{table.x_label}, {table.y_label} (one error per bin)",
             f"model: M = {central.M} GeV, pion masses {central.masses} GeV, {central.solver} "
             f"three-body solver at panel order {central.options['panel_order']}, error "
             f"estimate of G^ {central.error_estimate:.1e}", ""]
    record = {"bins": len(table), "fits": {}, "kloe_polynomial": KLOE_POLYNOMIAL}

    lines.append("fits (a00 = 1 fixed, norm free):")
    lines.append(f"  {'model':18s} {'chi2 / ndf':>16s} {'chi2/ndf':>9s} {'p-value':>9s}  "
                 "coefficients")
    for label, (model, r, _, _) in fits.items():
        coefficients = ", ".join(f"a{c[0]}{c[1]} = {r.values[c]:.4g} +- {r.errors[c]:.2g}"
                                 for c in r.free_channels())
        lines.append(f"  {label:18s} {r.chi2:9.1f} / {r.ndf:<5d} {r.chi2 / r.ndf:9.3f} "
                     f"{r.pvalue:9.3g}  {coefficients}")
        record["fits"][label] = {"chi2": r.chi2, "ndf": r.ndf, "pvalue": r.pvalue,
                                 "free": [f"a{c[0]}{c[1]}" for c in r.free_channels()],
                                 "values": {f"a{c[0]}{c[1]}": r.values[c]
                                            for c in r.channels},
                                 "errors": {f"a{c[0]}{c[1]}": r.errors[c]
                                            for c in r.channels},
                                 "norm": r.values["norm"]}
    lines.append("")

    lines.append("Dalitz-plot parameters (order 3; c, e, h, l vanish for a C-even |A|^2), "
                 "statistical errors:")
    lines.append(f"  {'model':18s} " + " ".join(f"{k:>17s}" for k in PARAMETERS))
    for label, (_, _, p, _) in fits.items():
        lines.append(f"  {label:18s} " + " ".join(
            f"{p.values[k]:+9.4f} +- {p.errors[k]:.4f}" for k in PARAMETERS))
        record["fits"][label]["dalitz"] = {k: [p.values[k], p.errors[k]] for k in PARAMETERS}
    lines.append(f"  {'KLOE-2 polynomial':18s} " + " ".join(
        f"{KLOE_POLYNOMIAL[k]:+9.3f}{'':8s}" for k in PARAMETERS))
    for label, (_, _, p, _) in fits.items():
        lines.append(f"  {label:18s} " + " ".join(
            f"{(p.values[k] - KLOE_POLYNOMIAL[k]) / p.errors[k]:+9.1f} sigma{'':2s}"
            for k in PARAMETERS) + "   (fit - KLOE-2) / statistical error")
    lines.append("")

    lines.append("neutral mode predicted from each fit (alpha of N (1 + 2 alpha Z); r = "
                 "Gamma(3pi0) / Gamma(pi+pi-pi0)), statistical errors:")
    for label, (_, _, _, q) in fits.items():
        lines.append(f"  {label:18s} alpha = {q.alpha:+.4f} +- {q.alpha_error:.4f}   "
                     f"r = {q.r:.4f} +- {q.r_error:.4f}")
        record["fits"][label]["prediction"] = q.to_json()
    lines.append("")

    if budget is not None:
        lines.append(f"uncertainty budget of the {CENTRAL[0]} fit ({budget.seconds:.1f} s):")
        lines += ["  " + line for line in budget.text_lines()]
        lines.append("  total: statistical, pi-pi and numerical in quadrature; model "
                     "spread: the largest |shift| of the variants, not added")
        lines.append("  result: " + "; ".join(
            f"{n} = {budget.central[n]:.4g} +- {budget.total[n]:.2g} "
            f"(model {budget.model[n]:.2g})"
            for n in ("alpha", "r")))
        record["budget"] = budget.to_json()
        alpha, error = budget.central["alpha"], budget.total["alpha"]
        lines.append("")
        lines.append(f"alpha of the {CENTRAL[0]} fit against published values, (this - "
                     "published) / sqrt(total^2 + published error^2), the model spread "
                     "not included:")
        for label, value, published_error in PUBLISHED_ALPHA:
            pull = (alpha - value) / math.hypot(error, published_error)
            lines.append(f"  {label:42s} {value:+.3f} +- {published_error:.3f}   "
                         f"{pull:+.1f} sigma")
    return lines, record


def figures(table, fits, directory):
    """kloe2_slices.png (data against the fits in the 17 Y slices, with pulls) and
    kloe2_pull_map.png (the pulls over the plot), written into directory."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    xc = 0.5 * (table.x_low + table.x_high)
    shown = [CENTRAL[0], VARIANTS[1][0]]
    colours = {CENTRAL[0]: "tab:red", VARIANTS[1][0]: "tab:blue"}
    mu = {}
    for label in shown:
        model, result, _, _ = fits[label]
        mu[label] = result.values["norm"] * bin_integrals(model, table, result.coefficients())
    pulls = {label: (table.values - mu[label]) / table.errors for label in shown}

    slices = sorted(set(np.round(table.y_low, 6)))
    columns = 5
    rows = math.ceil(len(slices) / columns)
    fig = plt.figure(figsize=(3.2 * columns, 3.3 * rows))
    outer = fig.add_gridspec(rows, columns, hspace=0.22, wspace=0.3, top=0.93)
    for k, y0 in enumerate(slices):
        row, col = divmod(k, columns)
        inner = outer[row, col].subgridspec(2, 1, height_ratios=[3, 1], hspace=0.05)
        top = fig.add_subplot(inner[0])
        bottom = fig.add_subplot(inner[1], sharex=top)
        sel = np.round(table.y_low, 6) == y0
        order = np.argsort(xc[sel])
        x = xc[sel][order]
        top.errorbar(x, table.values[sel][order], table.errors[sel][order], fmt="k.", ms=3,
                     elinewidth=0.8, label="KLOE-2")
        for label in shown:
            top.plot(x, mu[label][sel][order], "-", color=colours[label], lw=1.0,
                     label=label)
            bottom.plot(x, pulls[label][sel][order], ".", color=colours[label], ms=3)
        bottom.axhline(0.0, color="0.5", lw=0.6)
        bottom.set_ylim(-4.5, 4.5)
        y1 = table.y_high[sel][0]
        top.text(0.5, 0.97, f"{y0:.1f} < Y < {y1:.1f}", transform=top.transAxes,
                 ha="center", va="top", fontsize=8)
        top.tick_params(labelbottom=False, labelsize=7)
        bottom.tick_params(labelsize=7)
        if col == 0:
            top.set_ylabel("N / N0", fontsize=8)
            bottom.set_ylabel("pull", fontsize=8)
        if row == rows - 1 or k + columns >= len(slices):
            bottom.set_xlabel("X", fontsize=8)
        if k == 0:
            top.legend(fontsize=6, loc="lower center", frameon=False)
    fig.suptitle("KLOE-2 2016, eta -> pi+ pi- pi0: data against the fits in the Y slices "
                 "of the record; pulls (data - fit) / error", fontsize=11, y=0.96)
    fig.savefig(directory / "kloe2_slices.png", dpi=90, bbox_inches="tight")
    plt.close(fig)

    # The pull map: the bins lie on a grid of X edges (odd multiples of 1/31) and Y
    # edges (tenths).
    xe = np.unique(np.round(np.concatenate([table.x_low, table.x_high]), 9))
    ye = np.unique(np.round(np.concatenate([table.y_low, table.y_high]), 9))
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6), sharey=True)
    model = fits[CENTRAL[0]][0]
    ymin, ymax = model.y_range()
    yy = np.linspace(ymin, ymax, 400)
    lo, hi = model.x_range(yy)
    for ax, label in zip(axes, shown):
        grid_values = np.full((len(ye) - 1, len(xe) - 1), np.nan)
        i = np.searchsorted(xe, np.round(table.x_low, 9))
        j = np.searchsorted(ye, np.round(table.y_low, 9))
        grid_values[j, i] = pulls[label]
        mesh = ax.pcolormesh(xe, ye, np.clip(grid_values, -4, 4), cmap="RdBu_r",
                             vmin=-4, vmax=4)
        ax.plot(lo, yy, "k-", lw=0.8)
        ax.plot(hi, yy, "k-", lw=0.8)
        chi2 = fits[label][1].chi2
        ax.set_title(f"{label}: chi2 / ndf = {chi2:.1f} / {fits[label][1].ndf}", fontsize=10)
        ax.set_xlabel("X")
        ax.set_aspect("equal")
    axes[0].set_ylabel("Y")
    fig.colorbar(mesh, ax=axes, label="pull (data - fit) / error, clipped at +-4",
                 shrink=0.9)
    fig.savefig(directory / "kloe2_pull_map.png", dpi=90, bbox_inches="tight")
    plt.close(fig)
    return [directory / "kloe2_slices.png", directory / "kloe2_pull_map.png"]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--figures", default="kloe2-2016-figures", metavar="DIR",
                   help="folder of the figures (default kloe2-2016-figures)")
    p.add_argument("--json", metavar="FILE", help="write the numbers as JSON into FILE")
    p.add_argument("--no-budget", action="store_true", help="leave out the budget")
    args = p.parse_args(argv)
    start = time.perf_counter()
    table = pipidecay.read_table(RECORD)
    fits = fit_variants(table)
    budget = None
    if not args.no_budget:
        budget = pipidecay.uncertainty_budget(options(CENTRAL[1]), table, progress=False)
    lines, record = report(table, fits, budget)
    paths = figures(table, fits, args.figures)
    lines.append("figures: " + ", ".join(str(path) for path in paths))
    lines.append(f"done in {time.perf_counter() - start:.1f} s")
    print("\n".join(lines))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1, allow_nan=False, default=float)
    return 0


if __name__ == "__main__":
    sys.exit(main())

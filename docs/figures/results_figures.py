"""The figure of docs/results.md: propagated errors against the spread of refitted toys.

    PYTHONPATH=build-tests/python /usr/bin/python3 docs/figures/results_figures.py docs/figures

writes results_toys.png into the given folder and prints the numbers quoted in the page.
About a quarter of a minute on two cores.
"""

import sys
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import pipidecay  # noqa: E402


def toys(model, truth, events, n, order):
    """Refits of n pseudo-data samples: Dalitz-plot parameters, a20 / a11, and their
    propagated errors (linear)."""
    rows = []
    for seed in range(n):
        x, y = pipidecay.generate(model, truth, events, seed=1000 + seed)
        r = pipidecay.fit(model, x, y, start=truth)
        if not r.valid:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", pipidecay.DalitzParametrisationWarning)
            p = pipidecay.dalitz_parameters(model, r, order=order)
        ratio, cov = r.propagate(lambda a: a[2] / a[1])
        rows.append({"a": p.values["a"], "sa": p.errors["a"], "Na": p.products["Na"],
                     "sNa": p.product_errors["Na"], "N": p.values["N"], "sN": p.errors["N"],
                     "r": ratio, "sr": float(np.sqrt(cov[0, 0]))})
    return {k: np.array([row[k] for row in rows]) for k in rows[0]}


def panel(ax, values, sigma, centre, label):
    spread = np.std(values, ddof=1)
    lo, hi = np.percentile(values, [0.5, 99.5])
    width = hi - lo
    bins = np.linspace(lo - 0.1 * width, hi + 0.1 * width, 31)
    ax.hist(values, bins=bins, color="0.75", label=f"{len(values)} refitted toys")
    grid = np.linspace(bins[0], bins[-1], 400)
    scale = len(values) * (bins[1] - bins[0])
    ax.plot(grid, scale * np.exp(-0.5 * ((grid - centre) / sigma) ** 2)
            / (sigma * np.sqrt(2 * np.pi)), "k-", label="Gaussian of the propagated error")
    ax.set_xlabel(label)
    ax.set_title(f"std {spread:.3g}, propagated {sigma:.3g}", fontsize=9)
    ax.legend(fontsize=7, loc="upper left")
    print(f"{label:28s} std of toys {spread:.4g}   mean propagated error {sigma:.4g}")


def main(folder):
    model = pipidecay.Model(rescattering="two-body", imax=2, lmax=1)
    clear = toys(model, {(0, 0): 1.0, (1, 1): 0.8, (2, 0): -0.45}, 3000, 200, order=2)
    small_n = toys(model, {(0, 0): 1.0, (1, 1): 0.5, (2, 0): -0.45}, 5000, 100, order=3)
    weak = np.abs(small_n["N"]) < 3 * small_n["sN"]
    print(f"N compatible with 0 (|N| < 3 sigma) in {int(weak.sum())} of {len(weak)} toys")

    fig, axes = plt.subplots(1, 3, figsize=(13, 3.8))
    panel(axes[0], clear["a"], np.mean(clear["sa"]), np.mean(clear["a"]),
          "Dalitz a (order 2), a11 = 0.8")
    panel(axes[1], clear["r"], np.mean(clear["sr"]), np.mean(clear["r"]), "a20 / a11")
    panel(axes[2], small_n["Na"], np.mean(small_n["sNa"]), np.mean(small_n["Na"]),
          "N a (order 3), a11 = 0.5: N ~ 0")
    fig.tight_layout()
    fig.savefig(f"{folder}/results_toys.png", dpi=110)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")

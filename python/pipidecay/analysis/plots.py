"""Figures of a fit: data against the fitted density in x and y with pulls, and the
Dalitz-plot density with the boundary of the plot. matplotlib's object API on the Agg
backend (no display needed)."""

import os

import numpy as np

from .quadrature import box, plot_rule


def _expected(model, a, edges, axis, n_events):
    """Events the fitted |A|^2 puts into each bin of x (axis 0) or y (axis 1)."""
    kw = {"x_edges": edges[1:-1]} if axis == 0 else {"y_edges": edges[1:-1]}
    rule = plot_rule(model, 8, **kw)
    f = np.abs(np.asarray(model.amplitude(rule.x, rule.y, a))) ** 2 * rule.w
    coord = rule.x if axis == 0 else rule.y
    index = np.clip(np.searchsorted(edges, coord) - 1, 0, len(edges) - 2)
    share = np.bincount(index, weights=f, minlength=len(edges) - 1)
    return n_events * share / f.sum()


def fit_figures(model, x, y, result, directory, bins=40):
    """Writes projection_x.png, projection_y.png (data, fit and pulls) and dalitz.png
    (density of the events with the boundary) into directory; returns their paths."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    os.makedirs(directory, exist_ok=True)
    a = result.coefficients()
    (xmin, xmax), (ymin, ymax) = box(model)
    paths = []
    for axis, name, lo, hi, data in ((0, "x", xmin, xmax, x), (1, "y", ymin, ymax, y)):
        edges = np.linspace(lo, hi, bins + 1)
        counts, _ = np.histogram(data, bins=edges)
        mu = _expected(model, a, edges, axis, len(data))
        centres = 0.5 * (edges[1:] + edges[:-1])
        with np.errstate(divide="ignore", invalid="ignore"):
            pulls = np.where(mu > 0, (counts - mu) / np.sqrt(mu), 0.0)
        fig = Figure(figsize=(6, 5))
        FigureCanvasAgg(fig)
        top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
        top.errorbar(centres, counts, yerr=np.sqrt(counts), fmt="o", ms=3, color="k",
                     label="events")
        top.step(edges, np.append(mu, mu[-1]), where="post", color="C0", label="fit")
        top.set_ylabel("events per bin")
        top.legend()
        bottom.bar(centres, pulls, width=edges[1] - edges[0], color="C1")
        bottom.axhline(0.0, color="k", lw=0.5)
        bottom.set_xlabel(name)
        bottom.set_ylabel("pull")
        path = os.path.join(directory, f"projection_{name}.png")
        fig.savefig(path, dpi=100)
        paths.append(path)

    fig = Figure(figsize=(6, 5))
    FigureCanvasAgg(fig)
    ax = fig.subplots()
    h = ax.hist2d(x, y, bins=bins, range=[[xmin, xmax], [ymin, ymax]], cmap="viridis",
                  cmin=1)
    fig.colorbar(h[3], ax=ax, label="events per bin")
    yy = np.linspace(ymin, ymax, 400)
    xlo, xhi = (np.asarray(v) for v in model.x_range(yy))
    ax.plot(np.concatenate([xlo, xhi[::-1], xlo[:1]]), np.concatenate([yy, yy[::-1], yy[:1]]),
            color="r", lw=1)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title("Dalitz plot")
    path = os.path.join(directory, "dalitz.png")
    fig.savefig(path, dpi=100)
    paths.append(path)
    return paths

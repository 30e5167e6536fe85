"""Figures of a fit: projections in x and y with pulls, and Dalitz plots of data and fit.

Data against the fitted density in x and y with pulls (and further fits overlaid), and
the Dalitz plot of the events, of the fitted density and of the pulls cell by cell.
matplotlib's object API on the Agg backend (no display needed)."""

import os
from dataclasses import dataclass, field

import numpy as np

from .acceptance import Acceptance
from .background import Background
from .quadrature import box

# Nodes per panel of the quadrature of the fitted density over each bin (bin contents to
# about 1e-8 where the boundary cuts a bin, as in a binned fit).
_PROJECTION_NODES = 8
_MAP_NODES = 8
# Pulls shown on the colour scale of the pull map.
_PULL_RANGE = 4.0


@dataclass
class FitFigures:
    """The figures of fit_figures: .figures {"projection_x", "projection_y", "dalitz"} ->
    matplotlib Figure; .paths the PNG files written, in that order (empty without a
    directory). fig["dalitz"] is fig.figures["dalitz"]."""

    figures: dict
    paths: list = field(default_factory=list)

    def __getitem__(self, name):
        return self.figures[name]


class _Expected:
    """Events each cell of a grid expects from a fit: the signal share (integral of
    eps |A|^2 over the cell, by the acceptance's own bin integrals as in a binned fit)
    and the background share, mixed with the background fraction."""

    def __init__(self, model, result, n_events, acceptance, background,
                 background_fraction):
        if hasattr(result, "check_model"):
            result.check_model(model, "fit_figures", stacklevel=3)
        self.a = np.asarray(result.coefficients(), dtype=float)
        self.n = n_events
        self.acceptance = Acceptance(model, acceptance)
        self.background = None if background is None else \
            Background(model, background, _PROJECTION_NODES, acceptance=self.acceptance)
        if background_fraction is None:
            background_fraction = result.values.get("background", 0.0) \
                if background is not None else 0.0
        self.f = float(background_fraction)

    def __call__(self, xedges, yedges, nodes):
        shape = (len(xedges) - 1, len(yedges) - 1)
        rb = self.acceptance.bin_normalisations(xedges, yedges, nodes)
        q = np.einsum("bkl,k,l->b", rb, self.a, self.a)
        total = q.sum()
        if not total > 0.0 or not np.isfinite(total):
            raise ValueError("the fitted density vanishes on the plot (or is not finite): "
                             "nothing to draw")
        shares = q / total
        if self.background is not None:
            back = np.asarray(self.background.cell_shares(xedges, yedges, nodes), float)
            shares = (1.0 - self.f) * shares + self.f * back / back.sum()
        return (self.n * shares).reshape(shape)


def _boundary(model):
    (_, _), (ymin, ymax) = box(model)
    yy = np.linspace(ymin, ymax, 400)
    xlo, xhi = (np.asarray(v) for v in model.x_range(yy))
    return (np.concatenate([xlo, xhi[::-1], xlo[:1]]),
            np.concatenate([yy, yy[::-1], yy[:1]]))


def fit_figures(model, x, y, result, directory=None, bins=40, overlay=None,
                acceptance=None, background=None, background_fraction=None):
    """Figures of a fit of model to the events (x, y).

    projection_x, projection_y: the events in bins of x (of y) with Poisson errors, the
      events the fit expects in each bin (its density integrated over the part of the bin
      inside the plot), and the pulls (n - mu) / sqrt(mu) below; further fits drawn in the
      same projection with overlay, a list of (label, model, result) (each expects the
      same number of events, through the same acceptance and background).
    dalitz: three panels over bins x bins cells of the plot's bounding box: the events,
      the events the fit expects per cell and the pull map (n - mu) / sqrt(mu) (cells
      with mu < 1 left blank; colours clipped at +-4), each with the plot's boundary.

    The fitted density is |A|^2 of result.coefficients() times the acceptance, given as
    to fit: a function eps(x, y) or an AcceptanceMap (integrated by quadrature), or an
    accepted phase-space sample (x, y) or (x, y, w) (|A|^2 summed over it); with a
    background as given to fit (a function b(x, y) or a sample (x, y)) mixed in at
    background_fraction (default: the fit's result.values["background"], or 0).

    directory: when given, the figures are also written there as projection_x.png,
    projection_y.png and dalitz.png (the directory is created).

    Returns a FitFigures: .figures {name: matplotlib Figure} and .paths (the files
    written). ValueError for bins < 1, an acceptance or background of another form, and a
    fitted density that vanishes on the plot; OSError when a file cannot be written.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)) or bins < 1:
        raise ValueError(f"bins must be a positive integer, not {bins!r}")
    x = np.asarray(x, dtype=float).ravel()
    y = np.asarray(y, dtype=float).ravel()
    n = len(x)
    fits = [("fit", _Expected(model, result, n, acceptance, background,
                              background_fraction))]
    for label, other_model, other_result in overlay or ():
        fits.append((str(label), _Expected(other_model, other_result, n, acceptance,
                                           background, None)))
    (xmin, xmax), (ymin, ymax) = box(model)
    figures = {}
    for axis, name, lo, hi, data in ((0, "x", xmin, xmax, x), (1, "y", ymin, ymax, y)):
        edges = np.linspace(lo, hi, bins + 1)
        counts, _ = np.histogram(data, bins=edges)
        centres = 0.5 * (edges[1:] + edges[:-1])
        fig = Figure(figsize=(6, 5))
        FigureCanvasAgg(fig)
        top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
        top.errorbar(centres, counts, yerr=np.sqrt(counts), fmt="o", ms=3, color="k",
                     label="events")
        width = (edges[1] - edges[0]) / len(fits)
        for k, (label, expected) in enumerate(fits):
            grid = (edges, np.array([ymin, ymax])) if axis == 0 else \
                (np.array([xmin, xmax]), edges)
            mu = expected(*grid, _PROJECTION_NODES).ravel()
            top.step(edges, np.append(mu, mu[-1]), where="post", color=f"C{k}", label=label)
            with np.errstate(divide="ignore", invalid="ignore"):
                pulls = np.where(mu > 0, (counts - mu) / np.sqrt(mu), 0.0)
            bottom.bar(edges[:-1] + (k + 0.5) * width, pulls, width=width, color=f"C{k}",
                       align="center")
        top.set_ylabel("events per bin")
        top.legend()
        bottom.axhline(0.0, color="k", lw=0.5)
        bottom.set_xlabel(name)
        bottom.set_ylabel("pull")
        figures[f"projection_{name}"] = fig

    xedges = np.linspace(xmin, xmax, bins + 1)
    yedges = np.linspace(ymin, ymax, bins + 1)
    counts, _, _ = np.histogram2d(x, y, bins=[xedges, yedges])
    mu = fits[0][1](xedges, yedges, _MAP_NODES)
    shown = mu >= 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        pulls = np.where(shown, (counts - mu) / np.sqrt(mu), np.nan)
    fig = Figure(figsize=(16, 4.8))
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, 3)
    bx, by = _boundary(model)
    extent = [xmin, xmax, ymin, ymax]
    top = max(float(counts.max()), float(mu.max()), 1.0)
    panels = ((np.where(counts > 0, counts, np.nan), "events", "viridis", 0.0, top,
               "events per cell"),
              (np.where(mu > 0, mu, np.nan), "fitted density", "viridis", 0.0, top,
               "expected events per cell"),
              (pulls, "pulls (n - mu) / sqrt(mu)", "RdBu_r", -_PULL_RANGE, _PULL_RANGE,
               "pull"))
    for ax, (values, title, cmap, vmin, vmax, label) in zip(axes, panels):
        image = ax.imshow(values.T, origin="lower", extent=extent, aspect="auto", cmap=cmap,
                          vmin=vmin, vmax=vmax, interpolation="nearest")
        fig.colorbar(image, ax=ax, label=label)
        ax.plot(bx, by, color="k" if cmap == "RdBu_r" else "r", lw=1)
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_title(title)
    fig.tight_layout()
    figures["dalitz"] = fig

    paths = []
    if directory is not None:
        os.makedirs(directory, exist_ok=True)
        for name in ("projection_x", "projection_y", "dalitz"):
            path = os.path.join(directory, f"{name}.png")
            figures[name].savefig(path, dpi=100)
            paths.append(path)
    return FitFigures(figures=figures, paths=paths)

"""The result of a study: the records of its toys, their pull statistics, summary and figure."""

import copy
import math
import numbers
from dataclasses import dataclass

import numpy as np

from .parameters import PIPI_ENTRIES, finite_or_none


@dataclass
class PullSummary:
    """Pulls (value - truth) / error of one parameter over the valid toys: mean and
    width (standard deviation) with their statistical errors, the fraction of toys whose
    1 sigma interval value +- error holds the truth with its binomial error, the number
    of valid toys n and of failed fits."""

    name: str
    truth: float
    n: int
    failed: int
    mean: float
    mean_error: float
    width: float
    width_error: float
    coverage: float
    coverage_error: float
    value_mean: float
    value_mean_error: float

    def to_json(self):
        return {k: finite_or_none(v) if isinstance(v, float) else v
                for k, v in self.__dict__.items()}


class StudyResult:
    """Records of a study's toys and their statistics.

    .study: the parameters (the store header's "study"); .records: one dict per toy in
    the store format, ordered by (model, toy); .n_models, .toys; .complete: every toy
    present. Per model j: parameters(j), values(name, j), errors(name, j), valid(j),
    nll(j), seconds(j) (arrays over toy index, NaN / False where a toy is missing or
    failed), pulls(j) ({name: PullSummary}); summary(), to_json(), figure(j).
    """

    def __init__(self, header, records):
        self.header = header
        self.study = header["study"]
        self.records = sorted(records, key=lambda r: (r["model"], r["toy"]))
        self.n_models = len(self.study["models"])
        self.toys = int(self.study["toys"])
        self._by_model = [[] for _ in range(self.n_models)]
        for r in self.records:
            if 0 <= r["model"] < self.n_models and 0 <= r["toy"] < self.toys:
                self._by_model[r["model"]].append(r)

    @property
    def complete(self):
        """Whether every toy of every model has its record."""
        return all(len(m) == self.toys for m in self._by_model)

    def _model(self, model):
        if isinstance(model, (bool, np.bool_)) or not isinstance(model, numbers.Integral) \
                or not 0 <= model < self.n_models:
            raise ValueError(f"model must be an index 0..{self.n_models - 1}, not {model!r}")
        return self._by_model[model]

    def parameters(self, model=0):
        """Names of the fitted parameters of a model (free channels, then extras)."""
        names = []
        for r in self._model(model):
            for k in r.get("values", {}):
                if k not in names:
                    names.append(k)
        return names

    def _array(self, field, name, model):
        out = np.full(self.toys, np.nan)
        for r in self._model(model):
            v = r.get(field, {}).get(name) if name is not None else r.get(field)
            if v is not None and not isinstance(v, dict):
                out[r["toy"]] = v
        return out

    def values(self, name, model=0):
        """Fitted values of a parameter over the toy index (NaN: missing or failed)."""
        return self._array("values", name, model)

    def errors(self, name, model=0):
        """Parabolic errors of a parameter over the toy index."""
        return self._array("errors", name, model)

    def valid(self, model=0):
        """Whether each toy's fit is valid (False where missing)."""
        out = np.zeros(self.toys, dtype=bool)
        for r in self._model(model):
            out[r["toy"]] = bool(r["valid"])
        return out

    def nll(self, model=0):
        """-ln L (unbinned) or chi2 (binned) at the minimum of each toy."""
        return self._array("chi2" if self.study["fit"]["binned"] else "nll", None, model)

    def seconds(self, model=0):
        """Seconds of generation and fit of each toy."""
        return self._array("seconds", None, model)

    def failed(self, model=0):
        """Number of failed toys of a model."""
        return sum(not r["valid"] for r in self._model(model))

    def truth(self, name):
        """True value of a parameter (0 for a channel the truth does not name)."""
        return float(self.study["truth"].get(name, 0.0))

    def pulls(self, model=0):
        """{name: PullSummary} over the valid toys of a model."""
        ok = self.valid(model)
        failed = self.failed(model)
        out = {}
        for name in self.parameters(model):
            t = self.truth(name)
            v, e = self.values(name, model), self.errors(name, model)
            use = ok & np.isfinite(v) & np.isfinite(e) & (e > 0)
            n = int(use.sum())
            p = (v[use] - t) / e[use]
            nan = float("nan")
            mean = float(np.mean(p)) if n else nan
            width = float(np.std(p, ddof=1)) if n > 1 else nan
            cover = float(np.mean(np.abs(p) <= 1.0)) if n else nan
            out[name] = PullSummary(
                name=name, truth=t, n=n, failed=failed, mean=mean,
                mean_error=width / math.sqrt(n) if n > 1 else nan, width=width,
                width_error=width / math.sqrt(2.0 * (n - 1)) if n > 1 else nan,
                coverage=cover,
                coverage_error=math.sqrt(cover * (1.0 - cover) / n) if n else nan,
                value_mean=float(np.mean(v[use])) if n else nan,
                value_mean_error=(float(np.std(v[use], ddof=1)) / math.sqrt(n)
                                  if n > 1 else nan))
        return out

    def model_label(self, model):
        """Short description of model j (its options that differ from the first model's,
        or its band entry)."""
        o = self.study["models"][model]
        if self.study.get("band"):
            if model == 0:
                return "central"
            n, k = next(iter(o["pipi_shifts"].items()))
            return f"pi-pi entry {n} {'+' if k > 0 else '-'}1 sigma"
        base = self.study["models"][0]
        if model == 0 or self.n_models == 1:
            return (f"imax={o['imax']} lmax={o['lmax']} {o['rescattering']}"
                    + (f" {o['solver']} order {o['panel_order']}" if o["rescattering"] ==
                       "three-body" and o["solver"] == "converged" else "")
                    + f", M={o['M']:.8g} m_charged={o['m_charged']:.8g} "
                      f"m_neutral={o['m_neutral']:.8g} GeV, charges="
                    + ",".join(str(q) for q in o["charges"]))
        diff = [f"{k}={o[k]}" for k in o if o[k] != base.get(k)]
        return " ".join(diff) or "as model 0"

    def band_errors(self):
        """{name: error} of the mean fitted values from the 14 pi-pi entries of a band
        study: sqrt(sum_n ((mean_up_n - mean_down_n) / 2)^2). ValueError for a study
        that is not a band."""
        if not self.study.get("band"):
            raise ValueError("the study was not run over the pi-pi band (band=True)")
        pulls = [self.pulls(j) for j in range(self.n_models)]
        out = {}
        for name in pulls[0]:
            s = 0.0
            for n in range(PIPI_ENTRIES):
                up = pulls[1 + 2 * n].get(name)
                down = pulls[2 + 2 * n].get(name)
                if up is None or down is None:
                    s = float("nan")
                    break
                s += ((up.value_mean - down.value_mean) / 2.0) ** 2
            out[name] = math.sqrt(s)
        return out

    def summary(self):
        """The statistics as text: per model and parameter the truth, the mean fitted
        value, the pull mean and width and the 1 sigma coverage, and the failed fits."""
        s = self.study
        done = len(self.records)
        total = self.n_models * self.toys
        lines = [f"{s['toys']} toys x {self.n_models} model{'s' if self.n_models > 1 else ''}"
                 f", {s['events']} events each, seed {s['seed']}, "
                 f"{'binned' if s['fit']['binned'] else 'unbinned'} fit: {done} of {total} "
                 "toys in the store"
                 + (f"; every toy generated by model {s['generator']}"
                    if s.get("generator") is not None else "")]
        for j in range(self.n_models):
            rows = self._model(j)
            seconds = self.seconds(j)
            mean_s = float(np.nanmean(seconds)) if rows else float("nan")
            lines.append(f"model {j} ({self.model_label(j)}): {len(rows)} toys, "
                         f"{self.failed(j)} failed, {mean_s:.3g} s per toy")
            pulls = self.pulls(j)
            width = max([8] + [len(name) for name in pulls])
            if pulls:
                lines.append(f"  {'':{width}} {'truth':>9} {'mean value':>20} "
                             f"{'pull mean':>17} {'pull width':>16} {'1 sigma coverage':>16}")
            for name, p in pulls.items():
                lines.append(
                    f"  {name:{width}} {p.truth:9.5g} {p.value_mean:10.5g} +- "
                    f"{p.value_mean_error:<6.2g} {p.mean:+7.3f} +- {p.mean_error:<6.3f} "
                    f"{p.width:6.3f} +- {p.width_error:<6.3f} {p.coverage:6.3f} +- "
                    f"{p.coverage_error:<6.3f}".rstrip())
        if s.get("band") and self.n_models == 2 * PIPI_ENTRIES + 1:
            errors = self.band_errors()
            lines.append("pi-pi band of the mean fitted values: " + ", ".join(
                f"{k} +- {v:.3g}" for k, v in errors.items()))
        return "\n".join(lines)

    def to_json(self, records=False):
        """{"study": parameters, "toys_done", "complete", "models": [{"index", "label",
        "toys", "failed", "pulls": {name: PullSummary.to_json()}}]} and with records=True
        the records too."""
        out = {"study": copy.deepcopy(self.study), "toys_done": len(self.records),
               "complete": self.complete,
               "models": [{"index": j, "label": self.model_label(j),
                           "toys": len(self._model(j)), "failed": self.failed(j),
                           "pulls": {k: p.to_json() for k, p in self.pulls(j).items()}}
                          for j in range(self.n_models)]}
        if self.study.get("band") and self.n_models == 2 * PIPI_ENTRIES + 1:
            out["band_errors"] = {k: finite_or_none(v) for k, v in self.band_errors().items()}
        if records:
            out["records"] = copy.deepcopy(self.records)
        return out

    def figure(self, model=0, bins=30):
        """matplotlib Figure of the pull distributions of a model, one panel per
        parameter, each with the Gaussian fitted to the pulls (maximum likelihood: their
        mean and standard deviation, the latter with 1 / (n - 1)) and the unit Gaussian
        for reference."""
        from matplotlib.figure import Figure
        pulls = self.pulls(model)
        names = list(pulls)
        n = max(1, len(names))
        cols = min(3, n)
        rows = math.ceil(n / cols)
        fig = Figure(figsize=(4.0 * cols, 3.2 * rows), layout="constrained")
        ok = self.valid(model)
        for k, name in enumerate(names):
            ax = fig.add_subplot(rows, cols, k + 1)
            p = pulls[name]
            v, e = self.values(name, model), self.errors(name, model)
            use = ok & np.isfinite(v) & np.isfinite(e) & (e > 0)
            x = (v[use] - p.truth) / e[use]
            lo, hi = min(-4.0, float(np.min(x, initial=0.0))), max(4.0, float(np.max(
                x, initial=0.0)))
            counts, edges, _ = ax.hist(x, bins=bins, range=(lo, hi), histtype="step",
                                       color="k", label=f"{p.n} toys")
            width = edges[1] - edges[0]
            grid = np.linspace(lo, hi, 400)
            if p.n > 1 and p.width > 0:
                g = p.n * width * np.exp(-0.5 * ((grid - p.mean) / p.width) ** 2) / (
                    p.width * math.sqrt(2.0 * math.pi))
                ax.plot(grid, g, color="C0",
                        label=f"mean {p.mean:+.3f} $\\pm$ {p.mean_error:.3f}\n"
                              f"width {p.width:.3f} $\\pm$ {p.width_error:.3f}")
            ax.plot(grid, p.n * width * np.exp(-0.5 * grid ** 2) / math.sqrt(2 * math.pi),
                    color="C1", linestyle="--", label="unit Gaussian")
            ax.set_xlabel(f"pull of {name}")
            ax.set_ylabel("toys per bin")
            ax.legend(fontsize="small")
        fig.suptitle(f"model {model}: {self.model_label(model)}, "
                     f"{self.study['events']} events per toy")
        return fig

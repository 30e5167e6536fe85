"""Published tables of bins over the Dalitz plot: reading them, the Table, the bins' integrals.

A table holds n rectangular bins [x_low, x_high] x [y_low, y_high] (arbitrary
rectangles: they need not form a grid or touch), their values d_b and the covariance V
of the values (statistical and systematic). The model predicts

    mu_b = norm * integral over (bin b and the plot) of |A(x, y)|^2 dx dy

for contents, and mu_b divided by the area of the rectangle (x_high - x_low)(y_high -
y_low) for densities; a bin cut by the boundary of the plot integrates over its part
inside. The chi2 (d - mu)^T V^-1 (d - mu) of a table is costs.TableCost (built by
costs.table_cost); fit.fit_table minimises it over the free coefficients and norm.

Files (the layouts are described in full in docs/tables.md):
- YAML (suffix .yaml or .yml), the data-table layout of the public record of published
  tables, read by the safe loader only. Values: two independent variables (x, then y),
  each bin {low, high}; one dependent variable, each value {value, errors: [{symerror,
  label} or {asymerror: {plus, minus}, label}]}; an asymmetric error counts as the mean
  of |plus| and |minus|; an error may be given in percent of the value ("2.5%"); the
  errors of a bin add in quadrature. A qualifier {name: density, value: true} of the
  dependent variable marks densities. Covariance: two independent variables (the bin
  indices i and j, 1-based, each as {value: i}) and one dependent variable {value:
  V_ij}, every one of the n^2 entries exactly once, symmetric.
- Text (any other suffix): values one bin per line, "x_low x_high y_low y_high value
  error"; covariance an n x n matrix of whitespace-separated numbers, one row per line.
  "#" starts a comment; blank lines are skipped.
Without a covariance file V is diagonal, the squares of the bins' total errors.
"""

import math
import os
import re
from dataclasses import dataclass

import numpy as np

from ._common import coefficient_vector
from .quadrature import plot_rule

# Nodes per panel and direction of the bin integrals: relative error 1e-9 on a bin cut by
# the boundary with a kink inside, against an adaptive integration (8 nodes: 4e-5;
# tests/python/test_analysis_table.py, bench/bench_table.py).
TABLE_NODES = 16

# Largest table file read (a YAML covariance of 400 bins is about 10 MB).
MAX_FILE_BYTES = 256 * 2**20

# A correlation-scaled covariance whose Cholesky pivot falls below this (the share of a
# bin's variance not fixed by the bins before it) is taken as singular.
SINGULAR_PIVOT = 1e-12

_NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?", re.ASCII)
_PERCENT = re.compile(r"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)\s*%", re.ASCII)


@dataclass(eq=False)
class Table:
    """A binned distribution over the Dalitz plot with its covariance.

    Fields: x_low, x_high, y_low, y_high (bin edges, arrays of n), values (n), covariance
    (n x n, symmetric), density (False: the values are contents; True: contents divided
    by the area of the bin's rectangle), x_label, y_label, value_label (names from the
    file's headers), values_path and covariance_path (the files read, or None).

    ValueError when the shapes disagree, a number is not finite, a bin has low >= high,
    or the covariance is not symmetric.
    """

    x_low: np.ndarray
    x_high: np.ndarray
    y_low: np.ndarray
    y_high: np.ndarray
    values: np.ndarray
    covariance: np.ndarray
    density: bool = False
    x_label: str = "x"
    y_label: str = "y"
    value_label: str = "value"
    values_path: str = None
    covariance_path: str = None

    def __post_init__(self):
        names = ("x_low", "x_high", "y_low", "y_high", "values")
        arrays = [np.array(getattr(self, k), dtype=float).ravel() for k in names]
        n = arrays[-1].size
        if n == 0:
            raise ValueError("a table needs at least one bin")
        for k, v in zip(names, arrays):
            if v.size != n:
                raise ValueError(f"table: {k} has {v.size} entries, values {n}")
            if not np.all(np.isfinite(v)):
                raise ValueError(f"table: {k} has entries that are not finite numbers")
            setattr(self, k, v)
        for lo, hi, axis in ((arrays[0], arrays[1], "x"), (arrays[2], arrays[3], "y")):
            bad = ~(lo < hi)
            if bad.any():
                b = int(np.flatnonzero(bad)[0])
                raise ValueError(f"table: bin {b}: {axis} low {lo[b]!r} is not below "
                                 f"high {hi[b]!r}")
        v = np.array(self.covariance, dtype=float)
        if v.shape != (n, n):
            raise ValueError(f"table: the covariance has shape {v.shape}, not ({n}, {n}) "
                             "for the bins")
        if not np.all(np.isfinite(v)):
            raise ValueError("table: the covariance has entries that are not finite")
        self.covariance = _symmetric(v, "table")
        self.density = bool(self.density)

    def __len__(self):
        return self.values.size

    @property
    def errors(self):
        """Square roots of the diagonal of the covariance."""
        return np.sqrt(np.diag(self.covariance))

    @property
    def areas(self):
        """Areas of the bins' rectangles (the parts outside the plot included)."""
        return (self.x_high - self.x_low) * (self.y_high - self.y_low)

    def write_yaml(self, values_path, covariance_path):
        """Writes the table in the data-table YAML layout that read_table reads: the
        values with their errors (the square roots of the covariance's diagonal, label
        "total"; the qualifier density when the values are densities) to values_path,
        the covariance as n^2 entries over 1-based bin indices to covariance_path.
        Numbers are written so that they read back exactly. OSError when a file cannot
        be written."""
        import yaml
        n = len(self)
        dependent = {"header": {"name": self.value_label}, "values": [
            {"value": float(v), "errors": [{"symerror": float(e), "label": "total"}]}
            for v, e in zip(self.values, self.errors)]}
        if self.density:
            dependent["qualifiers"] = [{"name": "density", "value": True}]
        values = {
            "independent_variables": [
                {"header": {"name": label},
                 "values": [{"low": float(lo), "high": float(hi)} for lo, hi in zip(low, high)]}
                for label, low, high in ((self.x_label, self.x_low, self.x_high),
                                         (self.y_label, self.y_low, self.y_high))],
            "dependent_variables": [dependent]}
        i, j = np.divmod(np.arange(n * n), n)
        covariance = {
            "independent_variables": [
                {"header": {"name": name}, "values": [{"value": int(k) + 1} for k in index]}
                for name, index in (("bin i", i), ("bin j", j))],
            "dependent_variables": [{"header": {"name": "covariance"}, "values": [
                {"value": float(v)} for v in self.covariance.ravel()]}]}
        for path, document in ((values_path, values), (covariance_path, covariance)):
            with open(path, "w", encoding="utf-8") as f:
                yaml.safe_dump(document, f, sort_keys=False)

    def describe_bin(self, b):
        """"bin b (x in [.., ..], y in [.., ..])" for messages."""
        return (f"bin {b} (x in [{self.x_low[b]:.6g}, {self.x_high[b]:.6g}], "
                f"y in [{self.y_low[b]:.6g}, {self.y_high[b]:.6g}])")


# --- reading ---

def _read_text(path):
    try:
        with open(path, "rb") as f:
            raw = f.read(MAX_FILE_BYTES + 1)
    except OSError as e:
        raise ValueError(f"{path}: cannot be read: {e.strerror or e}") from None
    if len(raw) > MAX_FILE_BYTES:
        raise ValueError(f"{path}: larger than {MAX_FILE_BYTES // 2**20} MB, not a table")
    if b"\0" in raw:
        raise ValueError(f"{path}: contains a NUL byte, not a text file")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: not UTF-8 text (byte {e.start})") from None


def _is_yaml(path):
    return os.path.splitext(str(path))[1].lower() in (".yaml", ".yml")


def _number(v, where):
    """A finite float from a YAML scalar (int, float or a decimal number as a string,
    since YAML reads 1e-3 without a point as a string)."""
    if isinstance(v, bool) or v is None:
        raise ValueError(f"{where}: {v!r} is not a number")
    if isinstance(v, (int, float)):
        x = float(v)
    elif isinstance(v, str) and _NUMBER.fullmatch(v.strip()):
        x = float(v.strip())
    else:
        raise ValueError(f"{where}: {v!r} is not a number")
    if not math.isfinite(x):
        raise ValueError(f"{where}: {v!r} is not a finite number")
    return x


def _error_size(v, value, where):
    """An error as a non-negative number: a number, or a percentage of the value."""
    if isinstance(v, str):
        m = _PERCENT.fullmatch(v.strip())
        if m:
            return abs(float(m.group(1))) * 0.01 * abs(value)
    return abs(_number(v, where))


def _get(mapping, key, where):
    if not isinstance(mapping, dict):
        raise ValueError(f"{where}: a mapping expected, found {type(mapping).__name__}")
    if key not in mapping:
        raise ValueError(f"{where}: {key!r} is missing")
    return mapping[key]


def _list(v, where, length=None):
    if not isinstance(v, list):
        raise ValueError(f"{where}: a list expected, found {type(v).__name__}")
    if length is not None and len(v) != length:
        raise ValueError(f"{where}: {length} entries expected, found {len(v)}")
    return v


def _label(variable, default):
    header = variable.get("header") if isinstance(variable, dict) else None
    if isinstance(header, dict) and isinstance(header.get("name"), str):
        return header["name"]
    return default


def _load_yaml(path):
    import yaml
    text = _read_text(path)
    try:
        # The C safe loader when the library has it (the same safe subset, faster on a
        # covariance of 10^5 entries), else the Python one.
        doc = yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        at = f" at line {mark.line + 1}, column {mark.column + 1}" if mark else ""
        problem = getattr(e, "problem", None) or str(e)
        raise ValueError(f"{path}: not valid YAML: {problem}{at}") from None
    if not isinstance(doc, dict):
        raise ValueError(f"{path}: a mapping with independent_variables and "
                         "dependent_variables expected")
    ind = _list(_get(doc, "independent_variables", path), "independent_variables", 2)
    dep = _list(_get(doc, "dependent_variables", path), "dependent_variables", 1)
    return ind, dep


def _truth(v, where):
    if isinstance(v, bool):
        return v
    if isinstance(v, str) and v.strip().lower() in ("true", "yes", "false", "no"):
        return v.strip().lower() in ("true", "yes")
    raise ValueError(f"{where}: {v!r} is not true or false")


def _read_values_yaml(path, need_errors):
    ind, dep = _load_yaml(path)
    edges = []
    for k, variable in enumerate(ind):
        where = f"independent_variables[{k}]"
        values = _list(_get(variable, "values", where), f"{where}.values")
        lo, hi = [], []
        for b, entry in enumerate(values):
            w = f"{where}.values[{b}]"
            low = _number(_get(entry, "low", w), f"{w}.low")
            high = _number(_get(entry, "high", w), f"{w}.high")
            if not low < high:
                raise ValueError(f"{w}: low {low!r} is not below high {high!r}")
            lo.append(low)
            hi.append(high)
        edges.append((lo, hi))
    where = "dependent_variables[0]"
    variable = dep[0]
    values = _list(_get(variable, "values", where), f"{where}.values")
    n = len(values)
    if n == 0:
        raise ValueError(f"{where}.values: the table has no bins")
    for k, (lo, _) in enumerate(edges):
        if len(lo) != n:
            raise ValueError(f"independent_variables[{k}].values: {len(lo)} bins, but "
                             f"{where}.values has {n}")
    density = False
    qualifiers = variable.get("qualifiers") or []
    _list(qualifiers, f"{where}.qualifiers")
    for q, qualifier in enumerate(qualifiers):
        if isinstance(qualifier, dict) and str(qualifier.get("name", "")).strip().lower() \
                == "density":
            density = _truth(_get(qualifier, "value", f"{where}.qualifiers[{q}]"),
                             f"{where}.qualifiers[{q}].value")
    d = np.empty(n)
    variance = np.empty(n)
    for b, entry in enumerate(values):
        w = f"{where}.values[{b}]"
        d[b] = _number(_get(entry, "value", w), f"{w}.value")
        if not need_errors and "errors" not in entry:
            variance[b] = np.nan
            continue
        errors = _list(_get(entry, "errors", w), f"{w}.errors")
        total = 0.0
        for e, error in enumerate(errors):
            we = f"{w}.errors[{e}]"
            if not isinstance(error, dict):
                raise ValueError(f"{we}: a mapping expected, found {type(error).__name__}")
            if "symerror" in error:
                size = _error_size(error["symerror"], d[b], f"{we}.symerror")
            elif "asymerror" in error:
                asym = error["asymerror"]
                plus = _error_size(_get(asym, "plus", f"{we}.asymerror"), d[b],
                                   f"{we}.asymerror.plus")
                minus = _error_size(_get(asym, "minus", f"{we}.asymerror"), d[b],
                                    f"{we}.asymerror.minus")
                size = 0.5 * (plus + minus)
            else:
                raise ValueError(f"{we}: neither 'symerror' nor 'asymerror' is given")
            total += size * size
        if need_errors and not total > 0.0:
            raise ValueError(f"{w}: the total error is 0 (without a covariance file the "
                             "errors make the diagonal covariance)")
        variance[b] = total
    labels = (_label(ind[0], "x"), _label(ind[1], "y"), _label(variable, "value"))
    return (np.array(edges[0][0]), np.array(edges[0][1]), np.array(edges[1][0]),
            np.array(edges[1][1]), d, variance, density, labels)


def _numeric_lines(path, width, what):
    """Rows of numbers of a text file, each of `width` numbers ("#" comments and blank
    lines skipped): a list of (line number, row)."""
    rows = []
    for number, line in enumerate(_read_text(path).splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) != width:
            raise ValueError(f"{path}: line {number}: {len(words)} numbers, expected "
                             f"{width} ({what})")
        row = []
        for c, w in enumerate(words):
            if not _NUMBER.fullmatch(w):
                raise ValueError(f"{path}: line {number}, column {c + 1}: {w!r} is not a "
                                 "number")
            v = float(w)
            if not math.isfinite(v):
                raise ValueError(f"{path}: line {number}, column {c + 1}: {w!r} is not a "
                                 "finite number")
            row.append(v)
        rows.append((number, row))
    return rows


def _read_values_text(path, need_errors):
    rows = _numeric_lines(path, 6, "x_low x_high y_low y_high value error")
    if not rows:
        raise ValueError(f"{path}: the table has no bins")
    for number, (xl, xh, yl, yh, _, err) in rows:
        for axis, lo, hi in (("x", xl, xh), ("y", yl, yh)):
            if not lo < hi:
                raise ValueError(f"{path}: line {number}: {axis} low {lo!r} is not below "
                                 f"high {hi!r}")
        if need_errors and not err > 0.0:
            raise ValueError(f"{path}: line {number}: the error {err!r} is not positive "
                             "(without a covariance file the errors make the diagonal "
                             "covariance)")
    v = np.array([row for _, row in rows])
    return (v[:, 0], v[:, 1], v[:, 2], v[:, 3], v[:, 4], v[:, 5] ** 2, False,
            ("x", "y", "value"))


def _read_covariance_yaml(path, n):
    ind, dep = _load_yaml(path)
    columns = []
    for k, variable in enumerate(ind):
        where = f"independent_variables[{k}]"
        values = _list(_get(variable, "values", where), f"{where}.values", n * n)
        index = []
        for e, entry in enumerate(values):
            w = f"{where}.values[{e}]"
            i = _number(_get(entry, "value", w), f"{w}.value")
            if i != int(i) or not 1 <= i <= n:
                raise ValueError(f"{w}.value: {i!r} is not a bin index 1..{n}")
            index.append(int(i) - 1)
        columns.append(index)
    where = "dependent_variables[0].values"
    values = _list(_get(dep[0], "values", "dependent_variables[0]"), where, n * n)
    v = np.full((n, n), np.nan)
    first = {}
    for e, (i, j, entry) in enumerate(zip(columns[0], columns[1], values)):
        if (i, j) in first:
            raise ValueError(f"{where}[{e}]: entry ({i + 1}, {j + 1}) appears again (first "
                             f"at [{first[i, j]}])")
        first[i, j] = e
        v[i, j] = _number(_get(entry, "value", f"{where}[{e}]"), f"{where}[{e}].value")
    # n^2 distinct pairs out of n^2 entries: every entry is there.
    return v


def _read_covariance_text(path, n):
    rows = _numeric_lines(path, n, f"a row of the {n} x {n} covariance of the {n} bins")
    if len(rows) != n:
        raise ValueError(f"{path}: {len(rows)} rows, expected {n} (one per bin)")
    return np.array([row for _, row in rows])


def _symmetric(v, where):
    """(V + V^T) / 2 of a covariance symmetric to 1e-6 relative (as printed); ValueError
    naming the first pair of entries that differ more."""
    bad = np.abs(v - v.T) > 1e-6 * np.maximum(np.abs(v), np.abs(v.T))
    if bad.any():
        i, j = np.argwhere(bad)[0]
        raise ValueError(f"{where}: the covariance is not symmetric: V({i + 1}, {j + 1}) = "
                         f"{v[i, j]!r} but V({j + 1}, {i + 1}) = {v[j, i]!r}")
    return 0.5 * (v + v.T)


def covariance_factor(v, what="the covariance"):
    """Lower Cholesky factor L (V = L L^T) of a covariance; ValueError when V is not
    positive definite or singular (a bin's variance fixed by the others to 1e-12 of
    itself, e.g. a table normalised to a fixed sum: drop one bin)."""
    from scipy import linalg
    v = np.asarray(v, dtype=float)
    diag = np.diag(v)
    if not np.all(diag > 0.0):
        b = int(np.flatnonzero(~(diag > 0.0))[0])
        raise ValueError(f"{what} is not positive definite: V({b + 1}, {b + 1}) = "
                         f"{diag[b]!r}")
    scale = 1.0 / np.sqrt(diag)
    correlation = v * np.outer(scale, scale)
    try:
        c = linalg.cholesky(correlation, lower=True, check_finite=False)
    except linalg.LinAlgError:
        # A rank-deficient matrix fails by rounding as often as it passes: tell the two
        # apart by the smallest eigenvalue of the correlation matrix (whose largest is
        # at least 1).
        smallest = float(np.linalg.eigvalsh(correlation)[0])
        if smallest > -SINGULAR_PIVOT * v.shape[0]:
            raise ValueError(f"{what} is singular (smallest eigenvalue of the correlation "
                             f"matrix {smallest:.3g})") from None
        raise ValueError(f"{what} is not positive definite (smallest eigenvalue of the "
                         f"correlation matrix {smallest:.3g})") from None
    pivot = np.diag(c) ** 2
    if pivot.min() < SINGULAR_PIVOT:
        b = int(np.argmin(pivot))
        raise ValueError(f"{what} is singular: row {b + 1} is a linear combination of the "
                         f"rows before it (relative pivot {pivot[b]:.3g})")
    return c / scale[:, None]


def read_table(values, covariance=None, density=None):
    """The binned distribution of a values file and, optionally, its covariance file.

    values: path of the values file, covariance: path of the covariance file or None (then
    V is diagonal from the bins' total errors). A path ending in .yaml or .yml is read as
    the data-table YAML layout, any other as the text form (module docstring,
    docs/tables.md). density: None to take it from the file (the YAML qualifier density;
    contents otherwise), True or False to say whether the values are densities (contents
    divided by the area of the bin's rectangle).

    Returns a Table. ValueError naming the file and the place for a file that cannot be
    read or is malformed: wrong numbers of variables, bins or entries, a missing key, a
    value that is not a finite number, a bin with low >= high, a missing error (without
    covariance), a covariance entry missing, repeated or out of range, an asymmetric,
    singular or non-positive-definite covariance.
    """
    vpath = os.fspath(values)
    need_errors = covariance is None
    reader = _read_values_yaml if _is_yaml(vpath) else _read_values_text
    try:
        xl, xh, yl, yh, d, variance, file_density, labels = reader(vpath, need_errors)
    except ValueError as e:
        message = str(e)
        raise ValueError(message if message.startswith(vpath) else f"{vpath}: {message}") \
            from None
    n = d.size
    cpath = None
    if covariance is None:
        v = np.diag(variance)
        what = f"{vpath}: the diagonal covariance"
    else:
        cpath = os.fspath(covariance)
        cread = _read_covariance_yaml if _is_yaml(cpath) else _read_covariance_text
        try:
            v = cread(cpath, n)
        except ValueError as e:
            message = str(e)
            raise ValueError(message if message.startswith(cpath)
                             else f"{cpath}: {message}") from None
        v = _symmetric(v, cpath)
        what = f"{cpath}: the covariance"
    covariance_factor(v, what)
    if density is None:
        density = file_density
    elif not isinstance(density, (bool, np.bool_)):
        raise ValueError(f"density must be None, True or False, not {density!r}")
    return Table(xl, xh, yl, yh, d, v, density=bool(density), x_label=labels[0],
                 y_label=labels[1], value_label=labels[2], values_path=vpath,
                 covariance_path=cpath)


# --- the model's bins ---

def bin_matrices(model, table, nodes=TABLE_NODES):
    """R_b = Re integral over (bin b and the plot) of B_k conj(B_l) dx dy, shape (n, K, K),
    and the areas of the bins' parts inside the plot, shape (n,).

    The quadrature of plot_rule takes every distinct bin edge as a panel end, so each
    node lies in one cell of the grid of all edges, and a bin's integral is the sum over
    the cells it covers (bins may be anywhere, overlap or leave gaps). ValueError naming
    the bin when one lies wholly outside the plot.
    """
    xe = np.unique(np.concatenate((table.x_low, table.x_high)))
    ye = np.unique(np.concatenate((table.y_low, table.y_high)))
    rule = plot_rule(model, nodes, x_edges=xe, y_edges=ye)
    ix = np.searchsorted(xe, rule.x, side="right") - 1
    iy = np.searchsorted(ye, rule.y, side="right") - 1
    nx, ny = xe.size - 1, ye.size - 1
    keep = (ix >= 0) & (ix < nx) & (iy >= 0) & (iy < ny)
    cell = ix[keep] * ny + iy[keep]
    w = rule.w[keep]
    b = np.asarray(model.basis(rule.x[keep], rule.y[keep]))
    k = b.shape[1]
    cells = np.empty((nx * ny, k, k))
    for i in range(k):
        for j in range(i, k):
            s = np.bincount(cell, weights=w * (b[:, i] * b[:, j].conj()).real,
                            minlength=nx * ny)
            cells[:, i, j] = s
            cells[:, j, i] = s
    cells = cells.reshape(nx, ny, k, k)
    area_cells = np.bincount(cell, weights=w, minlength=nx * ny).reshape(nx, ny)
    x0 = np.searchsorted(xe, table.x_low)
    x1 = np.searchsorted(xe, table.x_high)
    y0 = np.searchsorted(ye, table.y_low)
    y1 = np.searchsorted(ye, table.y_high)
    out = np.empty((len(table), k, k))
    area = np.empty(len(table))
    for bin_ in range(len(table)):
        out[bin_] = cells[x0[bin_]:x1[bin_], y0[bin_]:y1[bin_]].sum(axis=(0, 1))
        area[bin_] = area_cells[x0[bin_]:x1[bin_], y0[bin_]:y1[bin_]].sum()
    outside = ~(area > 0.0)
    if outside.any():
        bin_ = int(np.flatnonzero(outside)[0])
        where = f"{table.values_path}: " if table.values_path else ""
        raise ValueError(f"{where}{table.describe_bin(bin_)} lies outside the Dalitz plot "
                         f"({int(outside.sum())} such bins): the model predicts nothing "
                         "there")
    return out, area


def bin_integrals(model, table, a, nodes=TABLE_NODES):
    """integral over (bin b and the plot) of |A|^2 dx dy for the coefficients a (any form
    model.coefficients takes), one per bin; divided by the rectangles' areas for a table
    of densities. ValueError for a bin wholly outside the plot."""
    r, _ = bin_matrices(model, table, nodes)
    a = coefficient_vector(model, a)
    q = np.einsum("bkl,k,l->b", r, a, a)
    return q / table.areas if table.density else q

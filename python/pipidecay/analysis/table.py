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
  tables, read from the YAML library's parser events into plain values (the YAML 1.2
  core schema; no anchors, aliases or tags; collections nested at most MAX_YAML_DEPTH
  deep). Values: two independent variables (x, then y), each bin {low, high}; one
  dependent variable, each value {value, errors: [{symerror, label} or {asymerror:
  {plus, minus}, label}]}; an asymmetric error counts as the mean of |plus| and
  |minus|; an error may be given in percent of the value ("2.5%"); the errors of a bin
  (all, or those of the labels chosen) add in quadrature. The dependent variable's
  qualifiers are kept on the Table; the qualifier {name: density, value: true} marks
  densities. Covariance: two independent variables (the bin indices i and j, 1-based,
  each as {value: i}) and one dependent variable {value: V_ij}, every one of the n^2
  entries exactly once, symmetric.
- A submission file (several YAML documents, each table's with its name and data_file,
  a path relative to the submission's folder): read_table(path, table=NAME) reads the
  data file of the table called NAME.
- Text (any other suffix): values one bin per line, "x_low x_high y_low y_high value
  error"; covariance an n x n matrix of whitespace-separated numbers, one row per line.
  "#" starts a comment; blank lines are skipped.
Without a covariance file V is diagonal, the squares of the bins' total errors. Files
are at most MAX_FILE_BYTES, tables at most MAX_TABLE_BINS bins.
"""

import math
import numbers
import os
import re
from collections import namedtuple
from dataclasses import dataclass

import numpy as np

from ._common import coefficient_vector
from .quadrature import plot_rule, rectangle_rules

# Nodes per panel and direction of the bin integrals: relative error 1e-9 on a bin cut by
# the boundary with a kink inside, against an adaptive integration (8 nodes: 4e-5;
# tests/python/test_analysis_table.py, bench/bench_table.py).
TABLE_NODES = 16

# Least and largest nodes per panel of the bin integrals: below 8 a bin cut by the
# boundary is off by 1e-4 (4 nodes: 1e-2); the chi2 of the KLOE-2 table is stable to
# 0.02 from 4 nodes on (docs/tables.md).
MIN_TABLE_NODES = 8
MAX_TABLE_NODES = 128

# Largest table file read (a YAML covariance of 400 bins is about 10 MB).
MAX_FILE_BYTES = 256 * 2**20

# Most bins of a table: its dense covariance then takes 200 MB.
MAX_TABLE_BINS = 5000

# Deepest nesting of YAML collections read (a data table needs 8).
MAX_YAML_DEPTH = 32

# Bin edges closer than this times the narrowest bin's width along their axis are one
# edge (rounding in a published table).
EDGE_TOLERANCE = 1e-6

# Most nodes of a rule with every bin edge as a panel end (beyond it, and where that
# rule costs much more than the bins' own rules, each bin is integrated on its own), and
# the nodes whose basis is evaluated at a time.
MAX_GRID_NODES = 8_000_000
CHUNK = 1 << 18

# A correlation-scaled covariance whose Cholesky pivot falls below this (the share of a
# bin's variance not fixed by the bins before it) is taken as singular.
SINGULAR_PIVOT = 1e-12

# (Each written so that a match is found without backtracking over long digit strings.)
_NUMBER = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?", re.ASCII)
_PERCENT = re.compile(r"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)\s*%", re.ASCII)


Qualifier = namedtuple("Qualifier", "name value units")
Qualifier.__doc__ = ("A qualifier of a table's values (the data-table layout's {name, "
                     "value, units}; units None when not given).")


@dataclass(eq=False)
class Table:
    """A binned distribution over the Dalitz plot with its covariance.

    Fields: x_low, x_high, y_low, y_high (bin edges, arrays of n), values (n), covariance
    (n x n, symmetric), density (False: the values are contents; True: contents divided
    by the area of the bin's rectangle), x_label, y_label, value_label (names from the
    file's headers), values_path and covariance_path (the files read, or None),
    qualifiers (a tuple of Qualifier(name, value, units), those of the file's dependent
    variable), name (the table's name in a submission file, or None).

    ValueError when the shapes disagree, a number is not finite, a bin has low >= high,
    there are more than MAX_TABLE_BINS bins, or the covariance is not symmetric.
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
    qualifiers: tuple = ()
    name: str = None

    def __post_init__(self):
        names = ("x_low", "x_high", "y_low", "y_high", "values")
        arrays = [np.array(getattr(self, k), dtype=float).ravel() for k in names]
        n = arrays[-1].size
        if n == 0:
            raise ValueError("a table needs at least one bin")
        _check_bins(n, "table")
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
        v = np.asarray(self.covariance, dtype=float)
        if v.shape != (n, n):
            raise ValueError(f"table: the covariance has shape {v.shape}, not ({n}, {n}) "
                             "for the bins")
        if not np.all(np.isfinite(v)):
            raise ValueError("table: the covariance has entries that are not finite")
        self.covariance = _symmetric(v, "table")
        self.density = bool(self.density)
        self.qualifiers = tuple(_qualifier(q) for q in self.qualifiers)

    def __len__(self):
        return self.values.size

    def qualifier(self, name):
        """The value of the qualifier called name (compared without case); KeyError when
        there is none."""
        for q in self.qualifiers:
            if q.name.strip().lower() == str(name).strip().lower():
                return q.value
        raise KeyError(name)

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
        "total"; the qualifiers, with density when the values are densities) to
        values_path, the covariance as n^2 entries over 1-based bin indices to
        covariance_path.
        Numbers are written so that they read back exactly. OSError when a file cannot
        be written."""
        import yaml
        n = len(self)
        dependent = {"header": {"name": self.value_label}, "values": [
            {"value": float(v), "errors": [{"symerror": float(e), "label": "total"}]}
            for v, e in zip(self.values, self.errors)]}
        qualifiers = [{"name": q.name, "value": q.value} | (
            {} if q.units is None else {"units": q.units}) for q in self.qualifiers
            if q.name.strip().lower() != "density"]
        if self.density:
            qualifiers.append({"name": "density", "value": True})
        if qualifiers:
            dependent["qualifiers"] = qualifiers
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


def _qualifier(q):
    """A Qualifier from a Qualifier, a (name, value, units) triple or a mapping with
    name, value and units."""
    if isinstance(q, dict):
        q = (q.get("name"), q.get("value"), q.get("units"))
    try:
        name, value, units = q
    except (TypeError, ValueError):
        raise ValueError("table: qualifiers must be (name, value, units) triples") \
            from None
    if not isinstance(name, str) or not (units is None or isinstance(units, str)):
        raise ValueError("table: a qualifier's name and units must be texts")
    return Qualifier(name, value, units)


# --- reading ---

def _read_text(path):
    """The text of a file: at most MAX_FILE_BYTES, no NUL byte, UTF-8 (a byte-order mark
    at the start is dropped)."""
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
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{path}: not UTF-8 text (byte {e.start})") from None
    return text[1:] if text.startswith("\ufeff") else text


def _is_yaml(path):
    return os.path.splitext(str(path))[1].lower() in (".yaml", ".yml")


def _show(v):
    """A value for a message: a scalar as written (cut to 40 characters), a collection by
    its kind and size only (never its contents, which may be large)."""
    if isinstance(v, dict):
        return f"a mapping of {len(v)} keys"
    if isinstance(v, list):
        return f"a list of {len(v)} entries"
    text = repr(v)
    return text if len(text) <= 40 else text[:36] + "...'"


def _kind(v):
    """The kind of a YAML value, for messages."""
    if isinstance(v, bool):
        return "a truth value"
    if isinstance(v, dict):
        return "a mapping"
    if isinstance(v, list):
        return "a list"
    if isinstance(v, str):
        return "a text"
    return "nothing" if v is None else "a number" if isinstance(v, (int, float)) else \
        type(v).__name__


def _not_decimal(text):
    """Why a numeral that YAML 1.1 reads as a number is refused here ("" if it is not one
    of those)."""
    t = text.strip().lstrip("+-")
    if re.fullmatch(r"0[0-9]+", t, re.ASCII):
        return " (a leading zero: YAML 1.1 reads it as an octal number; write it without)"
    if re.fullmatch(r"0[xX][0-9a-fA-F_]+|0o[0-7]+|0b[01_]+", t, re.ASCII):
        return " (only plain decimal numbers are read, not hexadecimal, octal or binary)"
    if re.fullmatch(r"[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?", t, re.ASCII):
        return " (only plain decimal numbers are read, not sexagesimal ones)"
    if re.fullmatch(r"([0-9_]+(\.[0-9_]*)?|\.[0-9_]+)([eE][-+]?[0-9]+)?", t, re.ASCII) \
            and "_" in t and any(c.isdigit() for c in t):
        return " (only plain decimal numbers are read, without digit groups)"
    return ""


def _number(v, where):
    """A finite float from a YAML scalar: a number, or a text of a plain decimal number
    (a leading zero, hexadecimal, octal, sexagesimal numbers and digit groups are
    refused)."""
    if isinstance(v, bool) or v is None:
        raise ValueError(f"{where}: {_show(v)} is not a number")
    if isinstance(v, (int, float)):
        x = float(v)
    elif isinstance(v, str) and _NUMBER.fullmatch(v.strip()) and not _not_decimal(v):
        x = float(v.strip())
    elif isinstance(v, str):
        raise ValueError(f"{where}: {_show(v)} is not a number{_not_decimal(v)}")
    else:
        raise ValueError(f"{where}: {_kind(v)} is not a number")
    if not math.isfinite(x):
        raise ValueError(f"{where}: {_show(v)} is not a finite number")
    return x


def _error_size(v, value, where):
    """An error as a non-negative number: a number, or a percentage of the value."""
    if isinstance(v, str):
        if not v.strip():
            raise ValueError(f"{where}: an empty error (a one-sided error) has no symmetric "
                             "size; leave its label out with errors=[...]")
        m = _PERCENT.fullmatch(v.strip())
        if m:
            if _not_decimal(m.group(1)):
                raise ValueError(f"{where}: {_show(v)} is not a number"
                                 f"{_not_decimal(m.group(1))}")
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


# Plain scalars as YAML 1.2's core schema reads them, with the numerals of YAML 1.1 that
# it reads otherwise (0100, 0x64, 3:14, 1_0_0) kept as texts, which _number refuses.
_PLAIN_NULL = frozenset(("", "~", "null", "Null", "NULL"))
_PLAIN_BOOL = {"true": True, "True": True, "TRUE": True,
               "false": False, "False": False, "FALSE": False}
_PLAIN_INT = re.compile(r"[-+]?(0|[1-9][0-9]{0,17})", re.ASCII)
_PLAIN_FLOAT = re.compile(r"[-+]?(\.[0-9]+|(0|[1-9][0-9]*)(\.[0-9]*)?)([eE][-+]?[0-9]+)?",
                          re.ASCII)
_PLAIN_SPECIAL = {f"{sign}.{word}": float(f"{sign}inf") for sign in ("", "+", "-")
                  for word in ("inf", "Inf", "INF")}
_PLAIN_SPECIAL.update({f".{word}": math.nan for word in ("nan", "NaN", "NAN")})


def _plain_scalar(text):
    if text in _PLAIN_NULL:
        return None
    if text in _PLAIN_BOOL:
        return _PLAIN_BOOL[text]
    if _PLAIN_INT.fullmatch(text):
        return int(text)
    if _PLAIN_FLOAT.fullmatch(text):
        return float(text)
    return _PLAIN_SPECIAL.get(text, text)


_NO_KEY = object()


def _yaml_documents(text, path):
    """The documents of a YAML text as plain values (dicts, lists, str, int, float, bool,
    None), built from the YAML library's parser events without recursion.

    Read: the YAML 1.2 core schema (plain scalars null, true/false, decimal int and
    float, .inf, .nan; everything else is text), collections nested at most
    MAX_YAML_DEPTH deep. Refused (ValueError naming the line and column): anchors and
    aliases, tags, deeper nesting, a collection as a mapping key, a key repeated in a
    mapping, text that is not YAML."""
    import yaml
    parser = getattr(yaml, "CSafeLoader", yaml.SafeLoader)(text)
    documents = []
    stack = []          # [container, key awaiting its value (or _NO_KEY)] per level
    keys = {}           # one copy of each key text

    def at(event):
        mark = event.start_mark
        return f"{path}: line {mark.line + 1}, column {mark.column + 1}"

    def add(value, event):
        if not stack:
            documents.append(value)
            return
        frame = stack[-1]
        container = frame[0]
        if isinstance(container, list):
            container.append(value)
        elif frame[1] is _NO_KEY:
            if isinstance(value, (dict, list)):
                raise ValueError(f"{at(event)}: a mapping's key is {_kind(value)}, not a "
                                 "scalar")
            if value in container:
                raise ValueError(f"{at(event)}: the key {_show(value)} appears again in "
                                 "the mapping")
            frame[1] = keys.setdefault(value, value) if isinstance(value, str) else value
        else:
            container[frame[1]] = value
            frame[1] = _NO_KEY

    def plain(event):
        if event.anchor is not None:
            raise ValueError(f"{at(event)}: an anchor (&{_show(event.anchor)[1:-1]}): "
                             "anchors and aliases are not read in tables")
        if event.tag is not None:
            tag = re.sub(r"^tag:yaml\.org,2002:", "!!", event.tag)
            raise ValueError(f"{at(event)}: a tag ({_show(tag)[1:-1]}): tags are not read "
                             "in tables")

    try:
        while True:
            event = parser.get_event()
            kind = type(event)
            if kind is yaml.ScalarEvent:
                plain(event)
                add(_plain_scalar(event.value) if event.implicit[0] else event.value, event)
            elif kind is yaml.MappingStartEvent or kind is yaml.SequenceStartEvent:
                plain(event)
                if len(stack) >= MAX_YAML_DEPTH:
                    raise ValueError(f"{at(event)}: collections nested deeper than "
                                     f"{MAX_YAML_DEPTH} levels")
                container = {} if kind is yaml.MappingStartEvent else []
                add(container, event)
                stack.append([container, _NO_KEY])
            elif kind is yaml.MappingEndEvent or kind is yaml.SequenceEndEvent:
                stack.pop()
            elif kind is yaml.AliasEvent:
                raise ValueError(f"{at(event)}: an alias (*{_show(event.anchor)[1:-1]}): "
                                 "anchors and aliases are not read in tables")
            elif kind is yaml.StreamEndEvent:
                break
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        where = f" at line {mark.line + 1}, column {mark.column + 1}" if mark else ""
        problem = getattr(e, "problem", None) or str(e).splitlines()[0]
        raise ValueError(f"{path}: not valid YAML: {problem}{where}") from None
    finally:
        parser.dispose()
    return documents


def _load_yaml(path):
    """(independent, dependent variables) of a data-table file."""
    documents = _yaml_documents(_read_text(path), path)
    if len(documents) > 1:
        raise ValueError(f"{path}: {len(documents)} YAML documents; a data table is one "
                         "(a submission.yaml lists tables: read one with table=NAME)")
    doc = documents[0] if documents else None
    return _variables(doc, path)


def _variables(doc, path):
    if isinstance(doc, dict) and "data_file" in doc and "independent_variables" not in doc:
        raise ValueError(f"{path}: a submission file listing tables: read one with "
                         "table=NAME")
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
    raise ValueError(f"{where}: {_show(v)} is not true or false")


def _qualifiers(variable, where):
    """The qualifiers of a dependent variable as Qualifier(name, value, units)."""
    raw = variable.get("qualifiers")
    if raw is None:
        return ()
    out = []
    for q, entry in enumerate(_list(raw, f"{where}.qualifiers")):
        w = f"{where}.qualifiers[{q}]"
        name = _get(entry, "name", w)
        value = _get(entry, "value", w)
        units = entry.get("units")
        if not isinstance(name, str):
            raise ValueError(f"{w}.name: {_kind(name)}, not a text")
        if isinstance(value, (dict, list)):
            raise ValueError(f"{w}.value: {_kind(value)}, not a text or a number")
        if units is not None and not isinstance(units, str):
            raise ValueError(f"{w}.units: {_kind(units)}, not a text")
        out.append(Qualifier(name, value, units))
    return tuple(out)


def _bin_error(entry, value, w, keep, seen):
    """The squared total error of a bin from its errors (those whose label is in keep;
    all for keep None); seen collects the labels met."""
    errors = _list(_get(entry, "errors", w), f"{w}.errors")
    total = 0.0
    for e, error in enumerate(errors):
        we = f"{w}.errors[{e}]"
        if not isinstance(error, dict):
            raise ValueError(f"{we}: a mapping expected, found {type(error).__name__}")
        label = error.get("label")
        if label is not None and not isinstance(label, str):
            raise ValueError(f"{we}.label: {_kind(label)}, not a text")
        seen.add(label)
        if "symerror" in error and "asymerror" in error:
            raise ValueError(f"{we}: both 'symerror' and 'asymerror' are given")
        if "symerror" in error:
            size = _error_size(error["symerror"], value, f"{we}.symerror")
        elif "asymerror" in error:
            asym = error["asymerror"]
            plus = _error_size(_get(asym, "plus", f"{we}.asymerror"), value,
                               f"{we}.asymerror.plus")
            minus = _error_size(_get(asym, "minus", f"{we}.asymerror"), value,
                                f"{we}.asymerror.minus")
            # One variance per bin: the mean of the two sizes.
            size = 0.5 * (plus + minus)
        else:
            raise ValueError(f"{we}: neither 'symerror' nor 'asymerror' is given")
        if keep is None or label in keep:
            total += size * size
    return total


def _read_values_yaml(path, need_errors, keep=None):
    """Edges, values, variances (nan where not needed and not given), density flag,
    labels and qualifiers of a data-table file; keep: the error labels added (None:
    all)."""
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
    _check_bins(n, f"{where}.values")
    qualifiers = _qualifiers(variable, where)
    density = False
    for q, qualifier in enumerate(qualifiers):
        if qualifier.name.strip().lower() == "density":
            density = _truth(qualifier.value, f"{where}.qualifiers[{q}].value")
    d = np.empty(n)
    variance = np.empty(n)
    seen = set()
    for b, entry in enumerate(values):
        w = f"{where}.values[{b}]"
        d[b] = _number(_get(entry, "value", w), f"{w}.value")
        if not need_errors and "errors" not in entry:
            variance[b] = np.nan
            continue
        variance[b] = _bin_error(entry, d[b], w, keep, seen)
    if keep is not None:
        missing = [k for k in keep if k not in seen]
        if missing:
            present = sorted(k for k in seen if k is not None)
            listed = (", ".join(repr(k) for k in present[:20])
                      + (f" and {len(present) - 20} more" if len(present) > 20 else ""))
            unlabelled = " and errors without a label" if None in seen else ""
            raise ValueError(
                f"{where}: no error has the label {_show(missing[0])} (labels present: "
                + (listed + unlabelled if present else "none, the errors carry no labels")
                + ")")
    if need_errors:
        zero = np.flatnonzero(~(variance > 0.0))
        if zero.size:
            chosen = "" if keep is None else " of the labels chosen"
            raise ValueError(f"{where}.values[{zero[0]}]: the total error{chosen} is 0 "
                             "(without a covariance file the errors make the diagonal "
                             "covariance)")
    labels = (_label(ind[0], "x"), _label(ind[1], "y"), _label(variable, "value"))
    return (np.array(edges[0][0]), np.array(edges[0][1]), np.array(edges[1][0]),
            np.array(edges[1][1]), d, variance, density, labels, qualifiers)


def _submission_table(path, name):
    """The path of the data file of the table called name in
    a submission file: a YAML file of documents, an optional first one about the whole
    submission, then one per table with 'name' and 'data_file' (a path relative to the
    submission's folder, which it may not leave)."""
    documents = _yaml_documents(_read_text(path), path)
    tables = []
    for k, doc in enumerate(documents):
        where = f"{path}: document {k + 1}"
        if doc is None:
            continue
        if not isinstance(doc, dict):
            raise ValueError(f"{where}: a mapping expected, found {type(doc).__name__}")
        if k == 0 and "name" not in doc and "data_file" not in doc:
            if "independent_variables" in doc:
                raise ValueError(f"{path}: a data table, not a submission file listing "
                                 "tables (read it without table=)")
            continue
        table_name = _get(doc, "name", where)
        if not isinstance(table_name, str):
            raise ValueError(f"{where}.name: {_kind(table_name)}, not a text")
        tables.append((k, table_name, _get(doc, "data_file", where)))
    found = [t for t in tables if t[1] == name]
    if not found:
        names = [t[1] for t in tables]
        listed = ", ".join(_show(v) for v in names[:20])
        more = f" and {len(names) - 20} more" if len(names) > 20 else ""
        raise ValueError(f"{path}: no table named {_show(name)}; "
                         + (f"the tables are {listed}{more}" if names else
                            "the file lists no tables"))
    if len(found) > 1:
        raise ValueError(f"{path}: the name {_show(name)} is given to documents "
                         + " and ".join(str(t[0] + 1) for t in found))
    k, _, data_file = found[0]
    return _data_file(path, data_file, f"{path}: document {k + 1}.data_file")


def _data_file(path, data_file, where):
    """The path of a submission's data file: relative to the submission's folder and
    inside it (links followed)."""
    if not isinstance(data_file, str) or not data_file.strip():
        raise ValueError(f"{where}: {_show(data_file)} is not a file name")
    if "\0" in data_file:
        raise ValueError(f"{where}: the file name contains a NUL character")
    parts = re.split(r"[\\/]", data_file)
    if os.path.isabs(data_file) or data_file.startswith(("/", "\\")) \
            or re.match(r"[A-Za-z]:", data_file):
        raise ValueError(f"{where}: {_show(data_file)} is an absolute path; a data file "
                         "is named relative to the submission's folder")
    if ".." in parts:
        raise ValueError(f"{where}: {_show(data_file)} leaves the submission's folder")
    folder = os.path.dirname(os.path.abspath(path))
    target = os.path.join(os.path.dirname(path), data_file)
    real, home = os.path.realpath(target), os.path.realpath(folder)
    if os.path.commonpath([real, home]) != home:
        raise ValueError(f"{where}: {_show(data_file)} leads out of the submission's "
                         "folder (through a link)")
    return target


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
                raise ValueError(f"{path}: line {number}, column {c + 1}: {_show(w)} is "
                                 "not a number")
            v = float(w)
            if not math.isfinite(v):
                raise ValueError(f"{path}: line {number}, column {c + 1}: {_show(w)} is "
                                 "not a finite number")
            row.append(v)
        rows.append((number, row))
    return rows


def _read_values_text(path, need_errors):
    rows = _numeric_lines(path, 6, "x_low x_high y_low y_high value error")
    if not rows:
        raise ValueError(f"{path}: the table has no bins")
    _check_bins(len(rows), path)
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
            ("x", "y", "value"), ())


def _check_bins(n, where):
    if n > MAX_TABLE_BINS:
        raise ValueError(f"{where}: {n} bins, more than the {MAX_TABLE_BINS} a table may "
                         f"have (its covariance would take {8 * n * n / 2**30:.3g} GiB)")


def _read_covariance_yaml(path, n):
    ind, dep = _load_yaml(path)
    columns = []
    for k, variable in enumerate(ind):
        where = f"independent_variables[{k}]"
        values = _list(_get(variable, "values", where), f"{where}.values", n * n)
        index = np.empty(n * n, dtype=np.int64)
        for e, entry in enumerate(values):
            w = f"{where}.values[{e}]"
            i = _number(_get(entry, "value", w), f"{w}.value")
            if i != int(i) or not 1 <= i <= n:
                raise ValueError(f"{w}.value: {i!r} is not a bin index 1..{n}")
            index[e] = int(i) - 1
        columns.append(index)
        del values
    where = "dependent_variables[0].values"
    values = _list(_get(dep[0], "values", "dependent_variables[0]"), where, n * n)
    flat = columns[0] * n + columns[1]
    order = np.argsort(flat, kind="stable")
    ordered = flat[order]
    again = np.flatnonzero(ordered[1:] == ordered[:-1])
    if again.size:
        # The first entry in the file's order that repeats an earlier one.
        e = int(order[again + 1].min())
        first = int(order[np.searchsorted(ordered, flat[e])])
        i, j = divmod(int(flat[e]), n)
        raise ValueError(f"{where}[{e}]: entry ({i + 1}, {j + 1}) appears again (first "
                         f"at [{first}])")
    v = np.empty(n * n)
    for e, entry in enumerate(values):
        v[e] = _number(_get(entry, "value", f"{where}[{e}]"), f"{where}[{e}].value")
    # n^2 distinct pairs out of n^2 entries: every entry is there.
    out = np.empty(n * n)
    out[flat] = v
    return out.reshape(n, n)


def _read_covariance_text(path, n):
    rows = _numeric_lines(path, n, f"a row of the {n} x {n} covariance of the {n} bins")
    if len(rows) != n:
        raise ValueError(f"{path}: {len(rows)} rows, expected {n} (one per bin)")
    return np.array([row for _, row in rows])


def _symmetric(v, where):
    """(V + V^T) / 2 of a covariance symmetric to 1e-6 relative (as printed); ValueError
    naming the first pair of entries that differ more. Compared in blocks of rows, so
    that the temporaries stay small beside V."""
    n = v.shape[0]
    step = max(1, (1 << 20) // max(n, 1))
    for lo in range(0, n, step):
        a, b = v[lo:lo + step], v[:, lo:lo + step].T
        bad = np.abs(a - b) > 1e-6 * np.maximum(np.abs(a), np.abs(b))
        if bad.any():
            i, j = np.argwhere(bad)[0]
            i += lo
            raise ValueError(f"{where}: the covariance is not symmetric: V({i + 1}, {j + 1}) "
                             f"= {v[i, j]!r} but V({j + 1}, {i + 1}) = {v[j, i]!r}")
    out = v + v.T
    out *= 0.5
    return out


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


def _labels_kept(errors):
    """The error labels chosen by read_table's errors= (None: all errors)."""
    if errors is None:
        return None
    chosen = [errors] if isinstance(errors, str) else errors
    try:
        chosen = list(chosen)
    except TypeError:
        raise ValueError("errors must be a label or a list of labels of the table's "
                         f"errors, not {type(errors).__name__}") from None
    if not chosen or not all(isinstance(k, str) for k in chosen):
        raise ValueError("errors must name at least one label (texts, e.g. ['stat'])")
    return frozenset(chosen)


def _in_file(path, read, *args):
    """read(*args), with the message of a ValueError starting with path."""
    try:
        return read(*args)
    except ValueError as e:
        message = str(e)
        raise ValueError(message if message.startswith(path) else f"{path}: {message}") \
            from None


def read_table(values, covariance=None, density=None, *, errors=None, table=None):
    """The binned distribution of a values file and, optionally, its covariance file.

    values: path of the values file (or, with table=, of a submission file listing
    tables), covariance: path of the covariance file or None (then V is diagonal from the
    bins' total errors). A path ending in .yaml or .yml is read as the data-table YAML
    layout, any other as the text form (module docstring, docs/tables.md). density: None
    to take it from the file (the YAML qualifier density; contents otherwise), True or
    False to say whether the values are densities (contents divided by the area of the
    bin's rectangle). errors: None to add all the errors of a bin in quadrature, or a
    label or list of labels ("stat", ...) to add only the errors with those labels (YAML
    values without a covariance file only). table: the name of a table of a submission
    file ("Table 1"): values is then the submission file, and the table's data file
    (its data_file, relative to the submission's folder) is read as YAML.

    Returns a Table (with the file's qualifiers, and the table's name for a submission).
    ValueError naming the file and the place for a file that cannot be read or is
    malformed: wrong numbers of variables, bins or entries, a missing key, a value that
    is not a finite (plain decimal) number, a bin with low >= high, a missing error
    (without covariance), an error label chosen that no error has, a table name the
    submission does not list or a data file outside its folder, a covariance entry
    missing, repeated or out of range, an asymmetric, singular or non-positive-definite
    covariance, more than MAX_TABLE_BINS bins, YAML with anchors, aliases, tags or
    collections nested deeper than MAX_YAML_DEPTH.
    """
    vpath = os.fspath(values)
    keep = _labels_kept(errors)
    need_errors = covariance is None
    if keep is not None and not need_errors:
        raise ValueError("errors= chooses the errors that make a diagonal covariance; with "
                         "a covariance file the errors are not used")
    name = None
    if table is not None:
        if not isinstance(table, str):
            raise ValueError(f"table must be the name of a table (a text), not "
                             f"{type(table).__name__}")
        vpath = _in_file(vpath, _submission_table, vpath, table)
        name = table
        reader = _read_values_yaml
    elif _is_yaml(vpath):
        reader = _read_values_yaml
    else:
        if keep is not None:
            raise ValueError(f"{vpath}: errors= chooses labelled errors of a YAML table; "
                             "the text form has one error per bin")
        reader = _read_values_text
    args = (vpath, need_errors) + ((keep,) if reader is _read_values_yaml else ())
    xl, xh, yl, yh, d, variance, file_density, labels, qualifiers = \
        _in_file(vpath, reader, *args)
    n = d.size
    cpath = None
    if covariance is None:
        v = np.diag(variance)
        what = f"{vpath}: the diagonal covariance"
    else:
        cpath = os.fspath(covariance)
        cread = _read_covariance_yaml if _is_yaml(cpath) else _read_covariance_text
        v = _symmetric(_in_file(cpath, cread, cpath, n), cpath)
        what = f"{cpath}: the covariance"
    covariance_factor(v, what)
    if density is None:
        density = file_density
    elif not isinstance(density, (bool, np.bool_)):
        raise ValueError(f"density must be None, True or False, not {density!r}")
    return Table(xl, xh, yl, yh, d, v, density=bool(density), x_label=labels[0],
                 y_label=labels[1], value_label=labels[2], values_path=vpath,
                 covariance_path=cpath, qualifiers=qualifiers, name=name)


# --- the model's bins ---

def check_nodes(nodes):
    """nodes per panel of the bin integrals as an int; ValueError unless an integer from
    MIN_TABLE_NODES to MAX_TABLE_NODES."""
    if (isinstance(nodes, (bool, np.bool_))
            or not isinstance(nodes, (numbers.Integral, np.integer))
            or not MIN_TABLE_NODES <= nodes <= MAX_TABLE_NODES):
        raise ValueError(f"nodes (per panel of the bin integrals) must be an integer from "
                         f"{MIN_TABLE_NODES} to {MAX_TABLE_NODES}, not {_show(nodes)}")
    return int(nodes)


def merged_edges(low, high, tolerance=EDGE_TOLERANCE):
    """The distinct edges of bins along one axis, edges closer than tolerance times the
    narrowest bin's width taken as one (the mean of those merged): (edges, the index in
    edges of each low, of each high)."""
    low, high = np.asarray(low, dtype=float), np.asarray(high, dtype=float)
    unique, inverse = np.unique(np.concatenate((low, high)), return_inverse=True)
    near = np.diff(unique) < tolerance * float(np.min(high - low))
    group = np.concatenate(([0], np.cumsum(~near)))
    edges = np.bincount(group, weights=unique) / np.bincount(group)
    index = group[inverse]
    return edges, index[:low.size], index[low.size:]


def _use_grid(model, nodes, bins, nx, ny):
    """Whether the rule with every edge as a panel end (about this many panels: y panels
    at the y edges, where each x edge meets the boundary and at the kinks, times x
    panels) costs at most about four times the rules of the bins on their own (each a
    few panels), or is small anyway."""
    kinks = len(list(model.kinks))
    grid = (ny + 2 * nx + 3 * kinks + 1) * (nx + 2 * kinks + 1)
    return grid <= 4 * 4 * bins + 256 and grid * nodes * nodes <= MAX_GRID_NODES


def _sums(model, x, y, w, index, count):
    """Re sum over the nodes of each index of w B_k conj(B_l), shape (count, K, K), and
    the sums of w, shape (count,); the basis evaluated CHUNK nodes at a time."""
    k = len(model.channels)
    out = np.zeros((count, k, k))
    area = np.bincount(index, weights=w, minlength=count)
    for lo in range(0, x.size, CHUNK):
        part = slice(lo, lo + CHUNK)
        b = np.asarray(model.basis(x[part], y[part]))
        wi, ii = w[part], index[part]
        for i in range(k):
            for j in range(i, k):
                c = np.bincount(ii, weights=wi * (b[:, i] * b[:, j].conj()).real,
                                minlength=count)
                out[:, i, j] += c
                if j != i:
                    out[:, j, i] += c
    return out, area


def bin_matrices(model, table, nodes=TABLE_NODES):
    """R_b = Re integral over (bin b and the plot) of B_k conj(B_l) dx dy, shape (n, K, K),
    and the areas of the bins' parts inside the plot, shape (n,).

    Bin edges closer than EDGE_TOLERANCE times the narrowest bin's width along their axis
    are one edge (merged_edges). The quadrature of plot_rule takes every distinct edge
    as a panel end, so each node lies in one cell of the grid of all edges, and a bin's
    integral is the sum over the cells it covers (bins may be anywhere, overlap or leave
    gaps). When that grid would cost much more than the bins themselves (bins scattered,
    with few edges in common), each bin is integrated on its own
    (quadrature.rectangle_rules) instead. ValueError naming the bin when one lies wholly
    outside the plot, or for nodes that check_nodes refuses.
    """
    nodes = check_nodes(nodes)
    xe, x0, x1 = merged_edges(table.x_low, table.x_high)
    ye, y0, y1 = merged_edges(table.y_low, table.y_high)
    nx, ny = xe.size - 1, ye.size - 1
    n = len(table)
    if _use_grid(model, nodes, n, nx, ny):
        rule = plot_rule(model, nodes, x_edges=xe, y_edges=ye)
        ix = np.searchsorted(xe, rule.x, side="right") - 1
        iy = np.searchsorted(ye, rule.y, side="right") - 1
        keep = (ix >= 0) & (ix < nx) & (iy >= 0) & (iy < ny)
        cells, area_cells = _sums(model, rule.x[keep], rule.y[keep], rule.w[keep],
                                  ix[keep] * ny + iy[keep], nx * ny)
        k = cells.shape[1]
        cells = cells.reshape(nx, ny, k, k)
        area_cells = area_cells.reshape(nx, ny)
        out = np.empty((n, k, k))
        area = np.empty(n)
        for bin_ in range(n):
            out[bin_] = cells[x0[bin_]:x1[bin_], y0[bin_]:y1[bin_]].sum(axis=(0, 1))
            area[bin_] = area_cells[x0[bin_]:x1[bin_], y0[bin_]:y1[bin_]].sum()
    else:
        rule, owner = rectangle_rules(model, nodes, xe[x0], xe[x1], ye[y0], ye[y1])
        out, area = _sums(model, rule.x, rule.y, rule.w, owner, n)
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

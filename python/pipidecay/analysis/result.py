"""The result of a fit (FitResult): values, covariance, derived uncertainties, save and load.

Coefficients, extra parameters, their covariance, the uncertainties of quantities derived
from them, and saving and loading.

A FitResult holds the fitted coefficients a[I][L] of its channels and any further free
parameters of the likelihood (a background fraction, the normalisation of a table, ...),
named by strings and called extras. .values and .errors are dicts over both: (I, L) keys
for the coefficients (also reachable as "aIL"), the extras' names for the others.

    r = pipidecay.fit(model, x, y)
    r.values["a11"], r.errors[(1, 1)]
    ratio, cov = r.propagate(lambda a: a[2] / a[3])        # a aligned with r.channels
    pickle.dumps(r)                                         # the minimiser is dropped
    d = r.to_json(); pipidecay.FitResult.from_json(json.loads(json.dumps(d))) == r
"""

import copy as _copy
import math
import numbers
import re
import warnings
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np

from ._common import channel_name, model_differences, parameter_name

_CHANNEL_NAME = re.compile(r"a([0-9])([0-9])", re.ASCII)

# First step of the numerical derivatives, in units of the error of the parameter.
DEFAULT_STEP = 0.5
# Shrinks of the step by 4 at most, and the agreement of successive estimates that stops.
RICHARDSON_SHRINKS = 10
RICHARDSON_AGREEMENT = 1e-7
DEFAULT_SAMPLES = 10000


def _key(key):
    """"aIL" as (I, L); every other key unchanged."""
    if isinstance(key, str):
        m = _CHANNEL_NAME.fullmatch(key)
        if m:
            return int(m.group(1)), int(m.group(2))
    return key


class ParameterDict(dict):
    """A dict of fitted parameters: (I, L) tuples for coefficients, strings for extras.

    A key "aIL" (e.g. "a11") stands for the coefficient (I, L) wherever a key is taken
    (indexing, get, in, assignment, del, pop, setdefault, update); iteration, len, ==, repr
    and pickling are those of a plain dict with the (I, L) keys.
    """

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.update(*args, **kwargs)

    def __getitem__(self, key):
        return super().__getitem__(_key(key))

    def __setitem__(self, key, value):
        super().__setitem__(_key(key), value)

    def __delitem__(self, key):
        super().__delitem__(_key(key))

    def __contains__(self, key):
        return super().__contains__(_key(key))

    def get(self, key, default=None):
        return super().get(_key(key), default)

    def pop(self, key, *default):
        return super().pop(_key(key), *default)

    def setdefault(self, key, default=None):
        return super().setdefault(_key(key), default)

    def update(self, *args, **kwargs):
        for k, v in dict(*args, **kwargs).items():
            self[k] = v

    def copy(self):
        return type(self)(self)

    def __reduce__(self):
        return type(self), (dict(self),)


def _number(value):
    """A float for JSON: non-finite numbers as None (null)."""
    if value is None:
        return None
    v = float(value)
    return v if math.isfinite(v) else None


def _matrix(m):
    return [[_number(v) for v in row] for row in np.asarray(m, dtype=float)]


def _from_number(value, where):
    if value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"fit result: {where}: {_shown(value)} is not a number")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"fit result: {where}: {_shown(value)} is outside the range of "
                         "a float") from None


def _shown(value):
    """value for a message, cut to 40 characters (an integer of 10^400 digits is not
    written out)."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 128:
        return f"an integer of {len(str(abs(value)))} digits"
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _names(value, where):
    """A list of distinct strings; ValueError naming the key otherwise."""
    if not isinstance(value, list) or any(not isinstance(n, str) for n in value):
        raise ValueError(f"fit result: \"{where}\" must be a list of names, not "
                         f"{_shown(value)}")
    seen = set()
    for n in value:
        if n in seen:
            raise ValueError(f"fit result: \"{where}\" names {n!r} twice")
        seen.add(n)
    return list(value)


# Nesting and size of the plain data of "model", "inputs" and "package" read back.
_PLAIN_DEPTH = 8
_PLAIN_ITEMS = 10000


def _plain_data(value, where, depth=0):
    """A copy of JSON-like plain data (dicts with string keys, lists, strings, finite
    numbers, booleans, None); ValueError naming the key otherwise."""
    if depth > _PLAIN_DEPTH:
        raise ValueError(f"fit result: {where} is nested more than {_PLAIN_DEPTH} deep")
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Integral):
        if abs(value) > 2**63:
            raise ValueError(f"fit result: {where}: {_shown(value)} is out of range")
        return int(value)
    if isinstance(value, numbers.Real):
        v = _from_number(value, where)
        if not math.isfinite(v):
            raise ValueError(f"fit result: {where}: {_shown(value)} is not a finite number")
        return v
    if isinstance(value, Mapping):
        if len(value) > _PLAIN_ITEMS:
            raise ValueError(f"fit result: {where} has more than {_PLAIN_ITEMS} entries")
        out = {}
        for k, v in value.items():
            if not isinstance(k, str):
                raise ValueError(f"fit result: {where}: the key {_shown(k)} is not text")
            out[k] = _plain_data(v, f"{where}[{k!r}]", depth + 1)
        return out
    if isinstance(value, (list, tuple)):
        if len(value) > _PLAIN_ITEMS:
            raise ValueError(f"fit result: {where} has more than {_PLAIN_ITEMS} entries")
        return [_plain_data(v, f"{where}[{i}]", depth + 1) for i, v in enumerate(value)]
    raise ValueError(f"fit result: {where}: {_shown(value)} is not plain data")


class ModelMismatchWarning(UserWarning):
    """A fit result meets a model of other options than the one it was fitted with (a
    solver, panel order, masses, pi-pi shifts, ...): its coefficients are used as they
    are, but they describe the data only through the model they were fitted with."""


def _constraint_record(entry):
    """A constraint as plain data: a dict {"value": function at the fitted point,
    "target": ..., "error": ...} keeps its numbers and strings; a (function, target,
    error) becomes {"target", "error"} (and "name", the function's name unless it is a
    lambda). The function itself is not kept."""
    if isinstance(entry, Mapping):
        out = {}
        for k, v in entry.items():
            if isinstance(v, str):
                out[str(k)] = v
            elif isinstance(v, (numbers.Real, np.floating, np.integer)) \
                    and not isinstance(v, bool):
                out[str(k)] = float(v)
        return out
    items = list(entry)
    if len(items) == 3 and callable(items[0]):
        record = {"target": float(items[1]), "error": float(items[2])}
        label = getattr(items[0], "__name__", None)
        if label and label != "<lambda>":
            record["name"] = label
        return record
    raise ValueError(f"a constraint is (function, value, error) or a dict, not {entry!r}")


def _same_number(u, v):
    """Equality of two numbers (or None) where every non-finite number counts as equal to
    every other: JSON keeps them as null."""
    if u is None or v is None:
        return u is None and v is None
    u, v = float(u), float(v)
    if not (math.isfinite(u) and math.isfinite(v)):
        return not math.isfinite(u) and not math.isfinite(v)
    return u == v


def _same_array(u, v):
    u = np.asarray(u, dtype=float)
    v = np.asarray(v, dtype=float)
    if u.shape != v.shape:
        return False
    fu, fv = np.isfinite(u), np.isfinite(v)
    return bool(np.array_equal(fu, fv) and np.array_equal(u[fu], v[fv]))


def _same_dict(u, v):
    if u is None or v is None:
        return u is None and v is None
    return list(u) == list(v) and all(_same_number(u[k], v[k]) for k in u)


def _neutral_rest(recorded, differences, model):
    """When model is the neutral mode of the charged model recorded, the differences
    (as model_differences gives them) beyond charges and channels; None otherwise. The
    coefficients a[I][L] are those of the isospin amplitudes, shared by the two modes, so
    a charged fit's coefficients describe the neutral decay (whose model lacks the I = 1
    channels)."""
    options = getattr(model, "options", None) or {}
    if recorded.get("charges") != [1, -1, 0] or tuple(options.get("charges", ())) != (0, 0, 0):
        return None
    if not set(channel_name(c) for c in model.channels) <= set(recorded.get("channels", ())):
        return None
    return [d for d in differences if d[0] not in ("charges", "channels")]


@dataclass(eq=False)
class FitResult:
    """Result of a fit: values, errors and covariance of the fitted parameters.

    Fields:
      channels     list of (I, L): the coefficient vector of the fit is aligned with it
      values       {(I, L): a, name: value} for every channel (fixed ones too) and extra;
                   "aIL" keys work as well (a ParameterDict)
      errors       the same keys; 0 for a fixed parameter
      free         free channels in channel order, then the free extras: the order of
                   covariance and correlation
      covariance   (len(free), len(free)) array
      correlation  (len(free), len(free)) array
      valid        whether the minimiser converged with an accurate covariance (and MINOS
                   errors where asked)
      minuit       the iminuit.Minuit object of the fit, or None; not kept by pickling,
                   copy.deepcopy or JSON (it holds the closures of the cost)
      nll          -ln L at the minimum (likelihood fits), or None
      chi2, ndf    chi2 at the minimum and its degrees of freedom (binned and table fits)
      minos        {key: (lower, upper)} MINOS errors when asked, else None
      pvalue       p-value of the chi2 where the fit gives one, else None
      constraints  the Gaussian constraints of the fit, or None: a list of dicts
                   {"value": the constrained function at the minimum, "target", "error"}
                   (or of (function, target, error)); pickling and JSON keep them as
                   dicts of their numbers and strings, without a function
      reason       why the fit is not valid (text), or None
      extras       names of the parameters other than coefficients, in the order of the
                   cost (their values and errors sit in values and errors under these
                   names; the free ones are in free after the free channels)
      bins         cells per direction of a binned fit, else None
      model_options  the options of the fit's model as plain data (_common.model_record:
                   rescattering, solver, panel order, nodes, imax, lmax, masses, charges,
                   pi-pi shifts, channels), or None (a joint fit records one per part in
                   inputs)
      inputs       what was fitted, as plain data: the kind of fit, the number of events,
                   the acceptance and background (kind, size), the binning, the fixed
                   values, ...; or None
      package      the package that fitted it: {"name", "version", "commit",
                   "modified"}, or None

    Equality (==) compares every field but minuit: the keys and numbers of values, errors,
    minos, covariance, correlation, nll, chi2, ndf, pvalue, bins, the channels, free,
    extras, valid, reason, the constraints, model_options, inputs and package as plain
    data; numbers must be equal, except that every non-finite number counts as equal to
    every other (JSON stores them as null).

    str(result) is a summary for a terminal (summary_lines).
    """

    channels: list
    values: dict
    errors: dict
    free: list
    covariance: np.ndarray
    correlation: np.ndarray
    valid: bool
    minuit: object = None
    nll: float = None
    chi2: float = None
    ndf: int = None
    minos: dict = None
    pvalue: float = None
    constraints: list = None
    reason: str = None
    extras: tuple = ()
    bins: int = None
    model_options: dict = None
    inputs: dict = None
    package: dict = None

    def __post_init__(self):
        self.channels = [tuple(c) for c in self.channels]
        self.values = ParameterDict(self.values)
        self.errors = ParameterDict(self.errors)
        self.free = [k if k in self.extras else _key(k) if isinstance(k, str) else tuple(k)
                     for k in self.free]
        if self.minos is not None:
            self.minos = ParameterDict(self.minos)

    # --- access ---

    def coefficients(self):
        """The fitted coefficients as a float64 vector aligned with channels."""
        return np.array([self.values[c] for c in self.channels], dtype=float)

    def free_channels(self):
        """The free channels (the coefficient part of free), in channel order."""
        return [k for k in self.free if not isinstance(k, str)]

    def correlation_lines(self, digits=3):
        """The correlation matrix of the free parameters as lines of text for a terminal:
        a header of names and one row per parameter, e.g.

            correlation     a02     a11
            a02           1.000  -0.412
            a11          -0.412   1.000

        digits: decimals printed (1 to 6). Returns a list of strings without newlines, []
        when fewer than two parameters are free. ValueError for other digits.
        """
        if isinstance(digits, bool) or not isinstance(digits, numbers.Integral) \
                or not 1 <= digits <= 6:
            raise ValueError(f"digits must be an integer from 1 to 6, not {digits!r}")
        names = [parameter_name(k) for k in self.free]
        if len(names) < 2:
            return []
        corr = np.asarray(self.correlation, dtype=float)
        width = max(max(len(n) for n in names), digits + 3)
        first = max(len("correlation"), width)
        lines = ["correlation".ljust(first) + "".join(f"  {n:>{width}}" for n in names)]
        for n, row in zip(names, corr):
            lines.append(n.ljust(first) + "".join(f"  {v:>{width}.{digits}f}" for v in row))
        return lines

    def __str__(self):
        return "\n".join(summary_lines(self))

    def recorded_models(self):
        """The options of the model(s) the fit was made with (model_options, or those of
        each part of a joint fit), [] when the result does not record them."""
        if self.model_options is not None:
            return [self.model_options]
        parts = (self.inputs or {}).get("parts") or []
        return [p["model"] for p in parts if isinstance(p, Mapping)
                and isinstance(p.get("model"), Mapping)]

    def check_model(self, model, what="the result", stacklevel=2):
        """Compares model with the model the fit was made with, where the result records
        it (results of older versions do not: then nothing is said).

        ValueError when the channels differ (of a one-model fit, or of every part of a
        joint fit): the coefficients do not belong to model. A ModelMismatchWarning
        naming the options that differ (solver, panel order, masses, pi-pi shifts, ...)
        when only they do: the coefficients are then used as they are. what names the
        computation in the messages."""
        recorded = self.recorded_models()
        if not recorded:
            return
        found = [model_differences(r, model) for r in recorded]
        if any(not d for d in found):
            return
        # The neutral model of a charged fit's options takes its coefficients as they are:
        # only the options beyond charges and channels can differ then.
        neutral = [_neutral_rest(r, d, model) for r, d in zip(recorded, found)]
        if any(rest == [] for rest in neutral):
            return
        names = [channel_name(c) for c in model.channels]
        same_channels = ([rest for rest in neutral if rest]
                         or [d for r, d in zip(recorded, found) if r.get("channels") == names])
        text = "; ".join(f"{k}: {_option_text(u)} in the fit, {_option_text(v)} here"
                         for k, u, v in (same_channels or found)[0])
        if not same_channels:
            raise ValueError(f"{what}: the fit was made with a model of other channels "
                             f"({text}): its coefficients do not belong to this model "
                             "(build the model with the fit's options)")
        warnings.warn(f"{what}: the model differs from the one the fit was made with "
                      f"({text}); the fitted coefficients are used as they are",
                      ModelMismatchWarning, stacklevel=stacklevel + 1)

    # --- derived quantities ---

    def propagate(self, function, method="linear", samples=DEFAULT_SAMPLES, seed=None,
                  step=None):
        """Value and covariance of a function of the fitted coefficients.

        function(a) takes the coefficient vector (float64, aligned with channels: fixed
        coefficients at their values) and returns a number or an array of numbers. The
        extras (background fraction, normalisations, ...) are not arguments; their
        covariance with the coefficients is integrated out (the coefficients' block of
        the covariance is used).

        method "linear": cov = J C J^T with C the covariance of the free coefficients and
        J the Jacobian of function at the fitted point, by central differences at the
        steps h, h/2 and h/4, h = step * error of each coefficient (default step 0.5),
        combined by two levels of Richardson extrapolation (truncation error O(h^6)), and
        repeated at h/4, h/16, ... until two estimates agree to 1e-7 (a pole or kink of
        the function within the first steps is so stepped over no more); the
        covariance is then good to about 1e-8 relative where the function is smooth over a
        few errors, also when the errors of the coefficients differ by many orders of
        magnitude. A coefficient with zero error gets no column.
        method "sample": cov = sample covariance of function over `samples` draws of the
        free coefficients from the Gaussian of the fit's covariance (fixed coefficients
        held), with numpy's default generator seeded by seed (None: fresh entropy). Draws
        where the function is not finite make the covariance not finite.

        Returns (values, covariance): values = function at the fitted coefficients (a
        float for a number, else an array of its shape) for either method, covariance a
        2-D array (k, k) over the k numbers of function (flattened in C order).
        ValueError for another method, samples < 2 or not an integer, a step that is not
        positive and finite, a covariance that is not finite, a function value that is
        not a finite real number at the fitted point, or one whose shape changes.
        """
        if method not in ("linear", "sample"):
            raise ValueError(f'method must be "linear" or "sample", not {method!r}')
        if step is None:
            step = DEFAULT_STEP
        elif isinstance(step, bool) or not isinstance(step, numbers.Real) \
                or not (math.isfinite(step) and step > 0):
            raise ValueError(f"step must be a positive finite number, not {step!r}")
        if method == "sample" and (isinstance(samples, bool)
                                   or not isinstance(samples, numbers.Integral)
                                   or samples < 2):
            raise ValueError(f"samples must be an integer >= 2, not {samples!r}")

        a0 = self.coefficients()
        index = {c: i for i, c in enumerate(self.channels)}
        free = self.free_channels()
        rows = [self.free.index(c) for c in free]
        cov = np.asarray(self.covariance, dtype=float)[np.ix_(rows, rows)]
        if not np.all(np.isfinite(cov)):
            raise ValueError("the covariance of the fitted coefficients is not finite: "
                             "no uncertainties to propagate")
        where = np.array([index[c] for c in free], dtype=int)

        shape = None

        def evaluate(a):
            nonlocal shape
            try:
                v = np.asarray(function(a), dtype=float)
            except TypeError:
                raise ValueError("the function must return a real number or an array of "
                                 "them") from None
            if shape is None:
                shape = v.shape
            elif v.shape != shape:
                raise ValueError(f"the function returned shape {v.shape} after {shape}")
            return v.ravel()

        centre = evaluate(a0.copy())
        if not np.all(np.isfinite(centre)):
            raise ValueError(f"the function is not finite at the fitted coefficients "
                             f"({centre.tolist()})")
        values = float(centre[0]) if shape == () else centre.reshape(shape)
        k = centre.size
        if not free:
            return values, np.zeros((k, k))

        if method == "linear":
            sigma = np.sqrt(np.maximum(np.diag(cov), 0.0))
            jac = np.zeros((k, len(free)))
            for j, (i, s) in enumerate(zip(where, sigma)):
                if not s > 0.0:
                    continue
                jac[:, j] = _richardson(evaluate, a0, i, step * s, centre)
            out = jac @ cov @ jac.T
        else:
            rng = np.random.default_rng(seed)
            draws = rng.multivariate_normal(a0[where], cov, size=samples, method="eigh")
            table = np.empty((samples, k))
            a = a0.copy()
            for n, d in enumerate(draws):
                a[where] = d
                table[n] = evaluate(a.copy())
            out = np.atleast_2d(np.cov(table, rowvar=False))
        return values, 0.5 * (out + out.T)

    # --- saving ---

    def __getstate__(self):
        state = dict(self.__dict__)
        state["minuit"] = None
        if state.get("constraints") is not None:
            state["constraints"] = [_constraint_record(c) for c in state["constraints"]]
        return state

    def __setstate__(self, state):
        # Pickles of older versions lack the later fields.
        for f in ("bins", "model_options", "inputs", "package"):
            state.setdefault(f, None)
        self.__dict__.update(state)

    def __copy__(self):
        out = type(self).__new__(type(self))
        out.__dict__.update(self.__dict__)
        return out

    def __deepcopy__(self, memo):
        out = type(self).__new__(type(self))
        memo[id(self)] = out
        out.__dict__.update(_copy.deepcopy(self.__getstate__(), memo))
        return out

    def __eq__(self, other):
        if not isinstance(other, FitResult):
            return NotImplemented
        plain = ("channels", "free", "valid", "reason")
        if any(getattr(self, f) != getattr(other, f) for f in plain):
            return False
        if tuple(self.extras) != tuple(other.extras):
            return False
        if self.ndf != other.ndf:
            return False
        for f in ("nll", "chi2", "pvalue"):
            if not _same_number(getattr(self, f), getattr(other, f)):
                return False
        if not (_same_dict(self.values, other.values) and _same_dict(self.errors, other.errors)):
            return False
        if (self.minos is None) != (other.minos is None):
            return False
        if self.minos is not None:
            if list(self.minos) != list(other.minos) or not all(
                    _same_number(u, v) for k in self.minos
                    for u, v in zip(self.minos[k], other.minos[k])):
                return False
        if not (_same_array(self.covariance, other.covariance)
                and _same_array(self.correlation, other.correlation)):
            return False
        if self.bins != other.bins:
            return False
        for f in ("model_options", "inputs", "package"):
            if not _same_plain(getattr(self, f), getattr(other, f)):
                return False
        mine = None if self.constraints is None else [_constraint_record(c)
                                                      for c in self.constraints]
        theirs = None if other.constraints is None else [_constraint_record(c)
                                                         for c in other.constraints]
        return mine == theirs

    __hash__ = None

    def to_json(self):
        """The result as plain data for json.dump: parameters named aIL (channels) or by
        their own names (extras).

        Keys: "channels" (aIL names), "extras" (names), "values" and "errors" ({name:
        number} over the channels then the extras), "free" (names), "covariance" and
        "correlation" (lists of rows over "free"), "valid"; and where present "nll",
        "chi2", "ndf", "pvalue", "minos" ({name: [lower, upper]}), "reason", "constraints"
        (a list of {"value", "target", "error"}), "bins" (a binned fit's cells per
        direction), "model" (the model's options), "inputs" (what was fitted) and
        "package" (name, version, commit). Non-finite numbers are written as null, so that
        the output is always valid JSON (from_json reads null as NaN).
        """
        keys = list(self.channels) + [e for e in self.extras if e in self.values]
        out = {
            "channels": [channel_name(c) for c in self.channels],
            "extras": list(self.extras),
            "values": {parameter_name(k): _number(self.values[k]) for k in keys},
            "errors": {parameter_name(k): _number(self.errors[k]) for k in keys},
            "free": [parameter_name(k) for k in self.free],
            "covariance": _matrix(np.reshape(self.covariance, (len(self.free),) * 2)),
            "correlation": _matrix(np.reshape(self.correlation, (len(self.free),) * 2)),
        }
        for f in ("nll", "chi2"):
            if getattr(self, f) is not None:
                out[f] = _number(getattr(self, f))
        if self.ndf is not None:
            out["ndf"] = int(self.ndf)
        if self.pvalue is not None:
            out["pvalue"] = _number(self.pvalue)
        if self.minos is not None:
            out["minos"] = {parameter_name(k): [_number(lo), _number(hi)]
                            for k, (lo, hi) in self.minos.items()}
        out["valid"] = bool(self.valid)
        if self.reason is not None:
            out["reason"] = str(self.reason)
        if self.constraints is not None:
            out["constraints"] = [{k: (_number(v) if not isinstance(v, str) else v)
                                   for k, v in _constraint_record(c).items()}
                                  for c in self.constraints]
        if self.bins is not None:
            out["bins"] = int(self.bins)
        for key, f in (("model", "model_options"), ("inputs", "inputs"),
                       ("package", "package")):
            if getattr(self, f) is not None:
                out[key] = _json_plain(getattr(self, f))
        return out

    @classmethod
    def from_json(cls, d):
        """The FitResult of a dict written by to_json (e.g. read back by json.load); its
        minuit is None and null numbers are NaN.

        Also reads the older forms: without "channels", "extras" and "covariance" (the
        channels are then the aIL names of "values", the other names extras, and the
        covariance is rebuilt from the correlation and the errors), and without "bins",
        "model", "inputs" and "package" (then None).
        ValueError naming the key for anything else: a key missing or of the wrong type,
        a number out of the float range, names given twice, a covariance that is not
        symmetric, has a negative variance or disagrees with the errors, ...
        """
        if not isinstance(d, Mapping):
            raise ValueError(f"a fit result is read from a dict, not {type(d).__name__}")
        for key in ("values", "errors", "free", "valid"):
            if key not in d:
                raise ValueError(f"fit result: the key {key!r} is missing")
        values_in, errors_in = d["values"], d["errors"]
        for key, v in (("values", values_in), ("errors", errors_in)):
            if not isinstance(v, Mapping) or any(not isinstance(n, str) for n in v):
                raise ValueError(f"fit result: \"{key}\" must be an object of names and "
                                 f"numbers, not {_shown(v)}")
        if list(values_in) != list(errors_in):
            raise ValueError("fit result: \"values\" and \"errors\" name different "
                             "parameters")

        def channel(name, where):
            k = _key(name) if isinstance(name, str) else None
            if not isinstance(k, tuple):
                raise ValueError(f"fit result: {where}: {_shown(name)} is not a channel "
                                 "aIL")
            return k

        if "channels" in d:
            channels = [channel(n, "channels") for n in _names(d["channels"], "channels")]
        else:
            channels = [k for k in map(_key, values_in) if isinstance(k, tuple)]
        if "extras" in d:
            extras = _names(d["extras"], "extras")
        else:
            extras = [n for n in values_in if not isinstance(_key(n), tuple)]
        for e in extras:
            if isinstance(_key(e), tuple):
                raise ValueError(f"fit result: \"extras\" names {e!r}, a channel")
        names = [channel_name(c) for c in channels] + list(extras)
        if sorted(values_in) != sorted(names):
            raise ValueError(f"fit result: \"values\" names {list(values_in)}, expected "
                             f"the channels and extras {names}")

        def parameter(name):
            return name if name in extras else channel(name, "free")

        values = {parameter(n): _from_number(values_in[n], f"values[{n!r}]") for n in names}
        errors = {parameter(n): _from_number(errors_in[n], f"errors[{n!r}]") for n in names}
        for n in names:
            if errors[parameter(n)] < 0.0:
                raise ValueError(f"fit result: errors[{n!r}] = {errors[parameter(n)]!r} is "
                                 "negative")
        free = []
        for n in _names(d["free"], "free"):
            if n not in names:
                raise ValueError(f"fit result: \"free\" names {n!r}, not a parameter")
            free.append(parameter(n))
        size = len(free)

        def square(key):
            rows = d[key]
            if not isinstance(rows, list) or len(rows) != size or any(
                    not isinstance(r, list) or len(r) != size for r in rows):
                raise ValueError(f"fit result: \"{key}\" must be {size} rows of {size} "
                                 "numbers (over \"free\")")
            m = np.array([[_from_number(v, f"{key}[{i}][{j}]") for j, v in enumerate(r)]
                          for i, r in enumerate(rows)], dtype=float).reshape(size, size)
            finite = np.isfinite(m) & np.isfinite(m.T)
            scale = np.abs(m[finite]).max() if finite.any() else 0.0
            asymmetric = finite & (np.abs(m - m.T) > 1e-9 * scale)
            if asymmetric.any():
                i, j = (int(k) for k in np.argwhere(asymmetric)[0])
                raise ValueError(f"fit result: \"{key}\" is not symmetric ([{i}][{j}] = "
                                 f"{m[i, j]!r}, [{j}][{i}] = {m[j, i]!r})")
            return m

        sd = np.array([errors[k] for k in free], dtype=float)
        if "covariance" in d:
            covariance = square("covariance")
            diagonal = np.diag(covariance)
            for i, k in enumerate(free):
                c, e = diagonal[i], sd[i]
                if not (math.isfinite(c) and math.isfinite(e)):
                    continue
                if c < 0.0:
                    raise ValueError(f"fit result: \"covariance\" has the negative "
                                     f"variance {c!r} of {parameter_name(k)}")
                if abs(c - e * e) > 1e-6 * max(c, e * e):
                    raise ValueError(f"fit result: the variance {c!r} of "
                                     f"{parameter_name(k)} in \"covariance\" is not the "
                                     f"square of its error {e!r}")
        elif "correlation" in d:
            covariance = square("correlation") * np.outer(sd, sd)
        else:
            raise ValueError("fit result: neither \"covariance\" nor \"correlation\" given")
        if "correlation" in d:
            correlation = square("correlation")
            bad = np.isfinite(correlation) & (np.abs(correlation) > 1.0 + 1e-9)
            if bad.any():
                i, j = (int(k) for k in np.argwhere(bad)[0])
                raise ValueError(f"fit result: \"correlation\"[{i}][{j}] = "
                                 f"{correlation[i, j]!r} lies outside [-1, 1]")
        else:
            s = np.sqrt(np.maximum(np.diag(covariance), 0.0))
            with np.errstate(divide="ignore", invalid="ignore"):
                correlation = covariance / np.outer(s, s)
        valid = d["valid"]
        if not isinstance(valid, bool):
            raise ValueError(f"fit result: \"valid\" must be true or false, not "
                             f"{_shown(valid)}")
        minos = None
        if d.get("minos") is not None:
            if not isinstance(d["minos"], Mapping):
                raise ValueError(f"fit result: \"minos\" must be an object {{name: [lower, "
                                 f"upper]}}, not {_shown(d['minos'])}")
            minos = {}
            for n, pair in d["minos"].items():
                if n not in names or not isinstance(pair, list) or len(pair) != 2:
                    raise ValueError(f"fit result: \"minos\" entry {_shown(n)} must name a "
                                     "parameter and hold [lower, upper]")
                minos[parameter(n)] = tuple(_from_number(v, f"minos[{n!r}]") for v in pair)
        ndf = _integer(d, "ndf")
        bins = _integer(d, "bins")
        if bins is not None and bins < 1:
            raise ValueError(f"fit result: \"bins\" must be a positive integer, not {bins}")
        reason = d.get("reason")
        if reason is not None and not isinstance(reason, str):
            raise ValueError(f"fit result: \"reason\" must be text, not {_shown(reason)}")
        constraints = d.get("constraints")
        if constraints is not None:
            if not isinstance(constraints, list) or any(not isinstance(c, Mapping)
                                                        for c in constraints):
                raise ValueError("fit result: \"constraints\" must be a list of objects")
            constraints = [{str(k): (v if isinstance(v, str)
                                     else _from_number(v, f"constraints[{i}][{k!r}]"))
                            for k, v in c.items()} for i, c in enumerate(constraints)]

        def optional(key):
            # absent: not given by the fit; null: a non-finite number
            return _from_number(d[key], key) if key in d else None

        def record(key):
            if d.get(key) is None:
                return None
            if not isinstance(d[key], Mapping):
                raise ValueError(f"fit result: \"{key}\" must be an object, not "
                                 f"{_shown(d[key])}")
            return _plain_data(d[key], f"\"{key}\"")

        return cls(channels=channels, values=values, errors=errors, free=free,
                   covariance=covariance, correlation=correlation, valid=valid, minuit=None,
                   nll=optional("nll"), chi2=optional("chi2"), ndf=ndf, minos=minos,
                   pvalue=optional("pvalue"), constraints=constraints, reason=reason,
                   extras=extras, bins=bins, model_options=record("model"),
                   inputs=record("inputs"), package=record("package"))


def _integer(d, key):
    value = d.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"fit result: \"{key}\" must be an integer, not {_shown(value)}")
    if abs(value) > 2**53:
        raise ValueError(f"fit result: \"{key}\" = {_shown(value)} is out of range")
    return int(value)


def _json_plain(value):
    """Plain data with non-finite numbers as None (JSON null)."""
    if isinstance(value, Mapping):
        return {str(k): _json_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_plain(v) for v in value]
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (numbers.Integral, np.integer)):
        return int(value)
    if isinstance(value, (numbers.Real, np.floating)):
        return _number(value)
    return value


def _same_plain(u, v):
    return _json_plain(u) == _json_plain(v) if (u is None) == (v is None) else False


def _option_text(value):
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return "[" + ", ".join(value) + "]"
    return repr(value)


def summary_lines(result):
    """Text lines of a fit result for a terminal (str(result), the fit command's text):
    the coefficients and further parameters with their errors (MINOS errors where
    asked), the minimum (-ln L, or chi2 / ndf with the p-value), the correlations of the
    free parameters, the validity and the reason it is not valid."""
    lines = []
    minos = result.minos or {}
    for c in list(result.channels) + list(getattr(result, "extras", None) or ()):
        name = parameter_name(c)
        if c in result.free:
            line = f"{name} = {result.values[c]:.6g} +- {result.errors[c]:.3g}"
            if c in minos:
                lo, hi = minos[c]
                line += f"  (MINOS {lo:+.3g} {hi:+.3g})"
        else:
            line = f"{name} = {result.values[c]:.6g} (fixed)"
        lines.append(line)
    if result.nll is not None:
        lines.append(f"nll = {result.nll:.10g}")
    if result.chi2 is not None:
        line = f"chi2 / ndf = {result.chi2:.6g} / {result.ndf}"
        if getattr(result, "pvalue", None) is not None:
            line += f"  (p = {result.pvalue:.3g})"
        lines.append(line)
    free = list(result.free)
    corr = np.asarray(result.correlation, dtype=float)
    if len(free) > 1 and corr.shape == (len(free), len(free)):
        names = [parameter_name(c) for c in free]
        width = max(7, max(len(n) for n in names) + 1)
        lines.append("correlations:")
        lines.append(" " * width + "".join(f"{n:>{width}}" for n in names))
        for n, row in zip(names, corr):
            lines.append(f"{n:<{width}}" + "".join(f"{v:>{width}.3f}" for v in row))
    lines.append(f"valid = {str(bool(result.valid)).lower()}")
    if not result.valid and getattr(result, "reason", None):
        lines.append(f"reason = {' '.join(str(result.reason).split())}")
    return lines


def _richardson(evaluate, a0, i, h, centre):
    """d evaluate / d a_i at a0.

    Central differences D(h), D(h/2), D(h/4), combined by two levels of Richardson
    extrapolation into R(h) (truncation error O(h^6)); then R(h/4), R(h/16), ... until two
    successive estimates agree to 1e-7 in every output, so that a step too large for the
    function (a pole or a kink within h, as for a ratio whose denominator is compatible
    with 0) is shrunk. Changes below 1e-9 of the largest derivative of the column, or
    below the rounding noise of a difference quotient (100 eps max |centre| / step, with
    centre the function at a0), count as agreeing. Returns the agreeing estimate, else
    the one that changed least."""
    cache = {}

    def central(step):
        if step not in cache:
            up = a0.copy()
            down = a0.copy()
            up[i] += step
            down[i] -= step
            cache[step] = (evaluate(up) - evaluate(down)) / (2.0 * step)
        return cache[step]

    def extrapolated(step):
        d1, d2, d4 = central(step), central(0.5 * step), central(0.25 * step)
        e1 = (4.0 * d2 - d1) / 3.0
        e2 = (4.0 * d4 - d2) / 3.0
        return (16.0 * e2 - e1) / 15.0

    previous = extrapolated(h)
    best, best_change = previous, np.inf
    noise = 100.0 * np.finfo(float).eps * (float(np.max(np.abs(centre))) if centre.size
                                           else 0.0)
    for _ in range(RICHARDSON_SHRINKS):
        h *= 0.25
        current = extrapolated(h)
        change = np.abs(current - previous)
        size = np.abs(current)
        floor = max(1e-9 * float(np.max(size)) if size.size else 0.0, noise / (0.25 * h))
        if not np.all(np.isfinite(current)):
            worst = np.inf
        else:
            with np.errstate(divide="ignore", invalid="ignore"):
                ratio = np.where(change <= floor, 0.0, change / size)
            worst = float(np.max(ratio)) if ratio.size else 0.0
        if worst <= RICHARDSON_AGREEMENT:
            return current
        if worst < best_change:
            best, best_change = current, worst
        previous = current
    return best

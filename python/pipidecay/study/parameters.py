"""A toy study's parameters: their checks and their JSON, as the store's header holds them."""

import functools
import hashlib
import importlib.machinery
import json
import math
import numbers
import os
import types
from collections.abc import Mapping

import numpy as np

from .._model import _DEFAULTS, _options, _panel_order
from ..analysis._common import package_record
from ..analysis._common import parse_channel
from ..analysis.generate import GENERATOR_VERSION

STORE_FORMAT = 1
# Entries of the pi-pi table with an uncertainty (as in analysis.band).
PIPI_ENTRIES = 14


def band_models(options):
    """The 29 models of the pi-pi band: options, then for n = 0..13 options with
    pipi_shifts={n: +1} and with {n: -1} (model 1 + 2n moves entry n up, 2 + 2n down)."""
    if options.get("pipi_shifts"):
        raise ValueError("the band's models move one pi-pi entry at a time from the "
                         "default table: the options must not set pipi_shifts")
    base = {k: v for k, v in options.items() if k != "pipi_shifts"}
    out = [dict(base)]
    for n in range(PIPI_ENTRIES):
        for k in (+1, -1):
            out.append({**base, "pipi_shifts": {n: k}})
    return out


def check_model_options(options, index):
    """Complete, checked options of a study's model: the Model defaults with the converged
    solver, threads=1 and no progress bar."""
    if not isinstance(options, Mapping):
        raise ValueError(f"model {index}: the options must be a dict of keyword arguments "
                         f"of pipidecay.Model, not {options!r}")
    options = dict(options)
    order = options.pop("order", None)
    unknown = sorted(set(options) - set(_DEFAULTS))
    if unknown:
        raise ValueError(f"model {index}: unknown option(s) {', '.join(unknown)} of "
                         "pipidecay.Model")
    try:
        options["panel_order"] = _panel_order(options.get("panel_order"), order)
        merged = {**_DEFAULTS, "solver": "converged", **options, "threads": 1,
                  "progress": False}
        checked = _options(merged)
    except ValueError as e:
        raise ValueError(f"model {index}: {e}") from None
    del checked["progress"]
    return checked


def options_json(options):
    """Checked model options as JSON: the charges a list, pi-pi shifts keyed by strings."""
    o = dict(options)
    o["charges"] = list(o["charges"])
    if o["pipi_shifts"] is not None:
        o["pipi_shifts"] = {str(n): k for n, k in sorted(o["pipi_shifts"].items())}
    return o


def model_channels(options):
    """Channels of a model of these options (they depend on imax and lmax alone)."""
    from .._model import Model
    return Model(options["imax"], options["lmax"], rescattering="two-body").channels


def check_integer(name, value, low):
    """value as an int, ValueError unless it is an integer (not a bool) of at least low."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Integral,
                                                                      np.integer)):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    value = int(value)
    if value < low:
        raise ValueError(f"{name} must be at least {low}, got {value}")
    return value


def check_coefficients(values, what):
    """{(I, L): float} from keys (I, L) or "aIL"."""
    if not isinstance(values, Mapping):
        raise ValueError(f"{what} must be a dict {{aIL or (I, L): value}}, not {values!r}")
    out = {}
    for key, value in values.items():
        k = parse_channel(key, what)
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise ValueError(f"{what}: the value of {key!r} must be a number, not {value!r}")
        value = float(value)
        if not math.isfinite(value):
            raise ValueError(f"{what}: the value of {key!r} is not finite")
        out[k] = value
    return out


def _digest(array):
    a = np.ascontiguousarray(np.asarray(array))
    return {"shape": list(a.shape), "dtype": str(a.dtype),
            "sha256": hashlib.sha256(a.tobytes()).hexdigest()}


def describe_option(value):
    """A JSON description of a fit option: numbers, strings, lists and dicts as they are;
    arrays by shape and digest; functions by their identity (function_identity); other
    objects by type and the description of their attributes (and the identity of their
    __call__ when they are called as functions)."""
    return _describe(value, ())


def _describe(value, seen):
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if isinstance(value, np.ndarray):
        return {"array": _digest(value)}
    if _is_function(value):
        return function_identity(value, seen)
    if id(value) in seen:                   # an object that holds itself
        return {"object": _type_name(value), "cycle": True}
    seen = (*seen, id(value))
    if isinstance(value, Mapping):
        return {str(k): _describe(v, seen) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        if all(isinstance(v, numbers.Real) for v in value) and len(value) > 16:
            return {"array": _digest(np.asarray(value, dtype=float))}
        return [_describe(v, seen) for v in value]
    fields = getattr(value, "__dict__", None)
    out = {"object": _type_name(value)}
    if callable(value) and isinstance(getattr(type(value), "__call__", None),
                                      types.FunctionType):
        out["call"] = function_identity(type(value).__call__, seen)
    if fields:
        out.update({k: _describe(v, seen) for k, v in sorted(fields.items())
                    if not k.startswith("_")})
    return out


# --- the identity of a function ---

# Functions inside functions (and the functions they read) followed to this depth.
_IDENTITY_DEPTH = 4


def _type_name(value):
    return f"{type(value).__module__}.{type(value).__qualname__}"


def _is_function(value):
    return isinstance(value, (types.FunctionType, types.MethodType, functools.partial,
                              types.BuiltinFunctionType, np.ufunc)) or (
        callable(value) and not isinstance(value, type) and hasattr(value, "__code__"))


def _function_name(f):
    if isinstance(f, functools.partial):
        return f"functools.partial({_function_name(f.func)})"
    name = getattr(f, "__qualname__", None) or getattr(f, "__name__", None) or "?"
    module = getattr(f, "__module__", None)
    if module is None and isinstance(f, np.ufunc):
        module = "numpy"
    return f"{module or '?'}.{name}"


def _constant_text(c):
    """A constant of compiled code as text that is the same in every process (a frozenset
    in sorted order: its own order follows the string hashes of the process)."""
    if isinstance(c, tuple):
        return "(" + ",".join(map(_constant_text, c)) + ")"
    if isinstance(c, frozenset):
        return "frozenset(" + ",".join(sorted(map(_constant_text, c))) + ")"
    return f"{type(c).__name__}:{c!r}"


def _code_parts(code, names):
    """The parts of a code object that make what it computes (not its file or line
    numbers), nested code included; the global names it reads are added to names."""
    parts = [code.co_code, getattr(code, "co_exceptiontable", b""),
             repr((code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount,
                   code.co_flags, code.co_names, code.co_varnames, code.co_freevars,
                   code.co_cellvars)).encode()]
    names.update(code.co_names)
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            parts.extend(_code_parts(c, names))
        else:
            parts.append(_constant_text(c).encode())
    return parts


def _read_value(value, seen):
    """The description of a value a function reads (a closure's cell, a global, a
    default): plain data as describe_option gives it, modules by name, functions by their
    identity, other objects by their type alone."""
    if isinstance(value, types.ModuleType):
        return {"module": value.__name__}
    if _is_function(value):
        return function_identity(value, seen)
    if value is None or isinstance(value, (bool, str, numbers.Number, np.ndarray)):
        return _describe(value, seen)
    if isinstance(value, (list, tuple, Mapping)) and len(value) <= 1000:
        items = value.values() if isinstance(value, Mapping) else value
        if all(v is None or isinstance(v, (bool, str, numbers.Number)) for v in items):
            return _describe(value, seen)
    return {"object": _type_name(value)}


def function_identity(f, seen=()):
    """{"function": module.qualified name, "sha256": digest} of a function given as a fit
    option: the digest of its compiled code (not its file or line numbers), its defaults,
    the values of its closure and the module-level numbers, strings and arrays it reads
    (functions it reads by their identity in turn), so that two lambdas that compute
    different things differ. Built-in functions and numpy ufuncs: the name alone. The
    compiled code is Python's: another Python version gives another digest."""
    out = {"function": _function_name(f)}
    if len(seen) > _IDENTITY_DEPTH or id(f) in seen:
        return out
    seen = (*seen, id(f))
    h = hashlib.sha256()

    def add(label, value):
        h.update(f"{label}\0{json.dumps(value, sort_keys=True, allow_nan=True)}\0".encode())

    if isinstance(f, functools.partial):
        add("partial", [function_identity(f.func, seen),
                        [_read_value(a, seen) for a in f.args],
                        {k: _read_value(v, seen) for k, v in sorted(f.keywords.items())}])
    elif isinstance(f, types.MethodType):
        add("method", [function_identity(f.__func__, seen), _describe(f.__self__, seen)])
    elif isinstance(getattr(f, "__code__", None), types.CodeType):
        names = set()
        for part in _code_parts(f.__code__, names):
            h.update(hashlib.sha256(part).digest())
        add("defaults", [_read_value(v, seen) for v in (f.__defaults__ or ())])
        add("kwdefaults", {k: _read_value(v, seen)
                           for k, v in sorted((f.__kwdefaults__ or {}).items())})
        cells = []
        for cell in f.__closure__ or ():
            try:
                cells.append(_read_value(cell.cell_contents, seen))
            except ValueError:          # a cell not yet filled
                cells.append(None)
        add("closure", cells)
        module_globals = getattr(f, "__globals__", {})
        add("globals", {n: _read_value(module_globals[n], seen)
                        for n in sorted(names) if n in module_globals})
    else:
        return out
    out["sha256"] = h.hexdigest()
    return out


# --- the package that runs the study ---

def package_identity():
    """{"version": the version of pipidecay, "build": SHA-256 of its Python modules and
    its compiled core as they are on disk}: the build of the package this process runs
    (two installs or builds of one version differ when any of their files do)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    files = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in names:
            if name.endswith(".py") or name.endswith(suffixes):
                files.append(os.path.relpath(os.path.join(folder, name), root))
    h = hashlib.sha256()
    for rel in sorted(files):
        with open(os.path.join(root, rel), "rb") as f:
            data = f.read()
        h.update(f"{rel}\0{len(data)}\0".encode())
        h.update(data)
    return {"version": package_record()["version"], "build": h.hexdigest()}


def item_order(item):
    """Sort key of a (key, value) item of truth or fixed: channels (I, L) first, in order,
    then named parameters."""
    k = item[0]
    return (1, k, 0) if isinstance(k, str) else (0, k[0], k[1])


def finite_or_none(v):
    """v as a float, None when it is not finite (JSON null)."""
    v = float(v)
    return v if math.isfinite(v) else None



def generator_json():
    """The store header's key of the event generator: its version (see
    analysis.generate). Toys of the same seeds hold other events under another version,
    so a store is resumed only by the version that wrote it."""
    return {"generator_version": GENERATOR_VERSION}


def generator_mismatch(path, study):
    """The reason a store whose header holds study cannot be resumed by this event
    generator, or None when it can (a store without the key was written by version 1)."""
    found = study.get("generator_version", 1) if isinstance(study, Mapping) else None
    if found == GENERATOR_VERSION:
        return None
    return (f"{path} holds toys drawn by version {found} of the event generator; this "
            f"pipidecay draws with version {GENERATOR_VERSION}, whose events for the same "
            "seeds differ, so the store cannot be resumed (read_store still reads it): "
            "give another store")


def check_acceptance_sample(options, acceptance, background):
    """An accepted phase-space sample given as the fit's acceptance, checked against the
    plot of a model of these options (its points inside the plot, weights >= 0); a
    background "acceptance" (flat before the detector) takes it unweighted only."""
    from .._model import Model
    from ..analysis.acceptance import check_sample
    if len(acceptance) not in (2, 3):
        raise ValueError("an acceptance sample is (x_mc, y_mc) or (x_mc, y_mc, w_mc)")
    geometry = Model(options["imax"], options["lmax"], rescattering="two-body",
                     M=options["M"], m_charged=options["m_charged"],
                     m_neutral=options["m_neutral"], charges=options["charges"])
    x, y, w = check_sample(geometry, *acceptance)
    if isinstance(background, str) and background == "acceptance" and not np.all(w == 1.0):
        raise ValueError("background=\"acceptance\" takes the points of an unweighted "
                         "acceptance sample as the background's density: the sample has "
                         "weights")

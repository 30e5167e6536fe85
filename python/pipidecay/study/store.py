"""The store of a study's toys: a JSON-lines file, locked while a run appends, resumable."""

import fcntl
import json
import os
import time

from .parameters import STORE_FORMAT, generator_mismatch
from .result import StudyResult

# Seconds between fsyncs of the store.
_FSYNC_SECONDS = 1.0


class StoreMismatch(ValueError):
    """The store holds another study (or is not a store of toys)."""


def _diff(a, b, prefix=""):
    """Name of the first parameter that differs between two headers."""
    if isinstance(a, dict) and isinstance(b, dict):
        for k in list(a) + [k for k in b if k not in a]:
            if k not in a or k not in b:
                return prefix + k
            d = _diff(a[k], b[k], prefix + k + ".")
            if d:
                return d
        return None
    if isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for n, (x, y) in enumerate(zip(a, b)):
            d = _diff(x, y, f"{prefix}{n}.")
            if d:
                return d
        return None
    return None if a == b else prefix.rstrip(".") or "header"


def _parse_store(path, data):
    """(header, records, length of the valid part) of a store's bytes; the last line
    without a newline (a write cut short) is not part of it."""
    lines = data.split(b"\n")
    torn = lines.pop()            # b"" when the file ends with a newline
    if not lines:
        raise StoreMismatch(f"{path} is not a store of toys (no header line)")
    try:
        header = json.loads(lines[0])
    except ValueError:
        header = None
    if not isinstance(header, dict) or "study" not in header:
        raise StoreMismatch(f"{path} is not a store of toys (its first line is not a "
                            "header {\"study\": ...})")
    records = []
    for n, line in enumerate(lines[1:], start=2):
        try:
            r = json.loads(line)
        except ValueError:
            r = None
        if (not isinstance(r, dict) or not isinstance(r.get("model"), int)
                or not isinstance(r.get("toy"), int) or "valid" not in r):
            raise ValueError(f"{path}: line {n} is not a toy record: the store is damaged")
        records.append(r)
    return header, records, len(data) - len(torn)


class _Writer:
    def __init__(self, f):
        self.f = f
        self.synced = time.monotonic()

    def write(self, record):
        self.f.write((json.dumps(record, allow_nan=False) + "\n").encode())
        self.f.flush()
        now = time.monotonic()
        if now - self.synced > _FSYNC_SECONDS:
            os.fsync(self.f.fileno())
            self.synced = now

    def close(self):
        try:
            self.f.flush()
            os.fsync(self.f.fileno())
        finally:
            self.f.close()


def open_store(path, header):
    """Records already in the store {(j, i): record} and a writer appending to it; the
    store is locked against a second run while open."""
    f = open(path, "a+b")
    try:
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise OSError(f"the store {path} is in use by another run") from None
        f.seek(0)
        data = f.read()
        expected = json.loads(json.dumps(header))
        done = {}
        if data.strip():
            found, records, valid = _parse_store(path, data)
            if generator_mismatch(path, found.get("study")):
                raise StoreMismatch(generator_mismatch(path, found.get("study")))
            if found.get("format") != STORE_FORMAT or found.get("study") != expected["study"]:
                what = _diff(found.get("study"), expected["study"]) or "format"
                raise StoreMismatch(f"{path} holds another study ({what} differs): give "
                                    "another store or remove it")
            n_models, n_toys = len(expected["study"]["models"]), expected["study"]["toys"]
            for r in records:
                if not (0 <= r["model"] < n_models and 0 <= r["toy"] < n_toys):
                    raise ValueError(f"{path}: a record of model {r['model']} toy "
                                     f"{r['toy']} is outside the study: the store is "
                                     "damaged")
                done.setdefault((r["model"], r["toy"]), r)
            if valid < len(data):
                f.truncate(valid)
        else:
            f.truncate(0)
            f.write((json.dumps(expected) + "\n").encode())
            f.flush()
            os.fsync(f.fileno())
        f.seek(0, os.SEEK_END)
        return done, _Writer(f)
    except BaseException:
        f.close()
        raise


def read_store(path):
    """The StudyResult of a store (complete or not). ValueError (StoreMismatch) for a
    file that is not a store, ValueError for a damaged one; OSError if it cannot be
    read."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        data = f.read()
    header, records, _ = _parse_store(path, data)
    seen = {}
    for r in records:
        seen.setdefault((r["model"], r["toy"]), r)
    return StudyResult(header, list(seen.values()))


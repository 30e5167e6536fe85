"""The store of a study's toys: a JSON-lines file, locked while a run appends, resumable."""

import fcntl
import json
import os
import stat
import time

from .parameters import STORE_FORMAT, generator_mismatch
from .result import StudyResult

# Seconds between fsyncs of the store.
_FSYNC_SECONDS = 1.0
# Longest line of a store (the header or a record; a record is a few hundred bytes): a
# longer one is not read, so that a file without newlines is never read whole.
MAX_LINE_BYTES = 16 * 1024 ** 2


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


def _kind(mode):
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a pipe"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def _open_regular(path, flags, what):
    """A binary file object of path opened with flags, refused (ValueError naming the path)
    unless it is a regular file: a device (/dev/zero, /dev/full), a pipe or a directory is
    never read or written. Opened without blocking, so that a pipe without a writer is
    refused rather than waited on. OSError naming the path if it cannot be opened."""
    try:
        fd = os.open(path, flags | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY, 0o666)
    except OSError as e:
        raise OSError(f"cannot open the {what} {path}: {e.strerror or e}") from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise StoreMismatch(f"the {what} {path} is {_kind(mode)}, not a regular file: "
                                "a store is a file of its own")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "r+b" if flags & os.O_RDWR else "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise


def _lines(f, path):
    """The lines of the file f from its position, each with its newline, read in chunks;
    a last line without a newline is given as it is, and so is a run of more than
    MAX_LINE_BYTES bytes without one (for the caller to refuse), never more."""
    carry = b""
    while True:
        try:
            chunk = f.read(1 << 20)
        except OSError as e:
            raise OSError(f"cannot read the store {path}: {e.strerror or e}") from None
        if not chunk:
            if carry:
                yield carry
            return
        data = carry + chunk
        start = 0
        while True:
            end = data.find(b"\n", start)
            if end < 0:
                break
            yield data[start:end + 1]
            start = end + 1
        carry = data[start:]
        if len(carry) > MAX_LINE_BYTES:
            yield carry
            return


def _read_lines(f, path):
    """(header, records, length of the valid part) of the store open in f, read line by
    line (each at most MAX_LINE_BYTES); the last line without a newline (a write cut
    short) is not part of it."""
    valid = 0
    header = None
    records = []
    for n, line in enumerate(_lines(f, path), start=1):
        if len(line) > MAX_LINE_BYTES:
            if header is None:
                raise StoreMismatch(f"{path} is not a store of toys (its first line is "
                                    f"longer than {MAX_LINE_BYTES} bytes)")
            raise ValueError(f"{path}: line {n} is longer than {MAX_LINE_BYTES} bytes: "
                             "the store is damaged")
        if not line.endswith(b"\n"):
            break                          # a torn last line
        if header is None:
            try:
                header = json.loads(line)
            except ValueError:
                header = None
            if not isinstance(header, dict) or "study" not in header:
                raise StoreMismatch(f"{path} is not a store of toys (its first line is not "
                                    "a header {\"study\": ...})")
        else:
            try:
                r = json.loads(line)
            except ValueError:
                r = None
            if (not isinstance(r, dict) or not isinstance(r.get("model"), int)
                    or not isinstance(r.get("toy"), int) or "valid" not in r):
                raise ValueError(f"{path}: line {n} is not a toy record: the store is "
                                 "damaged")
            records.append(r)
        valid += len(line)
    if header is None:
        raise StoreMismatch(f"{path} is not a store of toys (no header line)")
    return header, records, valid


class _Writer:
    def __init__(self, f, path):
        self.f = f
        self.path = path
        self.synced = time.monotonic()

    def _failed(self, e):
        return OSError(f"cannot write the store {self.path}: {e.strerror or e}")

    def write(self, record):
        line = (json.dumps(record, allow_nan=False) + "\n").encode()
        if len(line) > MAX_LINE_BYTES:
            raise ValueError(f"a record of model {record.get('model')} toy "
                             f"{record.get('toy')} is longer than {MAX_LINE_BYTES} bytes")
        try:
            _write_all(self.f, line)
            now = time.monotonic()
            if now - self.synced > _FSYNC_SECONDS:
                os.fsync(self.f.fileno())
                self.synced = now
        except OSError as e:
            raise self._failed(e) from None

    def close(self):
        try:
            os.fsync(self.f.fileno())
        except OSError as e:
            raise self._failed(e) from None
        finally:
            self.f.close()


def _write_all(f, data):
    """Writes every byte of data to the unbuffered file f (a short write continues)."""
    view = memoryview(data)
    while view:
        view = view[f.write(view):]


def _check_header(path, found, expected):
    """StoreMismatch naming what differs between the header found in a store and the
    header of the study that would resume it."""
    reason = generator_mismatch(path, found.get("study"))
    if reason:
        raise StoreMismatch(reason)
    if "package" not in found:
        raise StoreMismatch(
            f"{path} was written by an earlier version of pipidecay, whose header records "
            "neither the package's version nor the identity of the fit's functions: it "
            "cannot be resumed (study.read_store reads it); give another store")
    if found.get("format") != STORE_FORMAT or found.get("study") != expected["study"]:
        what = _diff(found.get("study"), expected["study"]) or "format"
        if what.endswith(".sha256"):
            what = (f"{what[:-len('.sha256')]} differs: a function that computes something "
                    "else")
        else:
            what += " differs"
        raise StoreMismatch(f"{path} holds another study ({what}): give another store or "
                            "remove it")
    mine, theirs = expected["package"], found["package"]
    if theirs != mine:
        def text(p):
            if not isinstance(p, dict):
                return repr(p)[:80]
            return f"pipidecay {p.get('version')} (build {str(p.get('build'))[:12]})"
        raise StoreMismatch(f"{path} was written by {text(theirs)}, this is {text(mine)}: "
                            "the toys of two builds would mix in one store; resume it with "
                            "the build that wrote it, or give another store")


def open_store(path, header):
    """Records already in the store {(j, i): record} and a writer appending to it; the
    store is locked against a second run while open. StoreMismatch (a ValueError) for a
    store of another study, of another build of the package, of an earlier version, or a
    path that is not a regular file; ValueError for a damaged store; OSError (naming the
    path) when it cannot be opened, read or written."""
    f = _open_regular(path, os.O_RDWR | os.O_CREAT | os.O_APPEND, "store")
    try:
        try:
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise OSError(f"the store {path} is in use by another run") from None
        expected = json.loads(json.dumps(header))
        line = (json.dumps(expected) + "\n").encode()
        if len(line) > MAX_LINE_BYTES:
            raise ValueError(f"the study's header is longer than {MAX_LINE_BYTES} bytes")
        done = {}
        size = os.fstat(f.fileno()).st_size
        if size <= 4096 and not os.pread(f.fileno(), size, 0).strip():
            try:
                f.truncate(0)
                _write_all(f, line)
                os.fsync(f.fileno())
            except OSError as e:
                raise OSError(f"cannot write the store {path}: {e.strerror or e}") from None
        else:
            f.seek(0)
            found, records, valid = _read_lines(f, path)
            _check_header(path, found, expected)
            n_models, n_toys = len(expected["study"]["models"]), expected["study"]["toys"]
            for r in records:
                if not (0 <= r["model"] < n_models and 0 <= r["toy"] < n_toys):
                    raise ValueError(f"{path}: a record of model {r['model']} toy "
                                     f"{r['toy']} is outside the study: the store is "
                                     "damaged")
                done.setdefault((r["model"], r["toy"]), r)
            if valid < size:
                try:
                    f.truncate(valid)
                except OSError as e:
                    raise OSError(f"cannot write the store {path}: {e.strerror or e}") \
                        from None
        f.seek(0, os.SEEK_END)
        return done, _Writer(f, path)
    except BaseException:
        f.close()
        raise


def read_store(path):
    """The StudyResult of a store (complete or not; also one that an earlier version of
    the package wrote). StoreMismatch (a ValueError) for a file that is not a store or a
    path that is not a regular file (a device, a pipe, a directory), ValueError for a
    damaged store; OSError (naming the path) if it cannot be read."""
    path = os.fspath(path)
    with _open_regular(path, os.O_RDONLY, "store") as f:
        header, records, _ = _read_lines(f, path)
    seen = {}
    for r in records:
        seen.setdefault((r["model"], r["toy"]), r)
    return StudyResult(header, list(seen.values()))

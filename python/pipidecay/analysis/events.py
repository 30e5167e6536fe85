"""Files of events and samples: numbers as the command line reads them, with size limits.

pipidecay.read_events(path) gives the (x, y) arrays of an events file; the same readers
serve the command line (pipidecay.cli), which reports their errors as one line. A file is
read in chunks, so that a device without end or a huge file stops at the first byte that
no number holds or at the size limit, never reading it all into memory first.
"""

import math
import re

import numpy as np

# Largest input file read (events, acceptance and background samples): 2 GiB holds about
# 5e7 events of doubles printed in full.
MAX_INPUT_BYTES = 2 * 1024 ** 3
# Longest token of an events file and longest line of a file read by lines.
MAX_TOKEN_BYTES = 1000
MAX_LINE_BYTES = 4096
# Bytes read at a time.
CHUNK_BYTES = 1 << 24


# A decimal number as the programs read one (no nan, inf, hexadecimal or digit groups);
# ASCII digits only.
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", re.ASCII)
# The separators: ASCII whitespace only (not NBSP, not the Unicode spaces).
_WHITESPACE = b" \t\n\r\v\f"
# Every byte a file of numbers may hold.
_ALLOWED = b"0123456789eE+-." + _WHITESPACE
_REFUSED_BYTE = re.compile(rb"[^0-9eE+\-. \t\n\r\v\f]")
_SPACE = re.compile(rb"[ \t\n\r\v\f]")
_NOT_WHITESPACE = bytes(b for b in range(256) if b not in _WHITESPACE)
_IS_WHITESPACE = np.zeros(256, dtype=bool)
_IS_WHITESPACE[list(_WHITESPACE)] = True


def _size_text(n):
    return f"{n / 1024 ** 3:g} GiB" if n >= 1024 ** 3 else f"{n} bytes"


def _token_at(data, pos):
    """The token of data around byte pos, as text for a message (cut at 20 bytes)."""
    start = len(data[:pos].rstrip(_NOT_WHITESPACE))
    space = _SPACE.search(data, pos, start + 21)
    end = space.start() if space else min(len(data), start + 21)
    token = data[start:end]
    text = token[:20].decode("utf-8", "backslashreplace")
    return text + ("..." if len(token) > 20 else "")


class _Position:
    """Tokens and lines before the current chunk of a file, for messages."""

    def __init__(self):
        self.tokens = 0
        self.lines = 0

    def of(self, data, pos):
        """1-based token and line numbers of byte pos of data."""
        return (self.tokens + len(data[:pos + 1].split()),
                self.lines + data.count(b"\n", 0, pos) + 1)

    def advance(self, data, tokens):
        self.tokens += tokens
        self.lines += data.count(b"\n")


def _check_bytes(data, path, what, position):
    """ValueError naming the first byte of data that no number or separator holds."""
    if not data.translate(None, _ALLOWED):
        return
    pos = _REFUSED_BYTE.search(data).start()
    token, line = position.of(data, pos)
    byte = data[pos]
    if byte == 0:
        why = "holds a NUL byte"
    elif byte >= 0x80:
        why = ("holds a character that is not ASCII (numbers are ASCII digits, separated by "
               "ASCII spaces, tabs or newlines)")
    else:
        why = "is not a number"
    raise ValueError(f"{what} {path}: token {token} ({_token_at(data, pos)!r}) on line "
                     f"{line} {why}")


def _parse_numbers(data, path, what, position):
    """The numbers of data (whole tokens, bytes already checked) as a float64 array."""
    tokens = data.split()
    if tokens and max(map(len, tokens)) > MAX_TOKEN_BYTES:
        i = next(i for i, t in enumerate(tokens) if len(t) > MAX_TOKEN_BYTES)
        raise ValueError(f"{what} {path}: token {position.tokens + i + 1} is longer than "
                         f"{MAX_TOKEN_BYTES} characters")
    try:
        values = np.array(tokens, dtype=float)
    except ValueError:
        values = None
    if values is not None:
        bad = ~np.isfinite(values)
        if not bad.any():
            return values
    for i, t in enumerate(tokens):
        text = t.decode("ascii")
        if not _NUMBER.fullmatch(text):
            raise ValueError(f"{what} {path}: token {position.tokens + i + 1} ({text!r}) "
                             "is not a number")
        if not math.isfinite(float(text)):
            raise ValueError(f"{what} {path}: token {position.tokens + i + 1} ({text!r}) "
                             "is not a finite number")
    raise ValueError(f"{what} {path}: cannot read the numbers")   # not reached


def _line_widths(data):
    """Numbers on each line of data (which ends with a newline)."""
    buf = np.frombuffer(data, dtype=np.uint8)
    ws = _IS_WHITESPACE[buf]
    starts = np.flatnonzero(~ws & np.concatenate(([True], ws[:-1])))
    newlines = np.flatnonzero(buf == 10)
    return np.bincount(np.searchsorted(newlines, starts), minlength=len(newlines))


def read_numbers(path, what, columns=None, limit=None, chunk=None):
    """Numbers of a text file of ASCII decimal numbers, read in chunks.

    columns None: whitespace-separated numbers, returned as one flat float64 array.
    columns a tuple of numbers per line (e.g. (2, 3)): every non-blank line holds the same
    count, one of them; returns an array of shape (lines, count).

    Refuses (ValueError naming the file and the token or line) a file that cannot be
    read or exceeds limit bytes (default MAX_INPUT_BYTES), a token that is not a finite
    decimal number (nan, inf, hexadecimal, digit groups, non-ASCII digits), a NUL byte,
    separators other than ASCII whitespace (NBSP, U+2003, ...), a token longer than
    MAX_TOKEN_BYTES, a line longer than MAX_LINE_BYTES (by lines) and lines with other
    counts of numbers.
    """
    limit = MAX_INPUT_BYTES if limit is None else limit
    chunk = CHUNK_BYTES if chunk is None else chunk
    try:
        f = open(path, "rb")
    except OSError as e:
        raise ValueError(f"cannot read the {what} {path}: {e.strerror or e}") from None
    parts = []
    carry = b""
    total = 0
    width = None
    position = _Position()
    with f:
        while True:
            try:
                block = f.read(chunk)
            except OSError as e:
                raise ValueError(f"cannot read the {what} {path}: {e.strerror or e}") \
                    from None
            total += len(block)
            if total > limit:
                raise ValueError(f"{what} {path} is larger than {_size_text(limit)}, the "
                                 "largest input read")
            data = carry + block
            _check_bytes(data, path, what, position)
            last = not block
            if columns is None:
                cut = len(data) if last else len(data.rstrip(_NOT_WHITESPACE))
                if len(data) - cut > MAX_TOKEN_BYTES:
                    token = position.tokens + len(data[:cut].split()) + 1
                    raise ValueError(f"{what} {path}: token {token} is longer than "
                                     f"{MAX_TOKEN_BYTES} characters")
            else:
                if last and data and not data.endswith(b"\n"):
                    data += b"\n"
                cut = data.rfind(b"\n") + 1
                if len(data) - cut > MAX_LINE_BYTES:
                    line = position.lines + data.count(b"\n", 0, cut) + 1
                    raise ValueError(f"{what} {path}: line {line} is longer than "
                                     f"{MAX_LINE_BYTES} characters")
            piece, carry = data[:cut], data[cut:]
            if piece:
                values = _parse_numbers(piece, path, what, position)
                if columns is not None:
                    widths = _line_widths(piece)
                    used = widths[widths > 0]
                    if width is None and used.size:
                        width = int(used[0])
                        if width not in columns:
                            line = position.lines + int(np.flatnonzero(widths)[0]) + 1
                            raise ValueError(
                                f"{what} {path}: line {line} holds {width} numbers, not "
                                f"{' or '.join(str(c) for c in columns)}")
                    bad = np.flatnonzero((widths > 0) & (widths != (width or 0)))
                    if bad.size:
                        raise ValueError(
                            f"{what} {path}: line {position.lines + int(bad[0]) + 1} holds "
                            f"{int(widths[bad[0]])} numbers, the lines before it {width}")
                parts.append(values)
                position.advance(piece, values.size)
            if last:
                break
    values = np.concatenate(parts) if parts else np.empty(0)
    if columns is None:
        return values
    return values.reshape(-1, width or columns[0])


def read_events(path, what="events file", limit=None, chunk=None):
    """x and y arrays (float64) of an events file: whitespace-separated x y pairs (one
    pair per line is usual, not required), every token a finite ASCII decimal number, as
    the command line reads its events (read_numbers: limit bytes at most, default
    MAX_INPUT_BYTES). ValueError naming the file (and the token and line) for a file that
    cannot be read or is too large, a token that is not a finite number, bytes no number
    holds, or a lone last number. Whether the events lie on the plot is the fit's check."""
    v = read_numbers(path, what, limit=limit, chunk=chunk)
    if v.size % 2:
        raise ValueError(f"{what} {path}: {v.size} numbers, not pairs x y "
                         "(the last number has no partner)")
    return np.ascontiguousarray(v[0::2]), np.ascontiguousarray(v[1::2])


def read_acceptance_sample(path, limit=None, chunk=None):
    """(x, y) or (x, y, w) arrays of an accepted phase-space sample: one point per line,
    x y or x y w with a weight w (the same form on every line; blank lines skipped), as
    the acceptance= of a fit takes it. ValueError as read_numbers, and for a file without
    points."""
    v = read_numbers(path, "acceptance file", columns=(2, 3), limit=limit, chunk=chunk)
    if not v.size:
        raise ValueError(f"acceptance file {path} holds no points")
    return tuple(np.ascontiguousarray(v[:, k]) for k in range(v.shape[1]))


def write_events(stream, x, y):
    """Writes events to stream as x y pairs, one per line, each number in full (repr), so
    that read_events gives the same doubles back."""
    for xi, yi in zip(x, y):
        stream.write(f"{xi!r} {yi!r}\n")

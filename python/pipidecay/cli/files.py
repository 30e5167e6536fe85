"""Files of numbers the commands read and write: the readers of pipidecay.analysis.events
with their errors as CommandError, and the size limits the commands use."""

from ..analysis import events as _events
from ..analysis.events import MAX_LINE_BYTES, MAX_TOKEN_BYTES, write_events
from .options import CommandError

__all__ = ["MAX_INPUT_BYTES", "MAX_LINE_BYTES", "MAX_TOKEN_BYTES", "read_acceptance_sample",
           "read_events", "read_numbers", "write_events"]

# Largest input file a command reads (events, acceptance and background samples), and
# the bytes read at a time: module constants, read at each call.
MAX_INPUT_BYTES = _events.MAX_INPUT_BYTES
_CHUNK_BYTES = _events.CHUNK_BYTES


def _command(reader, *args, limit=None):
    try:
        return reader(*args, limit=MAX_INPUT_BYTES if limit is None else limit,
                      chunk=_CHUNK_BYTES)
    except ValueError as e:
        raise CommandError(str(e)) from None


def read_numbers(path, what, columns=None, limit=None):
    """pipidecay.analysis.events.read_numbers; CommandError for what it refuses."""
    return _command(_events.read_numbers, path, what, columns, limit=limit)


def read_events(path, what="events file"):
    """pipidecay.analysis.events.read_events; CommandError for what it refuses."""
    return _command(_events.read_events, path, what)


def read_acceptance_sample(path):
    """pipidecay.analysis.events.read_acceptance_sample; CommandError for what it
    refuses."""
    return _command(_events.read_acceptance_sample, path)

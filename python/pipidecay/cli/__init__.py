"""Command line of the pipidecay package: python3 -m pipidecay COMMAND ...

    generate            pseudo-data: events x y distributed as |A|^2
    fit EVENTS          fit of the coefficients a[I][L] to an events file (through an
                        acceptance sample and with a background on request)
    dalitz-parameters   Dalitz-plot parameters of |A|^2
    band                pi-pi error band of the Dalitz-plot parameters or of |A|^2 at
                        points: for fixed coefficients, or (--refit EVENTS) of a measurement
    fit-table VALUES    chi2 fit of the coefficients to a published binned distribution
    budget VALUES       uncertainty budget of a table fit: alpha, r of the neutral mode and
                        the Dalitz-plot parameters, statistical, pi-pi, numerical, model
    toys                toy study of the fit (pulls, coverage), resumable from its store

Exit status: 0 on success; 1 after an error (one line on stderr, "pipidecay: error: ...");
2 when a fit ran to its end but is not valid (the result is printed first); 3 when a toy
study stopped before its end because it could not go on (the same command resumes); 130
after Ctrl-C (an output file given with -o is then left as it was; toys: 1, with the line
saying where the toys are).

Modules: options (the parser class, CommandError, exit codes, output, json_text and the
options several commands share), files (the files of numbers read and written, with
their size limits), then one module per command: generate, fit (with fit_setup, the fit
options read into fit()'s arguments, and --predict), dalitz_parameters, band, fit_table,
budget, toys. Each
command module has add_parser(sub), which adds its sub-parser with set_defaults(run=...);
a new command is a new module of that form, named in _COMMANDS below.
"""

import contextlib
import os
import sys
import warnings

from . import band, budget, dalitz_parameters, fit, fit_table, generate, toys
from .files import (MAX_INPUT_BYTES, MAX_LINE_BYTES, MAX_TOKEN_BYTES, read_acceptance_sample,
                    read_events, read_numbers, write_events)
from .options import (DEFAULT_COEFFICIENT_FILE, EXIT_INVALID_FIT, EXIT_STOPPED, ClosedOutput,
                      CommandError, OutputError, Parser, json_text, output, parse_assignments,
                      parse_number)

__all__ = ["DEFAULT_COEFFICIENT_FILE", "EXIT_INVALID_FIT", "EXIT_STOPPED", "MAX_INPUT_BYTES",
           "MAX_LINE_BYTES", "MAX_TOKEN_BYTES", "CommandError", "OutputError", "json_text",
           "main", "output", "parse_assignments", "parse_number", "parser",
           "read_acceptance_sample", "read_events", "read_numbers", "write_events"]

# The command modules, in the order of the help.
_COMMANDS = (generate, fit, dalitz_parameters, band, fit_table, budget, toys)


def parser():
    """The parser of the command line, with one sub-parser per command."""
    p = Parser(prog="pipidecay", description="Analysis with the decay amplitude model "
               "M -> pi pi pi: pseudo-data, fits, Dalitz-plot parameters, pi-pi bands.",
               epilog="Exit status: 0 success, 1 error (one line on stderr), 2 a fit that "
               "is not valid (printed first).")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for command in _COMMANDS:
        command.add_parser(sub)
    return p


def _release_stdout(out):
    """After a failed write to the process's standard output: point it at /dev/null so
    that the interpreter's last flush does not report the same failure again."""
    if out is not sys.__stdout__ or out is None:
        return
    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        os.close(devnull)


def main(argv=None, out=None, err=None):
    """Runs the command line; returns the exit status: 0, 1 after an error (reported as
    one line on err), 2 for a fit that is not valid, 3 for a toy study that stopped
    before its end (EXIT_STOPPED), 130 after an interrupt."""
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    if out is None:
        out = ClosedOutput()
    p = parser()

    def show(message, category, filename, lineno, file=None, line=None):
        # Warnings of the package as one line each, as the errors.
        if err is not None:
            with contextlib.suppress(OSError, ValueError):
                err.write(f"pipidecay: warning: {' '.join(str(message).split())}\n")

    try:
        with warnings.catch_warnings():
            warnings.showwarning = show
            args = p.parse_args(argv)
            status = args.run(args, out) or 0
        if out is sys.stdout:
            try:
                out.flush()
            except OSError as e:
                raise OutputError(f"cannot write to standard output: {e.strerror or e}") \
                    from None
    except (CommandError, ValueError, OSError, MemoryError) as e:
        message = " ".join(str(e).split()) or type(e).__name__
        if isinstance(e, MemoryError):
            message = f"out of memory{': ' + message if str(e) else ''}"
        if isinstance(e, OutputError):
            _release_stdout(out)
        if err is not None:
            with contextlib.suppress(OSError, ValueError):
                err.write(f"pipidecay: error: {message}\n")
                err.flush()
        return getattr(e, "status", 1)
    except KeyboardInterrupt:
        if err is not None:
            with contextlib.suppress(OSError, ValueError):
                err.write("pipidecay: interrupted\n")
        return 130
    return status

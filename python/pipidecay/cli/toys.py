"""The toys command: a toy study of the fit, resumable from its store (see pipidecay.study).

The toys run serially, on a local cluster or on a dask scheduler. SIGINT and SIGTERM stop
a study within seconds however the command was started (a shell's background job starts
with SIGINT ignored): the command holds its own handlers while the study runs, keeps a
signal back while a local cluster starts or closes, and ends with one line.
"""

import contextlib
import signal
import threading

from .options import (CommandError, StoppedError, integer, json_text, model_arguments,
                      model_options, parse_assignments, seconds)


def add_parser(sub):
    """Adds the toys command to the sub-parsers sub."""
    t = sub.add_parser(
        "toys", help="toy study of the fit (pulls, coverage), resumable",
        description="Toy study: --toys pseudo-experiments of --events events generated "
        "from --truth and fitted, per model (one, or the 29 of the pi-pi band with "
        "--band). Every toy's result is appended to the store as it arrives; the same "
        "command on an existing store runs only the missing toys. Runs on a local cluster "
        "of single-threaded workers, one per CPU (default), --workers N of them, --serial "
        "in this process, or on a running dask scheduler. Exit 0 when every toy is in "
        "the store; the summary (pull mean, width and 1 sigma coverage per parameter) at "
        "the end. Exit 1 after an error (one line), SIGINT or SIGTERM, or when every toy "
        "failed; 3 when the study stopped because it could not go on (no task finished "
        "within --stall-timeout, no worker left, the scheduler gone): the same command "
        "resumes.")
    model_arguments(t)
    t.set_defaults(solver="converged")
    g = t.add_argument_group("study")
    g.add_argument("--truth", action="append", metavar="aIL=VALUE",
                   help="true coefficient of the generated toys (repeatable; channels not "
                        "named are 0, fixed ones take their fixed value)")
    g.add_argument("--fix", action="append", metavar="aIL=VALUE",
                   help="a fixed coefficient of the fit (repeatable; default a00=1)")
    g.add_argument("--events", type=integer, help="events per toy (at most 10^7)")
    g.add_argument("--toys", type=integer,
                   help="toys per model (at most 10^6 over all the models)")
    g.add_argument("--seed", type=integer, default=0, help="seed of the study (default 0)")
    g.add_argument("--store", metavar="FILE", help="the JSON-lines store of the results")
    g.add_argument("--band", action="store_true",
                   help="the 29 models of the pi-pi band (central, each of the 14 pi-pi "
                        "entries moved up and down)")
    g.add_argument("--generator", type=integer, metavar="K",
                   help="index of the model that generates every toy (the same events "
                        "fitted with each model: their systematic shifts; with --band, 0 "
                        "is the central model); default each model its own toys")
    g.add_argument("--acceptance", metavar="FILE",
                   help="accepted phase-space sample (x y or x y w per line): the fit's "
                        "acceptance; each toy's events are points of the sample picked "
                        "with replacement with probability proportional to w |A|^2")
    g.add_argument("--background", metavar="FILE|acceptance",
                   help="background of the fit: a file of background events (x y), its "
                        "histogram the density, or 'acceptance': flat in phase space "
                        "before the detector, its density the acceptance (needs "
                        "--acceptance); the fit leaves the fraction free")
    g.add_argument("--background-fraction", type=float, metavar="F",
                   help="true fraction of background in each toy: Binomial(events, F) of "
                        "its events drawn from --background (default: none)")
    g.add_argument("--binned", action="store_true", help="binned fit")
    g.add_argument("--bins", type=integer, default=50, help="bins per axis (default 50)")
    g.add_argument("--chunk", type=integer, help="toys per task (default: up to 5)")
    g.add_argument("--stall-timeout", type=seconds, default=None, metavar="SECONDS",
                   help="on a cluster: stop (exit 3) when no task has finished for this "
                        "long (default 300)")
    w = t.add_argument_group("where it runs (one of)").add_mutually_exclusive_group()
    w.add_argument("--serial", action="store_true", help="serially in this process")
    w.add_argument("--workers", type=integer, metavar="N",
                   help="a local cluster of N single-threaded worker processes (default "
                        "one per CPU of the affinity mask and quota)")
    w.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="a running dask scheduler (dask-scheduler, dask-worker); tcp:// "
                        "alone")
    o = t.add_argument_group("output")
    o.add_argument("--json", action="store_true", help="the summary as one JSON object")
    o.add_argument("--plot", metavar="FILE",
                   help="figure of the pull distributions (of model 0) into FILE")
    t.set_defaults(run=_toys)


class _StopSignals:
    """SIGINT and SIGTERM raise KeyboardInterrupt inside the block, whatever their
    disposition before it (restored at its end). Inside held() a first signal is kept
    back and raised when the held part ends (dask's start and close of a cluster do not
    survive an exception inside them); a second one is raised at once. received: the
    first signal's number. Outside the main thread (no handlers can be set there) it does
    nothing."""

    def __init__(self):
        self.received = None
        self.holding = 0
        self.previous = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for s in (signal.SIGINT, signal.SIGTERM):
                self.previous[s] = signal.signal(s, self._handle)
        return self

    def __exit__(self, *exc):
        for s, handler in self.previous.items():
            signal.signal(s, handler)
        return False

    def _handle(self, signum, frame):
        if self.received is None:
            self.received = signum
            if self.holding:
                return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self, then_raise=True):
        """A signal inside the block kept back; raised after it when then_raise."""
        self.holding += 1
        try:
            yield
        finally:
            self.holding -= 1
        if then_raise and self.received is not None and not self.holding:
            raise KeyboardInterrupt

    def name(self):
        return "stopped by SIGTERM" if self.received == signal.SIGTERM else "interrupted"


@contextlib.contextmanager
def _quiet_dask():
    """dask's log lines (to stderr, through its own handlers) and asyncio's below
    CRITICAL off while the study runs: every failure is the command's one line."""
    import logging

    import distributed  # its logging handlers are set up when it is imported
    handlers = [h for h in logging.getLogger(distributed.__name__).handlers
                if isinstance(h, logging.StreamHandler)]
    levels = [h.level for h in handlers]
    loop_logger = logging.getLogger("asyncio")
    loop_level = loop_logger.level
    for h in handlers:
        h.setLevel(logging.CRITICAL)
    loop_logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for h, level in zip(handlers, levels):
            h.setLevel(level)
        loop_logger.setLevel(loop_level)


def _save_figure(figure, path):
    """Writes figure to path in the format its extension names (default PNG); a failed
    write is a CommandError naming the file (matplotlib's own writer loses the error of
    a full device)."""
    import io
    import os
    kind = os.path.splitext(path)[1][1:].lower() or "png"
    data = io.BytesIO()
    try:
        figure.savefig(data, format=kind)
    except ValueError as e:
        raise CommandError(f"cannot write the figure {path}: {e}") from None
    try:
        with open(path, "wb") as f:
            f.write(data.getvalue())
    except OSError as e:
        raise CommandError(f"cannot write the figure {path}: {e.strerror or e}") from None


def _fit_options(args):
    """The acceptance and background of the fit from --acceptance and --background, read
    and checked before any model is built."""
    from .files import read_acceptance_sample, read_events
    if args.background_fraction is not None and args.background is None:
        raise CommandError("toys: --background-fraction needs --background (the density "
                           "the background events are drawn from)")
    if args.background == "acceptance" and args.acceptance is None:
        raise CommandError("toys: --background acceptance (flat before the detector) "
                           "needs --acceptance FILE")
    fit_options = {}
    if args.acceptance is not None:
        fit_options["acceptance"] = read_acceptance_sample(args.acceptance)
    if args.background == "acceptance":
        fit_options["background"] = "acceptance"
    elif args.background is not None:
        fit_options["background"] = read_events(args.background, "background file")
    return fit_options


def _toys(args, out):
    from ..study import STALL_TIMEOUT, Study, StudyStalled, local_cluster
    from ..study.runners import check_address
    for name in ("truth", "events", "toys", "store"):
        if getattr(args, name) is None:
            raise CommandError(f"toys: --{name} is required")
    if args.workers is not None and args.workers < 1:
        raise CommandError(f"toys: --workers must be at least 1, not {args.workers}")
    if args.scheduler is not None:
        try:
            check_address(args.scheduler)
        except ValueError as e:
            raise CommandError(f"toys: --scheduler: {e}") from None
    truth = parse_assignments(args.truth, "--truth")
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    options = model_options(args)
    fit_options = _fit_options(args)
    if args.background_fraction is not None:
        truth["background"] = args.background_fraction
    # Options the model refuses (a mass out of its range, ...) are one line here, not a
    # store of failed toys: the model is built once before any toy runs.
    from .._model import Model
    Model(**options)
    study = Study(options, truth, args.events, args.toys, seed=args.seed, fixed=fixed,
                  band=args.band, binned=args.binned, bins=args.bins,
                  generator=args.generator, fit_options=fit_options)
    store = args.store
    resumes = f"the toys finished so far are in {store}, the same command resumes"
    quiet = contextlib.nullcontext() if args.serial else _quiet_dask()
    with _StopSignals() as signals, quiet:
        cluster = client = None
        try:
            try:
                if args.serial:
                    where = None
                elif args.scheduler is not None:
                    where = args.scheduler
                else:
                    from distributed import Client
                    with signals.held():
                        cluster = local_cluster(args.workers)
                        where = client = Client(cluster)
                result = study.run(client=where, store=store, chunk=args.chunk,
                                   progress=not args.quiet,
                                   stall_timeout=args.stall_timeout or STALL_TIMEOUT)
            finally:
                with signals.held(then_raise=False):
                    if client is not None:
                        client.close()
                    if cluster is not None:
                        cluster.close()
        except KeyboardInterrupt:
            raise CommandError(f"{signals.name()}: the toys finished so far are in {store}; "
                               "the same command resumes") from None
        except StudyStalled as e:
            raise StoppedError(f"{e}; {resumes}") from None
        except RuntimeError as e:
            raise CommandError(f"{e}; {resumes}") from None
    # The summary first: a figure that cannot be written leaves it printed.
    if args.json:
        out.write(json_text(result.to_json()) + "\n")
    else:
        out.write(result.summary() + "\n")
    if args.plot:
        _save_figure(result.figure(0), args.plot)
    if not result.complete:
        raise CommandError(f"{len(result.records)} of {result.n_models * result.toys} toys "
                           f"are in {store}")
    failed = [r for r in result.records if not r.get("valid")]
    if result.records and len(failed) == len(result.records):
        reason = failed[0].get("error") or "the fit is not valid"
        raise CommandError(f"every one of the {len(failed)} toys failed (the first: "
                           f"{reason})")

"""The toys command: a toy study of the fit, resumable from its store (see pipidecay.study).

The toys run serially, on a local cluster or on a dask scheduler.
"""

from .options import (CommandError, json_text, model_arguments, model_options,
                      parse_assignments)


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
        "the end.")
    model_arguments(t)
    t.set_defaults(solver="converged")
    g = t.add_argument_group("study")
    g.add_argument("--truth", action="append", metavar="aIL=VALUE",
                   help="true coefficient of the generated toys (repeatable; channels not "
                        "named are 0, fixed ones take their fixed value)")
    g.add_argument("--fix", action="append", metavar="aIL=VALUE",
                   help="a fixed coefficient of the fit (repeatable; default a00=1)")
    g.add_argument("--events", type=int, help="events per toy")
    g.add_argument("--toys", type=int, help="toys per model")
    g.add_argument("--seed", type=int, default=0, help="seed of the study (default 0)")
    g.add_argument("--store", metavar="FILE", help="the JSON-lines store of the results")
    g.add_argument("--band", action="store_true",
                   help="the 29 models of the pi-pi band (central, each of the 14 pi-pi "
                        "entries moved up and down)")
    g.add_argument("--generator", type=int, metavar="K",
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
    g.add_argument("--bins", type=int, default=50, help="bins per axis (default 50)")
    g.add_argument("--chunk", type=int, help="toys per task (default: up to 5)")
    w = t.add_argument_group("where it runs (one of)").add_mutually_exclusive_group()
    w.add_argument("--serial", action="store_true", help="serially in this process")
    w.add_argument("--workers", type=int, metavar="N",
                   help="a local cluster of N single-threaded worker processes (default "
                        "one per CPU of the affinity mask and quota)")
    w.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                   help="a running dask scheduler (dask-scheduler, dask-worker)")
    o = t.add_argument_group("output")
    o.add_argument("--json", action="store_true", help="the summary as one JSON object")
    o.add_argument("--plot", metavar="FILE",
                   help="figure of the pull distributions (of model 0) into FILE")
    t.set_defaults(run=_toys)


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
    from ..study import Study, local_cluster
    for name in ("truth", "events", "toys", "store"):
        if getattr(args, name) is None:
            raise CommandError(f"toys: --{name} is required")
    if args.workers is not None and args.workers < 1:
        raise CommandError(f"toys: --workers must be at least 1, not {args.workers}")
    truth = parse_assignments(args.truth, "--truth")
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    options = model_options(args)
    fit_options = _fit_options(args)
    if args.background_fraction is not None:
        truth["background"] = args.background_fraction
    study = Study(options, truth, args.events, args.toys, seed=args.seed, fixed=fixed,
                  band=args.band, binned=args.binned, bins=args.bins,
                  generator=args.generator, fit_options=fit_options)
    cluster = None
    client = None
    try:
        if args.serial:
            where = None
        elif args.scheduler:
            where = args.scheduler
        else:
            from distributed import Client
            cluster = local_cluster(args.workers)
            where = client = Client(cluster)
        try:
            result = study.run(client=where, store=args.store, chunk=args.chunk,
                               progress=not args.quiet)
        except KeyboardInterrupt:
            raise CommandError(f"interrupted: the toys finished so far are in {args.store}; "
                               "the same command resumes") from None
        except RuntimeError as e:
            raise CommandError(f"{e}; the toys finished so far are in {args.store}, the "
                               "same command resumes") from None
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    if args.plot:
        result.figure(0).savefig(args.plot)
    if args.json:
        out.write(json_text(result.to_json()) + "\n")
    else:
        out.write(result.summary() + "\n")
    if not result.complete:
        raise CommandError(f"{len(result.records)} of {result.n_models * result.toys} toys "
                           f"are in {args.store}")

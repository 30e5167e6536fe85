"""The fit command: fit of the coefficients a[I][L] to an events file; the fit options read.

Also the option --predict neutral of fit and fit-table: the neutral mode predicted from the
fitted coefficients (predict_neutral), printed after the fit.
"""

import numpy as np

from ..analysis._common import parameter_name
from .files import read_acceptance_sample, read_events
from .options import (EXIT_INVALID_FIT, CommandError, build_model, channel_model,
                      check_channels, fit_arguments, json_text, model_arguments, model_line,
                      model_options, output, output_argument, parse_assignments,
                      start_values)


def add_parser(sub):
    """Adds the fit command to the sub-parsers sub."""
    f = sub.add_parser("fit", help="fit of the coefficients a[I][L] to events",
                       description="Fit of the coefficients a[I][L] to an events file of "
                       "x y pairs (unbinned maximum likelihood, or binned Poisson "
                       "likelihood ratio with --binned), optionally through an acceptance "
                       "sample and with a background.",
                       epilog="Exit status: 0 valid fit, 1 error, 2 the fit ran but is not "
                       "valid (the result is printed first). A failure of --plot is "
                       "reported after the printed result, with status 1.")
    f.add_argument("events", metavar="EVENTS", help="events file of x y pairs")
    model_arguments(f)
    fit_arguments(f)
    f.add_argument("--minos", action="store_true", help="MINOS errors")
    predict_argument(f)
    f.add_argument("--json", action="store_true", help="result as one JSON object")
    f.add_argument("--plot", metavar="DIR", help="write figures of the fit into DIR")
    output_argument(f, "the result")
    f.set_defaults(run=_fit)


def predict_argument(p):
    """Adds --predict neutral to the parser of a fit command."""
    p.add_argument("--predict", choices=("neutral",),
                   help="predict the neutral mode from the fitted coefficients: the slope "
                        "alpha of N (1 + 2 alpha Z) over the 3 pi0 plot and r = "
                        "Gamma(3 pi0) / Gamma(pi+ pi- pi0), with their statistical errors "
                        "(the neutral model has the fit's options, charges 0,0,0 and every "
                        "pion of mass --m-neutral)")


def check_predict(args, command):
    """CommandError for --predict with a model that is not of the charged mode."""
    if args.predict and model_options(args)["charges"] != (1, -1, 0):
        raise CommandError(f"{command}: --predict neutral predicts the neutral mode from a "
                           "fit of the charged mode: give --charges 1,-1,0 (the default)")


def prediction(args, model, result):
    """(JSON record, text lines) of --predict neutral for a fit: {"alpha", "alpha_error",
    "r", "r_error", "correlation", "neutral_model"}; None and a line saying why when the
    fit is not valid."""
    from ..analysis import predict_neutral
    if not result.valid:
        return None, ["prediction = none (the fit is not valid)"]
    p = predict_neutral(model, result)
    record = {"alpha": p.alpha, "alpha_error": p.alpha_error, "r": p.r,
              "r_error": p.r_error, "correlation": p.correlation,
              "neutral_model": model_line(p.neutral_options)}
    lines = [f"prediction for the neutral mode ({model_line(p.neutral_options)}):",
             f"alpha = {p.alpha:.6g} +- {p.alpha_error:.3g}",
             f"r = Gamma(3pi0) / Gamma(pi+pi-pi0) = {p.r:.6g} +- {p.r_error:.3g}",
             f"correlation(alpha, r) = {p.correlation:.3f}"]
    return record, lines


def fit_setup(args, command):
    """The data and keyword arguments of fit() from the fit options, read and checked
    before any model is built: (x, y, fixed, start, kwargs, acceptance sample)."""
    if args.bins is not None and not args.binned:
        raise CommandError(f"{command}: --bins sets the binning of a binned fit: give "
                           "--binned too")
    if args.background_fraction is not None and args.background is None:
        raise CommandError(f"{command}: --background-fraction needs --background FILE "
                           "(the density of the background)")
    x, y = read_events(args.events if command == "fit" else args.refit)
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    start = parse_assignments(args.start, "--start")
    for c in start:
        if c in fixed:
            raise CommandError(f"--start {parameter_name(c)}: the coefficient is fixed "
                               f"({'--fix' if args.fix else 'a00=1 by default'}); start "
                               "values are for free coefficients")
    kwargs = {"binned": args.binned}
    if args.binned:
        kwargs["bins"] = 50 if args.bins is None else args.bins
    acceptance = None
    if args.acceptance is not None:
        acceptance = read_acceptance_sample(args.acceptance)
        kwargs["acceptance"] = acceptance
    if args.background is not None:
        kwargs["background"] = read_events(args.background, "background file")
        kwargs["background_fraction"] = args.background_fraction
    return x, y, fixed, start, kwargs, acceptance


def _result_lines(result):
    """Text lines of a fit result: coefficients, further parameters, the minimum, the
    correlations of the free parameters and the validity."""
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


def _fit(args, out):
    from ..analysis import fit
    check_predict(args, "fit")
    x, y, fixed, start, kwargs, acceptance = fit_setup(args, "fit")
    check_channels(channel_model(args), list(start) + list(fixed))
    with output(args.output, out) as stream:
        model = build_model(args)
        result = fit(model, x, y, fixed=fixed, start=start_values(model, start),
                     minos=args.minos, **kwargs)
        record, lines = prediction(args, model, result) if args.predict else (None, [])
        if args.json:
            out_json = result.to_json()
            if args.predict:
                out_json["prediction"] = record
            stream.write(json_text(out_json) + "\n")
        else:
            stream.write("\n".join(_result_lines(result) + lines) + "\n")
    if args.plot:
        # The result is out; a failure of the figures is reported after it.
        try:
            from ..analysis.plots import fit_figures
            fit_figures(model, x, y, result, args.plot,
                        bins=min(kwargs.get("bins", 40), 60), acceptance=acceptance,
                        background=kwargs.get("background"),
                        background_fraction=args.background_fraction)
        except Exception as e:   # noqa: BLE001 - any failure of the figures is one line
            raise CommandError(f"the fit is printed, but its figures could not be written "
                               f"into {args.plot}: {e}") from None
    return 0 if result.valid else EXIT_INVALID_FIT

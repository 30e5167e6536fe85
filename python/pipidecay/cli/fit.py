"""The fit command: fit of the coefficients a[I][L] to an events file; the fit options read.

Also the option --predict neutral of fit and fit-table: the neutral mode predicted from the
fitted coefficients (predict_neutral), printed after the fit.
"""

from ..analysis._common import parameter_name
from ..analysis.background import ACCEPTANCE
from ..analysis.result import summary_lines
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
    if getattr(args, "background_bins", None) is not None and args.background is None:
        raise CommandError(f"{command}: --background-bins sets the histogram of a "
                           "background: give --background too")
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
        kwargs["background"] = (ACCEPTANCE if args.background == ACCEPTANCE
                                else read_events(args.background, "background file"))
        kwargs["background_fraction"] = args.background_fraction
        if getattr(args, "background_bins", None) is not None:
            kwargs["background_bins"] = args.background_bins
    return x, y, fixed, start, kwargs, acceptance


def _result_lines(result):
    """Text lines of a fit result: coefficients, further parameters, the minimum, the
    correlations of the free parameters and the validity (analysis.result.summary_lines,
    str of a FitResult)."""
    return summary_lines(result)


def _goodness(model, x, y, result, kwargs):
    """The goodness of fit of an unbinned fit (analysis.gof with its default cells) as
    {"chi2", "ndf", "pvalue", "bins", "cells"}; for a fit that is not valid, or where gof
    finds no degrees of freedom, the numbers are null and "reason" says why."""
    from ..analysis import gof
    empty = {"chi2": None, "ndf": None, "pvalue": None}
    if not result.valid:
        return dict(empty, reason="the fit is not valid")
    options = {k: kwargs[k] for k in ("acceptance", "background", "background_fraction",
                                      "background_bins") if k in kwargs}
    try:
        g = gof(result, model, x, y, **options)
    except ValueError as e:
        return dict(empty, reason=" ".join(str(e).split()))
    return {"chi2": g.chi2, "ndf": g.ndf, "pvalue": g.pvalue, "bins": g.bins,
            "cells": g.cells}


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
        goodness = None if args.binned else _goodness(model, x, y, result, kwargs)
        if args.json:
            out_json = result.to_json()
            if goodness is not None:
                out_json["gof"] = goodness
            if isinstance(out_json.get("inputs"), dict):
                out_json["inputs"]["files"] = {
                    "events": args.events, "acceptance": args.acceptance,
                    "background": (args.background if args.background != ACCEPTANCE
                                   else None)}
            if args.predict:
                out_json["prediction"] = record
            stream.write(json_text(out_json) + "\n")
        else:
            result_lines = _result_lines(result)
            if goodness is not None and goodness["chi2"] is not None:
                at = next((i for i, line in enumerate(result_lines)
                           if line.startswith("nll = ")), len(result_lines))
                result_lines.insert(at, f"goodness of fit: chi2 / ndf = {goodness['chi2']:.6g} "
                                    f"/ {goodness['ndf']}  (p = {goodness['pvalue']:.3g}, "
                                    f"{goodness['cells']} groups of {goodness['bins']} x "
                                    f"{goodness['bins']} cells)")
            stream.write("\n".join(result_lines + lines) + "\n")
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

"""The band command: pi-pi error band of the Dalitz-plot parameters or of |A|^2 at points."""

import numpy as np

from ..analysis._common import MODEL_OPTIONS, package_record, parameter_name
from .files import read_events
from .fit import fit_setup
from .options import (EXIT_INVALID_FIT, CommandError, channel_model, check_channels,
                      coefficient_arguments, coefficient_source, coefficient_values,
                      fit_arguments, json_text, model_arguments, model_options, output,
                      output_argument, show_progress, start_values)


def add_parser(sub):
    """Adds the band command to the sub-parsers sub."""
    b = sub.add_parser("band", help="pi-pi error band",
                       description="Error band from the 14 pi-pi table uncertainties "
                       "(29 models): of the Dalitz-plot parameters, or with --points of "
                       "|A|^2 at the points of a file. Without --refit the coefficients "
                       "are held fixed; with --refit EVENTS they are fitted to the events "
                       "in each of the 29 models, the band of a measurement (the fitted "
                       "free coefficients are banded too).",
                       epilog="Exit status: 0 success, 1 error, 2 a refit that is not "
                       "valid (the band is printed first).")
    model_arguments(b)
    coefficient_arguments(b)
    b.add_argument("--points", metavar="FILE", help="points file of x y pairs")
    b.add_argument("--order", type=int, default=3, help="degree of the Dalitz polynomial")
    b.add_argument("--refit", metavar="EVENTS",
                   help="events file: refit the coefficients in each of the 29 models")
    fit_arguments(b, band=True)
    b.add_argument("--json", action="store_true", help="band as one JSON object")
    output_argument(b, "the band")
    b.set_defaults(run=_band)


def _band(args, out):
    from ..analysis import dalitz_parameters, pipi_band
    from ..analysis.dalitz import NAMES, NEUTRAL_NAMES
    options = model_options(args)
    parameters = NEUTRAL_NAMES if options["charges"] == (0, 0, 0) else NAMES
    if args.refit is None:
        for option in ("fix", "start", "acceptance", "background"):
            if getattr(args, option) is not None:
                raise CommandError(f"band: --{option} is an option of the refit: give "
                                   "--refit EVENTS")
        if args.binned or args.bins is not None or args.background_fraction is not None:
            raise CommandError("band: the fit options need --refit EVENTS")
        source = coefficient_source(args)
    else:
        if args.a or args.coefficients:
            raise CommandError("band: with --refit the coefficients are fitted in every "
                               "model; --a and --coefficients are not used (--start and "
                               "--fix set the fit)")
        x, y, fixed, start, kwargs, _ = fit_setup(args, "band")
    px = py = None
    if args.points:
        px, py = read_events(args.points, "points file")
        labels = [f"|A|^2({xi:.6g}, {yi:.6g})" for xi, yi in zip(px, py)]
    else:
        labels = list(parameters)

    def of_coefficients(model, a):
        if px is not None:
            return np.abs(model.amplitude(px, py, a)) ** 2
        p = dalitz_parameters(model, a, order=args.order)
        return [p[k] for k in parameters]

    with output(args.output, out) as stream:
        valid = True
        if args.refit is None:
            band = pipi_band(options,
                             lambda m: of_coefficients(m, coefficient_values(source, m)),
                             progress=show_progress(args))
        else:
            names = {}

            def quantity(model, result):
                free = [c for c in result.free]
                names.setdefault("free", free)
                return ([result.values[c] for c in free]
                        + list(of_coefficients(model, result.coefficients())))

            probe = channel_model(args)
            check_channels(probe, list(start) + list(fixed))
            fit_kwargs = {"fixed": fixed, "start": start_values(probe, start), **kwargs}
            band = pipi_band(options, quantity, progress=show_progress(args),
                             refit=(x, y, fit_kwargs))
            labels = [parameter_name(c) for c in names["free"]] + labels
            valid = bool(band.valid)
        record = {"names": labels, "central": band.central, "error": band.error,
                  "up": band.up, "down": band.down,
                  "coefficients": "refitted" if args.refit is not None else "fixed"}
        if args.refit is not None:
            record["valid"] = valid
        # What the band is of: the central model's options and the package.
        record["model"] = {k: options[k] for k in MODEL_OPTIONS if k in options}
        record["package"] = package_record()
        if args.json:
            stream.write(json_text(record) + "\n")
        else:
            for name, c, e in zip(labels, band.central, band.error):
                stream.write(f"{name} = {c:.8g} +- {e:.3g}\n")
            if not valid:
                stream.write("valid = false (a refit in one of the 29 models is not "
                             "valid)\n")
    return 0 if valid else EXIT_INVALID_FIT

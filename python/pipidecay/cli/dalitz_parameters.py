"""The dalitz-parameters command: Dalitz-plot parameters of |A|^2, of given coefficients or
with errors of a saved fit.

N, a, ..., l for the charged mode; N, alpha, beta, gamma for three neutral pions.
"""

import json

from .options import (CommandError, build_model, coefficient_arguments, coefficient_source,
                      coefficient_values, json_text, model_arguments, output, output_argument)

# Largest saved fit read: a result of a hundred parameters takes about 300 kB.
MAX_RESULT_BYTES = 16 * 1024 ** 2


def add_parser(sub):
    """Adds the dalitz-parameters command to the sub-parsers sub."""
    d = sub.add_parser("dalitz-parameters", help="Dalitz-plot parameters of |A|^2",
                       description="Dalitz-plot parameters N, a, b, c, d, e, f, g, h, l of "
                       "|A|^2: its least-squares polynomial over the plot, of given "
                       "coefficients, or with errors of a saved fit (--result).")
    model_arguments(d)
    coefficient_arguments(d)
    d.add_argument("--result", metavar="FIT.json",
                   help="a saved fit (the output of fit --json, or FitResult.to_json()): "
                        "the parameters with errors from its covariance, for the model of "
                        "the options (a model of other options than the fit's is named in "
                        "a warning; other channels are refused)")
    d.add_argument("--order", type=int, default=3,
                   help="degree of the polynomial (1..3; for --charges 0,0,0 2..4: alpha, "
                        "beta, gamma)")
    d.add_argument("--json", action="store_true", help="parameters as one JSON object")
    output_argument(d, "the parameters")
    d.set_defaults(run=_dalitz)


def read_result(path):
    """The FitResult of a JSON file written by fit --json or FitResult.to_json();
    CommandError naming the file for one that cannot be read, is larger than
    MAX_RESULT_BYTES, is not JSON or not a fit result."""
    from ..analysis import FitResult
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_RESULT_BYTES + 1)
    except OSError as e:
        raise CommandError(f"cannot read the fit result {path}: {e.strerror or e}") \
            from None
    if len(data) > MAX_RESULT_BYTES:
        raise CommandError(f"fit result {path} is larger than {MAX_RESULT_BYTES} bytes")
    try:
        record = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise CommandError(f"fit result {path} is not JSON: "
                           f"{' '.join(str(e).split())[:200]}") from None
    try:
        return FitResult.from_json(record)
    except ValueError as e:
        raise CommandError(f"{path}: {e}") from None


def _dalitz(args, out):
    from ..analysis import dalitz_parameters
    if args.result is not None:
        if args.a or args.coefficients is not None:
            raise CommandError("dalitz-parameters: --result takes the coefficients of the "
                               "saved fit: give no --a or --coefficients with it")
        result = read_result(args.result)
        with output(args.output, out) as stream:
            model = build_model(args)
            p = dalitz_parameters(model, result, order=args.order)
            if args.json:
                stream.write(json_text(p.to_json()) + "\n")
                return
            names = [n for n in p.covariance.names]
            for k in names:
                stream.write(f"{k} = {p.values[k]:.8g} +- {p.errors[k]:.3g}\n")
            for k in [n for n in p.product_covariance.names if n != "N"]:
                stream.write(f"{k} = {p.products[k]:.8g} +- {p.product_errors[k]:.3g}\n")
            stream.write(f"meaningful = {str(bool(p.meaningful)).lower()}\n")
        return
    source = coefficient_source(args)
    with output(args.output, out) as stream:
        model = build_model(args)
        p = dalitz_parameters(model, coefficient_values(source, model), order=args.order)
        p = {k: float(v) for k, v in dict(p).items()}
        if args.json:
            stream.write(json_text(p) + "\n")
        else:
            for k, v in p.items():
                stream.write(f"{k} = {v:.8g}\n")

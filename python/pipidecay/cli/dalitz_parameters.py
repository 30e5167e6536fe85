"""The dalitz-parameters command: Dalitz-plot parameters of |A|^2.

N, a, ..., l for the charged mode; N, alpha, beta, gamma for three neutral pions.
"""

from .options import (build_model, coefficient_arguments, coefficient_source,
                      coefficient_values, json_text, model_arguments, output, output_argument)


def add_parser(sub):
    """Adds the dalitz-parameters command to the sub-parsers sub."""
    d = sub.add_parser("dalitz-parameters", help="Dalitz-plot parameters of |A|^2",
                       description="Dalitz-plot parameters N, a, b, c, d, e, f, g, h, l of "
                       "|A|^2: its least-squares polynomial over the plot.")
    model_arguments(d)
    coefficient_arguments(d)
    d.add_argument("--order", type=int, default=3,
                   help="degree of the polynomial (1..3; for --charges 0,0,0 2..4: alpha, "
                        "beta, gamma)")
    d.add_argument("--json", action="store_true", help="parameters as one JSON object")
    output_argument(d, "the parameters")
    d.set_defaults(run=_dalitz)


def _dalitz(args, out):
    from ..analysis import dalitz_parameters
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

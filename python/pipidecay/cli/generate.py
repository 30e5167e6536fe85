"""The generate command: pseudo-data, events x y distributed as |A|^2."""

from .files import write_events
from .options import (CommandError, build_model, coefficient_arguments, coefficient_source,
                      coefficient_values, model_arguments, output, output_argument)


def add_parser(sub):
    """Adds the generate command to the sub-parsers sub."""
    g = sub.add_parser("generate", help="events x y distributed as |A|^2",
                       description="Pseudo-data: n events x y distributed as |A|^2, one "
                       "pair per line.")
    model_arguments(g)
    coefficient_arguments(g)
    g.add_argument("-n", type=int, help="number of events")
    g.add_argument("--seed", type=int, help="seed of the random numbers")
    output_argument(g, "the events")
    g.set_defaults(run=_generate)


def _generate(args, out):
    from ..analysis import generate
    if args.n is None:
        raise CommandError("generate: the number of events -n is required")
    source = coefficient_source(args)
    with output(args.output, out) as stream:
        model = build_model(args)
        a = coefficient_values(source, model)
        x, y = generate(model, a, args.n, seed=args.seed)
        write_events(stream, x, y)

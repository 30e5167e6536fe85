"""The budget command: the uncertainty budget of a fit to a published table.

    pipidecay budget values.yaml [--covariance cov.yaml] [model options] [--fix aIL=V]
                     [--order 3] [--check-panel-order N] [--json] [-o FILE]

alpha and r of the neutral mode predicted from the fit, and the fit's Dalitz-plot
parameters, each with its statistical, pi-pi, numerical and model lines
(pipidecay.uncertainty_budget).
"""

from .options import (EXIT_INVALID_FIT, CommandError, channel_model, check_channels,
                      json_text, model_arguments, model_line, model_options, output,
                      output_argument, parse_assignments, read_table_arguments,
                      show_progress, table_arguments)


def add_parser(sub):
    """Adds the budget command to the sub-parsers sub."""
    p = sub.add_parser(
        "budget", help="uncertainty budget of alpha, r and the Dalitz-plot parameters of a "
        "table fit",
        description="Fits the coefficients to a published table (as fit-table) and gives "
        "the uncertainty budget of the neutral-mode predictions alpha and r = Gamma(3 pi0) / "
        "Gamma(pi+ pi- pi0) and of the fit's Dalitz-plot parameters: statistical "
        "(propagated), pi-pi (refits in the 28 models of the pi-pi band), numerical (a "
        "refit at a higher panel order) and model (refits with the other set of waves, "
        "S+P against S+P+D, and with the other rescattering). Statistical, pi-pi and "
        "numerical are added in quadrature into the total; the model lines are shifts of "
        "discrete variants, quoted beside the total as their largest |shift|.",
        epilog="Exit status: 0 success, 1 error, 2 a fit of the budget that is not valid "
        "(the budget is printed first).")
    table_arguments(p)
    model_arguments(p)
    p.add_argument("--fix", action="append", metavar="aIL=VALUE",
                   help="a fixed coefficient of every fit (repeatable; default a00=1)")
    p.add_argument("--order", type=int, default=3,
                   help="degree of the Dalitz-plot polynomial (1..3, default 3)")
    p.add_argument("--check-panel-order", type=int, metavar="N",
                   help="panel order of the numerical line (default the model's + 4)")
    p.add_argument("--json", action="store_true", help="budget as one JSON object")
    output_argument(p, "the budget")
    p.set_defaults(run=_run)


def _run(args, out):
    from ..analysis import uncertainty_budget
    options = model_options(args)
    if options["charges"] != (1, -1, 0):
        raise CommandError("budget: the budget is of a fit to the charged mode: give "
                           "--charges 1,-1,0 (the default)")
    if args.order not in (1, 2, 3):
        raise CommandError(f"budget: --order must be 1, 2 or 3, not {args.order}")
    table = read_table_arguments(args)
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    check_channels(channel_model(args), list(fixed))
    with output(args.output, out) as stream:
        budget = uncertainty_budget(options, table, fixed=fixed, order=args.order,
                                    panel_order=args.check_panel_order,
                                    progress=show_progress(args))
        if args.json:
            stream.write(json_text(budget.to_json()) + "\n")
        else:
            fit = budget.fit
            lines = [f"model = {model_line(budget.options)}",
                     f"fit: chi2 / ndf = {fit.chi2:.6g} / {fit.ndf}"
                     + (f", p-value = {fit.pvalue:.4g}" if fit.pvalue is not None else "")]
            lines += [f"{x.kind}: {x.label}: chi2 / ndf = {x.chi2:.6g} / {x.ndf}"
                      + (f", p-value = {x.pvalue:.4g}" if x.pvalue is not None else "")
                      for x in budget.lines if x.chi2 is not None]
            lines += budget.text_lines()
            lines.append("total: statistical, pi-pi and numerical in quadrature; model: the "
                         "largest |shift| of the variants, a spread, not added")
            lines.append(f"valid = {str(budget.valid).lower()}  ({budget.seconds:.1f} s)")
            stream.write("\n".join(lines) + "\n")
    return 0 if budget.valid else EXIT_INVALID_FIT

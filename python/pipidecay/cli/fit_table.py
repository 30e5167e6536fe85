"""The fit-table command: chi2 fit of the coefficients to a published binned distribution.

The distribution is a binned Dalitz plot with its covariance.

    pipidecay fit-table values.yaml [--covariance cov.yaml] [--table NAME]
                        [--errors LABEL ...] [model options]
                        [--fix aIL=V] [--start aIL=V] [--minos] [--predict neutral]
                        [--json]
"""

from ..analysis._common import parameter_name
from .fit import check_predict, predict_argument, prediction
from .options import (CommandError, build_model, json_text, model_arguments,
                      parse_assignments, read_table_arguments, table_arguments)


def result_json(result):
    """The fit's JSON (result.to_json()) with the table's keys: "chi2", "ndf", "pvalue"
    and "norm" (the fitted normalisation; its error is errors["norm"])."""
    out = result.to_json()          # norm is an extra: in values, errors and free
    out.setdefault("pvalue", None)
    out["norm"] = out["values"]["norm"]
    return out


def _run(args, out):
    from ..analysis import fit_table
    check_predict(args, "fit-table")
    # The files first, so that a bad one fails before any model is built.
    table = read_table_arguments(args)
    fixed = parse_assignments(args.fix, "--fix") if args.fix else {(0, 0): 1.0}
    start = parse_assignments(args.start, "--start")
    model = build_model(args)
    for c in list(start) + list(fixed):
        if c not in model.channels:
            raise CommandError(f"fit-table: {parameter_name(c)} is not a channel of the model "
                               f"({', '.join(parameter_name(k) for k in model.channels)})")
    for c in start:
        if c in fixed:
            raise CommandError(f"fit-table: --start {parameter_name(c)}: the coefficient is "
                               "fixed")
    result = fit_table(model, table, fixed=fixed, start=start or None, minos=args.minos)
    record, lines = prediction(args, model, result) if args.predict else (None, [])
    if args.json:
        out_json = result_json(result)
        if args.predict:
            out_json["prediction"] = record
        out.write(json_text(out_json) + "\n")
    else:
        for c in result.channels:
            name = parameter_name(c)
            if c in result.free:
                line = f"{name} = {result.values[c]:.6g} +- {result.errors[c]:.3g}"
                if result.minos is not None and c in result.minos:
                    lo, hi = result.minos[c]
                    line += f"  (MINOS {lo:+.3g} {hi:+.3g})"
            else:
                line = f"{name} = {result.values[c]:.6g} (fixed)"
            out.write(line + "\n")
        norm_free = "norm" in result.free
        out.write(f"norm = {result.values['norm']:.6g}"
                  + (f" +- {result.errors['norm']:.3g}" if norm_free else " (fixed)") + "\n")
        out.write(f"chi2 / ndf = {result.chi2:.6g} / {result.ndf}\n")
        if result.pvalue is not None:
            out.write(f"p-value = {result.pvalue:.4g}\n")
        for line in result.correlation_lines():
            out.write(line + "\n")
        out.write(f"valid = {str(result.valid).lower()}\n")
        for line in lines:
            out.write(line + "\n")
    if not result.valid:
        reason = getattr(result, "reason", None)
        raise CommandError("fit-table: the fit is not valid"
                           + (f" ({reason})" if reason else ""))


def add_parser(sub):
    """Adds the fit-table command to the sub-parsers sub."""
    p = sub.add_parser(
        "fit-table", help="chi2 fit of the coefficients to a published binned distribution",
        description="Fit of the coefficients a[I][L] and a normalisation to a binned "
        "Dalitz-plot distribution with its covariance: chi2 = (d - mu)^T V^-1 (d - mu), "
        "mu_b = norm * integral of |A|^2 over (bin b and the plot). Files ending in .yaml "
        "or .yml are read in the data-table YAML layout, others as text (values: "
        "x_low x_high y_low y_high value error per line; covariance: an n x n matrix); "
        "see docs/tables.md.")
    table_arguments(p)
    model_arguments(p)
    p.add_argument("--fix", action="append", metavar="aIL=VALUE",
                   help="a fixed coefficient (repeatable; default a00=1)")
    p.add_argument("--start", action="append", metavar="aIL=VALUE",
                   help="start value of a free coefficient (repeatable; default 0.5)")
    p.add_argument("--minos", action="store_true", help="MINOS errors")
    predict_argument(p)
    p.add_argument("--json", action="store_true", help="result as one JSON object")
    p.set_defaults(run=_run)

"""Benchmark of the fit to a published binned distribution (not a test): one run.

A table of 400 bins over the Dalitz plot (a grid over the plot's bounding box, the 400
cells with the largest part inside the plot, so that many are cut by the boundary) with a
full covariance: Poisson variances, a 3 % normalisation uncertainty common to all bins and
a 2 % smooth systematic correlated over 0.2 in (x, y). The values are the model's bin
integrals plus Gaussian noise drawn from that covariance (seeded). Printed:

1. the bin integrals (the matrices R_b = Re integral over (bin and plot) of B_k conj(B_l))
   at several nodes per panel: time, and the largest and the median relative difference
   of the bins' integrals of |A|^2 to 48 nodes (the default is
   pipidecay.analysis.table.TABLE_NODES);
2. one value and one gradient of the chi2 (Cholesky factor of the 400 x 400 covariance);
3. the whole fit_table (bin integrals, factorisation, MIGRAD, HESSE, Newton steps): time, calls, chi2/ndf
   and the pulls of the coefficients against the truth;
4. reading the table back with read_table from the YAML layout (the covariance as n^2
   entries) and from the text form (skipped with --no-read).

Usage (build tree):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_table.py [--rescattering three-body]
"""

import argparse
import os
import tempfile
import time

import numpy as np

from timing import best_of


def make_table(model, a, bins, seed, table_module):
    """The table of the benchmark: edges, truth contents and covariance, noisy values."""
    from pipidecay.analysis.quadrature import box
    (xmin, xmax), (ymin, ymax) = box(model)
    grid = 24
    xe = np.linspace(xmin, xmax, grid + 1)
    ye = np.linspace(ymin, ymax, grid + 1)
    X0, Y0 = (v.ravel() for v in np.meshgrid(xe[:-1], ye[:-1], indexing="ij"))
    X1, Y1 = (v.ravel() for v in np.meshgrid(xe[1:], ye[1:], indexing="ij"))
    T = table_module.Table
    from pipidecay.analysis.quadrature import plot_rule
    rule = plot_rule(model, 4, x_edges=xe[1:-1], y_edges=ye[1:-1])
    ix = np.clip(np.searchsorted(xe, rule.x) - 1, 0, grid - 1)
    iy = np.clip(np.searchsorted(ye, rule.y) - 1, 0, grid - 1)
    area = np.bincount(ix * grid + iy, weights=rule.w, minlength=grid * grid)
    keep = np.sort(np.argsort(area)[::-1][:bins])
    x0, x1, y0, y1 = X0[keep], X1[keep], Y0[keep], Y1[keep]
    shape = table_module.bin_integrals(
        model, T(x0, x1, y0, y1, np.ones(bins), np.eye(bins)), a)
    mu = 2.0e5 * shape / shape.sum()
    cx, cy = 0.5 * (x0 + x1), 0.5 * (y0 + y1)
    d2 = (cx[:, None] - cx[None, :]) ** 2 + (cy[:, None] - cy[None, :]) ** 2
    smooth = 0.02 * mu
    v = (np.diag(mu) + np.outer(0.03 * mu, 0.03 * mu)
         + np.outer(smooth, smooth) * np.exp(-d2 / (2 * 0.2**2)))
    rng = np.random.default_rng(seed)
    values = mu + np.linalg.cholesky(v) @ rng.standard_normal(bins)
    return T(x0, x1, y0, y1, values, v), mu


def write_files(table, folder):
    """The table as YAML (data-table layout) and as text files in folder."""
    out = {"yaml": (os.path.join(folder, "values.yaml"), os.path.join(folder, "cov.yaml")),
           "text": (os.path.join(folder, "values.txt"), os.path.join(folder, "cov.txt"))}
    table.write_yaml(*out["yaml"])
    rows = np.column_stack([table.x_low, table.x_high, table.y_low, table.y_high,
                            table.values, table.errors])
    np.savetxt(out["text"][0], rows, fmt="%.17g")
    np.savetxt(out["text"][1], table.covariance, fmt="%.17g")
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rescattering", choices=("three-body", "two-body"),
                   default="three-body")
    p.add_argument("--solver", choices=("converged", "literal"), default="converged")
    p.add_argument("--bins", type=int, default=400)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--no-read", action="store_true", help="skip the timing of read_table")
    args = p.parse_args()

    import pipidecay
    from pipidecay.analysis import table as table_module

    a = {(0, 0): 1.0, (0, 2): 0.4, (1, 1): 0.8, (2, 0): 0.5, (2, 2): 0.3}
    t = time.perf_counter()
    model = pipidecay.Model(rescattering=args.rescattering, solver=args.solver)
    print(f"model: {args.rescattering}, solver {args.solver}, channels "
          f"{len(model.channels)}, built in {time.perf_counter() - t:.2f} s")
    table, mu = make_table(model, a, args.bins, args.seed, table_module)
    cut = table_module.bin_matrices(model, table, 8)[1] < 0.999999 * table.areas
    print(f"table: {len(table)} bins ({int(cut.sum())} cut by the boundary), full "
          f"covariance, {mu.sum():.3g} events")

    print("\n1. bin integrals")
    print("   nodes   seconds   |relative difference to 48 nodes| over the bins: max, median")
    av = model.coefficients(a)
    results = {}
    for n in (48, 8, 12, 16, 24, 32):
        seconds = best_of(lambda: results.__setitem__(
            n, table_module.bin_matrices(model, table, n)[0]), 1)
        q = np.einsum("bkl,k,l->b", results[n], av, av)
        if n == 48:
            reference = q
            print(f"   {n:5d}   {seconds:7.3f}   (reference)")
        else:
            diff = np.abs(q / reference - 1.0)
            mark = "  <- default" if n == table_module.TABLE_NODES else ""
            print(f"   {n:5d}   {seconds:7.3f}   {diff.max():.2e}  {np.median(diff):.2e}{mark}")

    print(f"\n2. chi2 of {len(table)} bins")
    cost = pipidecay.analysis.table_cost(model, table)
    e = np.array([cost.extras[0].start])
    t_value = best_of(lambda: cost.value(av, e), 20)
    t_grad = best_of(lambda: cost.gradient(av, e), 20)
    print(f"   value      {1e6 * t_value:9.1f} us")
    print(f"   gradient   {1e6 * t_grad:9.1f} us")

    print("\n3. fit_table (bin integrals, Cholesky factor, MIGRAD, HESSE, Newton steps)")
    t = time.perf_counter()
    result = pipidecay.fit_table(model, table)
    t_fit = time.perf_counter() - t
    calls = result.minuit.nfcn if result.minuit is not None else float("nan")
    print(f"   fit        {t_fit:9.3f} s   ({calls} chi2 calls, valid = "
          f"{str(result.valid).lower()})")
    print(f"   chi2 / ndf = {result.chi2:.1f} / {result.ndf}   p-value {result.pvalue:.3f}")
    for c in result.free:
        if isinstance(c, str):
            continue
        pull = (result.values[c] - a[c]) / result.errors[c]
        print(f"   a{c[0]}{c[1]} = {result.values[c]:+.5f} +- {result.errors[c]:.5f}   "
              f"(truth {a[c]:+.3f}, pull {pull:+.2f})")

    if not args.no_read:
        print("\n4. read_table")
        with tempfile.TemporaryDirectory() as d:
            paths = write_files(table, d)
            for form, (values, covariance) in paths.items():
                size = os.path.getsize(covariance) / 2**20
                t = time.perf_counter()
                back = pipidecay.read_table(values, covariance)
                seconds = time.perf_counter() - t
                same = np.array_equal(back.values, table.values)
                print(f"   {form:5s} {seconds:8.2f} s   (covariance file {size:.1f} MB, values "
                      f"read back exactly: {same})")


if __name__ == "__main__":
    main()

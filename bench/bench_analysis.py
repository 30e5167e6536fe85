"""Benchmark of the analysis (not a test): ratios measured in one run.

1. The unbinned likelihood of 10^6 events (value and gradient, as MIGRAD asks for them)
   against one pass over the precomputed basis (the product B a, real and imaginary
   parts): it should cost a few passes.
2. A fit of 10^5 events with the three-body model (basis at the events, normalisation
   matrix, MIGRAD, HESSE) against one three-body precomputation (Model construction):
   the fit should take less time.
3. Dalitz-plot parameters and the normalisation matrix: time per call, and their
   convergence in the nodes per panel of the quadrature (largest difference to 64 nodes,
   relative to the largest entry) for the two-body and the literal three-body model. The
   literal |A|^2 jumps at the midpoints between the solver's grid nodes, where the
   interpolation of G^ changes its table positions; the quadrature does not split there,
   so its convergence for that model is algebraic.
4. A fit of 10^5 events through an acceptance given as an accepted phase-space sample of
   10^6 points (normalisation from the sample, in chunks, included) against the same fit
   without acceptance (normalisation by the quadrature): the goal is at most 2x. Run only
   this part with --only acceptance; --threads sets the model's threads (0: the machine's
   default). The extra cost is split into the check of the sample's points, the basis at
   the sample and the sums N_kl on it.

Usage (build tree):
    PYTHONPATH=build/python /usr/bin/python3 bench/bench_analysis.py [--nodes 601] [--events 1e6]
        [--solver literal|converged] [--only acceptance] [--threads 0]
"""

import argparse
import time

import numpy as np

from timing import best_of


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--nodes", type=int, default=601, help="nodes of the three-body model")
    p.add_argument("--events", type=float, default=1e6, help="events of the likelihood")
    p.add_argument("--fit-events", type=float, default=1e5, help="events of the fit")
    p.add_argument("--mc-events", type=float, default=1e6, help="points of the acceptance sample")
    p.add_argument("--solver", default="literal", choices=["literal", "converged"],
                   help="three-body solver of the model")
    p.add_argument("--only", choices=["acceptance"], help="run one part only")
    p.add_argument("--threads", type=int, default=0,
                   help="threads of the model's point loop (0: the machine's default)")
    args = p.parse_args()

    import warnings

    import pipidecay
    warnings.simplefilter("ignore", pipidecay.LiteralSolverWarning)
    if args.only == "acceptance":
        model = pipidecay.Model(nodes=args.nodes, solver=args.solver, threads=args.threads)
        print(f"three-body model, {args.solver} solver, {args.nodes} nodes, Imax = Lmax = 2, "
              f"threads = {args.threads or 'machine default'}")
        acceptance_part(model, args)
        return
    from pipidecay.analysis import dalitz_parameters, fit, generate, normalisation_matrix
    from pipidecay.analysis.costs import UnbinnedCost

    a = {(0, 0): 1.0, (0, 2): 0.4, (1, 1): 0.8, (2, 0): 0.5, (2, 2): 0.3}
    print(f"three-body model, {args.nodes} nodes, Imax = Lmax = 2 (5 channels)")
    t = time.perf_counter()
    model = pipidecay.Model(nodes=args.nodes, solver=args.solver, threads=args.threads)
    t_pre = time.perf_counter() - t
    print(f"  precomputation                          {t_pre:9.3f} s")

    n = int(args.events)
    x, y = generate(model, a, n, seed=1)
    t = time.perf_counter()
    basis = model.basis(x, y)
    t_basis = time.perf_counter() - t
    norm = normalisation_matrix(model)
    cost = UnbinnedCost(model.channels, basis, norm)
    v = model.coefficients(a)
    t_pass = best_of(lambda: (cost.br @ v, cost.bi @ v), 5)

    def fresh(f):
        cost._last = None      # no amplitudes kept from the call before
        return f(v)

    t_value = best_of(lambda: fresh(cost.value), 5)
    t_grad = best_of(lambda: fresh(cost.gradient), 5)
    t_both = best_of(lambda: (fresh(cost.value), cost.gradient(v)), 5)
    print(f"\nlikelihood of {n:.0e} events")
    print(f"  basis at the events (once)              {t_basis:9.3f} s")
    print(f"  one pass over the basis (B a)           {t_pass * 1e3:9.2f} ms")
    print(f"  -ln L                                   {t_value * 1e3:9.2f} ms"
          f"   {t_value / t_pass:5.1f} passes")
    print(f"  gradient of -ln L                       {t_grad * 1e3:9.2f} ms"
          f"   {t_grad / t_pass:5.1f} passes")
    print(f"  -ln L and its gradient at one point     {t_both * 1e3:9.2f} ms"
          f"   {t_both / t_pass:5.1f} passes")

    nf = int(args.fit_events)
    fx, fy = generate(model, a, nf, seed=2)
    t = time.perf_counter()
    r = fit(model, fx, fy, start={c: 0.5 * val for c, val in a.items()})
    t_fit = time.perf_counter() - t
    print(f"\nfit of {nf:.0e} events (unbinned, MIGRAD + HESSE, {r.minuit.nfcn} calls, "
          f"valid = {r.valid})")
    print(f"  fit                                     {t_fit:9.3f} s")
    print(f"  fit / precomputation                    {t_fit / t_pre:9.3f}")
    t = time.perf_counter()
    rb = fit(model, fx, fy, start={c: 0.5 * val for c, val in a.items()}, binned=True)
    t_bfit = time.perf_counter() - t
    print(f"  binned fit, 50 x 50 bins                {t_bfit:9.3f} s   "
          f"(chi2 / ndf = {rb.chi2:.1f} / {rb.ndf})")
    print(f"  binned fit / precomputation             {t_bfit / t_pre:9.3f}")

    t_norm = best_of(lambda: normalisation_matrix(model), 3)
    t_dalitz = best_of(lambda: dalitz_parameters(model, a), 3)
    print("\nother")
    print(f"  normalisation matrix                    {t_norm * 1e3:9.2f} ms")
    print(f"  Dalitz-plot parameters                  {t_dalitz * 1e3:9.2f} ms")

    print("\nconvergence in the nodes per panel (largest difference to 64 nodes, relative)")
    print(f"  {'model':<28}{'nodes':>6}{'N_kl':>12}{'Dalitz':>12}")
    for label, m in (("two-body", pipidecay.Model(rescattering="two-body")),
                     (f"three-body, {args.nodes} nodes", model)):
        n_ref = normalisation_matrix(m, 64)
        p_ref = dalitz_parameters(m, a, nodes=64)
        scale = max(abs(v) for v in p_ref.values())
        for q in (16, 24, 32, 48):
            dn = np.abs(normalisation_matrix(m, q) - n_ref).max() / np.abs(n_ref).max()
            p = dalitz_parameters(m, a, nodes=q)
            dp = max(abs(p[k] - p_ref[k]) for k in p) / scale
            print(f"  {label:<28}{q:>6}{dn:>12.1e}{dp:>12.1e}")

    acceptance_part(model, args)


def acceptance_part(model, args):
    """Fit with an accepted-sample acceptance against the fit without (same events)."""
    from pipidecay.analysis import fit, generate
    from pipidecay.analysis.quadrature import box

    a = {(0, 0): 1.0, (0, 2): 0.4, (1, 1): 0.8, (2, 0): 0.5, (2, 2): 0.3}
    start = {c: 0.5 * val for c, val in a.items()}

    def eps(x, y):
        return np.exp(1.5 * x - 1.0 * y)

    nf, nmc = int(args.fit_events), int(args.mc_events)
    rng = np.random.default_rng(7)
    (x0, x1), (y0, y1) = box(model)
    xs, ys, have = [], [], 0
    top = float(np.exp(1.5 * x1 - 1.0 * y0))
    while have < nmc:
        x = rng.uniform(x0, x1, 4 * nmc)
        y = rng.uniform(y0, y1, 4 * nmc)
        keep = model.inside(x, y) & (rng.uniform(0.0, top, x.size) < eps(x, y))
        xs.append(x[keep])
        ys.append(y[keep])
        have += int(keep.sum())
    x_mc, y_mc = np.concatenate(xs)[:nmc], np.concatenate(ys)[:nmc]
    fx, fy = generate(model, a, nf, seed=3, acceptance=eps)
    fit(model, fx[:2000], fy[:2000], start=start)     # imports and first calls
    t = time.perf_counter()
    r0 = fit(model, fx, fy, start=start)
    t_plain = time.perf_counter() - t
    t = time.perf_counter()
    r1 = fit(model, fx, fy, start=start, acceptance=(x_mc, y_mc))
    t_acc = time.perf_counter() - t
    print(f"\nfit of {nf:.0e} events through an acceptance sample of {nmc:.0e} points")
    print(f"  fit without acceptance                  {t_plain:9.3f} s   "
          f"({r0.minuit.nfcn} calls, valid = {r0.valid})")
    print(f"  fit with the acceptance sample          {t_acc:9.3f} s   "
          f"({r1.minuit.nfcn} calls, valid = {r1.valid})")
    print(f"  ratio (goal <= 2)                       {t_acc / t_plain:9.2f}")
    from pipidecay.analysis.acceptance import Acceptance, _sample_sums
    t = time.perf_counter()
    acc = Acceptance(model, (x_mc, y_mc))
    t_check = time.perf_counter() - t
    t = time.perf_counter()
    model.basis(x_mc, y_mc)
    t_basis = time.perf_counter() - t
    t = time.perf_counter()
    _sample_sums(model, acc.x, acc.y, acc.w, error=False)
    t_sums = time.perf_counter() - t
    print(f"  of the extra {t_acc - t_plain:.3f} s: check of the sample's points "
          f"{t_check:.3f} s, basis at the sample {t_basis:.3f} s "
          f"({t_basis / nmc * 1e6:.2f} us per point), basis and sums N_kl {t_sums:.3f} s")
    worst = max(abs(r1.values[c] - a[c]) / r1.errors[c] for c in r1.free)
    print(f"  largest |pull| with / without           {worst:9.2f} / "
          f"{max(abs(r0.values[c] - a[c]) / r0.errors[c] for c in r0.free):.2f}")


if __name__ == "__main__":
    main()

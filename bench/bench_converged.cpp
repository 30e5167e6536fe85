// Benchmark of the converged G^ solver (not a test): for Imax = 2 and Lmax = 1, 2, the
// time of the literal 601-node precomputation (solve and tail fits) and of the converged
// solver at several orders, measured in this run, where the converged solver's time goes,
// and the error of G^ against the converged solver at a high order, on a dense set of s.
//
// Usage: bench_converged [--quick]   (--quick: fewer orders and repetitions)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <vector>

#include "numerics/stopwatch.h"
#include "tests/threebody/threebody_setup.h"
#include "threebody/precompute.h"
#include "threebody/solver_converged.h"
#include "threebody/solver_fast.h"
#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

namespace {

using complex = std::complex<double>;
const double M = 0.949;


// Dense samples of s in (s_lo, s_hi), off the nodes.
std::vector<double> samples(double lo, double hi)
{
    std::vector<double> s;
    for (int i = 0; i < 600; ++i) s.push_back(lo + (hi - lo) * (i + 0.3183) / 600);
    return s;
}

struct Errors {
    double low = 0;   // s <= 0.65
    double all = 0;   // s up to the top of the grid
};

// Largest |G - G_ref| over the samples and every (source, component) pair.
template <class Get>
Errors max_error(const ConvergedGhat& ref, const std::vector<double>& ss, Get get)
{
    Errors e;
    const int n = ref.channel_count();
    std::vector<complex> r(n * n);
    for (double s : ss) {
        ref.ghat_all(s, r.data());
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                const double d = std::abs(get(s, a, b) - r[a * n + b]);
                e.all = std::max(e.all, d);
                if (s <= 0.65) e.low = std::max(e.low, d);
            }
    }
    return e;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int reps = quick ? 1 : 3;
    std::printf("Converged G^ solver against the literal 601-node precomputation (times in s,\n"
                "best of %d runs in this process, threads as OMP_NUM_THREADS and\n"
                "OPENBLAS_NUM_THREADS set them; errors: max |G - G_ref| over 600\n"
                "values of s and all pairs, G_ref = converged solver at order 16)\n\n",
                reps);
    for (int Lmax = 1; Lmax <= 2; ++Lmax) {
        static ThreebodyAmp lit;
        setup_grid(lit, 601);
        const std::vector<ParamEntry> ch = fitting_pairs(lit, 1, -1, 0, 2, Lmax);
        store_parameter_space(lit, ch);
        double t_lit = 1e30;
        for (int r = 0; r < reps; ++r) {
            const Clock::time_point t0 = Clock::now();
            trivex_precompute(lit, 2, Lmax);
            t_lit = std::min(t_lit, seconds_since(t0));
        }
        ConvergedOptions ro;
        ro.order = 16;
        ro.estimate_error = false;
        const ConvergedGhat ref(lit, ch, M, ro);
        const std::vector<double> ss = samples(ref.s_low(), ref.s_high());
        const Errors el = max_error(ref, ss, [&](double s, int a, int b) {
            return lit.GhatIL(s, ch[b].I, ch[b].L, ch[a].I, ch[a].L, M);
        });
        std::printf("Imax = 2, Lmax = %d (%zu channels)\n", Lmax, ch.size());
        std::printf("  %-22s %6s %9s %7s %12s %12s %12s\n", "solver", "D", "time", "ratio",
                    "err s<=0.65", "err s<=s_hi", "estimate");
        std::printf("  %-22s %6zu %9.3f %7.2f %12.2e %12.2e %12s\n", "literal, 601 nodes",
                    601 * ch.size(), t_lit, 1.0, el.low, el.all, "-");
        std::vector<int> orders = quick ? std::vector<int>{8, 10} : std::vector<int>{6, 8, 10, 12, 14};
        for (int order : orders) {
            // The default (two-grid iteration) and, for comparison, the LU of the whole system.
            for (bool direct : {false, true}) {
                if (direct && order != 10) continue;
                ConvergedOptions o;
                o.order = order;
                o.direct = direct;
                // Best of reps constructions: the time and the split of the fastest.
                auto best_of = [&](ConvergedTimings& split) {
                    double best_time = 1e30;
                    for (int r = 0; r < reps; ++r) {
                        const Clock::time_point t0 = Clock::now();
                        const ConvergedGhat g(lit, ch, M, o);
                        const double dt = seconds_since(t0);
                        if (dt < best_time) {
                            best_time = dt;
                            split = g.timings();
                        }
                    }
                    return best_time;
                };
                o.estimate_error = false;
                ConvergedTimings best;
                const double t = best_of(best);
                o.estimate_error = true;
                ConvergedTimings with;
                const double t_est = best_of(with);
                const ConvergedGhat g(lit, ch, M, o);
                const Errors e = max_error(ref, ss, [&](double s, int a, int b) { return g.ghat(s, a, b); });
                char name[64];
                std::snprintf(name, sizeof name, "converged, order %d%s", order, direct ? ", LU" : "");
                std::printf("  %-22s %6zu %9.3f %7.2f %12.2e %12.2e %12.2e\n", name,
                            static_cast<std::size_t>(g.node_count()) * ch.size(), t, t / t_lit, e.low, e.all,
                            g.error_estimate());
                std::printf("  %-22s %6s %9.3f %7.2f   (with the order %d solve of the estimate)\n", "", "",
                            t_est, t_est / t_lit, order - 2);
                std::printf("      split: nodes %.3f, rows %.3f (thread-s: ordinary panels %.3f, product"
                            " integration %.3f,\n"
                            "      couplings %.3f), coarse system %.3f, LU %.3f, iteration %.3f (%d steps),"
                            " table and continuation %.3f;\n"
                            "      the estimate's order %d system %.3f\n",
                            best.nodes, best.assembly, best.rows_regular, best.rows_special, best.rows_assemble,
                            best.coarse, best.solve, best.iterate, best.iterations, best.table, order - 2,
                            with.estimate);
            }
        }
        // The hot path of the amplitude: one pair, and all pairs at once, at order 8.
        {
            ConvergedOptions o;
            o.estimate_error = false;
            const ConvergedGhat g(lit, ch, M, o);
            const int n = g.channel_count(), calls = 200000;
            std::vector<complex> all(n * n);
            complex sink(0, 0);
            Clock::time_point t0 = Clock::now();
            for (int i = 0; i < calls; ++i) sink += g.ghat(0.005 + 0.657 * (i + 0.5) / calls, i % n, (i / n) % n);
            const double one = seconds_since(t0) / calls;
            t0 = Clock::now();
            for (int i = 0; i < calls; ++i) {
                g.ghat_all(0.005 + 0.657 * (i + 0.5) / calls, all.data());
                sink += all[i % (n * n)];
            }
            const double every = seconds_since(t0) / calls;
            std::printf("  ghat at order 8: %.0f ns per pair, ghat_all %.0f ns for all %d pairs (%g)\n",
                        one * 1e9, every * 1e9, n * n, std::abs(sink) * 0.0);
        }
        std::printf("\n");
    }
    return 0;
}

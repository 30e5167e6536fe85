// Converged solver for G^: convergence in the panel order, the residual of the integral
// equation off the nodes by adaptive quadrature, the D-wave rows near t0 against wider
// precision, agreement with the literal solver where that one is accurate, continuity
// across sfitmin, the fast interpolant against the Nystrom formula, and refusals.
#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "tests/threebody/threebody_setup.h"
#include "numerics/chebyshev.h"
#include "threebody/kernel_stable.h"
#include "threebody/precompute.h"
#include "threebody/solver_converged.h"
#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

namespace {

using complex = std::complex<double>;
const double M = 0.949;

ThreebodyAmp& pipi_amp()
{
    static ThreebodyAmp amp;
    set_solver_threads(test_threads);
    trivex_constants(amp, 601);
    return amp;
}

std::vector<ParamEntry> channels(int Imax, int Lmax)
{
    return fitting_pairs(pipi_amp(), 1, -1, 0, Imax, Lmax);
}

ConvergedGhat solve(int Imax, int Lmax, int order, bool estimate = false)
{
    ConvergedOptions o;
    o.order = order;
    o.estimate_error = estimate;
    return ConvergedGhat(pipi_amp(), channels(Imax, Lmax), M, o);
}

// Off-node values of s across the whole range, away from the breakpoints.
const std::vector<double> sample_s = {0.0131, 0.047, 0.0805, 0.1234, 0.2345, 0.3456,
                                      0.4502, 0.5555, 0.6123, 0.6501, 0.6561};

// Largest |G_a - G_b| over the samples and all pairs (Nystrom values).
double max_difference(const ConvergedGhat& a, const ConvergedGhat& b)
{
    const int n = a.channel_count();
    std::vector<complex> va(n * n), vb(n * n);
    double d = 0;
    for (double s : sample_s) {
        a.ghat_nystrom_all(s, va.data());
        b.ghat_nystrom_all(s, vb.data());
        for (int q = 0; q < n * n; ++q) d = std::max(d, std::abs(va[q] - vb[q]));
    }
    return d;
}

// Largest |G_a - G_b| of what ghat returns (the panel interpolants on the grid, the
// continuations above it) over all pairs at n equally spaced s from s_low to s_end.
double returned_difference(const ConvergedGhat& a, const ConvergedGhat& b, int n_s = 3000)
{
    const int n = a.channel_count();
    std::vector<complex> va(n * n), vb(n * n);
    double d = 0;
    for (int k = 1; k < n_s; ++k) {
        const double s = a.s_low() + (a.s_end() - a.s_low()) * k / n_s;
        a.ghat_all(s, va.data());
        b.ghat_all(s, vb.data());
        for (int q = 0; q < n * n; ++q) d = std::max(d, std::abs(va[q] - vb[q]));
    }
    return d;
}

TEST(ConvergedSolver, DifferenceBetweenOrdersShrinksGeometrically)
{
    if (sanitized_build()) GTEST_SKIP() << "four solves: too slow under the sanitizer";
    const ConvergedGhat g6 = solve(2, 1, 6), g8 = solve(2, 1, 8), g10 = solve(2, 1, 10),
                        g12 = solve(2, 1, 12);
    const double d68 = max_difference(g6, g8), d810 = max_difference(g8, g10),
                 d1012 = max_difference(g10, g12);
    // Geometric convergence in the order (measured: a factor 6..8 per step of 2 from
    // order 6 on, 2e-9 -> 3e-10 -> 5e-11).
    EXPECT_LT(d810, d68 / 4) << d68 << " " << d810;
    EXPECT_LT(d1012, d810 / 4) << d810 << " " << d1012;
    EXPECT_LT(d810, 1e-9);
    EXPECT_LT(d1012, 1e-10);
    EXPECT_GT(d68, 0.0);
}

TEST(ConvergedSolver, ErrorEstimateBoundsTheTrueError)
{
    if (sanitized_build()) GTEST_SKIP() << "three solves: too slow under the sanitizer";
    const ConvergedGhat g8 = solve(2, 1, 8, true), ref = solve(2, 1, 14);
    const double est = g8.error_estimate();
    // It bounds the error of the Nystrom values and of what ghat returns (the panel
    // interpolants between the nodes, the continuation above the grid)
    EXPECT_GT(est, max_difference(g8, ref));
    const double err = returned_difference(g8, ref);
    EXPECT_GT(est, err);
    // and it is not vacuous: it is the error of order 6, measured ~35 times that of 8
    EXPECT_LT(est, 1000 * err + 1e-12) << est << " " << err;
    EXPECT_EQ(solve(2, 1, 8, false).error_estimate(), -1.0);
}

// Independent quadrature of f over [s_low, s_high]: the panel ends of the solver and
// the singular points t*(s) of the kernel as breakpoints, every piece cut geometrically
// (ratio 1/2) towards both ends, 30 levels next to a t*, 8 elsewhere, and 20-point
// Gauss-Legendre on every cut. (GSL's qagp was tried first and returned errors of up to 4e-6 with tiny
// error estimates next to the logarithmic points.)
template <class F>
complex graded_integral(const ConvergedGhat& g, double s, F f)
{
    const ThreebodyAmp& amp = pipi_amp();
    const double m = amp.mpi, A = (M - m) * (M - m), B = (M + m) * (M + m);
    std::vector<double> pts = g.panel_ends();
    std::vector<double> sing;
    const double e = (3 * m * m + (M * M - s)) * 0.5;
    const double R = (s - B) * (s - A) * (s - 4 * m * m) * s;
    if (R >= 0) {
        sing.push_back(e - std::sqrt(R) / (2 * s));
        sing.push_back(e + std::sqrt(R) / (2 * s));
    }
    const double lo = pts.front(), hi = pts.back();
    for (double x : sing)
        if (x > lo && x < hi) pts.push_back(x);
    std::sort(pts.begin(), pts.end());
    static double gx[21], gw[21];
    static bool init = false;
    if (!init) {
        BasicFuncs().gaulegf(-1.0, 1.0, gx, gw, 20);
        init = true;
    }
    auto gauss = [&](double u, double v) {
        complex sum(0, 0);
        for (int i = 1; i <= 20; ++i) sum += 0.5 * (v - u) * gw[i] * f(0.5 * (u + v) + 0.5 * (v - u) * gx[i]);
        return sum;
    };
    auto is_sing = [&](double x) { return std::find(sing.begin(), sing.end(), x) != sing.end(); };
    complex total(0, 0);
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const double a = pts[i], b = pts[i + 1];
        if (!(b > a)) continue;
        const int la = is_sing(a) ? 30 : 8, lb = is_sing(b) ? 30 : 8;
        const double mid = 0.5 * (a + b);
        std::vector<double> cut{a};
        for (int l = la; l >= 1; --l) cut.push_back(a + (mid - a) * std::ldexp(1.0, -l));
        cut.push_back(mid);
        for (int l = 1; l <= lb; ++l) cut.push_back(b - (b - mid) * std::ldexp(1.0, -l));
        cut.push_back(b);
        for (std::size_t c = 0; c + 1 < cut.size(); ++c) total += gauss(cut[c], cut[c + 1]);
    }
    return total;
}

// Residual of the integral equation at s with G^ from the interpolant of the solution:
// G_k(s) - delta_kc - sum_k' int dt 2 c_kk'(t) [K(s, t) - K(ssub, t)] G_k'(t).
double residual(const ConvergedGhat& g, double s, int src, int k)
{
    const ThreebodyAmp& amp = pipi_amp();
    const std::vector<ParamEntry>& ch = g.channels();
    const int Ik = ch[k].I, Lk = ch[k].L;
    const complex integral = graded_integral(g, s, [&](double t) {
        complex sum(0, 0);
        for (int c = 0; c < g.channel_count(); ++c) {
            const complex K = amp.AdlerZeroDeltaL1L2(Lk, ch[c].L, s, t, M, Ik) -
                              amp.AdlerZeroDeltaL1L2(Lk, ch[c].L, subtraction_point, t, M, Ik);
            sum += 2.0 * Isobeta[Ik][ch[c].I] * amp.thatIL(t, ch[c].I, ch[c].L) /
                   std::pow(4.0, Lk) * K * g.ghat(t, src, c);
        }
        return sum;
    });
    const complex rhs = complex(k == src ? 1.0 : 0.0, 0.0) + integral;
    return std::abs(g.ghat_nystrom(s, src, k) - rhs);
}

TEST(ConvergedSolver, ProductIntegrationOfTheKernelMatchesGradedQuadrature)
{
    const int order = sanitized_build() ? 6 : 10;
    const ConvergedGhat g = solve(2, 1, order);
    const ThreebodyAmp& amp = pipi_amp();
    // Below threshold, between the angular ends, next to the threshold, above A.
    for (double s : {0.03, 0.3, 0.4502, 0.62, 0.66}) {
        for (int L1 = 0; L1 <= 1; ++L1) {
            for (int L2 = 0; L2 <= 1; ++L2) {
                const complex ref = graded_integral(g, s, [&](double t) { return amp.NewDeltaL1L2(L1, L2, s, t, M); });
                // measured 1.1e-11 at order 10, 3.8e-11 at order 6
                EXPECT_LT(std::abs(g.kernel_integral(s, L1, L2) - ref), order == 10 ? 2e-11 : 1e-10)
                    << "s = " << s << " L1 " << L1 << " L2 " << L2;
            }
        }
    }
    EXPECT_THROW(g.kernel_integral(0.3, 3, 0), std::invalid_argument);
}

TEST(ConvergedSolver, IntegralEquationHoldsOffTheNodes)
{
    if (sanitized_build()) GTEST_SKIP() << "adaptive quadrature of the kernel: too slow";
    const ConvergedGhat g = solve(2, 1, 12);
    for (double s : {0.0131, 0.1234, 0.4502, 0.6123, 0.655}) {
        for (int k = 0; k < g.channel_count(); ++k)
            EXPECT_LE(residual(g, s, 0, k), 1e-9) << "s = " << s << " component " << k;
    }
    EXPECT_LE(residual(g, 0.3456, 1, 1), 1e-9);
}

// The D-wave rows near t0: the long double tier against quadruple precision, the
// quadruple tier against double at the edge of the window, and smoothness across t0,
// where double precision is noise.
TEST(ConvergedSolver, DWaveRowsNearT0AgreeWithWiderPrecision)
{
    const ThreebodyAmp& amp = pipi_amp();
    const double m = amp.mpi, t0 = m * (m + M), A = (M - m) * (M - m);
    auto rel = [](complex a, complex b) { return std::abs(a - b) / std::max(std::abs(b), 1e-3); };
    for (double s : {0.05, 0.3, 0.6, 0.655}) {
        const KernelS ks = kernel_s(amp, s, M);
        for (double d : {-0.0899, -0.02, -0.0065, 0.0065, 0.01, 0.04, 0.0899}) {
            const double t = t0 + d;
            const StableT st = stable_t_all(amp, t, M);
            ASSERT_EQ(st.tier, 1) << d;
            const complex d00 = amp.Delta00(s, t, M);
            complex ld[3], q[3];
            dwave_row_wide(amp, st, 1, s, d00, ld);
            dwave_row_wide(amp, st, 2, s, d00, q);
            // Within the window below A (s = 0.655) the solver takes every t in double-double
            // with Delta00 from its series (where it converges fast), not the long double
            // tier: the reference there is quadruple precision with the same series.
            const bool at_A = near_A(s, A);
            if (at_A) {
                dwave_row_float128(amp, s, t, M, d00, q, true);
            } else {
                for (int L2 = 0; L2 < 3; ++L2) EXPECT_LT(rel(ld[L2], q[L2]), 1e-12) << s << " " << d;
            }
            // the kernel as the solver evaluates it
            const KernelL1L2 v = kernel_values(amp, ks, kernel_t(amp, t, M), stable_t(amp, t, M, at_A), true);
            for (int L2 = 0; L2 < 3; ++L2) EXPECT_LT(rel(v.v[2][L2], q[L2]), 1e-12) << s << " " << d;
        }
        // Edge of the window: double precision is enough there for the cancellation at
        // t0 (close to s = A the partial fractions in s cost digits of their own).
        for (double d : {-0.0901, 0.0901}) {
            if (s > 0.65) break;
            const double t = t0 + d;
            const StableT st = stable_t_all(amp, t, M);
            EXPECT_EQ(st.tier, 0);
            complex q[3];
            const KernelL1L2 v = new_delta_l1l2(amp, ks, kernel_t(amp, t, M));
            const StableT at = stable_t(amp, t, M, true);  // quadruple pieces (has_q)
            ASSERT_TRUE(at.has_q);
            dwave_row_wide(amp, at, 2, s, amp.Delta00(s, t, M), q);
            for (int L2 = 0; L2 < 3; ++L2) EXPECT_LT(rel(v.v[2][L2], q[L2]), 1e-12) << s << " " << d;
        }
        // Across t0 the quadruple rows are smooth: second differences ~ h^2 (not near
        // s = A, where the angular ends t*(s) close in on t0).
        for (double h : {1e-5, 1e-6}) {
            if (s > 0.65) break;
            complex lo[3], mid[3], hi[3];
            const double c = t0 + 3e-7;  // centre next to t0, outside the guard
            const double ts[3] = {c - h, c, c + h};
            complex* out[3] = {lo, mid, hi};
            for (int i = 0; i < 3; ++i)
                dwave_row_wide(amp, stable_t_all(amp, ts[i], M), 2, s, amp.Delta00(s, ts[i], M), out[i]);
            for (int L2 = 0; L2 < 3; ++L2)
                EXPECT_LT(std::abs(lo[L2] - 2.0 * mid[L2] + hi[L2]), 1e-6 * std::max(1.0, std::abs(mid[L2])))
                    << s << " " << h;
        }
        // The double-double tier against software quadruple precision, down to 3e-7
        // from t0 (rounding ~1e-32 / |t - t0|^3).
        for (double d : {-3e-3, -1e-4, -3e-7, 3e-7, 1e-5, 5e-3}) {
            complex q[3], f[3];
            const double t = t0 + d;
            const complex d00 = amp.Delta00(s, t, M);
            dwave_row_wide(amp, stable_t_all(amp, t, M), 2, s, d00, q);
            dwave_row_float128(amp, s, t, M, d00, f);
            for (int L2 = 0; L2 < 3; ++L2) EXPECT_LT(rel(q[L2], f[L2]), 1e-12) << s << " " << d;
        }
        // Double precision at 1e-7 from t0 is far off (the fault the wide tiers mend).
        const KernelL1L2 v = new_delta_l1l2(amp, ks, kernel_t(amp, t0 + 1e-7, M));
        complex q[3];
        dwave_row_wide(amp, stable_t_all(amp, t0 + 1e-7, M), 2, s, amp.Delta00(s, t0 + 1e-7, M), q);
        EXPECT_GT(rel(v.v[2][2], q[2]), 1e-3) << s;
    }
}

// The D-wave rows for s below A, where their partial fractions in s cancel: inside the
// window as the solver evaluates them (double-double, Delta00 from its series) against
// software quadruple precision with the same series; the plain double evaluation, which
// the solver uses below the window, loses digits towards A (the reason for the window).
TEST(ConvergedSolver, DWaveRowsNearAAgreeWithWiderPrecision)
{
    const ThreebodyAmp& amp = pipi_amp();
    const double m = amp.mpi, A = (M - m) * (M - m);
    auto rel = [](complex a, complex b) { return std::abs(a - b) / std::max(std::abs(b), 1e-3); };
    struct Case {
        double below;         // A - s
        double double_worst;  // bound on the double evaluation's error (measured / 3), or
                              // the error it at least has (negative)
    };
    // measured for double: 4.6e-12 at 0.2, 1.5e-9 at 0.05, 6.8e-8 at 0.01, 4e-5 at 9e-4
    const std::vector<Case> cases = {{0.2, 2e-11}, {0.05, 5e-9}, {9.9e-3, -1e-8}, {5e-3, -1e-7},
                                     {9e-4, -1e-5}, {1e-4, -1e-3}, {1e-5, -0.5}};
    for (const Case& c : cases) {
        const double s = A - c.below;
        const KernelS ks = kernel_s(amp, s, M);
        double worst = 0, worst_double = 0;
        for (double t : {0.01, 0.05, 0.1, 0.2, 0.3, 0.45, 0.6, 0.65}) {
            complex f[3];
            const bool series = dwave_row_float128(amp, s, t, M, amp.Delta00(s, t, M), f, true);
            const KernelL1L2 v = kernel_values(amp, ks, kernel_t(amp, t, M), stable_t(amp, t, M, true), true);
            const KernelL1L2 plain = new_delta_l1l2(amp, ks, kernel_t(amp, t, M));
            for (int L2 = 0; L2 < 3; ++L2) {
                worst_double = std::max(worst_double, rel(plain.v[2][L2], f[L2]));
                if (series && c.below < stable_s_below) worst = std::max(worst, rel(v.v[2][L2], f[L2]));
            }
        }
        EXPECT_LT(worst, 1e-12) << "A - s = " << c.below;
        if (c.double_worst > 0) {
            EXPECT_LT(worst_double, c.double_worst) << "A - s = " << c.below;
        } else {
            EXPECT_GT(worst_double, -c.double_worst) << "A - s = " << c.below;
            EXPECT_TRUE(near_A(s, A)) << c.below;
        }
    }
    EXPECT_FALSE(near_A(A - 0.011, A));
    EXPECT_TRUE(near_A(A + 0.9e-4, A));
    EXPECT_FALSE(near_A(A + 1.1e-4, A));
}

// The literal 601-node solve of (2, 1) with its tail fits in the tables (amp carries
// its grid) and the converged solve of the same channels at order 8.
ConvergedGhat literal_and_converged(ThreebodyAmp& amp)
{
    setup_amp(amp, 2, 1, 601);
    clear_tables();
    EXPECT_EQ(GhatSolveAll(amp, 2, 1, M), 0);
    amp.fitGit(1, -1, 0, 2, 1);
    return solve(2, 1, 8);
}

TEST(ConvergedSolver, AgreesWithTheLiteralSolverAtSmallS)
{
    if (sanitized_build()) GTEST_SKIP() << "601-node literal solve: too slow under the sanitizer";
    static ThreebodyAmp amp;
    const ConvergedGhat g = literal_and_converged(amp);
    const std::vector<ParamEntry>& ch = g.channels();
    // Measured: diagonal pairs within 1.1e-5 up to s = 0.05, the other pairs within
    // 7.4e-5 (the literal grid is still off there).
    for (double s : {0.006, 0.01, 0.02, 0.03, 0.04, 0.05}) {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                EXPECT_LT(std::abs(g.ghat(s, a, b) - amp.GhatIL(s, ch[b].I, ch[b].L, ch[a].I, ch[a].L, M)),
                          a == b ? 1.2e-5 : 1e-4)
                    << "s = " << s << " pair " << a << " " << b;
    }
    // Higher up the literal solution is off by far more (the reason for this solver).
    double worst = 0;
    for (double s : {0.3, 0.45, 0.6}) worst = std::max(worst, std::abs(g.ghat(s, 0, 0) - amp.GhatIL(s, 0, 0, 0, 0, M)));
    EXPECT_GT(worst, 1e-4);
    clear_tables();
}

TEST(ConvergedSolver, ContinuousAcrossTheFitWindowEdge)
{
    if (sanitized_build()) GTEST_SKIP() << "601-node literal solve: too slow under the sanitizer";
    static ThreebodyAmp amp;
    const ConvergedGhat g = literal_and_converged(amp);
    const double s = fit_window_low, h = 1e-9;
    double jump_converged = 0, jump_literal = 0;
    const std::vector<ParamEntry>& ch = g.channels();
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            jump_converged = std::max(jump_converged, std::abs(g.ghat(s + h, a, b) - g.ghat(s - h, a, b)));
            jump_literal = std::max(jump_literal,
                                    std::abs(amp.GhatIL(s + h, ch[b].I, ch[b].L, ch[a].I, ch[a].L, M) -
                                             amp.GhatIL(s - h, ch[b].I, ch[b].L, ch[a].I, ch[a].L, M)));
        }
    EXPECT_LT(jump_converged, 1e-7);
    EXPECT_GT(jump_literal, 1e-4);  // table against tail polynomial
    clear_tables();
}

TEST(ConvergedSolver, InterpolantMatchesTheNystromFormula)
{
    const int order = sanitized_build() ? 6 : 10;
    const ConvergedGhat g = solve(2, 1, order);
    const int n = g.channel_count();
    std::vector<complex> fast(n * n), exact(n * n);
    double worst = 0;
    for (int i = 1; i < 200; ++i) {
        const double s = g.s_low() + (g.s_high() - g.s_low()) * (i - 0.37) / 200;
        g.ghat_all(s, fast.data());
        g.ghat_nystrom_all(s, exact.data());
        for (int q = 0; q < n * n; ++q)
            worst = std::max(worst, std::abs(fast[q] - exact[q]) / std::max(1.0, std::abs(exact[q])));
        EXPECT_EQ(fast[1], g.ghat(s, 0, 1));
    }
    EXPECT_LT(worst, order == 10 ? 1e-9 : 5e-6);  // measured 1.6e-6 at order 6
}

// Above the grid G^ is continued from the window below s_high. The same construction
// from a window that ends the same distance below s_high reproduces the solution over
// that distance: the extrapolation error the continuation makes above the grid. At the
// junction the continuation meets the grid's value and its slope.
TEST(ConvergedSolver, ContinuationAboveTheGridExtrapolatesTheSolution)
{
    if (sanitized_build()) GTEST_SKIP() << "order-10 solve with D waves: too slow under the sanitizer";
    const ConvergedGhat g = solve(2, 2, 10);
    const int n = g.channel_count(), nn = n * n;
    const double top = g.s_high(), gap = g.s_end() - top;
    const double A = (M - pipi_amp().mpi) * (M - pipi_amp().mpi);
    ASSERT_GT(gap, A - top);
    const double m = pipi_amp().mpi;
    ASSERT_GT(g.continuation_low() - gap, (M * M - m * m) / 2);  // both windows where G^ is smooth

    const double lo = g.continuation_low() - gap, hi = top - gap;
    const std::vector<double> xs = ChebyshevSeries::nodes(lo, hi, ConvergedGhat::continuation_degree);
    std::vector<complex> vals(xs.size() * nn);
    for (std::size_t j = 0; j < xs.size(); ++j) g.ghat_all(xs[j], vals.data() + j * nn);
    const ChebyshevSeries shifted(lo, hi, ConvergedGhat::continuation_degree, nn, vals);
    std::vector<complex> want(nn), got(nn);
    double worst = 0;
    for (int i = 0; i <= 40; ++i) {
        // Up to 3e-4 below the top, where the D-wave components of the solution itself
        // are good to ~1e-9.
        const double s = hi + (gap - 3e-4) * i / 40;
        g.ghat_all(s, want.data());
        shifted.eval(s, got.data());
        for (int q = 0; q < nn; ++q) worst = std::max(worst, std::abs(got[q] - want[q]));
    }
    EXPECT_LT(worst, 2e-8);  // measured 7.9e-9

    // Continuous at the junction, the one-sided slopes alike (second-order one-sided
    // differences), and up to the end no more than its curvature away from the tangent.
    const double h = 1e-3;   // the D-wave components of the solution next to the top are good to ~1e-8
    auto all = [&](double s) {
        std::vector<complex> v(nn);
        g.ghat_all(s, v.data());
        return v;
    };
    const std::vector<complex> below = all(std::nextafter(top, 0.0)), at = all(top);
    const std::vector<complex> up1 = all(top + h), up2 = all(top + 2 * h);
    const std::vector<complex> down1 = all(top - h), down2 = all(top - 2 * h);
    std::vector<complex> slope(nn);
    double worst_slope = 0;
    for (int q = 0; q < nn; ++q) {
        const complex up = (-3.0 * at[q] + 4.0 * up1[q] - up2[q]) / (2 * h);
        const complex down = (3.0 * at[q] - 4.0 * down1[q] + down2[q]) / (2 * h);
        slope[q] = down;
        worst_slope = std::max(worst_slope, std::abs(up - down) / std::max(1.0, std::abs(down)));
        EXPECT_LT(std::abs(at[q] - below[q]), 1e-12) << q;
    }
    EXPECT_LT(worst_slope, 1e-4);  // measured 4e-5
    for (double s : {A - 1e-7, A, A + 1e-7, A + 1e-3, std::nextafter(g.s_end(), 0.0)}) {
        const std::vector<complex> v = all(s);
        for (int q = 0; q < nn; ++q) {
            EXPECT_LT(std::abs(v[q] - at[q] - slope[q] * (s - top)), 1e-3) << s << " pair " << q;
            EXPECT_EQ(v[q], g.ghat(s, q / n, q % n));
        }
    }
}

// The grid follows the decay mass: it ends 1e-5 below A = (M - m)^2 (at 0.949 the
// literal grid's top, bit for bit), and lighter decays converge as the default one does
// (on the fixed 0.949 grid they did not: the grid ran past A).
TEST(ConvergedSolver, GridFollowsTheDecayMass)
{
    if (sanitized_build()) GTEST_SKIP() << "two solves with the estimate: too slow under the sanitizer";
    const double m = pipi_amp().mpi;
    for (double mass : {0.5, 0.7}) {
        ConvergedOptions o;
        o.order = 8;
        const ConvergedGhat g(pipi_amp(), channels(2, 1), mass, o);
        EXPECT_EQ(g.s_high(), (mass - m) * (mass - m) - 1e-5) << mass;
        // measured 7e-6 (0.5), 3e-7 (0.7): the error of order 6 wherever ghat returns a
        // value, above that of order 8 against order 14
        EXPECT_LT(g.error_estimate(), 1e-5) << mass;
        ConvergedOptions high = o;
        high.order = 14;
        high.estimate_error = false;
        const ConvergedGhat ref(pipi_amp(), channels(2, 1), mass, high);
        EXPECT_GT(g.error_estimate(), returned_difference(g, ref, 1000)) << mass;
    }
    const ConvergedGhat g = solve(0, 0, 4);
    EXPECT_EQ(g.s_high(), grid_s_high);
}

// The D-wave channels (the rows taken in extended precision near t0): a full solve of
// Imax = Lmax = 2 stays finite, keeps the subtraction condition, and two orders agree.
TEST(ConvergedSolver, DWaveChannelsSolve)
{
    const ConvergedGhat g6 = solve(2, 2, 6);
    const int n = g6.channel_count();
    ASSERT_EQ(n, 5);
    std::vector<complex> v(n * n);
    for (double s : sample_s) {
        g6.ghat_all(s, v.data());
        for (const complex& x : v) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag())) << s;
    }
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b)
            EXPECT_LT(std::abs(g6.ghat_nystrom(subtraction_point, a, b) - complex(a == b ? 1 : 0, 0)), 1e-13);
    if (sanitized_build()) return;
    const ConvergedGhat g8 = solve(2, 2, 8);
    EXPECT_LT(max_difference(g6, g8), 1e-5);  // measured 3e-6
}

// The two-grid iteration (the default) against the LU factorisation of the whole system:
// the same G^ at every node to rounding, the same error estimate, and the step counts
// reported as such (0 for the direct solve).
TEST(ConvergedSolver, TwoGridIterationConvergesToTheDirectSolve)
{
    struct Case {
        int Imax, Lmax, order;
        bool estimate;
        double M;
    };
    // At M = 1.2 the contraction of the iteration varies from 1e-6 to 1e-2 between steps
    // (a stop predicted from the last ratio alone left 1e-10).
    const std::vector<Case> cases =
        sanitized_build() ? std::vector<Case>{{1, 1, 6, false, M}}
                          : std::vector<Case>{{2, 1, 10, true, M}, {2, 2, 8, false, M}, {1, 1, 5, false, M},
                                              {1, 1, 10, false, 1.2}};
    for (const Case& c : cases) {
        ConvergedOptions o;
        o.order = c.order;
        o.estimate_error = c.estimate;
        const ConvergedGhat iterated(pipi_amp(), channels(c.Imax, c.Lmax), c.M, o);
        o.direct = true;
        const ConvergedGhat direct(pipi_amp(), channels(c.Imax, c.Lmax), c.M, o);
        const int n = iterated.channel_count();
        std::vector<complex> a(n * n), b(n * n);
        double diff = 0, size = 0;
        for (double s : iterated.nodes()) {
            iterated.ghat_all(s, a.data());
            direct.ghat_all(s, b.data());
            for (int q = 0; q < n * n; ++q) {
                diff = std::max(diff, std::abs(a[q] - b[q]));
                size = std::max(size, std::abs(b[q]));
            }
        }
        // measured 6e-15, 2e-13, 2e-14 and 2e-15 relative (the rounding floors of the two
        // solves; the last two steps of the iteration change G^ by ~3e-11 and ~1e-13)
        EXPECT_LT(diff, 1e-12 * size) << c.Imax << " " << c.Lmax << " order " << c.order << " M " << c.M
                                      << ": " << diff / size;
        EXPECT_GT(iterated.timings().iterations, 2) << c.order;
        EXPECT_GT(iterated.timings().coarse, 0.0);
        EXPECT_EQ(direct.timings().iterations, 0);
        EXPECT_EQ(direct.timings().coarse, 0.0);
        if (c.estimate) {
            EXPECT_GT(iterated.error_estimate(), 0.0);
            EXPECT_NEAR(iterated.error_estimate(), direct.error_estimate(), 1e-12);
        }
    }
}

// Double-double arithmetic against __float128: products, quotients, sums with
// cancellation and roots keep about 32 digits.
TEST(DoubleDouble, AgreesWithFloat128)
{
    using D = dd::DoubleDouble;
    auto q = [](D x) { return static_cast<__float128>(x.hi) + static_cast<__float128>(x.lo); };
    auto rel = [](__float128 a, __float128 b) {
        const __float128 d = a - b;
        return static_cast<double>((d < 0 ? -d : d) / (b < 0 ? -b : b));
    };
    const D third = D(1) / D(3);
    EXPECT_LT(rel(q(third), __float128(1) / 3), 1e-31);
    const D x = D(0.1500550016) + D(1e-17), y = D(0.15005500159999998);
    EXPECT_LT(rel(q(x - y), (__float128(0.1500550016) + __float128(1e-17)) - __float128(0.15005500159999998)), 1e-14);
    const D r = dd::sqrt(D(2));
    EXPECT_LT(rel(q(r * r), 2), 1e-31);
    const D p = D(1.0 / 3.0) * D(3.0);  // the exact product of the two doubles
    EXPECT_EQ(q(p), static_cast<__float128>(1.0 / 3.0) * 3);
    EXPECT_TRUE(D(1) < D(1, 1e-20) && D(-1) < D(0) && !(D(2) < D(2)));
    EXPECT_EQ(static_cast<double>(D(0.5) + D(0.25)), 0.75);
}

TEST(ConvergedSolver, RefusesBadOptions)
{
    struct Case {
        const char* what;
        ConvergedOptions o;
        std::vector<ParamEntry> ch;
        double M;
    };
    auto opt = [](int order, int levels, double grading, bool est, double mn) {
        ConvergedOptions o;
        o.order = order;
        o.levels = levels;
        o.grading = grading;
        o.estimate_error = est;
        o.m_neutral = mn;
        return o;
    };
    const std::vector<ParamEntry> ok = channels(0, 0);
    const std::vector<Case> cases = {
        {"order 3", opt(3, 5, 0.3, false, 0.13498), ok, M},
        {"order 41", opt(41, 5, 0.3, false, 0.13498), ok, M},
        {"estimate at order 5", opt(5, 5, 0.3, true, 0.13498), ok, M},
        {"levels -1", opt(8, -1, 0.3, false, 0.13498), ok, M},
        {"grading 1", opt(8, 5, 1.0, false, 0.13498), ok, M},
        {"grading 0", opt(8, 5, 0.0, false, 0.13498), ok, M},
        {"m_neutral 0", opt(8, 5, 0.3, false, 0.0), ok, M},
        {"empty list", opt(8, 5, 0.3, false, 0.13498), {}, M},
        {"isospin 3", opt(8, 5, 0.3, false, 0.13498), {{3, 1}}, M},
        {"decay mass below threshold", opt(8, 5, 0.3, false, 0.13498), ok, 0.4},
        {"decay mass 5e-5 above threshold", opt(8, 5, 0.3, false, 0.13498), ok, 3 * 0.13804 + 5e-5},
        {"decay mass NaN", opt(8, 5, 0.3, false, 0.13498), ok, std::nan("")},
    };
    for (const Case& c : cases)
        EXPECT_THROW(ConvergedGhat(pipi_amp(), c.ch, c.M, c.o), std::invalid_argument) << c.what;
}

}  // namespace

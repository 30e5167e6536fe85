// Kernel entries for the converged solver, stable near t0 = m (m + M).
//
// The pieces Delta1t (simple pole) and Delta4t (third-order pole) of the D-wave rows
// L1 = 2 cancel at t0; in double precision these rows carry rounding noise growing like
// |t - t0|^-3 (1e-2 at 1e-5 from t0, NaN within ~3e-9). Near t0 the rows L1 = 2 are
// evaluated in a wider type (the formula templates of kernel_formulas.h): long double
// for stable_quad_window <= |t - t0| < stable_window, double-double closer in. The
// pole-carrying pieces of t are computed in that type; Delta00(s, t), regular at t0,
// comes in double. Outside the window, and for the rows L1 = 0, 1, the values are those
// of new_delta_l1l2. The rounding left is about eps_R / |t - t0|^3 relative (eps_R =
// 5e-20 for long double, 1e-32 for double-double); within stable_guard of t0 the wide
// pieces are taken at t0 -+ stable_guard (the rows are smooth there; the nodes of the
// solver stay farther away, only product-integration points come that close).
#pragma once

#include <complex>

#include "threebody/double_double.h"
#include "threebody/kernel_fast.h"

// Half-widths of the windows around t0, GeV^2: outside stable_window double precision
// keeps the D-wave rows to ~1e-12 relative, outside stable_quad_window long double does.
const double stable_window = 0.09;
const double stable_quad_window = 0.006;
const double stable_guard = 2e-7;
// The window A - stable_s_below < s < A + stable_s_above around A = (M - m)^2 where the
// D-wave rows, whose partial fractions divide by (s - A)^2, are taken in double-double
// precision for every t, with Delta00(s, t) from its series (2 kt / P) sum_k z^k / (2k + 1),
// z = lambda(s) lambda(t) / P^2, where |z| < 1/4 (elsewhere Delta00 comes in double).
// In double the rows lose digits like (s - A)^-2 towards A (measured: 2e-9 relative 0.05
// below A, 7e-8 at 0.01, 4e-5 at 1e-3); with the window 1e-2 below A the solutions of
// two orders agree to ~1e-12 at the top of the grid (5e-10 with 1e-4). Below A the window
// holds only a few rows of the grid.
const double stable_s_below = 1e-2;
const double stable_s_above = 1e-4;
// s lies in that window.
bool near_A(double s, double A);

// The widest tier: double-double (about 32 digits), much faster than software __float128.
using quad = dd::DoubleDouble;

// Kinematics of a node in the wide type R (the fields of KernelKin that the D-wave
// routines read).
template <class R>
struct KinR {
    R m, M, t, A, B, k, q, p, kappa2;
    bool window;
};

// Pieces of t of the D-wave rows in the type R.
template <class R>
struct StablePieces {
    KinR<R> kin;
    std::complex<R> d1t, d2t, d4t, d5t, E_eps, nd21A, nd21B, nd22B;
};

// Wide pieces of one node: tier 0 none (double is enough), 1 long double, 2
// double-double; has_q: the double-double pieces are set (every t of the window 0 < t < A when built with
// stable_t(..., true)).
struct StableT {
    int tier = 0;
    bool has_q = false;
    StablePieces<long double> ld;
    StablePieces<quad> q;
};

StableT stable_t(const ThreebodyAmp& amp, double t, double M, bool near_A = false);

// NewDeltaL1L2 for L1, L2 = 0..2 at (s, t); with dwave, the rows L1 = 2 are taken from
// the wide pieces when st.tier > 0 (without, they are left as new_delta_l1l2 gives them).
KernelL1L2 kernel_values(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt,
                         const StableT& st, bool dwave);

// The three D-wave entries (2, 0), (2, 1), (2, 2) at (s, t) from the pieces of tier
// `tier` (1 or 2) of st, with Delta00(s, t) given (tier 2: replaced by its double-double
// series where that converges fast, when s lies in the window around A).
void dwave_row_wide(const ThreebodyAmp& amp, const StableT& st, int tier, double s,
                    std::complex<double> d00, std::complex<double>* out);
// The pieces of t in tier 1 and 2 at once (the tests compare the two tiers).
StableT stable_t_all(const ThreebodyAmp& amp, double t, double M);

// The three D-wave entries in software quadruple precision (__float128, 113 bits), an
// independent check of the double-double tier; with series, Delta00(s, t) is taken from
// its series in __float128 where that converges fast (|z| < 1/4, returns true), else d00
// is used.
bool dwave_row_float128(const ThreebodyAmp& amp, double s, double t, double M,
                        std::complex<double> d00, std::complex<double>* out, bool series = false);

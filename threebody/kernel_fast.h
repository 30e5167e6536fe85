// Fast evaluation of the subtracted kernel for the integral-equation solver.
//
// The kernel K(L1, L2; s, t) splits into pieces that depend on the node t alone
// (KernelT: the Kaellen root kt, Delta0t .. Delta5t, Delta02t+-, the decay-region
// ends, Delta00(eps0, t) and every piece taken at s = eps0), pieces of s alone
// (KernelS: the root ks and i*pi/ks), and the remainder of each (s, t) pair, which
// shares one Delta00(s, t).  Every formula is written once (kernel_formulas.h) and
// the ThreebodyAmp members gather their pieces and call the same routines, so the
// values below are BIT-IDENTICAL to
//     NewDeltaL1L2(L1, L2, s, t, M)            -> new_delta_l1l2(...).v[L1][L2]
//     AdlerZeroDeltaL1L2(L1, L2, s, t, M, I)   -> adler_zero_l1l2(...).v[L1][L2]
// for L1, L2 = 0 .. 2 (every other pair of partial waves gives exactly 0).
//
// Intended use in the solver, for nodes t_j and external values s_i and ssub:
//     KernelT  kt[j] = kernel_t(amp, t_j, M);          once per node t_j
//     KernelS  ks[i] = kernel_s(amp, s_i, M);          once per value of s
//     KernelL1L2 at_sA0[j] = new_delta_l1l2(amp, kernel_s(amp, amp.sA0, M), kt[j]);
//     KernelL1L2 at_sA2[j] = new_delta_l1l2(amp, kernel_s(amp, amp.sA2, M), kt[j]);
//     per pair (s_i, t_j):
//         KernelL1L2 nd = new_delta_l1l2(amp, ks[i], kt[j]);   nine values, one Delta00
//         KernelL1L2 k0 = adler_zero_l1l2(amp, ks[i].s, 0, nd, at_sA0[j]);  row isospin 0
//         KernelL1L2 k2 = adler_zero_l1l2(amp, ks[i].s, 2, nd, at_sA2[j]);  row isospin 2
//         (row isospin 1: the L1 = 0 row is 0, rows L1 = 1, 2 are nd itself)
// All structures are plain values: no heap allocation, safe to share read-only
// between threads.  The ThreebodyAmp object must carry its pi-pi constants (mpi,
// iunit, sA0, sZ0, sA2, sZ2) before kernel_t / kernel_s are called.
//
// Exact: every value, including the IEEE results at the unguarded points, which the
// grid and the subtraction point do not reach: s = A or B (0/0 in the partial
// fractions of the rows L1 = 1, 2), s = 0 (0/0 of the P-wave difference quotient),
// s = sA (0/0 of the Adler-zero correction, NaN), den = 0 of Delta4t/Delta5t, and
// t = t0 exactly, where the i eps divisor leaves finite values that are not the
// limit t -> t0 (Delta1t = Im kt/(pi g eps), Delta4t = 0).  Near s = A the D-wave row
// loses digits to the cancellation of its partial fractions.
#pragma once

#include <complex>

class ThreebodyAmp;

// Cheap kinematics of one node t: masses, the window 0 < t < A and the real
// shorthands of the projections.  No transcendental functions.
struct KernelKin {
    using complex = std::complex<double>;
    double m;        // pion mass mpi
    double M;        // decay mass
    double t;        // node
    double A;        // (M - m)^2, upper end of the window
    double B;        // (M + m)^2
    bool window;     // 0 < t < A, tested as A > t, then t > 0
    double k;        // 4 m M
    double q;        // 2m (M - m) + 2t
    double p;        // 2t - 2m (m + M)
    double kappa2;   // kappa^2 = (t - B)(t - A)(t - 4m^2)/t, as (..)(..)(-4m^2 + t) t / t / t
    double M4;       // pow(M, 4)
    complex iunit;   // imaginary unit of the pi-pi constants
};

// Pieces of the external invariant s alone (also used with s = eps0 = 1e-20).
struct KernelS {
    using complex = std::complex<double>;
    double s;
    complex ks;      // Kaellen root k(s) = cpsqrt((s - B + i eps)(s - A + i eps))
    complex U_ks;    // i pi / ks        (U = iunit * pi)
    complex U2_ks;   // 2 i pi / ks      (2U = iunit * 2 * pi)
};

// Pieces of the node t alone.  Outside the window every function of t is 0;
// kt, the decay-region ends and Delta00(eps0, t) are still set for t <= 0,
// where Delta00 is evaluated.
struct KernelT {
    using complex = std::complex<double>;
    KernelKin kin;
    complex kt;           // Kaellen root k(t)
    complex kt_pi;        // kt / pi
    complex d0t;          // Delta0t
    complex d1t;          // Delta1t  (simple pole at t0 = m (m + M))
    complex d2t;          // Delta2t
    complex d4t;          // Delta4t  (third-order pole at t0)
    complex d5t;          // Delta5t
    complex d02plus;      // Delta02tplus
    complex d02minus;     // Delta02tminus
    double sminus_re;     // Re Sminus(t): lower end of the decay region in s
    double splus_re;      // Re Splus(t):  upper end
    complex d00_eps;      // Delta00(eps0, t)
    complex F_eps;        // F(eps0) of the (1, 0) projection
    complex E_eps;        // E(eps0)
    complex d11_eps;      // Delta11(eps0, t)
    complex d12_eps;      // Delta12(eps0, t)
    complex nd21A;        // NewDelta21A(t)
    complex nd21B;        // NewDelta21B(t)
    complex nd22B;        // NewDelta22B(t)
};

// Nine kernel values, v[L1][L2], L1, L2 = 0 .. 2.
struct KernelL1L2 {
    using complex = std::complex<double>;
    complex v[3][3];
};

KernelKin kernel_kin(const ThreebodyAmp& amp, double t, double M);
KernelS kernel_s(const ThreebodyAmp& amp, double s, double M);
KernelT kernel_t(const ThreebodyAmp& amp, double t, double M);

// NewDeltaL1L2(L1, L2, s, t, M) for L1, L2 = 0 .. 2 with one Delta00(s, t).
KernelL1L2 new_delta_l1l2(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt);

// AdlerZeroDeltaL1L2(L1, L2, s, t, M, I) for L1, L2 = 0 .. 2, from the values
// nd = new_delta_l1l2 at (s, t) and at_sA = new_delta_l1l2 at (sA, t), where sA is
// sA0 for I = 0 and sA2 for I = 2 (only the row L1 = 0 of at_sA is read).
// For any other I the row L1 = 0 is 0.  At s == sA exactly the correction is the
// IEEE 0/0 of the formula (NaN), as in the member function.
KernelL1L2 adler_zero_l1l2(const ThreebodyAmp& amp, double s, int I, const KernelL1L2& nd,
                           const KernelL1L2& at_sA);

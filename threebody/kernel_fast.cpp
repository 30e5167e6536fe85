// Fast evaluation of the subtracted kernel: pieces of t once per node, of s once per
// value, the nine entries per (s, t) pair from one Delta00(s, t).  Every value goes
// through the same formula routines as the ThreebodyAmp members.
#include "threebody/kernel_fast.h"

#include <cmath>

#include "threebody/kernel_formulas.h"
#include "threebody/threebody_amp.h"

using namespace kernel;

// Kinematics of the node t (also used by the members for each call).
KernelKin kernel_kin(const ThreebodyAmp& amp, double t, double M)
{
    const double m = amp.mpi;
    KernelKin kin;
    kin.m = m;
    kin.M = M;
    kin.t = t;
    kin.A = (M - m) * (M - m);
    kin.B = (m + M) * (m + M);
    kin.window = kin.A > t && t > 0;
    kin.k = 4 * m * M;
    kin.q = 2 * m * (M - m) + 2 * t;
    kin.p = 2 * t - 2 * m * (m + M);
    kin.kappa2 = (t - kin.B) * (t - kin.A) * (-4 * m * m + t) * t / t / t;
    kin.M4 = std::pow(M, 4);
    kin.iunit = amp.iunit;
    return kin;
}

// Root ks and the i pi/ks terms of Delta00 at the external invariant s.
KernelS kernel_s(const ThreebodyAmp& amp, double s, double M)
{
    const KernelKin kin = kernel_kin(amp, s, M);  // only A and B are read
    KernelS ks;
    ks.s = s;
    ks.ks = kallen_root(amp, kin, s);
    ks.U_ks = amp.iunit * pi / ks.ks;
    ks.U2_ks = amp.iunit * 2.0 * pi / ks.ks;
    return ks;
}

// Every piece of the kernel that depends on the node t alone.
KernelT kernel_t(const ThreebodyAmp& amp, double t, double M)
{
    KernelT kt;
    kt.kin = kernel_kin(amp, t, M);
    const KernelKin& kin = kt.kin;
    kt.kt = kallen_root(amp, kin, t);
    kt.kt_pi = kt.kt / pi;
    kt.d0t = delta0t_of(kin, kt.kt);
    kt.d1t = delta1t_of(kin, kt.kt);
    kt.d2t = delta2t_of(kin, kt.kt);
    kt.d4t = delta4t_of(kin, kt.kt);
    kt.d5t = delta5t_of(kin, kt.kt);
    kt.d02plus = delta02tplus_of(kin, kt.kt_pi, kt.d0t, kt.d2t);
    kt.d02minus = delta02tminus_of(kin, kt.kt_pi, kt.d0t, kt.d1t);
    const Boundaries ends = boundaries_of(kin);
    kt.sminus_re = ends.sminus.real();
    kt.splus_re = ends.splus.real();

    // Pieces at s = eps0.
    const KernelS k_eps = kernel_s(amp, eps0, M);
    kt.d00_eps = delta00_of(kin, k_eps, kt.kt, kt.sminus_re, kt.splus_re);
    kt.F_eps = f_of(kin, eps0, kt.d1t, kt.d00_eps, kt.d2t);
    kt.E_eps = e_of(kin, eps0, kt.d1t, kt.d00_eps, kt.d2t);
    kt.d11_eps = delta11_of(kin, eps0, kt.d0t, kt.F_eps, kt.d1t, kt.d2t);
    const complex d3st_eps = delta3st_of(kin, eps0, kt.d0t, kt.kt_pi);
    const complex H_eps =
        delta02_of(kin, delta02_bracket_of(kin, eps0, kt.d00_eps, kt.d0t, d3st_eps));
    kt.d12_eps = delta12_of(kin, eps0, H_eps, kt.d02plus, kt.d02minus);

    kt.nd21A = new_delta21a_of(kin, kt.d1t, kt.d2t, kt.E_eps);
    kt.nd21B = new_delta21b_of(kin, kt.d1t, kt.d2t, kt.d4t, kt.d5t);
    kt.nd22B = new_delta22b_of(kin, kt.d1t, kt.d2t, kt.d4t, kt.d5t, kt.E_eps);
    return kt;
}

// The nine entries at (s, t), in the order of the members' dispatch.
KernelL1L2 new_delta_l1l2(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt)
{
    (void)amp;
    const KernelKin& kin = kt.kin;
    const double s = ks.s;
    KernelL1L2 out;
    const complex d00 = delta00_of(kin, ks, kt.kt, kt.sminus_re, kt.splus_re);
    out.v[0][0] = d00;
    if (!kin.window) {
        // Every entry but Delta00 vanishes; the P-wave row keeps its 0/s.
        const complex zero(0, 0);
        out.v[0][1] = nd01_of(kin, s, d00, zero);
        out.v[0][2] = nd02_of(kin, zero);
        out.v[1][0] = nd10_of(s, zero, zero);
        out.v[1][1] = nd11_of(kin, s, zero, zero);
        out.v[1][2] = nd12_of(kin, s, zero, zero);
        out.v[2][0] = zero;
        out.v[2][1] = nd21_of(kin, s, zero, zero, zero);
        out.v[2][2] = nd22_of(kin, s, zero, zero, zero);
        return out;
    }
    const complex d3st = delta3st_of(kin, s, kt.d0t, kt.kt_pi);
    const complex bracket02 = delta02_bracket_of(kin, s, d00, kt.d0t, d3st);
    out.v[0][1] = nd01_of(kin, s, d00, kt.d0t);
    out.v[0][2] = nd02_of(kin, bracket02);

    const complex Fs = f_of(kin, s, kt.d1t, d00, kt.d2t);
    out.v[1][0] = nd10_of(s, Fs, kt.F_eps);
    const complex d11 = delta11_of(kin, s, kt.d0t, Fs, kt.d1t, kt.d2t);
    out.v[1][1] = nd11_of(kin, s, d11, kt.d11_eps);
    const complex d12 = delta12_of(kin, s, delta02_of(kin, bracket02), kt.d02plus, kt.d02minus);
    out.v[1][2] = nd12_of(kin, s, d12, kt.d12_eps);

    const complex d20D = delta20d_of(kin, s, d00, kt.d1t, kt.d2t, kt.d5t);
    const complex d20E = delta20e_of(kin, s, d00, kt.d1t, kt.d2t, kt.d4t);
    const complex Es = e_of(kin, s, kt.d1t, d00, kt.d2t);
    const complex nd20A = new_delta20a_of(kin, s, Es, kt.E_eps);
    const complex nd20 = new_delta20_of(kin, s, d00, kt.d1t, kt.d4t, d20D, d20E, nd20A);
    out.v[2][0] = nd20;
    out.v[2][1] = nd21_of(kin, s, nd20, kt.nd21A, kt.nd21B);
    const complex nd22A = new_delta22a_of(kin, s, kt.d1t, kt.d2t, kt.d4t, kt.d5t, kt.E_eps);
    out.v[2][2] = nd22_of(kin, s, nd20, nd22A, kt.nd22B);
    return out;
}

// The Adler-zero correction of the S-wave row for row isospin I.
KernelL1L2 adler_zero_l1l2(const ThreebodyAmp& amp, double s, int I, const KernelL1L2& nd,
                           const KernelL1L2& at_sA)
{
    KernelL1L2 out = nd;
    double sA, sZ;
    if (I == 2) {
        sA = amp.sA2;
        sZ = amp.sZ2;
    } else if (I == 0) {
        sA = amp.sA0;
        sZ = amp.sZ0;
    } else {
        for (int L2 = 0; L2 < 3; ++L2) out.v[0][L2] = complex(0, 0);
        return out;
    }
    for (int L2 = 0; L2 < 3; ++L2)
        out.v[0][L2] = adler_zero_of(s, sA, sZ, nd.v[0][L2], at_sA.v[0][L2]);
    return out;
}

// Subtracted kernel of the integral equation: the entry (L1, L2) projects partial
// wave L2 of the crossed channel onto partial wave L1 (t^L2 times a polynomial of
// degree L2 in D = s - u); the P-wave row is subtracted at s = eps0.
#include "threebody/kernel_formulas.h"
#include "threebody/threebody_amp.h"

namespace kernel {

complex delta01_of(const KernelKin& kin, double s, complex d00s, complex d0t)
{
    if (!kin.window) return complex(0, 0);
    return 3 * d_of(kin, s) * d00s + 6.0 * d0t;
}

// (0, 1): t (3 D Delta00 + 6 Delta0t).
complex nd01_of(const KernelKin& kin, double s, complex d00s, complex d0t)
{
    if (!kin.window) return complex(0, 0);
    return kin.t * delta01_of(kin, s, d00s, d0t);
}

// (0, 2): 5 t^2 times the D-wave bracket over Delta00, Delta0t, Delta3st.
complex nd02_of(const KernelKin& kin, complex bracket)
{
    if (!kin.window) return complex(0, 0);
    return 5 * kin.t * kin.t * bracket;
}

// (1, 0): (F(s) - F(eps0)) / s; no guard at s = 0.
complex nd10_of(double s, complex Fs, complex F_eps)
{
    return (Fs - F_eps) / s;
}

// (1, 1): t (Delta11(s) - Delta11(eps0)) / s.
complex nd11_of(const KernelKin& kin, double s, complex d11s, complex d11_eps)
{
    return kin.t * (d11s - d11_eps) / s;
}

// (1, 2): t^2 (Delta12(s) - Delta12(eps0)) / s.
complex nd12_of(const KernelKin& kin, double s, complex d12s, complex d12_eps)
{
    return kin.t * kin.t * (d12s - d12_eps) / s;
}

// (2, 1): 3 t (D NewDelta20 + 3 NewDelta21B - NewDelta21A).
complex nd21_of(const KernelKin& kin, double s, complex nd20, complex nd21A, complex nd21B)
{
    return tmpl::nd21<double>(kin, s, nd20, nd21A, nd21B);
}

// (2, 2): 5 t^2 times the D-wave bracket over NewDelta20, NewDelta22B, NewDelta22A.
complex nd22_of(const KernelKin& kin, double s, complex nd20, complex nd22A, complex nd22B)
{
    return tmpl::nd22<double>(kin, s, nd20, nd22A, nd22B);
}

complex adler_zero_of(double s, double sA, double sZ, complex d_s, complex d_sA)
{
    return d_s + ((sA - sZ) / (s - sA)) * (d_s - d_sA);
}

}  // namespace kernel

using namespace kernel;

// Kernel entry (L1, L2) for L1, L2 = 0 .. 2; every other pair couples to nothing.
ThreebodyAmp::complex ThreebodyAmp::NewDeltaL1L2(int L1, int L2, double s, double t,
                                                 double M) const
{
    if (L1 == 0 && L2 == 0) return Delta00(s, t, M);
    const KernelKin kin = kernel_kin(*this, t, M);
    if (L1 == 0) {
        if (L2 == 1) return nd01_of(kin, s, Delta00(s, t, M), Delta0t(t, M));
        if (L2 == 2) {
            const complex bracket = delta02_bracket_of(kin, s, Delta00(s, t, M), Delta0t(t, M),
                                                       Delta3st(s, t, M));
            return nd02_of(kin, bracket);
        }
    } else if (L1 == 1) {
        if (L2 == 0) {
            const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
            const complex Fs = f_of(kin, s, d1t, Delta00(s, t, M), d2t);
            const complex F_eps = f_of(kin, eps0, d1t, Delta00(eps0, t, M), d2t);
            return nd10_of(s, Fs, F_eps);
        }
        if (L2 == 1) return nd11_of(kin, s, Delta11(s, t, M), Delta11(eps0, t, M));
        if (L2 == 2) return nd12_of(kin, s, Delta12(s, t, M), Delta12(eps0, t, M));
    } else if (L1 == 2) {
        if (L2 == 0) return NewDelta20(s, t, M);
        if (L2 == 1) return NewDelta21(s, t, M);
        if (L2 == 2) return NewDelta22(s, t, M);
    }
    return complex(0, 0);
}

// Kernel of the solver: for the S-wave row (L1 = 0) the zero of the kernel moves from
// sZ to sA (isospin 0: sA0, sZ0; isospin 2: sA2, sZ2).  At s == sA exactly the
// correction is the IEEE 0/0 of its difference quotient.
ThreebodyAmp::complex ThreebodyAmp::AdlerZeroDeltaL1L2(int L1, int L2, double s, double t,
                                                       double M, int I) const
{
    if (L1 != 0) return NewDeltaL1L2(L1, L2, s, t, M);
    double sA, sZ;
    if (I == 2) {
        sA = sA2;
        sZ = sZ2;
    } else if (I == 0) {
        sA = sA0;
        sZ = sZ0;
    } else {
        return complex(0, 0);
    }
    if (L2 < 0 || L2 > 2) return complex(0, 0);
    return adler_zero_of(s, sA, sZ, NewDeltaL1L2(0, L2, s, t, M), NewDeltaL1L2(0, L2, sA, t, M));
}

#include "twobody/twobody_amp.h"

#include <cmath>

#include <gsl/gsl_sf_legendre.h>

#include "twobody/dalitz.h"
#include "twobody/parameter_space.h"

namespace {

// Side of the param_space table.
const int table_side = 4;

// Coefficient a[I][L] of the table; cells outside it count as 0.
double coefficient(const param_space* a, int I, int L)
{
    if (I < 0 || L < 0 || I >= table_side || L >= table_side) return 0.0;
    return a->a[I][L];
}

}  // namespace

// Amplitude at the Dalitz point (x, y): the mapped invariants, the region test G > 0,
// then the sum over the parameter space.
TwobodyAmp::complex TwobodyAmp::amp_xy(double x, double y, int c1, int c2, int c3, int Imax,
                                       int Lmax, double M, double m1, double m2, double m3,
                                       param_space* a)
{
    const Invariants v = dalitz_map(x, y, M, m1, m2, m3);
    if (!(kibble(v.s, v.t, v.u, M, m1, m2, m3) > 0)) return complex(0.0, 0.0);
    return allamp(v.s, v.t, c1, c2, c3, Imax, Lmax, M, m1, m2, m3, a);
}

// Sum over the entries k = 1..npar of a[I_k][L_k] times the entry's contribution.
TwobodyAmp::complex TwobodyAmp::allamp(double s, double t, int c1, int c2, int c3, int Imax,
                                       int Lmax, double M, double m1, double m2, double m3,
                                       param_space* a)
{
    complex A(0.0, 0.0);
    for (int k = 1; k <= npar && k <= max_parameter_entries; ++k) {
        A = A + coefficient(a, Ipar[k], Lpar[k])
                    * totamp(s, t, c1, c2, c3, Imax, Lmax, Ipar[k], Lpar[k], M, m1, m2, m3);
    }
    return A;
}

// (2L+1) [(-1)^I P_L(z_s) F_s + P_L(z_t) F_t + P_L(z_u) F_u] with
// F = IS_coef * (x sqrt(Ksq(x)))^L * that_IL(x) in each channel x = s, t, u (charges and
// masses rotated cyclically, spectator last); pow(.., 0) is 1 even for a NaN base.
TwobodyAmp::complex TwobodyAmp::totamp(double s, double t, int c1, int c2, int c3, int Imax,
                                       int Lmax, int I, int L, double M, double m1, double m2,
                                       double m3) const
{
    if (!even_pair(I, L)) return complex(0.0, 0.0);
    const double u = M * M + m1 * m1 + m2 * m2 + m3 * m3 - s - t;
    if (!(kibble(s, t, u, M, m1, m2, m3) > 0)) return complex(0.0, 0.0);
    if (Imax < 0) return complex(0.0, 0.0);
    if (!(0 <= I && I <= Imax && 0 <= L && L <= Lmax)) return complex(0.0, 0.0);
    double z[3];
    if (!channel_cosines(s, t, u, M, m1, m2, m3, z)) return complex(0.0, 0.0);

    const complex Fs = IS_coef(I, c1, c2, c3) * std::pow(s * std::sqrt(Ksq(s, M, m1, m2, m3)), L)
                       * thatIL(s, I, L);
    const complex Ft = IS_coef(I, c2, c3, c1) * std::pow(t * std::sqrt(Ksq(t, M, m2, m3, m1)), L)
                       * thatIL(t, I, L);
    const complex Fu = IS_coef(I, c3, c1, c2) * std::pow(u * std::sqrt(Ksq(u, M, m3, m1, m2)), L)
                       * thatIL(u, I, L);
    complex A(0.0, 0.0);
    A = A + std::pow(-1.0, I) * gsl_sf_legendre_Pl(L, z[0]) * Fs;
    A = A + gsl_sf_legendre_Pl(L, z[1]) * Ft;
    A = A + gsl_sf_legendre_Pl(L, z[2]) * Fu;
    return static_cast<double>(2 * L + 1) * A;
}

// s-channel function F_s of (I, L) without angular factor, 2L+1 or region test; 0 unless
// (I, L) is the selected pair and I + L is even.
TwobodyAmp::complex TwobodyAmp::amp_PW(double s, int c1, int c2, int c3, int I, int L, int Isel,
                                       int Lsel, double M, double m1, double m2, double m3) const
{
    if (!even_pair(I, L) || I != Isel || L != Lsel) {
        return complex(0.0, 0.0);
    }
    return IS_coef(I, c1, c2, c3) * std::pow(s * std::sqrt(Ksq(s, M, m1, m2, m3)), L)
           * thatIL(s, I, L);
}

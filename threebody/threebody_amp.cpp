// Decay amplitude with three-body rescattering: every channel carries t^_IL(s) G^(s),
// with G^ interpolated on the grid below sfitmin and taken from the tail fit above.
#include <gsl/gsl_sf_legendre.h>

#include <cmath>

#include "threebody/amplitude_terms.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/dalitz.h"
#include "twobody/parameter_space.h"

namespace {

bool in_tables(int I, int L, int i, int j)
{
    return I >= 0 && I <= 7 && L >= 0 && L <= 7 && i >= 0 && i <= 7 && j >= 0 && j <= 7;
}

}  // namespace

// G^ of component (i, j) for source (I, L) from the tail polynomial, any s.
ThreebodyAmp::complex ThreebodyAmp::GILfit(int I, int L, int i, int j, double s) const
{
    if (!in_tables(I, L, i, j)) return complex(0.0, 0.0);
    const int nterms = nfit < 10 ? nfit : 10;
    double re = 0.0;
    double im = 0.0;
    for (int p = 0; p < nterms; p++) {
        re = re + std::pow(s, p) * grefitparam[I][L][i][j][p];
        im = im + std::pow(s, p) * gimfitparam[I][L][i][j][p];
    }
    return complex(re, im);
}

// G^_ij(s) for the source (I, L) as the amplitude uses it: zero outside
// (s_1, (M - m_pi0)^2); Aitken-Neville interpolation in the table (handed from its empty
// element 0, so the table starts with the point (0, 0)) up to sfitmin, the fit polynomial
// above.
ThreebodyAmp::complex ThreebodyAmp::GhatIL(double s, int i, int j, int I, int L,
                                           double M) const
{
    if (!(s > svec_struct[1])) return complex(0.0, 0.0);
    if (!(s < (M - 0.13498) * (M - 0.13498))) return complex(0.0, 0.0);
    if (!in_tables(I, L, i, j) || ngauss > 4099) return complex(0.0, 0.0);
    if (s > sfitmin) return GILfit(I, L, i, j, s);
    const int n = ngauss - 2;
    return complex(enatk(svec_struct, GLvecre_struct[I][L][i][j], n, s, 1e-31),
                   enatk(svec_struct, GLvecim_struct[I][L][i][j], n, s, 1e-31));
}

// t^_ij(s) G^_ij(s) for the source (I, L); zero outside the range of GhatIL.
ThreebodyAmp::complex ThreebodyAmp::T3bhatIL(double s, int i, int j, int I, int L,
                                             double M) const
{
    if (!(s > svec_struct[1])) return complex(0.0, 0.0);
    if (!(s < (M - 0.13498) * (M - 0.13498))) return complex(0.0, 0.0);
    if (!in_tables(I, L, i, j) || ngauss > 4099) return complex(0.0, 0.0);
    return thatIL(s, i, j) * GhatIL(s, i, j, I, L, M);
}

// Contribution of the source entry (I, L), without its coefficient: sum over all
// components (i, j), i + j even, of the three channel terms. Points outside the region
// (G < 0), and points whose channel cosines are not defined there (boundary, crossed
// channels), give 0.
ThreebodyAmp::complex ThreebodyAmp::totamp3b(double s, double t, int c1, int c2, int c3,
                                             int Imax, int Lmax, int I, int L, double M,
                                             double m1, double m2, double m3) const
{
    if (!even_pair(I, L)) return complex(0.0, 0.0);
    return channel_sum_3b(*this, s, t, c1, c2, c3, Imax, Lmax, M, m1, m2, m3,
                          [&](double x, int i, int j) { return T3bhatIL(x, i, j, I, L, M); });
}

// Sum over the parameter-space entries of a[I][L] times their contribution, at (s, t).
ThreebodyAmp::complex ThreebodyAmp::allamp3b(double s, double t, int c1, int c2, int c3,
                                             int Imax, int Lmax, double M, double m1,
                                             double m2, double m3, param3b_space* a)
{
    complex A(0.0, 0.0);
    for (int k = 1; k <= npar && k <= max_parameter_entries; k++) {
        const int I = Ipar[k];
        const int L = Lpar[k];
        if (I < 0 || I > 9 || L < 0 || L > 9) continue;
        A = A + a->a[I][L] * totamp3b(s, t, c1, c2, c3, Imax, Lmax, I, L, M, m1, m2, m3);
    }
    return A;
}

// Amplitude at the Dalitz point (x, y); points with G(s, t, u) >= 0 count as physical.
ThreebodyAmp::complex ThreebodyAmp::amp_xy_3b(double x, double y, int c1, int c2, int c3,
                                              int Imax, int Lmax, double M, double m1,
                                              double m2, double m3, param3b_space* a)
{
    const Invariants v = dalitz_map(x, y, M, m1, m2, m3);
    if (!(kibble(v.s, v.t, v.u, M, m1, m2, m3) >= 0)) return complex(0.0, 0.0);
    return allamp3b(v.s, v.t, c1, c2, c3, Imax, Lmax, M, m1, m2, m3, a);
}

// s-channel function of component (i, j) for the source (I, L): no angular factor, no
// 2j + 1, no region test.
ThreebodyAmp::complex ThreebodyAmp::amp_PW_3b(double s, int c1, int c2, int c3, int i, int j,
                                              int I, int L, double M, double m1, double m2,
                                              double m3) const
{
    if (!even_pair(i, j)) return complex(0.0, 0.0);
    return IS_coef(i, c1, c2, c3) * std::pow(s * std::sqrt(Ksq(s, M, m1, m2, m3)), j)
           * T3bhatIL(s, i, j, I, L, M);
}

// The channel sum of the three-body amplitude for one source entry, over a provider of
// t^_ij(x) G^_ij(x): the literal amplitude (tables and tail fits) and the converged one
// (threebody/amplitude_converged.h) share it.
#pragma once

#include <gsl/gsl_sf_legendre.h>

#include <cmath>
#include <complex>

#include "numerics/basic_funcs.h"
#include "twobody/dalitz.h"
#include "twobody/parameter_space.h"

// Sum over all components (i, j), i + j even, of the three channel terms, with
// that3b(x, i, j) = t^_ij(x) G^_ij(x) of the source. Points outside the region (G < 0),
// and points whose channel cosines are not defined there (boundary, crossed channels),
// give 0.
template <class That3b>
std::complex<double> channel_sum_3b(const BasicFuncs& f, double s, double t, int c1, int c2,
                                    int c3, int Imax, int Lmax, double M, double m1, double m2,
                                    double m3, That3b that3b)
{
    using complex = std::complex<double>;
    const double Sigma = M * M + m1 * m1 + m2 * m2 + m3 * m3;
    const double u = Sigma - s - t;
    if (!(kibble(s, t, u, M, m1, m2, m3) >= 0)) return complex(0.0, 0.0);
    if (Imax < 0 || Lmax < 0) return complex(0.0, 0.0);
    double z[3];
    if (!channel_cosines(s, t, u, M, m1, m2, m3, z)) return complex(0.0, 0.0);

    complex A(0.0, 0.0);
    for (int i = 0; i <= Imax; i++) {
        for (int j = 0; j <= Lmax; j++) {
            if (!even_pair(i, j)) continue;
            const complex Fs = f.IS_coef(i, c1, c2, c3) *
                               std::pow(s * std::sqrt(f.Ksq(s, M, m1, m2, m3)), j) *
                               that3b(s, i, j);
            const complex Ft = f.IS_coef(i, c2, c3, c1) *
                               std::pow(t * std::sqrt(f.Ksq(t, M, m2, m3, m1)), j) *
                               that3b(t, i, j);
            const complex Fu = f.IS_coef(i, c3, c1, c2) *
                               std::pow(u * std::sqrt(f.Ksq(u, M, m3, m1, m2)), j) *
                               that3b(u, i, j);
            const complex channels = std::pow(-1.0, i) * gsl_sf_legendre_Pl(j, z[0]) * Fs
                                     + gsl_sf_legendre_Pl(j, z[1]) * Ft
                                     + gsl_sf_legendre_Pl(j, z[2]) * Fu;
            A = A + static_cast<double>(2 * j + 1) * channels;
        }
    }
    return A;
}

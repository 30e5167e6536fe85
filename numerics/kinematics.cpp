#include "numerics/basic_funcs.h"

#include <cmath>

#include <gsl/gsl_sf_coupling.h>

// Isospin weight (2I+1) (-1)^q3 sum_m (1 1 I; q1 q2 m)(1 1 I; -q3 0 m) of the
// pair (q1, q2) with spectator q3. Vanishing 3j symbols give an exact 0.
double BasicFuncs::IS_coef(int I, int q1, int q2, int q3) const
{
    const double r = std::sqrt(static_cast<double>(2 * I + 1));
    const double p = std::pow(-1.0, q3);
    double sum = 0.0;
    for (int m = 1; m >= -1; --m) {
        const double a = gsl_sf_coupling_3j(2, 2, 2 * I, 2 * q1, 2 * q2, 2 * m) * r * p;
        const double b = gsl_sf_coupling_3j(2, 2, 2 * I, -2 * q3, 0, 2 * m) * r;
        const double term = b * a;
        sum = sum + term;
    }
    return sum;
}

// Clebsch-Gordan coefficient <j1 m1; j2 m2 | J M> = (-1)^(j1-j2+M) sqrt(2J+1)
// (j1 j2 J; m1 m2 -M), integer angular momenta only.
double BasicFuncs::CG_coef(int j1, int j2, int J, int m1, int m2, int M) const
{
    const double p = std::pow(-1.0, j2 - j1 - M);
    return gsl_sf_coupling_3j(2 * j1, 2 * j2, 2 * J, 2 * m1, 2 * m2, -2 * M)
           * (std::sqrt(static_cast<double>(2 * J + 1)) * p);
}

// lambda(s, M^2, m3^2) lambda(s, m1^2, m2^2) / s^2 in factorised form;
// non-negative inside the decay region, IEEE infinity or NaN at s = 0.
double BasicFuncs::Ksq(double s, double M, double m1, double m2, double m3) const
{
    const double A = (s - (m1 + m2) * (m1 + m2)) * (s - (m1 - m2) * (m1 - m2));
    const double B = (s - (M - m3) * (M - m3)) * A;
    const double C = (s - (M + m3) * (M + m3)) * B;
    return C / s / s;
}

// Square root with arg z in [0, 2pi): cut along the positive real axis, result
// in the closed upper half-plane. Im z = -0.0 counts as >= 0 (principal root kept).
BasicFuncs::complex BasicFuncs::cpsqrt(complex z) const
{
    const complex w = std::sqrt(z);
    if (z.imag() >= 0.0) return w;
    return -w;
}

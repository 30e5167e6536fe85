// Reference kinematics for the tests, derived from the pion momenta in the rest frame of
// each pair rather than from the invariant formulas of the code under test.
#pragma once

#include <cmath>

namespace ref {

// The decay of the programs: M -> pi[1] pi[-1] pi[0], GeV.
const double M = 0.949;
const double m1 = 0.13957;
const double m2 = 0.13957;
const double m3 = 0.13498;

inline double kallen(double x, double a, double b)
{
    return (x - (a + b) * (a + b)) * (x - (a - b) * (a - b));
}

// In the rest frame of the pair (a, b) of invariant mass squared x, with spectator c
// and the other invariant w = (p_a + p_c)^2: cosine of the angle between the momenta of
// a and c, from w = m_a^2 + m_c^2 + 2 (E_a E_c - |p_a||p_c| cos).
inline double pair_frame_cosine(double x, double w, double ma, double mb, double mc)
{
    const double rx = std::sqrt(x);
    const double Ea = (x + ma * ma - mb * mb) / (2 * rx);
    const double Ec = (M * M - x - mc * mc) / (2 * rx);
    const double pa = std::sqrt(kallen(x, ma, mb)) / (2 * rx);
    const double pc = std::sqrt(kallen(x, M, mc)) / (2 * rx);
    return (ma * ma + mc * mc + 2 * Ea * Ec - w) / (2 * pa * pc);
}

// z_s: angle between p1 and p3 in the (12) frame; w = u = (p1 + p3)^2.
inline double z_s(double s, double t, double u)
{
    (void)t;
    return pair_frame_cosine(s, u, m1, m2, m3);
}

// z_t: minus the angle between p2 and p1 in the (23) frame; w = s = (p2 + p1)^2.
inline double z_t(double s, double t, double u)
{
    (void)u;
    return -pair_frame_cosine(t, s, m2, m3, m1);
}

// z_u: minus the angle between p3 and p2 in the (31) frame; w = t = (p3 + p2)^2.
inline double z_u(double s, double t, double u)
{
    (void)s;
    return -pair_frame_cosine(u, t, m3, m1, m2);
}

// Legendre polynomials in closed form.
inline double legendre(int L, double z)
{
    switch (L) {
    case 0: return 1.0;
    case 1: return z;
    case 2: return (3 * z * z - 1) / 2;
    case 3: return (5 * z * z * z - 3 * z) / 2;
    default: return NAN;
    }
}

// Threshold factor (x sqrt(lambda(x; M, mc) lambda(x; ma, mb)) / x)^L.
inline double threshold(double x, double ma, double mb, double mc, int L)
{
    return std::pow(std::sqrt(kallen(x, M, mc) * kallen(x, ma, mb)), L);
}

}  // namespace ref

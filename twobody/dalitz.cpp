#include "twobody/dalitz.h"

#include <cmath>

// Dalitz mapping with Q = M - m1 - m2 - m3 and Sigma = M^2 + m1^2 + m2^2 + m3^2;
// the divisor is the double nearest to sqrt(3).
Invariants dalitz_map(double x, double y, double M, double m1, double m2, double m3)
{
    const double Q = M - m1 - m2 - m3;
    const double Sigma = M * M + m1 * m1 + m2 * m2 + m3 * m3;
    Invariants v;
    v.s = (y + 1) * ((-2 * M * Q) / 3) + (M - m3) * (M - m3);
    v.t = 0.5 * (Sigma - v.s) + ((Q * M) / 1.7320508075688772) * x;
    v.u = Sigma - v.s - v.t;
    return v;
}

// G(s, t, u) = stu - (M^2 m1^2 + m2^2 m3^2) t - (M^2 m2^2 + m1^2 m3^2) u
//            - (M^2 m3^2 + m1^2 m2^2) s + 2 m1^2 m2^2 m3^2
//            + 2 M^2 (m1^2 m2^2 + m1^2 m3^2 + m2^2 m3^2).
double kibble(double s, double t, double u, double M, double m1, double m2, double m3)
{
    const double M2 = M * M;
    const double m1sq = m1 * m1;
    const double m2sq = m2 * m2;
    const double m3sq = m3 * m3;
    return s * t * u - (M2 * m1sq + m2sq * m3sq) * t - (M2 * m2sq + m1sq * m3sq) * u
           - (M2 * m3sq + m1sq * m2sq) * s + 2 * m1sq * m2sq * m3sq
           + 2 * M2 * (m1sq * m2sq + m1sq * m3sq + m2sq * m3sq);
}

bool in_invariant_ranges(const Invariants& v, double M, double m1, double m2, double m3)
{
    const double e = 1e-12 * M * M;
    const auto within = [e](double x, double ma, double mb, double spectator_gap) {
        return x >= (ma + mb) * (ma + mb) - e && x <= spectator_gap * spectator_gap + e;
    };
    return within(v.s, m1, m2, M - m3) && within(v.t, m2, m3, M - m1) &&
           within(v.u, m1, m3, M - m2);
}

namespace {

// Kallen factor lambda(x; a, b) = (x - (a - b)^2) (x - (a + b)^2).
double kallen(double x, double a, double b)
{
    return (x - (a - b) * (a - b)) * (x - (a + b) * (a + b));
}

// Largest excess over |z| = 1 that is still taken as rounding.
const double rounding_slack = 1e-6;

// Clamps a cosine that lies outside [-1, 1] by rounding only; false (z unchanged)
// when it is not finite or really outside.
bool clamp_cosine(double& z)
{
    if (!std::isfinite(z)) return false;
    if (z > 1.0) {
        if (z > 1.0 + rounding_slack) return false;
        z = 1.0;
    } else if (z < -1.0) {
        if (z < -1.0 - rounding_slack) return false;
        z = -1.0;
    }
    return true;
}

// Cosine of one channel: numerator over the product of the roots of its two Kallen
// factors (a negative factor gives NaN). Where a factor vanishes the channel sits at an
// end of its kinematic range: the angle is undefined but irrelevant, since the
// threshold factor (x sqrt(Ksq))^L of the same channel vanishes with it for L >= 1 and
// P_0 = 1; the cosine is then taken as 1.
double channel_cosine(double numerator, double lambda_a, double lambda_b)
{
    const double root = std::sqrt(lambda_a) * std::sqrt(lambda_b);
    if (root == 0) return 1.0;
    return numerator / root;
}

}  // namespace

// z_s, z_t, z_u of the three channels; only z_s carries the leading minus sign.
bool channel_cosines(double s, double t, double u, double M, double m1, double m2,
                     double m3, double z[3])
{
    const double M2 = M * M;
    const double m1sq = m1 * m1;
    const double m2sq = m2 * m2;
    const double m3sq = m3 * m3;
    z[0] = channel_cosine(-(2 * s * (M2 + m1sq - t) - (M2 + s - m3sq) * (s + m1sq - m2sq)),
                          kallen(s, M, m3), kallen(s, m1, m2));
    z[1] = channel_cosine(2 * t * (M2 + m2sq - u) - (M2 + t - m1sq) * (t + m2sq - m3sq),
                          kallen(t, M, m1), kallen(t, m2, m3));
    z[2] = channel_cosine(2 * u * (M2 + m3sq - s) - (M2 + u - m2sq) * (u + m3sq - m1sq),
                          kallen(u, M, m2), kallen(u, m1, m3));
    bool usable = true;
    for (int k = 0; k < 3; ++k) {
        if (!clamp_cosine(z[k])) usable = false;
    }
    return usable;
}

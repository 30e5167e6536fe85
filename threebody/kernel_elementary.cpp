// Elementary kernel functions: the closed forms in t (and in s, t) with their
// complex continuation.  m = mpi, A = (M - m)^2, B = (M + m)^2, window 0 < t < A.
#include <cmath>

#include "threebody/kernel_formulas.h"
#include "threebody/threebody_amp.h"

namespace kernel {

// Kaellen root k(x) = cpsqrt((x - B + i eps)(x - A + i eps)); negative real part
// below A, +i sqrt((x - A)(B - x)) between A and B, positive above B.
complex kallen_root(const ThreebodyAmp& amp, const KernelKin& kin, double x)
{
    const complex lambda = complex(x - kin.B, eps) * complex(x - kin.A, eps);
    return amp.cpsqrt(lambda);
}

// Lower and upper end of the decay region in s at fixed t; complex conjugates for
// A < t < B, both equal to (3m^2 + M^2 - t)/2 below 4m^2 (t = 0 included: the
// quotient g/t is then taken as its value 0 instead of 0/0).
Boundaries boundaries_of(const KernelKin& kin)
{
    const double m = kin.m, M = kin.M, t = kin.t, A = kin.A, B = kin.B;
    const double e = (3 * m * m + (M * M - t)) * 0.5;
    const double R = (t - B) * (t - A) * (t - 4 * m * m) * t;
    double g = 0, f = 0;
    if (4 * m * m <= t && t < A) {
        g = std::sqrt(R);
    } else if (A < t && t < B) {
        const double r = std::sqrt(-R);
        g = r * kin.iunit.real();
        f = r * kin.iunit.imag() * 0.5;
    } else if (t > B) {
        g = -std::sqrt(R);
    }
    if (t == 0) return {complex(e, -0.0), complex(e, 0.0)};
    return {complex(e + g * (-0.5) / t, -(f / t)), complex(e + g * 0.5 / t, f / t)};
}

// Delta0t = -log|z^2 / (4 M^2 (t + i eps))| / pi, z = M^2 - m^2 + t + kt + i eps;
// z^2 taken as exp(2 log z).  Grows like -log(t)/pi as t -> 0.
complex delta0t_of(const KernelKin& kin, complex kt)
{
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, M = kin.M, t = kin.t;
    const complex z(M * M - m * m + t + kt.real(), eps + kt.imag());
    const complex w = std::exp(2.0 * std::log(z));
    const complex d = complex(t, eps) * (4 * M * M);
    return complex(-std::log(std::abs(w / d)) / pi, 0);
}

// Delta1t = Re[kt / ((M - m) M (t - t0 + i eps))] / pi, t0 = m (m + M): simple pole at t0.
complex delta1t_of(const KernelKin& kin, complex kt)
{
    return tmpl::delta1t<double>(kin, kt);
}

// Delta2t = Re[kt / ((m + M) M ((M - m) m + t + i eps))] / pi.
complex delta2t_of(const KernelKin& kin, complex kt)
{
    return tmpl::delta2t<double>(kin, kt);
}

// Delta4t: den = -A (t - t0)^2, a pole of third order at t0 (one power of t - t0 in front).
complex delta4t_of(const KernelKin& kin, complex kt)
{
    return tmpl::delta4t<double>(kin, kt);
}

// Delta5t: den = -B (t + m (M - m))^2, zero only at negative t.
complex delta5t_of(const KernelKin& kin, complex kt)
{
    return tmpl::delta5t<double>(kin, kt);
}

// kt/pi - 2 M m Delta0t and 2 M m Delta0t + kt/pi, the last terms of Delta02t+-.
complex delta3tplus_of(const KernelKin& kin, complex kt_pi, complex d0t)
{
    if (!kin.window) return complex(0, 0);
    return kt_pi - 2 * kin.M * kin.m * d0t;
}

complex delta3tminus_of(const KernelKin& kin, complex kt_pi, complex d0t)
{
    if (!kin.window) return complex(0, 0);
    return 2 * kin.M * kin.m * d0t + kt_pi;
}

// kappa^2 in the order (t - 4m^2) t (t - B)(t - A) / t / t of the Delta02t+- terms.
static double kappa2_e(const KernelKin& kin)
{
    const double m = kin.m, t = kin.t;
    return (t - 4 * m * m) * t * (t - kin.B) * (t - kin.A) / t / t;
}

// Delta02tplus: D-wave bracket at E = 4Mm + M^2 - m^2 + t over Delta2t.
complex delta02tplus_of(const KernelKin& kin, complex kt_pi, complex d0t, complex d2t)
{
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, M = kin.M, t = kin.t;
    const double E = M * 4 * m + M * M - m * m + t;
    return 5.0 * dwave_bracket(E, kappa2_e(kin), d2t, d0t, delta3tplus_of(kin, kt_pi, d0t));
}

// Delta02tminus: D-wave bracket at E = M^2 - 4Mm - m^2 + t over Delta1t.
complex delta02tminus_of(const KernelKin& kin, complex kt_pi, complex d0t, complex d1t)
{
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, M = kin.M, t = kin.t;
    const double E = M * M - M * 4 * m - m * m + t;
    return 5.0 * dwave_bracket(E, kappa2_e(kin), d1t, d0t, delta3tminus_of(kin, kt_pi, d0t));
}

// Delta3st = (m^2 + M^2 - s) Delta0t + kt/pi.
complex delta3st_of(const KernelKin& kin, double s, complex d0t, complex kt_pi)
{
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, M = kin.M;
    return (m * m + M * M - s) * d0t + kt_pi;
}

// Delta00: log((P + ks kt)/(P - ks kt)) / (pi ks), the S-wave projection of the
// crossed-channel propagator, continued in s and t by the +-i pi / ks terms.
// Zero for t >= A; evaluated for t <= 0.  Divides by ks (no guard at s = A, B).
complex delta00_of(const KernelKin& kin, const KernelS& ks, complex kt, double sminus_re,
                   double splus_re)
{
    const double m = kin.m, M = kin.M, t = kin.t, A = kin.A, B = kin.B;
    const double s = ks.s;
    if (!(t < A)) return complex(0, 0);
    const double P = (t - m * m) * (s - m * m) + ((s + t) * M * M - kin.M4);
    const complex J = ks.ks * kt;
    const complex Q = (P + J) / (P - J);
    complex O((complex(std::log(std::abs(Q)), 0) / ks.ks).real(), 0);
    const double s3 = ((M * M - t) * M * M - (m * m - t) * m * m) / (M * M - m * m + t);
    const bool band = s > A && B > s;
    if (t > 4 * m * m) {
        if (s > sminus_re && splus_re > s) O = O - ks.U_ks;
        if (band) {
            O = std::log(Q) / ks.ks;
            if ((m + M) * m > t && s3 > s) O = O - ks.U2_ks;
        }
    } else if (4 * m * m > t && t > 0 && band) {
        O = std::log(Q) / ks.ks;
        if (s3 > s) O = O - ks.U2_ks;
    } else if (0 > t) {
        if (s > splus_re) O = O + ks.U_ks;
        if (sminus_re > s) O = O + ks.U_ks;
        if (band) {
            O = std::log(Q) / ks.ks;
            if (s3 > s) O = O - ks.U2_ks;
        }
    }
    return O / pi;
}

double d_of(const KernelKin& kin, double s)
{
    return tmpl::d_of<double>(kin, s);
}

complex dwave_bracket(double D, double kappa2, complex x0, complex x1, complex x2)
{
    return tmpl::dwave_bracket<double>(D, kappa2, x0, x1, x2);
}

}  // namespace kernel

using namespace kernel;

ThreebodyAmp::complex ThreebodyAmp::Delta0t(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta0t_of(kin, kallen_root(*this, kin, t));
}

ThreebodyAmp::complex ThreebodyAmp::Delta1t(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta1t_of(kin, kallen_root(*this, kin, t));
}

ThreebodyAmp::complex ThreebodyAmp::Delta2t(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta2t_of(kin, kallen_root(*this, kin, t));
}

ThreebodyAmp::complex ThreebodyAmp::Delta3st(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta3st_of(kin, s, Delta0t(t, M), kallen_root(*this, kin, t) / pi);
}

ThreebodyAmp::complex ThreebodyAmp::Delta4t(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta4t_of(kin, kallen_root(*this, kin, t));
}

ThreebodyAmp::complex ThreebodyAmp::Delta5t(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta5t_of(kin, kallen_root(*this, kin, t));
}

ThreebodyAmp::complex ThreebodyAmp::Delta02tplus(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta02tplus_of(kin, kallen_root(*this, kin, t) / pi, Delta0t(t, M), Delta2t(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta02tminus(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta02tminus_of(kin, kallen_root(*this, kin, t) / pi, Delta0t(t, M), Delta1t(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta00(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const Boundaries ends = boundaries_of(kin);
    return delta00_of(kin, kernel_s(*this, s, M), kallen_root(*this, kin, t), ends.sminus.real(),
                      ends.splus.real());
}

ThreebodyAmp::complex ThreebodyAmp::Sminus(double t, double M) const
{
    return boundaries_of(kernel_kin(*this, t, M)).sminus;
}

ThreebodyAmp::complex ThreebodyAmp::Splus(double t, double M) const
{
    return boundaries_of(kernel_kin(*this, t, M)).splus;
}

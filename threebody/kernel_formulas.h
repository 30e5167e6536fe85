// Formula routines of the kernel, each written once over the values of its pieces.
// The ThreebodyAmp members and the fast interface (kernel_fast.h) both call them.
//   kernel_elementary.cpp   kallen_root, boundaries_of, delta0t_of .. delta00_of
//   kernel_projections.cpp  coefficients, F, E, Delta11/12, Delta20D/E, NewDelta2x
//   kernel.cpp              the nine entries of NewDeltaL1L2, the Adler-zero correction
// Every routine taking a KernelKin returns (0, 0) outside the window 0 < t < A,
// except delta00_of (zero only for t >= A).
#pragma once

#include <complex>
#include <cmath>
#include <type_traits>

#include "threebody/kernel_fast.h"

namespace kernel {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double eps = 1e-30;   // i eps attached before roots and divisions
constexpr double eps0 = 1e-20;  // stands for s = 0 in the P-wave subtractions

// Ends of the decay region in s at fixed t.
struct Boundaries {
    complex sminus;
    complex splus;
};

// --- elementary functions (kernel_elementary.cpp) ---
complex kallen_root(const ThreebodyAmp& amp, const KernelKin& kin, double x);
Boundaries boundaries_of(const KernelKin& kin);
complex delta0t_of(const KernelKin& kin, complex kt);
complex delta1t_of(const KernelKin& kin, complex kt);
complex delta2t_of(const KernelKin& kin, complex kt);
complex delta4t_of(const KernelKin& kin, complex kt);
complex delta5t_of(const KernelKin& kin, complex kt);
complex delta3tplus_of(const KernelKin& kin, complex kt_pi, complex d0t);
complex delta3tminus_of(const KernelKin& kin, complex kt_pi, complex d0t);
complex delta02tplus_of(const KernelKin& kin, complex kt_pi, complex d0t, complex d2t);
complex delta02tminus_of(const KernelKin& kin, complex kt_pi, complex d0t, complex d1t);
complex delta3st_of(const KernelKin& kin, double s, complex d0t, complex kt_pi);
complex delta00_of(const KernelKin& kin, const KernelS& ks, complex kt, double sminus_re,
                   double splus_re);

// D = 2s + t - M^2 - 3m^2, as s + s + t - M M - m 3 m.
double d_of(const KernelKin& kin, double s);
// The D-wave bracket (3D^2 - kappa^2)/2 x0 + 6 D x1 + 6 x2.
complex dwave_bracket(double D, double kappa2, complex x0, complex x1, complex x2);

// --- higher projections (kernel_projections.cpp) ---
struct Coefficients {
    double c1, c0, c2;
};
Coefficients coefficients_of(const KernelKin& kin, double x);
complex f_of(const KernelKin& kin, double x, complex d1t, complex d00x, complex d2t);
complex e_of(const KernelKin& kin, double x, complex d1t, complex d00x, complex d2t);
complex delta11_of(const KernelKin& kin, double s, complex d0t, complex Fs, complex d1t,
                   complex d2t);
// Bracket of the (0, 2) projection, (3D^2 - kappa^2)/2 Delta00 + 6 D Delta0t + 6 Delta3st.
complex delta02_bracket_of(const KernelKin& kin, double s, complex d00s, complex d0t,
                           complex d3st);
// H = 5 * bracket.
complex delta02_of(const KernelKin& kin, complex bracket);
complex delta12_of(const KernelKin& kin, double s, complex H, complex d02plus,
                   complex d02minus);
// (Delta00(s) - Delta2t)/(s - B)^2 - Delta5t/(s - B) and
// (Delta00(s) - Delta1t)/(s - A)^2 - Delta4t/(s - A): the brackets of Delta20D, Delta20E.
complex delta20b_of(const KernelKin& kin, double s, complex d00s, complex d2t, complex d5t);
complex delta20c_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d4t);
complex delta20d_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d2t,
                    complex d5t);
complex delta20e_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d2t,
                    complex d4t);
complex new_delta20a_of(const KernelKin& kin, double s, complex Es, complex E_eps);
complex new_delta20_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d4t,
                       complex d20D, complex d20E, complex nd20A);
complex new_delta21a_of(const KernelKin& kin, complex d1t, complex d2t, complex E_eps);
complex new_delta21b_of(const KernelKin& kin, complex d1t, complex d2t, complex d4t,
                        complex d5t);
complex new_delta22a_of(const KernelKin& kin, double s, complex d1t, complex d2t, complex d4t,
                        complex d5t, complex E_eps);
complex new_delta22b_of(const KernelKin& kin, complex d1t, complex d2t, complex d4t,
                        complex d5t, complex E_eps);

// --- entries of the subtracted kernel (kernel.cpp) ---
// 3 D Delta00 + 6 Delta0t, the (0, 1) projection without its factor t.
complex delta01_of(const KernelKin& kin, double s, complex d00s, complex d0t);
complex nd01_of(const KernelKin& kin, double s, complex d00s, complex d0t);
complex nd02_of(const KernelKin& kin, complex bracket);
complex nd10_of(double s, complex Fs, complex F_eps);
complex nd11_of(const KernelKin& kin, double s, complex d11s, complex d11_eps);
complex nd12_of(const KernelKin& kin, double s, complex d12s, complex d12_eps);
complex nd21_of(const KernelKin& kin, double s, complex nd20, complex nd21A, complex nd21B);
complex nd22_of(const KernelKin& kin, double s, complex nd20, complex nd22A, complex nd22B);
// Delta(s) + (sA - sZ)/(s - sA) (Delta(s) - Delta(sA)): moves the S-wave zero from sZ to sA.
complex adler_zero_of(double s, double sA, double sZ, complex d_s, complex d_sA);

// --- the same routines as templates over the real type R ---
// The double routines above call these with R = double (the same operations in the same
// order); the converged solver also evaluates the D-wave rows in a wider type near t0,
// where the poles of Delta1t and Delta4t cancel. Kin is KernelKin or a struct with the
// same fields in R; constants are written so that R = double gives the same doubles
// (4/3 as R(4) / R(3) = 1.3333333333333333 in double).
namespace tmpl {

template <class R>
using cx = std::complex<R>;

// Root of a real R >= 0: std::sqrt for the standard types, Newton steps from the double
// root for wider ones.
template <class R>
R root(R x)
{
    if constexpr (std::is_same<R, double>::value || std::is_same<R, long double>::value) {
        return std::sqrt(x);
    } else {
        if (!(x > 0)) return R(0);
        const R y = R(std::sqrt(static_cast<double>(x)));
        return (y + x / y) / 2;  // one Newton step doubles the 53 bits of the seed
    }
}

// Complex quotient a / b: the operator of std::complex for the standard types (the
// double routines keep their arithmetic), the textbook formula for wider ones (whose
// std::complex division goes through a modulus with a square root).
template <class R>
cx<R> cdiv(cx<R> a, cx<R> b)
{
    if constexpr (std::is_same<R, double>::value || std::is_same<R, long double>::value) {
        return a / b;
    } else {
        const R n = b.real() * b.real() + b.imag() * b.imag();
        return cx<R>((a.real() * b.real() + a.imag() * b.imag()) / n,
                     (a.imag() * b.real() - a.real() * b.imag()) / n);
    }
}

template <class R, class Kin>
cx<R> delta1t(const Kin& kin, cx<R> kt)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, t = kin.t;
    const R g = (M - m) * M;
    const cx<R> divisor(g * (t - (M + m) * m), g * R(eps));
    return cx<R>(cdiv<R>(kt, divisor).real() / R(pi), 0);
}

template <class R, class Kin>
cx<R> delta2t(const Kin& kin, cx<R> kt)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, t = kin.t;
    const R g = (m + M) * M;
    const cx<R> divisor(g * ((M - m) * m + t), g * R(eps));
    return cx<R>(cdiv<R>(kt, divisor).real() / R(pi), 0);
}

// Rational function of kt over den = Phi_st(c, t): the common factor g of Delta4t
// (c = A) and Delta5t (c = B); den is not guarded.
template <class R, class Kin>
cx<R> delta45_factor(const Kin& kin, cx<R> kt, R c)
{
    const R m = kin.m, M = kin.M, t = kin.t;
    const R den = (m * 3 * m + M * M - c - t) * c * t - (M * M - m * m) * (M * M - m * m) * m * m;
    const cx<R> w = m * m * kt * kt;
    const R h = (3 * M * M * t * (t - 4 * m * m) + w.real()) / den + 3;
    const R hp = w.imag() / den;
    return (kt / den) * cx<R>(h, hp);
}

template <class R, class Kin>
cx<R> delta4t(const Kin& kin, cx<R> kt)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, t = kin.t;
    const cx<R> g = delta45_factor<R>(kin, kt, R(kin.A));
    return cx<R>((t - (m + M) * m) * (M - m) * (-(R(4) / R(3))) / (16 * M * M * m * m) * m *
                     g.real() / R(pi),
                 0);
}

template <class R, class Kin>
cx<R> delta5t(const Kin& kin, cx<R> kt)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, t = kin.t;
    const cx<R> g = delta45_factor<R>(kin, kt, R(kin.B));
    return cx<R>(((M - m) * m + t) * (m + M) * (R(4) / R(3)) / (16 * M * M * m * m) * m *
                     g.real() / R(pi),
                 0);
}

template <class R, class Kin>
R d_of(const Kin& kin, R s)
{
    return s + s + kin.t - kin.M * kin.M - kin.m * 3 * kin.m;
}

template <class R>
cx<R> dwave_bracket(R D, R kappa2, cx<R> x0, cx<R> x1, cx<R> x2)
{
    return R(0.5) * (3 * D * D - kappa2) * x0 + 6 * D * x1 + R(6.0) * x2;
}

template <class R, class Kin>
cx<R> e_of(const Kin& kin, R x, cx<R> d1t, cx<R> d00x, cx<R> d2t)
{
    if (!kin.window) return cx<R>(0, 0);
    const R A = kin.A, B = kin.B, k = kin.k;
    return d1t / (x - A) / k + d00x / (x - B) / (x - A) - d2t / (x - B) / k;
}

template <class R, class Kin>
cx<R> delta20b(const Kin& kin, R s, cx<R> d00s, cx<R> d2t, cx<R> d5t)
{
    if (!kin.window) return cx<R>(0, 0);
    const R B = kin.B;
    return (d00s - d2t) / (s - B) / (s - B) - d5t / (s - B);
}

template <class R, class Kin>
cx<R> delta20c(const Kin& kin, R s, cx<R> d00s, cx<R> d1t, cx<R> d4t)
{
    if (!kin.window) return cx<R>(0, 0);
    const R A = kin.A;
    return (d00s - d1t) / (s - A) / (s - A) - d4t / (s - A);
}

template <class R, class Kin>
cx<R> delta20d(const Kin& kin, R s, cx<R> d00s, cx<R> d1t, cx<R> d2t, cx<R> d5t)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, A = kin.A, k = kin.k;
    return delta20b<R>(kin, s, d00s, d2t, d5t) / (s - A) -
           (d5t / k + (d1t - d2t) / (16 * M * M * m * m)) / (s - A);
}

template <class R, class Kin>
cx<R> delta20e(const Kin& kin, R s, cx<R> d00s, cx<R> d1t, cx<R> d2t, cx<R> d4t)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, B = kin.B, k = kin.k;
    return delta20c<R>(kin, s, d00s, d1t, d4t) / (s - B) -
           ((d2t - d1t) / (16 * M * M * m * m) - d4t / k) / (s - B);
}

template <class R, class Kin>
cx<R> new_delta20a(const Kin& kin, R s, cx<R> Es, cx<R> E_eps)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m;
    return (1 - 4 * m * m / s) * Es + (4 * m * m / s) * E_eps;
}

template <class R, class Kin>
cx<R> new_delta20(const Kin& kin, R s, cx<R> d00s, cx<R> d1t, cx<R> d4t, cx<R> d20D,
                  cx<R> d20E, cx<R> nd20A)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, A = kin.A, q = kin.q;
    return R(1.5) * ((q + q) * d20E + (d00s - d1t) / (s - A) / (s - A) - d4t / (s - A) +
                     q * q * (d20D - d20E) * R(0.25) / M / m) -
           R(0.5) * nd20A;
}

template <class R, class Kin>
cx<R> new_delta21a(const Kin& kin, cx<R> d1t, cx<R> d2t, cx<R> E_eps)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, k = kin.k;
    const cx<R> delta21 = d2t - d1t;
    return (1 / k) * delta21 - 4 * m * m * E_eps;
}

template <class R, class Kin>
cx<R> new_delta21b(const Kin& kin, cx<R> d1t, cx<R> d2t, cx<R> d4t, cx<R> d5t)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, k = kin.k, q = kin.q;
    const cx<R> delta21 = d2t - d1t;
    return q * q / (k * k) * (d5t + d4t - delta21 / (2 * M * m)) +
           (2 * q / k) * (delta21 / k - d4t) + d4t;
}

template <class R, class Kin>
cx<R> new_delta22a(const Kin& kin, R s, cx<R> d1t, cx<R> d2t, cx<R> d4t, cx<R> d5t,
                   cx<R> E_eps)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, A = kin.A, B = kin.B, k = kin.k, q = kin.q;
    const cx<R> delta21 = d2t - d1t;
    return (4 * m * m * R(0.5) / k) * delta21 +
           R(1.5) * q * q *
               ((1 / k) * (d5t - delta21 / k) -
                ((s - A) / (k * k)) * (d4t + d5t - delta21 / (2 * M * m))) +
           3 * q * (d4t - ((s - B) / k) * (delta21 / k - d4t)) +
           R(1.5) * (d1t - (s - A) * d4t) -
           R(0.5) * (d2t - ((s - A) / k) * delta21) -
           4 * m * m * R(0.5) * s * E_eps;
}

template <class R, class Kin>
cx<R> new_delta22b(const Kin& kin, cx<R> d1t, cx<R> d2t, cx<R> d4t, cx<R> d5t, cx<R> E_eps)
{
    if (!kin.window) return cx<R>(0, 0);
    const R m = kin.m, M = kin.M, k = kin.k, q = kin.q;
    const cx<R> delta21 = d2t - d1t;
    return (1 / (k * k)) * q * q * R(1.5) * (d4t + d5t - delta21 / (2 * M * m)) +
           (1 / k) * 3 * q * (delta21 / k - d4t) + R(1.5) * d4t - (R(0.5) / k) * delta21 +
           4 * m * m * R(0.5) * E_eps;
}

template <class R, class Kin>
cx<R> nd21(const Kin& kin, R s, cx<R> nd20, cx<R> nd21A, cx<R> nd21B)
{
    if (!kin.window) return cx<R>(0, 0);
    return 3 * kin.t * (d_of<R>(kin, s) * nd20 + R(3.0) * nd21B - nd21A);
}

template <class R, class Kin>
cx<R> nd22(const Kin& kin, R s, cx<R> nd20, cx<R> nd22A, cx<R> nd22B)
{
    if (!kin.window) return cx<R>(0, 0);
    return 5 * kin.t * kin.t * dwave_bracket<R>(d_of<R>(kin, s), R(kin.kappa2), nd20, nd22B, nd22A);
}

}  // namespace tmpl

}  // namespace kernel

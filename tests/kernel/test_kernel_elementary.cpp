// Elementary kernel functions: window, decay-region ends, and Delta00 with its
// continuation, checked against closed forms, limits and derivatives in s.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kernel_test_env.h"

namespace {

using namespace kt_env;
using Fn = std::function<complex(double t)>;

struct NamedFn {
    std::string name;
    Fn f;
};

// Every function of t (and Delta3st at a few s) as a function of t.
std::vector<NamedFn> functions_of_t()
{
    const ThreebodyAmp& a = amp();
    std::vector<NamedFn> fs = {
        {"Delta0t", [&a](double t) { return a.Delta0t(t, M); }},
        {"Delta1t", [&a](double t) { return a.Delta1t(t, M); }},
        {"Delta2t", [&a](double t) { return a.Delta2t(t, M); }},
        {"Delta4t", [&a](double t) { return a.Delta4t(t, M); }},
        {"Delta5t", [&a](double t) { return a.Delta5t(t, M); }},
        {"Delta02tplus", [&a](double t) { return a.Delta02tplus(t, M); }},
        {"Delta02tminus", [&a](double t) { return a.Delta02tminus(t, M); }},
        {"Delta3tplus", [&a](double t) { return a.Delta3tplus(t, M); }},
        {"Delta3tminus", [&a](double t) { return a.Delta3tminus(t, M); }},
    };
    for (double s : {0.0255, 0.3, 0.9})
        fs.push_back({"Delta3st(s=" + std::to_string(s) + ")",
                      [&a, s](double t) { return a.Delta3st(s, t, M); }});
    return fs;
}

// Points outside 0 < t < A, both edges included.
std::vector<double> outside_window()
{
    return {-1.0, -0.05, -1e-12, -0.0, 0.0, A(), std::nextafter(A(), 2.0), 0.9, B(), 3.0};
}

TEST(KernelWindow, FunctionsOfTVanishOutside)
{
    for (const NamedFn& fn : functions_of_t())
        for (double t : outside_window()) {
            const complex v = fn.f(t);
            EXPECT_EQ(v.real(), 0.0) << fn.name << " at t = " << t;
            EXPECT_EQ(v.imag(), 0.0) << fn.name << " at t = " << t;
        }
}

TEST(KernelWindow, FunctionsOfTNonZeroJustInside)
{
    const double inside[] = {1e-12, 1e-6, 0.3, std::nextafter(A(), 0.0)};
    for (const NamedFn& fn : functions_of_t())
        for (double t : inside) EXPECT_NE(fn.f(t), complex(0, 0)) << fn.name << " at t = " << t;
}

// Delta00 has no test on the sign of t: zero only from t = A on.
TEST(KernelWindow, Delta00ZeroOnlyFromA)
{
    for (double s : {0.005, 0.0255, 0.3, 0.8, 1.5}) {
        for (double t : {A(), std::nextafter(A(), 2.0), 0.9, 2.0}) {
            const complex v = amp().Delta00(s, t, M);
            EXPECT_EQ(v.real(), 0.0) << "s = " << s << ", t = " << t;
            EXPECT_EQ(v.imag(), 0.0) << "s = " << s << ", t = " << t;
        }
        for (double t : {-0.3, -0.01, 0.0}) {
            const complex v = amp().Delta00(s, t, M);
            EXPECT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()))
                << "s = " << s << ", t = " << t;
            EXPECT_NE(v.real(), 0.0) << "s = " << s << ", t = " << t;
        }
    }
}

// Phi(s, t) in complex s: the decay-region ends are its roots at fixed t.
complex phi_complex(complex s, double t)
{
    const double mm = m();
    return (3 * mm * mm + M * M - s - t) * s * t - (M * M - mm * mm) * (M * M - mm * mm) * mm * mm;
}

TEST(KernelBoundaries, CoincideBelowThreshold)
{
    for (double t : {-0.5, -0.01, 1e-8, 0.0, 0.03, 0.07, std::nextafter(four_m2(), 0.0)}) {
        const double e = (3 * m() * m() + M * M - t) / 2;
        const complex lo = amp().Sminus(t, M), hi = amp().Splus(t, M);
        EXPECT_NEAR(lo.real(), e, 1e-15) << "t = " << t;
        EXPECT_NEAR(hi.real(), e, 1e-15) << "t = " << t;
        EXPECT_EQ(lo.imag(), 0.0) << "t = " << t;
        EXPECT_EQ(hi.imag(), 0.0) << "t = " << t;
    }
}

// Between threshold and A, between A and B, and above B the ends are the two roots
// of Phi(s, t) = 0; between A and B a complex-conjugate pair.
TEST(KernelBoundaries, RootsOfPhi)
{
    for (double t : {0.08, 0.2, 0.5, 0.65, 0.7, 0.9, 1.1, 1.3, 2.0}) {
        const complex lo = amp().Sminus(t, M), hi = amp().Splus(t, M);
        const double mm = m();
        const double scale = (3 * mm * mm + M * M + t) * std::abs(hi) * t + std::norm(hi) * t +
                             (M * M - mm * mm) * (M * M - mm * mm) * mm * mm;
        EXPECT_LT(std::abs(phi_complex(lo, t)) / scale, 1e-13) << "t = " << t;
        EXPECT_LT(std::abs(phi_complex(hi, t)) / scale, 1e-13) << "t = " << t;
        if (A() < t && t < B()) {
            EXPECT_EQ(lo, std::conj(hi)) << "t = " << t;
            EXPECT_GT(hi.imag(), 0.0) << "t = " << t;
        } else {
            EXPECT_EQ(lo.imag(), 0.0) << "t = " << t;
            EXPECT_EQ(hi.imag(), 0.0) << "t = " << t;
            // Inside the window Sminus is the lower end (above B the names swap).
            if (t < A()) {
                EXPECT_LT(lo.real(), hi.real()) << "t = " << t;
            }
        }
    }
}

// Splus - Sminus = Ubelow / t wherever the root is defined; Ubelow is 0 below threshold.
TEST(KernelBoundaries, WidthIsUbelowOverT)
{
    for (double t : {0.08, 0.2, 0.5, 0.65, 0.7, 0.9, 1.1, 1.3, 2.0}) {
        const complex width = amp().Splus(t, M) - amp().Sminus(t, M);
        EXPECT_LT(std::abs(width - amp().Ubelow(t, M) / t), 1e-14) << "t = " << t;
    }
    for (double t : {-0.1, 0.0, 0.03, A(), B()}) EXPECT_EQ(amp().Ubelow(t, M), complex(0, 0)) << t;
}

TEST(KernelBoundaries, PhiVanishesOnTheEdgesOfTheWindow)
{
    // Phi(A, t) = -A (t - t0)^2 and Phi(B, t) = -B (t + m (M - m))^2.
    for (double t : {-0.2, 0.0, 0.05, 0.15, 0.3, 0.6}) {
        const double pa = -A() * (t - t0()) * (t - t0());
        const double pb = -B() * (t + m() * (M - m())) * (t + m() * (M - m()));
        EXPECT_NEAR(amp().Phi_st(A(), t, M), pa, 1e-15) << "t = " << t;
        EXPECT_NEAR(amp().Phi_st(B(), t, M), pb, 1e-15) << "t = " << t;
    }
}

// --- closed forms of the functions of t, in long double and another order ---

long double root_ab(long double t)
{
    const long double a = A(), b = B();
    return std::sqrt((a - t) * (b - t));
}

// Delta0t = -log(4 M^2 t / w^2)/pi with w = M^2 - m^2 + t + sqrt((A - t)(B - t)):
// z w = 4 M^2 t removes the cancellation of z as t -> 0.
long double delta0t_ref(long double t)
{
    const long double MM = M, mm = m();
    const long double w = MM * MM - mm * mm + t + root_ab(t);
    return -std::log(4 * MM * MM * t / (w * w)) / 3.14159265358979323846264338327950288L;
}

struct ClosedFormRow {
    double t;
    double tol;  // relative
};

TEST(KernelClosedForms, Delta0t)
{
    const ClosedFormRow rows[] = {{1e-6, 1e-9}, {1e-3, 1e-12}, {0.03, 1e-13}, {0.1, 1e-13},
                                  {0.15, 1e-13}, {0.3, 1e-13}, {0.6, 1e-13}, {0.657, 1e-13}};
    for (const ClosedFormRow& r : rows) {
        const long double ref = delta0t_ref(r.t);
        const complex v = amp().Delta0t(r.t, M);
        EXPECT_NEAR(v.real(), static_cast<double>(ref), r.tol * std::fabs(static_cast<double>(ref)))
            << "t = " << r.t;
        EXPECT_EQ(v.imag(), 0.0) << "t = " << r.t;
    }
    // Grows like -log(t)/pi as t -> 0.
    const double d = amp().Delta0t(1e-10, M).real() - amp().Delta0t(1e-8, M).real();
    EXPECT_NEAR(d, std::log(100.0) / 3.141592653589793, 1e-6);
}

TEST(KernelClosedForms, Delta1tAndDelta2t)
{
    const long double pi = 3.14159265358979323846264338327950288L;
    const long double MM = M, mm = m(), T0 = t0();
    for (double t : {1e-4, 0.03, 0.1, 0.149, 0.151, 0.3, 0.6, 0.657}) {
        const long double d1 = -root_ab(t) / ((MM - mm) * MM * (t - T0)) / pi;
        const long double d2 = -root_ab(t) / ((mm + MM) * MM * ((MM - mm) * mm + t)) / pi;
        const complex v1 = amp().Delta1t(t, M), v2 = amp().Delta2t(t, M);
        EXPECT_NEAR(v1.real(), static_cast<double>(d1), 1e-12 * std::fabs(static_cast<double>(d1)))
            << "t = " << t;
        EXPECT_NEAR(v2.real(), static_cast<double>(d2), 1e-13 * std::fabs(static_cast<double>(d2)))
            << "t = " << t;
        EXPECT_EQ(v1.imag(), 0.0);
        EXPECT_EQ(v2.imag(), 0.0);
    }
}

// Delta4t and Delta5t with kt = -r (r = sqrt((A - t)(B - t))) and their divisors written
// as Phi(A, t) = -A (t - t0)^2 and Phi(B, t) = -B (t + m (M - m))^2:
//   Delta4t = -(4/3) r h_A / (16 M^2 m (M - m) (t - t0) pi),
//   Delta5t = +(4/3) r h_B / (16 M^2 m (M + m) (t + m (M - m)) pi),
//   h_c = 3 + (3 M^2 t (t - 4m^2) + m^2 r^2) / Phi(c, t).
// Close to t0 the double divisor of Delta4t loses digits to cancellation.
TEST(KernelClosedForms, Delta4tAndDelta5t)
{
    const long double pi = 3.14159265358979323846264338327950288L;
    const long double MM = M, mm = m(), T0 = t0(), a = A(), b = B();
    const ClosedFormRow rows[] = {{1e-6, 1e-13}, {1e-3, 1e-13}, {0.03, 1e-13}, {0.1, 1e-12},
                                  {0.149, 1e-10}, {0.151, 1e-10}, {0.2, 1e-12}, {0.3, 1e-13},
                                  {0.5, 1e-13}, {0.6, 1e-13}, {0.657, 1e-13}};
    for (const ClosedFormRow& row : rows) {
        const long double t = row.t, r = root_ab(t);
        const long double x = 3 * MM * MM * t * (t - 4 * mm * mm) + mm * mm * r * r;
        const long double ua = t - T0, ub = t + mm * (MM - mm);
        const long double ha = 3 + x / (-a * ua * ua), hb = 3 + x / (-b * ub * ub);
        const double d4 = static_cast<double>(-(4.0L / 3) * r * ha /
                                              (16 * MM * MM * mm * (MM - mm) * ua * pi));
        const double d5 = static_cast<double>((4.0L / 3) * r * hb /
                                              (16 * MM * MM * mm * (MM + mm) * ub * pi));
        const complex v4 = amp().Delta4t(row.t, M), v5 = amp().Delta5t(row.t, M);
        EXPECT_NEAR(v4.real(), d4, row.tol * std::fabs(d4)) << "t = " << row.t;
        EXPECT_NEAR(v5.real(), d5, row.tol * std::fabs(d5)) << "t = " << row.t;
        EXPECT_EQ(v4.imag(), 0.0) << "t = " << row.t;
        EXPECT_EQ(v5.imag(), 0.0) << "t = " << row.t;
    }
}

// Delta02t+- with kt = -r + i y, y = eps (A + B - 2t) / (2r) the imaginary part that the
// +i eps of both Kaellen factors leaves on the root below A (kept by kt/pi):
//   Re Delta02tplus  = 5 ((3E+^2 - kappa^2)/2 Delta2t + 6 (E+ - 2Mm) Delta0t - 6 r/pi),
//   Re Delta02tminus = 5 ((3E-^2 - kappa^2)/2 Delta1t + 6 (E- + 2Mm) Delta0t - 6 r/pi),
//   Im of both = 30 y / pi,
// with E+- = M^2 +- 4Mm - m^2 + t and kappa^2 = (t - 4m^2) r^2 / t.  The tolerance is
// relative to the largest of the three terms.
TEST(KernelClosedForms, Delta02tPlusAndMinus)
{
    const long double pi = 3.14159265358979323846264338327950288L;
    const long double MM = M, mm = m(), T0 = t0(), a = A(), b = B();
    const ClosedFormRow rows[] = {{1e-6, 1e-11}, {1e-3, 1e-12}, {0.03, 1e-12}, {0.1, 1e-12},
                                  {0.149, 1e-12}, {0.151, 1e-12}, {0.3, 1e-12}, {0.5, 1e-12},
                                  {0.6, 1e-12}, {0.657, 1e-12}};
    for (const ClosedFormRow& row : rows) {
        const long double t = row.t, r = root_ab(t);
        const long double d0 = delta0t_ref(t);
        const long double d1 = -r / ((MM - mm) * MM * (t - T0)) / pi;
        const long double d2 = -r / ((mm + MM) * MM * ((MM - mm) * mm + t)) / pi;
        const long double kappa2 = (t - 4 * mm * mm) * r * r / t;
        const long double ep = MM * MM + 4 * MM * mm - mm * mm + t;
        const long double em = MM * MM - 4 * MM * mm - mm * mm + t;
        const long double plus[3] = {(3 * ep * ep - kappa2) / 2 * d2, 6 * (ep - 2 * MM * mm) * d0,
                                     -6 * r / pi};
        const long double minus[3] = {(3 * em * em - kappa2) / 2 * d1, 6 * (em + 2 * MM * mm) * d0,
                                      -6 * r / pi};
        const double im = static_cast<double>(30 * 1e-30L * (a + b - 2 * t) / (2 * r) / pi);
        const complex vp = amp().Delta02tplus(row.t, M), vm = amp().Delta02tminus(row.t, M);
        const struct {
            const char* name;
            complex v;
            const long double* terms;
        } cases[] = {{"Delta02tplus", vp, plus}, {"Delta02tminus", vm, minus}};
        for (const auto& c : cases) {
            const long double ref = 5 * (c.terms[0] + c.terms[1] + c.terms[2]);
            const long double scale =
                5 * std::fmax(std::fabs(c.terms[0]), std::fmax(std::fabs(c.terms[1]), std::fabs(c.terms[2])));
            EXPECT_NEAR(c.v.real(), static_cast<double>(ref), row.tol * static_cast<double>(scale))
                << c.name << " at t = " << row.t;
            EXPECT_NEAR(c.v.imag(), im, 1e-10 * im) << c.name << " at t = " << row.t;
        }
    }
}

// Third difference of g at x0 + {-3h, -h, h, 3h}, relative to the largest |g|.
double third_difference(const std::function<double(double)>& g, double x0, double h)
{
    const double a = g(x0 - 3 * h), b = g(x0 - h), c = g(x0 + h), d = g(x0 + 3 * h);
    const double scale = std::fmax(std::fmax(std::fabs(a), std::fabs(b)), std::fmax(std::fabs(c), std::fabs(d)));
    return std::fabs(d - 3 * c + 3 * b - a) / scale;
}

// The divisor of Delta4t is Phi(A, t) = -A (t - t0)^2 (a third-order pole at t0 with one
// power of t - t0 in front); Delta1t has a simple pole there.  Removing the poles with
// Phi_st must leave smooth functions.
TEST(KernelClosedForms, PolesAtT0MatchPhi)
{
    const ThreebodyAmp& a = amp();
    auto g4 = [&a](double t) {
        const double phi = a.Phi_st(A(), t, M);
        return a.Delta4t(t, M).real() * phi * phi / (t - t0());
    };
    auto g1 = [&a](double t) { return a.Delta1t(t, M).real() * (t - t0()); };
    // Smooth: O(h^3), a few 1e-6 at h = 1e-3; a remaining pole would give O(1).
    for (double h : {5e-4, 1e-3}) {
        EXPECT_LT(third_difference(g4, t0(), h), 1e-4) << "h = " << h;
        EXPECT_LT(third_difference(g1, t0(), h), 1e-4) << "h = " << h;
        // Without the factors the functions blow up across t0.
        EXPECT_GT(third_difference([&a](double t) { return a.Delta4t(t, M).real(); }, t0(), h), 0.5);
    }
}

// --- Delta00 ---

long double ks_abs(long double s)
{
    return root_ab(s);
}

// Re Delta00 for s, t < A: ks = -|ks|, kt = -|kt|, J = |ks||kt| real, and the
// i pi / ks terms change only the imaginary part.
long double delta00_re_ref(long double s, long double t)
{
    const long double MM = M, mm = m();
    const long double P = (s - mm * mm) * (t - mm * mm) + MM * MM * (s + t) - MM * MM * MM * MM;
    const long double J = ks_abs(s) * root_ab(t);
    return -(std::log(std::fabs(P + J)) - std::log(std::fabs(P - J))) /
           (3.14159265358979323846264338327950288L * ks_abs(s));
}

TEST(KernelDelta00, RealPartBelowA)
{
    for (double s : {0.005, 0.0255, 0.1, 0.3, 0.5, 0.65})
        for (double t : {-0.3, -0.01, 0.0, 0.03, 0.1, 0.15, 0.2, 0.4, 0.6, 0.65}) {
            const double ref = static_cast<double>(delta00_re_ref(s, t));
            EXPECT_NEAR(amp().Delta00(s, t, M).real(), ref, 1e-12 * std::fmax(1.0, std::fabs(ref)))
                << "s = " << s << ", t = " << t;
        }
}

// The logarithm is symmetric in s <-> t: Re(ks) Re Delta00(s, t) = Re(kt) Re Delta00(t, s).
TEST(KernelDelta00, LogarithmSymmetricInSAndT)
{
    for (double s : {-0.2, 0.01, 0.07, 0.3, 0.6})
        for (double t : {-0.1, 0.02, 0.2, 0.5}) {
            const double lhs = -static_cast<double>(ks_abs(s)) * amp().Delta00(s, t, M).real();
            const double rhs = -static_cast<double>(root_ab(t)) * amp().Delta00(t, s, M).real();
            EXPECT_NEAR(lhs, rhs, 1e-13 * std::fmax(1.0, std::fabs(lhs))) << "s = " << s << ", t = " << t;
        }
}

// Inside the decay region (Re Sminus < s < Re Splus, s < A, 4m^2 < t < A) the
// imaginary part is 1/|ks|; elsewhere below A it is exactly 0.
TEST(KernelDelta00, ImaginaryPartBelowA)
{
    int inside = 0, outside = 0;
    for (double t = 0.004; t < A(); t += 0.0131)
        for (double s = 0.0013; s < A(); s += 0.0117) {
            const complex v = amp().Delta00(s, t, M);
            const bool in_region = t > four_m2() && s > amp().Sminus(t, M).real() &&
                                   amp().Splus(t, M).real() > s;
            if (in_region) {
                ++inside;
                const double ref = 1.0 / static_cast<double>(ks_abs(s));
                EXPECT_NEAR(v.imag(), ref, 1e-13 * ref) << "s = " << s << ", t = " << t;
            } else {
                ++outside;
                EXPECT_EQ(v.imag(), 0.0) << "s = " << s << ", t = " << t;
            }
        }
    EXPECT_GT(inside, 100);
    EXPECT_GT(outside, 100);
}

// For t < 0 both ends coincide at e and one +i pi/ks term applies on either side of e:
// Im Delta00 = -1/|ks| for s < A; at t = 0 only the real default value is returned.
TEST(KernelDelta00, ImaginaryPartForNegativeAndZeroT)
{
    for (double t : {-0.6, -0.1, -1e-6})
        for (double s : {-0.2, 0.005, 0.0255, 0.3, 0.55, 0.65}) {
            const double ref = -1.0 / static_cast<double>(ks_abs(s));
            EXPECT_NEAR(amp().Delta00(s, t, M).imag(), ref, 1e-13 * std::fabs(ref))
                << "s = " << s << ", t = " << t;
        }
    for (double s : {-0.2, 0.0255, 0.3, 0.65, 0.9, 1.5})
        EXPECT_EQ(amp().Delta00(s, 0.0, M).imag(), 0.0) << "s = " << s;
}

// At the pole s = A of its partial fractions Delta00 takes the value Delta1t and its
// slope Delta4t; at s = B the value Delta2t and the slope Delta5t.  Below t0 the
// continuation into A < s < s3 carries a -2 i pi/ks term, so at A only the limit from
// below is taken there.
TEST(KernelDelta00, ValuesAndSlopesAtAAndB)
{
    const ThreebodyAmp& a = amp();
    const double d = 1e-9, h = 1e-5;
    for (double t : {0.02, 0.05, 0.1, 0.25, 0.4, 0.6, 0.65}) {
        auto f = [&a, t](double s) { return a.Delta00(s, t, M); };
        const complex d1 = a.Delta1t(t, M), d2 = a.Delta2t(t, M);
        const complex d4 = a.Delta4t(t, M), d5 = a.Delta5t(t, M);
        EXPECT_LT(rel_diff(f(A() - d), d1), 1e-6) << "t = " << t;
        EXPECT_LT(rel_diff(f(B() - d), d2), 1e-6) << "t = " << t;
        EXPECT_LT(rel_diff(f(B() + d), d2), 1e-6) << "t = " << t;
        if (t > t0()) {
            EXPECT_LT(rel_diff(f(A() + d), d1), 1e-6) << "t = " << t;
        }
        // One-sided second-order slope at A from below, central slope at B.
        const complex slope_a = (f(A() - 2 * h) - 4.0 * f(A() - h) + 3.0 * d1) / (2 * h);
        const complex slope_b = (f(B() + h) - f(B() - h)) / (2 * h);
        EXPECT_LT(rel_diff(slope_a, d4), 1e-5) << "t = " << t;
        EXPECT_LT(rel_diff(slope_b, d5), 1e-6) << "t = " << t;
    }
}

// s Delta00(s, t) -> -Delta0t(t) as s -> infinity (Richardson step removes 1/s).
TEST(KernelDelta00, LargeSLimitIsDelta0t)
{
    const double s = 1e6;
    for (double t : {1e-3, 0.03, 0.1, 0.2, 0.5, 0.65}) {
        const double f1 = s * amp().Delta00(s, t, M).real();
        const double f2 = 2 * s * amp().Delta00(2 * s, t, M).real();
        const double limit = 2 * f2 - f1;
        const double ref = -amp().Delta0t(t, M).real();
        EXPECT_NEAR(limit, ref, 1e-8 * std::fabs(ref)) << "t = " << t;
    }
}

// Delta02t+- are the (0, 2) bracket H at s = B and s = A (where Delta00 -> Delta2t,
// Delta1t), and Delta3t+- the function Delta3st there.
TEST(KernelClosedForms, DwaveTermsAreLimitsOfH)
{
    const ThreebodyAmp& a = amp();
    const double d = 1e-9;
    for (double t : {0.02, 0.1, 0.25, 0.5, 0.65}) {
        EXPECT_LT(rel_diff(a.Delta02(B() - d, t, M), a.Delta02tplus(t, M)), 1e-6) << "t = " << t;
        EXPECT_LT(rel_diff(a.Delta02(B() + d, t, M), a.Delta02tplus(t, M)), 1e-6) << "t = " << t;
        EXPECT_LT(rel_diff(a.Delta02(A() - d, t, M), a.Delta02tminus(t, M)), 1e-6) << "t = " << t;
        EXPECT_LT(rel_diff(a.Delta3st(B(), t, M), a.Delta3tplus(t, M)), 1e-14) << "t = " << t;
        EXPECT_LT(rel_diff(a.Delta3st(A(), t, M), a.Delta3tminus(t, M)), 1e-14) << "t = " << t;
    }
}

// The Kaellen root lies in the window on the negative real axis: Delta3st carries
// Im kt / pi, a positive number of order eps.
TEST(KernelClosedForms, Delta3stImaginaryPartIsTiny)
{
    for (double t : {0.01, 0.3, 0.6}) {
        const complex v = amp().Delta3st(0.2, t, M);
        EXPECT_GE(v.imag(), 0.0);
        EXPECT_LT(v.imag(), 1e-25);
        const double ref = (m() * m() + M * M - 0.2) * static_cast<double>(delta0t_ref(t)) -
                           static_cast<double>(root_ab(t)) / 3.141592653589793;
        EXPECT_NEAR(v.real(), ref, 1e-12);
    }
}

}  // namespace

// Higher projections and kernel entries: window, cancellation of the poles at t0
// (in t) and at s = A, B (in s), and the subtraction of the P-wave row at s = 0.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kernel_test_env.h"

namespace {

using namespace kt_env;
using Fst = std::function<complex(double s, double t)>;

struct NamedFst {
    std::string name;
    Fst f;
};

std::vector<NamedFst> projections()
{
    const ThreebodyAmp& a = amp();
    return {
        {"Delta11", [&a](double s, double t) { return a.Delta11(s, t, M); }},
        {"Delta12", [&a](double s, double t) { return a.Delta12(s, t, M); }},
        {"Delta20D", [&a](double s, double t) { return a.Delta20D(s, t, M); }},
        {"Delta20E", [&a](double s, double t) { return a.Delta20E(s, t, M); }},
        {"NewDelta20A", [&a](double s, double t) { return a.NewDelta20A(s, t, M); }},
        {"NewDelta20", [&a](double s, double t) { return a.NewDelta20(s, t, M); }},
        {"NewDelta21A", [&a](double, double t) { return a.NewDelta21A(t, M); }},
        {"NewDelta21B", [&a](double, double t) { return a.NewDelta21B(t, M); }},
        {"NewDelta22A", [&a](double s, double t) { return a.NewDelta22A(s, t, M); }},
        {"NewDelta22B", [&a](double, double t) { return a.NewDelta22B(t, M); }},
        {"NewDelta21", [&a](double s, double t) { return a.NewDelta21(s, t, M); }},
        {"NewDelta22", [&a](double s, double t) { return a.NewDelta22(s, t, M); }},
        {"Delta01", [&a](double s, double t) { return a.Delta01(s, t, M); }},
        {"Delta10", [&a](double s, double t) { return a.Delta10(s, t, M); }},
        {"Delta02", [&a](double s, double t) { return a.Delta02(s, t, M); }},
        {"Delta00A", [&a](double s, double t) { return a.Delta00A(s, t, M); }},
        {"Delta00B", [&a](double s, double t) { return a.Delta00B(s, t, M); }},
        {"Delta00C", [&a](double s, double t) { return a.Delta00C(s, t, M); }},
        {"Delta20A", [&a](double s, double t) { return a.Delta20A(s, t, M); }},
        {"Delta20B", [&a](double s, double t) { return a.Delta20B(s, t, M); }},
        {"Delta20C", [&a](double s, double t) { return a.Delta20C(s, t, M); }},
        {"Delta20F", [&a](double s, double t) { return a.Delta20F(s, t, M); }},
        {"Delta20", [&a](double s, double t) { return a.Delta20(s, t, M); }},
        {"Delta21A", [&a](double, double t) { return a.Delta21A(t, M); }},
        {"Delta21B", [&a](double, double t) { return a.Delta21B(t, M); }},
        {"Delta21", [&a](double s, double t) { return a.Delta21(s, t, M); }},
        {"Delta22A", [&a](double s, double t) { return a.Delta22A(s, t, M); }},
        {"Delta22B", [&a](double, double t) { return a.Delta22B(t, M); }},
        {"Delta22", [&a](double s, double t) { return a.Delta22(s, t, M); }},
    };
}

TEST(KernelProjections, VanishOutsideTheWindow)
{
    for (const NamedFst& fn : projections())
        for (double s : {0.0255, 0.3, 0.9})
            for (double t : {-0.4, -1e-9, 0.0, A(), std::nextafter(A(), 1.0), 1.0}) {
                const complex v = fn.f(s, t);
                EXPECT_EQ(v.real(), 0.0) << fn.name << " at s = " << s << ", t = " << t;
                EXPECT_EQ(v.imag(), 0.0) << fn.name << " at s = " << s << ", t = " << t;
            }
}

// The kernel entries (L1, L2) as functions of (s, t).
std::function<complex(double, double)> entry(int L1, int L2)
{
    const ThreebodyAmp& a = amp();
    return [&a, L1, L2](double s, double t) { return a.NewDeltaL1L2(L1, L2, s, t, M); };
}

// Third difference of f at x0 + {-3h, -h, h, 3h}, relative to the largest |f| (at
// least 0.01, the size below which some entries are left by cancellation of much
// larger terms): O(h^3) for a smooth f, O(1) across a pole, where |f| ~ residue/h.
double third_difference(const std::function<complex(double)>& f, double x0, double h)
{
    const complex a = f(x0 - 3 * h), b = f(x0 - h), c = f(x0 + h), d = f(x0 + 3 * h);
    const double scale = std::fmax(1e-2, std::fmax(std::fmax(std::abs(a), std::abs(b)),
                                                   std::fmax(std::abs(c), std::abs(d))));
    return std::abs(d - 3.0 * c + 3.0 * b - a) / scale;
}

// NewDelta21A and NewDelta21B have simple poles at t0 = m (m + M) ...
TEST(KernelPolesAtT0, SinglePiecesBlowUp)
{
    const ThreebodyAmp& a = amp();
    for (double d : {1e-3, 1e-4}) {
        for (double sign : {-1.0, 1.0}) {
            const double t = t0() + sign * d;
            // Residues: |f| d is the same at both distances.
            const double ra = std::abs(a.NewDelta21A(t, M)) * d;
            const double rb = std::abs(a.NewDelta21B(t, M)) * d;
            const double ra10 = std::abs(a.NewDelta21A(t0() + sign * d / 10, M)) * d / 10;
            const double rb10 = std::abs(a.NewDelta21B(t0() + sign * d / 10, M)) * d / 10;
            EXPECT_NEAR(ra10 / ra, 1.0, 0.05) << "t = " << t;
            EXPECT_NEAR(rb10 / rb, 1.0, 0.05) << "t = " << t;
            EXPECT_GT(std::abs(a.NewDelta21A(t, M)), 10.0 / d * 1e-3) << "t = " << t;
        }
        auto fa = [&a](double t) { return a.NewDelta21A(t, M); };
        EXPECT_GT(third_difference(fa, t0(), d), 0.5) << "h = " << d;
    }
}

// ... which cancel in 3 NewDelta21B - NewDelta21A; NewDelta22B and every kernel entry
// are smooth across t0 (s chosen away from the decay-region ends, which touch
// s = t0 and s = A at t = t0).
TEST(KernelPolesAtT0, CombinationsAreSmooth)
{
    const ThreebodyAmp& a = amp();
    std::vector<std::pair<std::string, std::function<complex(double)>>> smooth = {
        {"3 NewDelta21B - NewDelta21A",
         [&a](double t) { return 3.0 * a.NewDelta21B(t, M) - a.NewDelta21A(t, M); }},
        {"NewDelta22B", [&a](double t) { return a.NewDelta22B(t, M); }},
    };
    for (double s : {0.0255, 0.3, 0.5})
        for (int L1 = 0; L1 < 3; ++L1)
            for (int L2 = 0; L2 < 3; ++L2) {
                auto f = entry(L1, L2);
                const std::string where =
                    "(" + std::to_string(L1) + ", " + std::to_string(L2) + ") at s = " + std::to_string(s);
                smooth.push_back({"entry " + where, [f, s](double t) { return f(s, t); }});
                // The earlier kernel combines its own pieces with the same poles.
                smooth.push_back({"earlier entry " + where, [&a, L1, L2, s](double t) {
                                      return a.DeltaL1L2(L1, L2, s, t, M);
                                  }});
            }
    // A smooth function gives O(h^3) (a few 1e-5 at h = 1e-3), a pole O(1).
    for (const auto& fn : smooth)
        for (double h : {5e-4, 1e-3}) {
            EXPECT_LT(third_difference(fn.second, t0(), h), 5e-4) << fn.first << ", h = " << h;
            // Second difference: no jump either.
            const complex lo = fn.second(t0() - h), hi = fn.second(t0() + h);
            const complex lo2 = fn.second(t0() - 3 * h), hi2 = fn.second(t0() + 3 * h);
            EXPECT_LT(std::abs((hi - lo) - (hi2 - lo2) / 3.0), 1e-2 * std::fmax(1.0, std::abs(hi)))
                << fn.first << ", h = " << h;
        }
}

// The partial fractions in s have poles at s = A and s = B whose residues cancel
// (Delta00 -> Delta1t, Delta2t there with slopes Delta4t, Delta5t): every kernel entry
// and every projection is smooth across both points.  Above t0 the continuation of
// Delta00 into A < s < B is analytic at s = A.
TEST(KernelPolesInS, EntriesSmoothAcrossAAndB)
{
    std::vector<std::pair<std::string, Fst>> fns;
    for (int L1 = 0; L1 < 3; ++L1)
        for (int L2 = 0; L2 < 3; ++L2)
            fns.push_back({"entry (" + std::to_string(L1) + ", " + std::to_string(L2) + ")",
                           entry(L1, L2)});
    for (const NamedFst& p : projections()) fns.push_back({p.name, p.f});
    // t away from t0, where the decay-region end Splus(t) (a logarithmic branch point
    // of Delta00) approaches s = A.
    for (double t : {0.4, 0.5, 0.6})
        for (const auto& fn : fns)
            for (double x0 : {A(), B()}) {
                const Fst& f = fn.second;
                // h = 1e-3: truncation and the rounding of the cancelling fractions
                // (which grows like 1/h^2) stay below 1e-4.
                const double d = third_difference([&f, t](double s) { return f(s, t); }, x0, 1e-3);
                EXPECT_LT(d, 1e-3) << fn.first << " at t = " << t << " across s = " << x0;
            }
}

// A wrong residue shows: the single partial fraction (Delta00 - Delta1t)/(s - A)^2
// is not smooth across A (guards the test above against being vacuous).
TEST(KernelPolesInS, SingleFractionIsNotSmooth)
{
    const ThreebodyAmp& a = amp();
    const double t = 0.4;
    auto f = [&a, t](double s) {
        return (a.Delta00(s, t, M) - a.Delta1t(t, M)) / ((s - A()) * (s - A()));
    };
    EXPECT_GT(third_difference(f, A(), 1e-3), 0.5);
}

// The P-wave row is a difference quotient at s = 0: as s -> 0 it tends to t^L2 times
// the slope at s = 0 of the unsubtracted projection (the earlier dispatcher's entry).
TEST(KernelSubtraction, PwaveRowTendsToTheSlopeAtZero)
{
    const ThreebodyAmp& a = amp();
    const double h = 1e-4;
    for (double t : {0.03, 0.1, 0.3, 0.6})
        for (int L2 = 0; L2 < 3; ++L2) {
            const complex slope =
                (a.DeltaL1L2(1, L2, h, t, M) - a.DeltaL1L2(1, L2, -h, t, M)) / (2 * h);
            const complex ref = std::pow(t, L2) * slope;
            const complex v = a.NewDeltaL1L2(1, L2, 1e-7, t, M);
            EXPECT_LT(rel_diff(v, ref), 1e-5) << "L2 = " << L2 << ", t = " << t;
        }
}

}  // namespace

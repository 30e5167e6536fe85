// The fast interface gives the literal kernel members bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernel_test_env.h"
#include "threebody/kernel_fast.h"

namespace {

using namespace kt_env;

// Same bit pattern in both parts (also for NaN and signed zeros).
bool same_bits(complex a, complex b)
{
    const double x[2] = {a.real(), a.imag()}, y[2] = {b.real(), b.imag()};
    // The 16 bytes are compared instead of the numbers, because == would call 0.0 and -0.0 equal
    // and would reject a NaN against itself.
    return std::memcmp(x, y, sizeof x) == 0;
}

// Nodes t covering every region of Delta00 and both edges of the window.
std::vector<double> t_points()
{
    const double fm = four_m2();
    // The window in t is open: 0.0, -0.0 and A() lie outside it, while 1e-12 and the double just
    // below A() lie inside, so both outcomes of each strict comparison are met.
    std::vector<double> t = {-0.5, -0.05, -1e-9, -0.0, 0.0, 1e-12, 1e-9, 0.005, 0.03,
                             std::nextafter(fm, 0.0), fm, std::nextafter(fm, 1.0), 0.1,
                             t0() - 1e-3, t0() - 1e-6, t0(), t0() + 1e-6, t0() + 1e-3, 0.2, 0.3,
                             0.45, 0.6, std::nextafter(A(), 0.0), A(), std::nextafter(A(), 1.0),
                             0.9, 1.3};
    return t;
}

// External values s: the grid ends, the subtraction point and the Adler zeros, both
// sides of A and B, inside and outside the decay region of each t, and s3.
std::vector<double> s_points(double t)
{
    const ThreebodyAmp& a = amp();
    std::vector<double> s = {-0.3, 1e-20, 0.005, 0.0255, a.sA0, a.sA2, a.sZ0, a.sZ2, 0.1, 0.3,
                             0.6, 0.6576461215999999, A() - 1e-6, A() + 1e-6, 0.7, 0.9,
                             B() - 1e-6, B() + 1e-6, 1.5, 40.0};
    const double lo = a.Sminus(t, M).real(), hi = a.Splus(t, M).real();
    // Where an end of the decay region is not finite, its neighbours cannot be formed and both
    // ends are left out, so the list holds 22 values for such a t and 28 otherwise.
    if (std::isfinite(lo) && std::isfinite(hi))
        for (double x : {lo, hi}) {
            // The targets -1 and 2 give the doubles directly below and above x as long as x lies
            // between them.
            s.push_back(std::nextafter(x, -1.0));
            s.push_back(x);
            s.push_back(std::nextafter(x, 2.0));
        }
    const double m2 = m() * m(), MM = M * M;
    const double s3 = ((MM - t) * MM - (m2 - t) * m2) / (MM - m2 + t);
    s.push_back(s3 - 1e-9);
    s.push_back(s3 + 1e-9);
    return s;
}

TEST(KernelFast, NewDeltaBitIdentical)
{
    const ThreebodyAmp& a = amp();
    long compared = 0;
    for (double t : t_points()) {
        // What depends on t alone is computed once per node and reused for the whole s list;
        // kernel_s supplies the part for s, and one call then fills the nine entries.
        const KernelT kt = kernel_t(a, t, M);
        for (double s : s_points(t)) {
            const KernelL1L2 nd = new_delta_l1l2(a, kernel_s(a, s, M), kt);
            for (int L1 = 0; L1 < 3; ++L1)
                for (int L2 = 0; L2 < 3; ++L2) {
                    const complex ref = a.NewDeltaL1L2(L1, L2, s, t, M);
                    EXPECT_TRUE(same_bits(nd.v[L1][L2], ref))
                        << "(" << L1 << ", " << L2 << ") at s = " << s << ", t = " << t
                        << ": fast " << nd.v[L1][L2] << ", member " << ref;
                    ++compared;
                }
        }
    }
    // The 27 nodes t with at least 22 values s and nine entries give 27 * 22 * 9 = 5346
    // comparisons or more, so the bound fails if the loops lose a good part of their points.
    EXPECT_GT(compared, 4000);
}

TEST(KernelFast, AdlerZeroBitIdentical)
{
    const ThreebodyAmp& a = amp();
    for (double t : t_points()) {
        const KernelT kt = kernel_t(a, t, M);
        // The tables at the two Adler points do not depend on s, so they are built once per t,
        // from the same kt as the table at s.
        const KernelL1L2 at_sA0 = new_delta_l1l2(a, kernel_s(a, a.sA0, M), kt);
        const KernelL1L2 at_sA2 = new_delta_l1l2(a, kernel_s(a, a.sA2, M), kt);
        for (double s : s_points(t)) {
            const KernelL1L2 nd = new_delta_l1l2(a, kernel_s(a, s, M), kt);
            for (int I = 0; I < 3; ++I) {
                // I = 0 and I = 1 both receive the table at sA0. The s list includes sA0 and sA2
                // themselves, where s - sA is zero, so the values compared may be NaN.
                const KernelL1L2 k = adler_zero_l1l2(a, s, I, nd, I == 2 ? at_sA2 : at_sA0);
                for (int L1 = 0; L1 < 3; ++L1)
                    for (int L2 = 0; L2 < 3; ++L2) {
                        const complex ref = a.AdlerZeroDeltaL1L2(L1, L2, s, t, M, I);
                        EXPECT_TRUE(same_bits(k.v[L1][L2], ref))
                            << "(" << L1 << ", " << L2 << ") I = " << I << " at s = " << s
                            << ", t = " << t << ": fast " << k.v[L1][L2] << ", member " << ref;
                    }
            }
        }
    }
}

// The pieces of t are the members' values.
TEST(KernelFast, PiecesOfTAreTheMembers)
{
    const ThreebodyAmp& a = amp();
    // This must be the very s at which kernel_t evaluates its _eps members, since the comparisons
    // below leave no room for rounding.
    const double eps0 = 1e-20;
    for (double t : t_points()) {
        const KernelT kt = kernel_t(a, t, M);
        EXPECT_TRUE(same_bits(kt.d0t, a.Delta0t(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d1t, a.Delta1t(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d2t, a.Delta2t(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d4t, a.Delta4t(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d5t, a.Delta5t(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d02plus, a.Delta02tplus(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d02minus, a.Delta02tminus(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d00_eps, a.Delta00(eps0, t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d11_eps, a.Delta11(eps0, t, M))) << t;
        EXPECT_TRUE(same_bits(kt.d12_eps, a.Delta12(eps0, t, M))) << t;
        EXPECT_TRUE(same_bits(kt.nd21A, a.NewDelta21A(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.nd21B, a.NewDelta21B(t, M))) << t;
        EXPECT_TRUE(same_bits(kt.nd22B, a.NewDelta22B(t, M))) << t;
        // The real ends are compared with ==, so equal infinities pass, a NaN fails, and zeros of
        // either sign agree.
        EXPECT_EQ(kt.sminus_re, a.Sminus(t, M).real()) << t;
        EXPECT_EQ(kt.splus_re, a.Splus(t, M).real()) << t;
        EXPECT_EQ(kt.kin.window, A() > t && t > 0) << t;
    }
}

}  // namespace

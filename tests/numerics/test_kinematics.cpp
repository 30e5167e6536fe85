// Isospin and Clebsch-Gordan coefficients, the Kallen product Ksq, the cut-shifted root.
#include "numerics/basic_funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using complex = BasicFuncs::complex;

struct IsRow {
    int I, q1, q2, q3;
    double expected;
};

// Values of (2I+1)(-1)^q3 sum_m (1 1 I; q1 q2 m)(1 1 I; -q3 0 m) from the closed
// forms of the 3j symbols with j1 = j2 = 1; the zeros must be exact.
const IsRow kIsTable[] = {
    {0, 1, -1, 0, -1.0 / 3.0}, {0, -1, 0, 1, 0.0}, {0, 0, 1, -1, 0.0},
    {1, 1, -1, 0, 0.0},        {1, -1, 0, 1, -0.5}, {1, 0, 1, -1, 0.5},
    {2, 1, -1, 0, 1.0 / 3.0},  {2, -1, 0, 1, -0.5}, {2, 0, 1, -1, -0.5},
    {3, 1, -1, 0, 0.0},        {3, -1, 0, 1, 0.0},  {3, 0, 1, -1, 0.0},
    {4, 1, -1, 0, 0.0},        {5, 0, 1, -1, 0.0},
    // Charges not adding up to zero.
    {2, 1, 0, 0, 0.0},         {0, 1, 1, 0, 0.0},   {1, 1, 0, 1, 0.0},
    // Neutral pair: (1 1 I; 0 0 0) vanishes for odd I.
    {0, 0, 0, 0, 1.0 / 3.0},   {1, 0, 0, 0, 0.0},   {2, 0, 0, 0, 2.0 / 3.0},
};

TEST(IsospinCoefficient, TableAndExactZeros)
{
    const BasicFuncs bf{};
    for (const IsRow& r : kIsTable) {
        const double got = bf.IS_coef(r.I, r.q1, r.q2, r.q3);
        if (r.expected == 0.0)
            EXPECT_EQ(got, 0.0) << "I=" << r.I << " q=(" << r.q1 << "," << r.q2 << "," << r.q3 << ")";
        else
            EXPECT_NEAR(got, r.expected, 1e-14)
                << "I=" << r.I << " q=(" << r.q1 << "," << r.q2 << "," << r.q3 << ")";
    }
}

struct CgRow {
    int j1, j2, J, m1, m2, M;
    double expected;
};

// Standard Condon-Shortley table for 1 x 1 and a few stretched states.
const CgRow kCgTable[] = {
    {1, 1, 0, 1, -1, 0, 1.0 / std::sqrt(3.0)},
    {1, 1, 0, 0, 0, 0, -1.0 / std::sqrt(3.0)},
    {1, 1, 0, -1, 1, 0, 1.0 / std::sqrt(3.0)},
    {1, 1, 1, 1, -1, 0, 1.0 / std::sqrt(2.0)},
    {1, 1, 1, -1, 1, 0, -1.0 / std::sqrt(2.0)},
    {1, 1, 1, 0, 0, 0, 0.0},
    {1, 1, 1, 1, 0, 1, 1.0 / std::sqrt(2.0)},
    {1, 1, 1, 0, 1, 1, -1.0 / std::sqrt(2.0)},
    {1, 1, 2, 1, 1, 2, 1.0},
    {1, 1, 2, 1, 0, 1, 1.0 / std::sqrt(2.0)},
    {1, 1, 2, 1, -1, 0, 1.0 / std::sqrt(6.0)},
    {1, 1, 2, 0, 0, 0, std::sqrt(2.0 / 3.0)},
    {1, 0, 1, 1, 0, 1, 1.0},
    {2, 1, 3, 2, 1, 3, 1.0},
    {2, 1, 1, 0, 0, 0, -std::sqrt(2.0 / 5.0)},
    // Selection rules.
    {1, 1, 2, 1, 1, 1, 0.0},
    {1, 1, 3, 1, 1, 2, 0.0},
};

TEST(ClebschGordan, Table)
{
    const BasicFuncs bf{};
    for (const CgRow& r : kCgTable) {
        const double got = bf.CG_coef(r.j1, r.j2, r.J, r.m1, r.m2, r.M);
        EXPECT_NEAR(got, r.expected, 1e-14) << "<" << r.j1 << " " << r.m1 << "; " << r.j2 << " "
                                            << r.m2 << " | " << r.J << " " << r.M << ">";
    }
}

// sum_{m1,m2} <j1 m1; j2 m2|J M><j1 m1; j2 m2|J' M> = delta_{JJ'}.
TEST(ClebschGordan, Orthonormality)
{
    const BasicFuncs bf{};
    const int j1 = 2, j2 = 1;
    for (int J = 1; J <= 3; ++J)
        for (int Jp = 1; Jp <= 3; ++Jp)
            for (int M = -1; M <= 1; ++M) {
                double sum = 0.0;
                for (int m1 = -j1; m1 <= j1; ++m1) {
                    const int m2 = M - m1;
                    if (m2 < -j2 || m2 > j2) continue;
                    sum += bf.CG_coef(j1, j2, J, m1, m2, M) * bf.CG_coef(j1, j2, Jp, m1, m2, M);
                }
                EXPECT_NEAR(sum, J == Jp ? 1.0 : 0.0, 1e-14) << "J=" << J << " J'=" << Jp << " M=" << M;
            }
}

// Kallen function in expanded form, an independent evaluation order.
double lambda(double x, double y, double z)
{
    return x * x + y * y + z * z - 2.0 * x * y - 2.0 * x * z - 2.0 * y * z;
}

class KsqTest : public ::testing::Test {
protected:
    const BasicFuncs bf{};
    const double M = 0.949, mc = 0.13957, m0 = 0.13498;
};

TEST_F(KsqTest, ZerosAtThresholdAndEndpoint)
{
    const double sth = (mc + m0) * (mc + m0);
    const double send = (M - mc) * (M - mc);
    EXPECT_EQ(bf.Ksq(sth, M, mc, m0, mc), 0.0);
    EXPECT_EQ(bf.Ksq(send, M, mc, m0, mc), 0.0);
    EXPECT_EQ(bf.Ksq((mc + mc) * (mc + mc), M, mc, mc, m0), 0.0);
}

TEST_F(KsqTest, MatchesExpandedKallenProductAndSign)
{
    // (m1, m2, m3) = pair masses and spectator, in the three channel orders.
    const double masses[3][3] = {{mc, mc, m0}, {mc, m0, mc}, {m0, mc, mc}};
    for (const auto& m : masses) {
        const double lo = (m[0] + m[1]) * (m[0] + m[1]);
        const double hi = (M - m[2]) * (M - m[2]);
        for (int i = 1; i < 20; ++i) {
            const double s = lo + (hi - lo) * i / 20.0;
            const double ref = lambda(s, M * M, m[2] * m[2]) * lambda(s, m[0] * m[0], m[1] * m[1]) / (s * s);
            const double got = bf.Ksq(s, M, m[0], m[1], m[2]);
            EXPECT_GT(got, 0.0) << "s=" << s;
            EXPECT_NEAR(got, ref, 1e-9 * std::fabs(ref)) << "s=" << s;
            EXPECT_EQ(got, bf.Ksq(s, M, m[1], m[0], m[2])) << "s=" << s;
        }
        // Between the pseudo-threshold and threshold the pair factor is negative.
        if (m[0] != m[1]) {
            const double s = 0.5 * ((m[0] - m[1]) * (m[0] - m[1]) + lo);
            EXPECT_LT(bf.Ksq(s, M, m[0], m[1], m[2]), 0.0);
        }
        // Beyond the endpoint only the decay factor changes sign.
        EXPECT_LT(bf.Ksq(0.5 * (hi + (M + m[2]) * (M + m[2])), M, m[0], m[1], m[2]), 0.0);
    }
}

TEST_F(KsqTest, ZeroInvariantGivesNonFinite)
{
    EXPECT_FALSE(std::isfinite(bf.Ksq(0.0, M, mc, m0, mc)));
}

struct RootRow {
    complex z;
    complex expected;
    double tol;
};

TEST(CutShiftedRoot, Values)
{
    const BasicFuncs bf{};
    const double h = std::sqrt(0.5);
    const RootRow rows[] = {
        {{4.0, 0.0}, {2.0, 0.0}, 0.0},
        {{-4.0, 0.0}, {0.0, 2.0}, 1e-15},
        {{3.0, 4.0}, {2.0, 1.0}, 1e-15},
        {{3.0, -4.0}, {-2.0, 1.0}, 1e-15},     // principal (2, -1), negated
        {{0.0, 1.0}, {h, h}, 1e-15},
        {{0.0, -1.0}, {-h, h}, 1e-15},
        {{-4.0, -1e-4}, {-2.5e-5, 2.0}, 1e-9},  // principal would be (2.5e-5, -2)
        {{-4.0, 1e-4}, {2.5e-5, 2.0}, 1e-9},
        {{0.0, 0.0}, {0.0, 0.0}, 0.0},
    };
    for (const RootRow& r : rows) {
        const complex w = bf.cpsqrt(r.z);
        EXPECT_NEAR(w.real(), r.expected.real(), r.tol) << "z=" << r.z;
        EXPECT_NEAR(w.imag(), r.expected.imag(), r.tol) << "z=" << r.z;
    }
}

TEST(CutShiftedRoot, NegativeZeroImaginaryKeepsPrincipalRoot)
{
    const BasicFuncs bf{};
    const complex w = bf.cpsqrt(complex(-4.0, -0.0));
    EXPECT_NEAR(w.imag(), -2.0, 1e-15);
    EXPECT_LT(w.imag(), 0.0);
    EXPECT_NEAR(w.real(), 0.0, 1e-15);
    const complex p = bf.cpsqrt(complex(4.0, -0.0));
    EXPECT_EQ(p.real(), 2.0);
}

// Off the real axis the root lies in the upper half-plane and squares back to z.
TEST(CutShiftedRoot, UpperHalfPlaneAndSquare)
{
    const BasicFuncs bf{};
    for (int i = -6; i <= 6; ++i)
        for (int j = -6; j <= 6; ++j) {
            if (j == 0) continue;
            const complex z(0.37 * i, 0.21 * j);
            const complex w = bf.cpsqrt(z);
            EXPECT_GT(w.imag(), 0.0) << "z=" << z;
            EXPECT_NEAR(std::abs(w * w - z), 0.0, 1e-14 * (1.0 + std::abs(z))) << "z=" << z;
        }
    // The kernel's product of two shifted thresholds just above the cut.
    const double eps = 1e-30, x = 0.5, ma = 0.13957, mb = 0.13498;
    const complex z = complex(x - (ma + mb) * (ma + mb), eps) * complex(x - (ma - mb) * (ma - mb), eps);
    EXPECT_GE(bf.cpsqrt(z).imag(), 0.0);
}

} // namespace

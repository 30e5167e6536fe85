// Two-body decay amplitude against a hand evaluation of its partial-wave sum, its
// symmetries and its zeros.
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/twobody/kinematics_reference.h"
#include "tests/twobody/stdout_capture.h"
#include "twobody/dalitz.h"
#include "twobody/twobody_amp.h"

namespace {

using complex = std::complex<double>;
using ref::M;
using ref::m1;
using ref::m2;
using ref::m3;

// Isospin coefficients of (1, -1, 0) in the s, t, u charge orders, I = 0, 1, 2.
const double IS_s[3] = {-1.0 / 3, 0.0, 1.0 / 3};
const double IS_t[3] = {0.0, -0.5, -0.5};
const double IS_u[3] = {0.0, 0.5, -0.5};

struct Point {
    double x, y;
};

// Points well inside the decay region.
const std::vector<Point> inside_points = {{0.2, -0.3}, {-0.45, 0.15}, {0.1, 0.6}, {0.0, 0.0},
                                          {-0.2, -0.85}, {-0.3, 0.7}, {0.45, 0.1}};

class TwobodyAmpTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const Point p : inside_points) {
            const Invariants v = dalitz_map(p.x, p.y, M, m1, m2, m3);
            ASSERT_GT(kibble(v.s, v.t, v.u, M, m1, m2, m3), 1e-4);
        }
        set_pipi_constants(amp);
        StdoutCapture quiet;
        amp.parameterspace(1, -1, 0, 2, 3);
    }

    complex totamp(const Invariants& v, int I, int L, int Imax = 2, int Lmax = 3) const
    {
        return amp.totamp(v.s, v.t, 1, -1, 0, Imax, Lmax, I, L, M, m1, m2, m3);
    }

    // (2L+1) [(-1)^I P_L(z_s) F_s + P_L(z_t) F_t + P_L(z_u) F_u] from the rest-frame
    // cosines, closed-form Legendre polynomials, the isospin table and the Kallen
    // threshold factors.
    complex by_hand(const Invariants& v, int I, int L) const
    {
        const complex Fs = IS_s[I] * ref::threshold(v.s, m1, m2, m3, L) * amp.thatIL(v.s, I, L);
        const complex Ft = IS_t[I] * ref::threshold(v.t, m2, m3, m1, L) * amp.thatIL(v.t, I, L);
        const complex Fu = IS_u[I] * ref::threshold(v.u, m3, m1, m2, L) * amp.thatIL(v.u, I, L);
        const double sign = (I % 2 == 0) ? 1.0 : -1.0;
        return (2.0 * L + 1)
               * (sign * ref::legendre(L, ref::z_s(v.s, v.t, v.u)) * Fs
                  + ref::legendre(L, ref::z_t(v.s, v.t, v.u)) * Ft
                  + ref::legendre(L, ref::z_u(v.s, v.t, v.u)) * Fu);
    }

    TwobodyAmp amp;
};

void expect_close(complex actual, complex expected, double rel)
{
    const double scale = std::abs(expected);
    EXPECT_LE(std::abs(actual - expected), rel * scale)
        << "actual " << actual << " expected " << expected;
}

}  // namespace

TEST_F(TwobodyAmpTest, EntryContributionsByHand)
{
    const int entries[][2] = {{0, 0}, {0, 2}, {1, 1}, {1, 3}, {2, 0}, {2, 2}};
    for (const Point p : inside_points) {
        const Invariants v = dalitz_map(p.x, p.y, M, m1, m2, m3);
        for (const auto& e : entries) {
            SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y << " I=" << e[0]
                                            << " L=" << e[1]);
            const complex expected = by_hand(v, e[0], e[1]);
            ASSERT_GT(std::abs(expected), 0.0);
            expect_close(totamp(v, e[0], e[1]), expected, 1e-10);
        }
    }
}

// At x = 0 (t = u) the t and u channels contribute equally: the whole amplitude of an
// entry is its s-channel term plus twice its t-channel term.
TEST_F(TwobodyAmpTest, TAndUChannelsEqualAtXZero)
{
    const int entries[][2] = {{1, 1}, {2, 0}, {2, 2}};
    for (double y : {-0.7, 0.0, 0.5}) {
        const Invariants v = dalitz_map(0.0, y, M, m1, m2, m3);
        ASSERT_EQ(v.t, v.u);
        const double zs = ref::z_s(v.s, v.t, v.u);
        const double zt = ref::z_t(v.s, v.t, v.u);
        for (const auto& e : entries) {
            const int I = e[0];
            const int L = e[1];
            SCOPED_TRACE(testing::Message() << "y=" << y << " I=" << I << " L=" << L);
            const double sign = (I % 2 == 0) ? 1.0 : -1.0;
            const complex s_term = sign * ref::legendre(L, zs) * IS_s[I]
                                   * ref::threshold(v.s, m1, m2, m3, L) * amp.thatIL(v.s, I, L);
            const complex t_term = ref::legendre(L, zt) * IS_t[I]
                                   * ref::threshold(v.t, m2, m3, m1, L) * amp.thatIL(v.t, I, L);
            expect_close(totamp(v, I, L), (2.0 * L + 1) * (s_term + 2.0 * t_term), 1e-10);
        }
    }
}

// With the charges (1, -1, 0) isospin 0 couples only in the s channel: totamp of I = 0
// is (2L+1) P_L(z_s) times the s-channel partial-wave function.
TEST_F(TwobodyAmpTest, IsospinZeroFromSChannelAlone)
{
    for (const Point p : inside_points) {
        const Invariants v = dalitz_map(p.x, p.y, M, m1, m2, m3);
        for (int L : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y << " L=" << L);
            const complex pw = amp.amp_PW(v.s, 1, -1, 0, 0, L, 0, L, M, m1, m2, m3);
            const complex expected =
                (2.0 * L + 1) * ref::legendre(L, ref::z_s(v.s, v.t, v.u)) * pw;
            expect_close(totamp(v, 0, L), expected, 1e-12);
        }
    }
}

TEST_F(TwobodyAmpTest, ZeroContributions)
{
    struct Row {
        const char* why;
        Point p;
        int I, L, Imax, Lmax;
    };
    const std::vector<Row> rows = {
        {"I + L odd (1, 0)", {0.2, -0.3}, 1, 0, 2, 2},
        {"I + L odd (0, 1)", {0.2, -0.3}, 0, 1, 2, 2},
        {"I + L odd (2, 1)", {0.2, -0.3}, 2, 1, 2, 2},
        {"I + L odd (1, 2)", {0.2, -0.3}, 1, 2, 2, 2},
        {"I above Imax", {0.2, -0.3}, 2, 0, 1, 2},
        {"L above Lmax", {0.2, -0.3}, 2, 2, 2, 1},
        {"negative Imax", {0.2, -0.3}, 0, 0, -1, 2},
        {"negative I", {0.2, -0.3}, -1, 1, 2, 2},
        {"negative L", {0.2, -0.3}, 0, -2, 2, 2},
        {"no isospin coefficient", {0.2, -0.3}, 3, 1, 3, 3},
        {"outside (1, 0)", {1.0, 0.0}, 0, 0, 2, 2},
        {"outside (0, 1)", {0.0, 1.0}, 0, 0, 2, 2},
        {"top edge beside the corner", {0.3, -1.0}, 0, 0, 2, 2},
        {"crossed channel", {-4.0, 1.0}, 2, 2, 2, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        const Invariants v = dalitz_map(r.p.x, r.p.y, M, m1, m2, m3);
        EXPECT_EQ(totamp(v, r.I, r.L, r.Imax, r.Lmax), complex(0.0, 0.0));
    }
    // The same pair (2, 0) is non-zero with Imax = 2.
    const Invariants v = dalitz_map(0.2, -0.3, M, m1, m2, m3);
    EXPECT_NE(totamp(v, 2, 0, 2, 2), complex(0.0, 0.0));
}

TEST_F(TwobodyAmpTest, PartialWaveFunction)
{
    const double s = 0.2;
    EXPECT_EQ(amp.amp_PW(s, 1, -1, 0, 0, 0, 0, 2, M, m1, m2, m3), complex(0.0, 0.0));
    EXPECT_EQ(amp.amp_PW(s, 1, -1, 0, 1, 0, 1, 0, M, m1, m2, m3), complex(0.0, 0.0));
    expect_close(amp.amp_PW(s, 1, -1, 0, 2, 0, 2, 0, M, m1, m2, m3),
                 (1.0 / 3) * amp.thatIL(s, 2, 0), 1e-14);
    // P wave: no s-channel isospin coefficient for (1, -1, 0); in the order (-1, 0, 1)
    // it is -1/2 with the threshold factor of that pair.
    EXPECT_EQ(amp.amp_PW(s, 1, -1, 0, 1, 1, 1, 1, M, m1, m2, m3), complex(0.0, 0.0));
    expect_close(amp.amp_PW(s, -1, 0, 1, 1, 1, 1, 1, M, m2, m3, m1),
                 -0.5 * ref::threshold(s, m2, m3, m1, 1) * amp.thatIL(s, 1, 1), 1e-12);
}

// Exchanging the charged pions (x -> -x) leaves the amplitude unchanged (C symmetry).
TEST_F(TwobodyAmpTest, ChargedPionExchangeSymmetry)
{
    param_space table;
    const double values[3][4] = {{1.0, 0.0, 0.35, 0.0}, {0.0, 0.8, 0.0, 0.4},
                                 {-0.45, 0.0, 0.12, 0.0}};
    for (int I = 0; I < 3; ++I) {
        for (int L = 0; L < 4; ++L) table.a[I][L] = values[I][L];
    }
    int checked = 0;
    for (int i = 1; i <= 9; ++i) {
        for (int j = -9; j <= 9; ++j) {
            const double x = 0.1 * i;
            const double y = 0.1 * j;
            SCOPED_TRACE(testing::Message() << "x=" << x << " y=" << y);
            const complex A = amp.amp_xy(x, y, 1, -1, 0, 2, 3, M, m1, m2, m3, &table);
            const complex B = amp.amp_xy(-x, y, 1, -1, 0, 2, 3, M, m1, m2, m3, &table);
            expect_close(A, B, 1e-12);
            checked += A != complex(0.0, 0.0);
        }
    }
    EXPECT_GT(checked, 50);
}

// amp_xy is linear in the coefficients and reads each entry's own cell.
TEST_F(TwobodyAmpTest, CoefficientOfEachEntry)
{
    const Point p = {0.25, -0.4};
    const Invariants v = dalitz_map(p.x, p.y, M, m1, m2, m3);
    const int entries[][2] = {{0, 0}, {0, 2}, {1, 1}, {1, 3}, {2, 0}, {2, 2}};
    for (const auto& e : entries) {
        SCOPED_TRACE(testing::Message() << "I=" << e[0] << " L=" << e[1]);
        param_space table;
        table.a[e[0]][e[1]] = 2.5;
        const complex A = amp.amp_xy(p.x, p.y, 1, -1, 0, 2, 3, M, m1, m2, m3, &table);
        expect_close(A, 2.5 * by_hand(v, e[0], e[1]), 1e-10);
    }
    param_space empty;
    EXPECT_EQ(amp.amp_xy(p.x, p.y, 1, -1, 0, 2, 3, M, m1, m2, m3, &empty), complex(0.0, 0.0));
    EXPECT_EQ(amp.allamp(v.s, v.t, 1, -1, 0, 2, 3, M, m1, m2, m3, &empty), complex(0.0, 0.0));
}

// Entries with L = 4, 5 have no cell in the 4 x 4 table: they count with coefficient 0
// instead of reading the next row.
TEST_F(TwobodyAmpTest, EntriesBeyondTheTableCountZero)
{
    {
        StdoutCapture quiet;
        amp.parameterspace(1, -1, 0, 2, 5);
    }
    ASSERT_EQ(amp.npar, 9);
    param_space ones;
    for (auto& row : ones.a) {
        for (double& cell : row) cell = 1.0;
    }
    for (const Point p : inside_points) {
        SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y);
        const Invariants v = dalitz_map(p.x, p.y, M, m1, m2, m3);
        complex expected(0.0, 0.0);
        const int within[][2] = {{0, 0}, {0, 2}, {1, 1}, {1, 3}, {2, 0}, {2, 2}};
        for (const auto& e : within) expected += by_hand(v, e[0], e[1]);
        expect_close(amp.amp_xy(p.x, p.y, 1, -1, 0, 2, 5, M, m1, m2, m3, &ones), expected,
                     1e-10);
    }
}

TEST_F(TwobodyAmpTest, WholeAmplitudeZeros)
{
    param_space ones;
    for (auto& row : ones.a) {
        for (double& cell : row) cell = 1.0;
    }
    for (const Point p : std::vector<Point>{{1, 0}, {0, 1}, {-4, 1}, {0.95, -0.95}}) {
        SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y);
        EXPECT_EQ(amp.amp_xy(p.x, p.y, 1, -1, 0, 2, 3, M, m1, m2, m3, &ones), complex(0.0, 0.0));
    }
    // Empty parameter space (negative bound): zero inside the region too.
    {
        StdoutCapture quiet;
        amp.parameterspace(1, -1, 0, -1, 2);
    }
    EXPECT_EQ(amp.amp_xy(0.2, -0.3, 1, -1, 0, -1, 2, M, m1, m2, m3, &ones), complex(0.0, 0.0));
}

// The corner (0, -1) of the plot, where the s-channel pair has its largest mass and
// the spectator is at rest, passes the region test by rounding; its amplitude is the
// limit of the values from inside (the s-channel cosine is undefined there).
TEST_F(TwobodyAmpTest, TopCornerIsTheLimitFromInside)
{
    param_space ones;
    for (auto& row : ones.a) {
        for (double& cell : row) cell = 1.0;
    }
    const complex corner = amp.amp_xy(0, -1, 1, -1, 0, 2, 3, M, m1, m2, m3, &ones);
    const complex near = amp.amp_xy(0, -1 + 1e-8, 1, -1, 0, 2, 3, M, m1, m2, m3, &ones);
    EXPECT_GT(std::abs(corner), 0.0);
    expect_close(corner, near, 1e-4);
}

// allamp is the sum without the mapping: the same value at the mapped invariants.
TEST_F(TwobodyAmpTest, AllampAtMappedInvariants)
{
    param_space table;
    table.a[0][0] = 1.0;
    table.a[1][1] = 0.8;
    table.a[2][2] = -0.3;
    for (const Point p : inside_points) {
        SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y);
        const Invariants v = dalitz_map(p.x, p.y, M, m1, m2, m3);
        const complex expected =
            1.0 * by_hand(v, 0, 0) + 0.8 * by_hand(v, 1, 1) - 0.3 * by_hand(v, 2, 2);
        expect_close(amp.allamp(v.s, v.t, 1, -1, 0, 2, 3, M, m1, m2, m3, &table), expected,
                     1e-10);
    }
}

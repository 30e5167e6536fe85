// Dalitz mapping, region test and channel cosines against rest-frame kinematics.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/twobody/kinematics_reference.h"
#include "twobody/dalitz.h"

namespace {

using ref::M;
using ref::m1;
using ref::m2;
using ref::m3;

const double Sigma = M * M + m1 * m1 + m2 * m2 + m3 * m3;
const double Q = M - m1 - m2 - m3;

Invariants map(double x, double y) { return dalitz_map(x, y, M, m1, m2, m3); }

double G(const Invariants& v) { return kibble(v.s, v.t, v.u, M, m1, m2, m3); }

struct Point {
    double x, y;
};

}  // namespace

// y = -1 is the top of the s range, (M - m3)^2, for every x; y = 1 is 4MQ/3 below it.
TEST(DalitzMap, SEndsOfTheYRange)
{
    for (double x : {-1.0, -0.3, 0.0, 0.7}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(map(x, -1).s, (M - m3) * (M - m3));
        EXPECT_NEAR(map(x, 1).s, (M - m3) * (M - m3) - 4 * M * Q / 3, 1e-15);
    }
}

// At x = 0 the charged pions share the energy: t = u exactly; t + u never depends on x,
// and t - u grows linearly with slope 2 Q M / sqrt(3).
TEST(DalitzMap, TAndUAtFixedY)
{
    for (double y : {-1.0, -0.55, 0.0, 0.35, 1.0}) {
        SCOPED_TRACE(y);
        const Invariants centre = map(0, y);
        EXPECT_EQ(centre.t, centre.u);
        for (double x : {-0.8, 0.25, 1.0}) {
            const Invariants v = map(x, y);
            EXPECT_NEAR(v.t + v.u, Sigma - v.s, 1e-15);
            EXPECT_NEAR(v.t - v.u, 2 * Q * M / std::sqrt(3.0) * x, 1e-15);
            EXPECT_EQ(v.s, centre.s);
        }
    }
}

// Inside/outside: the physical region is |cos theta_13| < 1 in the (12) frame with s
// between its thresholds; G > 0 must agree away from the boundary.
TEST(DalitzRegion, AgreesWithRestFrameCosine)
{
    int inside = 0;
    for (int i = -20; i <= 20; ++i) {
        for (int j = -20; j <= 20; ++j) {
            if (j == -20) continue;  // y = -1: s at its upper end, G = 0 up to rounding
            const double x = i * 0.05;
            const double y = j * 0.05;
            const Invariants v = map(x, y);
            bool physical = false;
            if (v.s > (m1 + m2) * (m1 + m2) && v.s < (M - m3) * (M - m3)) {
                const double c = ref::z_s(v.s, v.t, v.u);
                if (std::fabs(std::fabs(c) - 1) < 1e-9) continue;  // on the boundary
                physical = std::fabs(c) < 1;
            }
            SCOPED_TRACE(testing::Message() << "x=" << x << " y=" << y);
            EXPECT_EQ(G(v) > 0, physical);
            inside += physical;
        }
    }
    EXPECT_GT(inside, 100);
}

TEST(DalitzRegion, NamedPoints)
{
    struct Row {
        double x, y;
        bool inside;
    };
    const std::vector<Row> rows = {
        {0, 0, true}, {0.5, 0.5, true}, {-0.5, 0.5, true}, {0, -0.9, true},
        {1, 0, false}, {0, 1, false}, {-1, 0, false}, {0.9, 0.9, false}, {0, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "x=" << r.x << " y=" << r.y);
        EXPECT_EQ(G(map(r.x, r.y)) > 0, r.inside);
    }
    EXPECT_LT(map(0, 1).s, 0.0);
    EXPECT_FALSE(kibble(NAN, 0.1, 0.1, M, m1, m2, m3) > 0);
}

// G equals lambda(s; M, m3) lambda(s; m1, m2) (1 - z^2) / (4 s) with the rest-frame
// cosine z: s |p1|^2 |p3|^2 sin^2 theta, up to a factor 4.
TEST(DalitzRegion, KibbleFromRestFrame)
{
    for (const Point p : std::vector<Point>{{0, 0}, {0.3, -0.5}, {-0.6, 0.2}, {0.1, 0.6},
                                            {-0.6, -0.5}, {0.8, 0.5}}) {
        SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y);
        const Invariants v = map(p.x, p.y);
        const double z = ref::z_s(v.s, v.t, v.u);
        const double expected =
            ref::kallen(v.s, M, m3) * ref::kallen(v.s, m1, m2) * (1 - z * z) / (4 * v.s);
        EXPECT_NEAR(G(v), expected, 1e-13);
    }
}

// The three cosines against the angles of the pair rest frames, inside the region.
TEST(ChannelCosines, MatchRestFrameAngles)
{
    for (const Point p : std::vector<Point>{{0, 0}, {0.3, -0.5}, {-0.6, 0.2}, {0.1, 0.6},
                                            {0.45, 0.1}, {-0.2, -0.85}, {0.4, -0.5}}) {
        SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y);
        const Invariants v = map(p.x, p.y);
        ASSERT_GT(G(v), 0);
        double z[3];
        ASSERT_TRUE(channel_cosines(v.s, v.t, v.u, M, m1, m2, m3, z));
        EXPECT_NEAR(z[0], ref::z_s(v.s, v.t, v.u), 1e-11);
        EXPECT_NEAR(z[1], ref::z_t(v.s, v.t, v.u), 1e-11);
        EXPECT_NEAR(z[2], ref::z_u(v.s, v.t, v.u), 1e-11);
    }
}

// With equal charged masses, at x = 0 swapping pions 1 and 2 maps the t channel onto
// the u channel with the spectator direction reversed: z_u = -z_t; z_s = 0.
TEST(ChannelCosines, ChargeSymmetryAtXZero)
{
    for (double y : {-0.8, -0.2, 0.4, 0.7}) {
        SCOPED_TRACE(y);
        const Invariants v = map(0, y);
        double z[3];
        ASSERT_TRUE(channel_cosines(v.s, v.t, v.u, M, m1, m2, m3, z));
        EXPECT_NEAR(z[0], 0.0, 1e-14);
        EXPECT_NEAR(z[2], -z[1], 1e-14);
    }
}

namespace {

// Invariants of a point with z_s = zs exactly in exact arithmetic, at the given s.
Invariants with_z_s(double s, double zs)
{
    const double B = (M * M + s - m3 * m3) * (s + m1 * m1 - m2 * m2);
    const double D = std::sqrt(ref::kallen(s, M, m3)) * std::sqrt(ref::kallen(s, m1, m2));
    Invariants v;
    v.s = s;
    v.t = M * M + m1 * m1 - (B - zs * D) / (2 * s);
    v.u = Sigma - v.s - v.t;
    return v;
}

}  // namespace

// Clamp rule: a cosine at most 1e-6 beyond +-1 is rounding and clamped, one further out
// makes the point unusable. Points just outside the s-channel boundary (z_s slightly
// beyond +-1) push the other two cosines out as well; the rule is checked against the
// rest-frame cosines of all three channels.
TEST(ChannelCosines, ClampOnlyRoundingExcess)
{
    int clamped = 0;
    int refused = 0;
    for (double s : {0.2, 0.3, 0.45}) {
        for (double zs : {1 + 1e-12, 1 + 1e-9, 1 + 5e-8, 1 + 5e-7, 1 + 1e-5, -1 - 1e-9,
                          -1 - 5e-7, 0.999, -0.3, 1.5}) {
            SCOPED_TRACE(testing::Message() << "s=" << s << " z_s=" << zs);
            const Invariants v = with_z_s(s, zs);
            const double reference[3] = {ref::z_s(v.s, v.t, v.u), ref::z_t(v.s, v.t, v.u),
                                         ref::z_u(v.s, v.t, v.u)};
            bool expect_usable = true;
            bool near_threshold = false;
            for (double r : reference) {
                const double excess = std::fabs(r) - 1;
                if (!(excess <= 1e-6)) expect_usable = false;
                if (std::fabs(excess - 1e-6) < 1e-8) near_threshold = true;
            }
            if (near_threshold) continue;
            double z[3];
            const bool usable = channel_cosines(v.s, v.t, v.u, M, m1, m2, m3, z);
            EXPECT_EQ(usable, expect_usable);
            if (!usable) {
                ++refused;
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                const double expected = std::fmax(-1.0, std::fmin(1.0, reference[k]));
                EXPECT_NEAR(z[k], expected, 1e-9) << "channel " << k;
                EXPECT_LE(std::fabs(z[k]), 1.0) << "channel " << k;
                if (std::fabs(reference[k]) > 1 + 1e-10) {
                    EXPECT_EQ(std::fabs(z[k]), 1.0) << "channel " << k;
                    ++clamped;
                }
            }
        }
    }
    EXPECT_GT(clamped, 0);
    EXPECT_GT(refused, 0);
}

// Points that a Legendre polynomial must never see: crossed-channel points with G > 0,
// NaN input.
TEST(ChannelCosines, RefusesCrossedAndUndefinedPoints)
{
    const std::vector<Point> crossed = {{-4, 1}, {4, 1.5}, {-3, 2}, {0, -4}, {0, -6}};
    for (const Point p : crossed) {
        SCOPED_TRACE(testing::Message() << "x=" << p.x << " y=" << p.y);
        const Invariants v = map(p.x, p.y);
        EXPECT_GT(G(v), 0);
        double z[3];
        EXPECT_FALSE(channel_cosines(v.s, v.t, v.u, M, m1, m2, m3, z));
    }
    double z[3];
    EXPECT_FALSE(channel_cosines(NAN, 0.1, 0.1, M, m1, m2, m3, z));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(channel_cosines(0.2, inf, -inf, M, m1, m2, m3, z));
}

// At the top of the s range (y = -1) the Kallen factor lambda(s; M, m3) vanishes: the
// s-channel cosine is undefined (infinite) and is taken as 1, the t- and u-channel
// cosines stay the ordinary ones. Only the corner x = 0 is a decay point; beside it
// the t- and u-channel cosines are really outside [-1, 1].
TEST(ChannelCosines, VanishingKallenFactorGivesUnitCosine)
{
    const Invariants top = map(0, -1);
    EXPECT_GT(G(top), 0);  // passes the region test by rounding
    double z[3];
    ASSERT_TRUE(channel_cosines(top.s, top.t, top.u, M, m1, m2, m3, z));
    EXPECT_EQ(z[0], 1.0);
    const Invariants below = map(0, -1 + 1e-9);
    double zb[3];
    ASSERT_TRUE(channel_cosines(below.s, below.t, below.u, M, m1, m2, m3, zb));
    EXPECT_NEAR(z[1], zb[1], 1e-6);
    EXPECT_NEAR(z[2], zb[2], 1e-6);
    for (double x : {0.3, -0.6}) {
        SCOPED_TRACE(x);
        const Invariants beside = map(x, -1);
        EXPECT_FALSE(channel_cosines(beside.s, beside.t, beside.u, M, m1, m2, m3, z));
    }
}

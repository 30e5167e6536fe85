// Partial waves on the whole real axis: unitarity and the link to the phase shifts
// in the physical region, zero above 1.42 GeV, the continuation below threshold,
// its continuity at threshold and at s = 0, and the values stated for the system.
#include <vector>

#include "tests/pipi/pipi_fixture.h"

namespace {

using Wave = std::complex<double> (PipiAmp::*)(double) const;
using Method = double (PipiAmp::*)(double) const;

struct WaveRow {
    const char* name;
    Wave t;
    Method delta;
    Method eta;
    double elastic_end;  // sqrt(s) up to which eta = 1
    int entry;           // a table entry of its low-energy formula
};

const WaveRow kWaves[] = {
    {"t00", &PipiAmp::t00, &PipiAmp::delta00, &PipiAmp::eta00, 0.992, 0},
    {"t11", &PipiAmp::t11, &PipiAmp::delta11, &PipiAmp::eta11, 0.992, 4},
    {"t20", &PipiAmp::t20, &PipiAmp::delta20, &PipiAmp::eta20, 0.992, 8},
    {"t02", &PipiAmp::t02, &PipiAmp::delta02, &PipiAmp::eta02, 1.05, 6},
    {"t22", &PipiAmp::t22, &PipiAmp::delta22, &PipiAmp::eta22, 1.05, 10},
};

const double kPi = 3.141592653589793;

}  // namespace

using PartialWaveTest = PipiTest;

TEST_F(PartialWaveTest, ElasticUnitarity)
{
    const double e_th = 2.0 * amp.mpi;
    for (const WaveRow& w : kWaves) {
        for (int i = 1; i <= 500; ++i) {
            const double e = e_th + (w.elastic_end - e_th) * i / 500.0;
            const double s = e * e;
            SCOPED_TRACE(::testing::Message() << w.name << " sqrt(s) = " << e);
            const complex t = (amp.*w.t)(s);
            const double sig = sigma(s);
            // Im t = (1 - cos 2 delta)/(2 sigma) carries an absolute rounding of eps/sigma.
            const double tol = 1e-13 * (std::abs(t) + sig * std::norm(t)) + 1e-15 / sig;
            EXPECT_NEAR(t.imag(), sig * std::norm(t), tol);
            EXPECT_NEAR(std::abs(1.0 + 2.0 * complex(0.0, 1.0) * sig * t), 1.0, 1e-13);
        }
    }
}

TEST_F(PartialWaveTest, PhysicalRegionIsEtaTimesPhaseFactor)
{
    // 1 + 2i sigma t = eta exp(2i delta), delta in degrees, on the whole physical region.
    const double e_th = 2.0 * amp.mpi;
    for (const WaveRow& w : kWaves) {
        for (int i = 1; i <= 700; ++i) {
            const double e = e_th + (1.42 - e_th) * i / 700.0;
            const double s = e * e;
            SCOPED_TRACE(::testing::Message() << w.name << " sqrt(s) = " << e);
            const complex S = 1.0 + 2.0 * complex(0.0, 1.0) * sigma(s) * (amp.*w.t)(s);
            const complex expected =
                std::polar((amp.*w.eta)(s), 2.0 * (amp.*w.delta)(s) * kPi / 180.0);
            EXPECT_NEAR(S.real(), expected.real(), 1e-12);
            EXPECT_NEAR(S.imag(), expected.imag(), 1e-12);
        }
    }
}

TEST_F(PartialWaveTest, ZeroAbove142PhysicalAt142)
{
    const double s142 = 1.42 * 1.42;
    for (const WaveRow& w : kWaves) {
        SCOPED_TRACE(w.name);
        for (double s : {s142 * (1.0 + 1e-12), 2.5, 50.0}) {
            const complex t = (amp.*w.t)(s);
            EXPECT_EQ(t.real(), 0.0);
            EXPECT_EQ(t.imag(), 0.0);
        }
        EXPECT_NE((amp.*w.t)(s142), complex(0.0, 0.0));
    }
}

TEST_F(PartialWaveTest, StatedValuesAtThresholdAndNegativeS)
{
    const double th = threshold();
    struct Row {
        const char* name;
        Wave t;
        double s;
        complex expected;
        double tol_re;
        double tol_im;
    } rows[] = {
        {"t00 below", &PipiAmp::t00, th * (1.0 - 1e-6), {0.21739, 0.0}, 5e-6, 1e-15},
        {"t00 above", &PipiAmp::t00, th * (1.0 + 1e-6), {0.21744, 0.0000473}, 5e-6, 5e-8},
        {"t02 below", &PipiAmp::t02, th * (1.0 - 1e-6), {-0.05219, 0.0}, 5e-6, 1e-15},
        {"t02 above", &PipiAmp::t02, th * (1.0 + 1e-6), {-0.05219, 0.0}, 5e-6, 5e-6},
        {"t00 at -0.1", &PipiAmp::t00, -0.1, {-0.52483, -0.11873}, 5e-6, 5e-6},
        {"t02 at -0.1", &PipiAmp::t02, -0.1, {0.10915, -0.17830}, 5e-6, 5e-6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex t = (amp.*row.t)(row.s);
        EXPECT_NEAR(t.real(), row.expected.real(), row.tol_re);
        EXPECT_NEAR(t.imag(), row.expected.imag(), row.tol_im);
    }
}

TEST_F(PartialWaveTest, DWavesAtThresholdAreTinyAndContinuous)
{
    const double th = threshold();
    struct Row {
        const char* name;
        Wave t;
        double lo;
        double hi;
    } rows[] = {
        {"t20", &PipiAmp::t20, 1e-16, 1e-14},
        {"t22", &PipiAmp::t22, 1e-17, 1e-15},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex below = (amp.*row.t)(th * (1.0 - 1e-6));
        const complex above = (amp.*row.t)(th * (1.0 + 1e-6));
        EXPECT_GT(below.real(), row.lo);
        EXPECT_LT(below.real(), row.hi);
        EXPECT_NEAR(above.real(), below.real(), 1e-5 * below.real());
    }
}

TEST_F(PartialWaveTest, ContinuousAcrossThresholdAllWaves)
{
    // Near threshold t depends on s through sigma ~ sqrt(s/(4 mpi^2) - 1) (S-waves:
    // t = 1/(sigma cot delta - i sigma)) or vanishes like k^(2L): the gap between
    // s = 4 mpi^2 (1 -+ eps) closes like sqrt(eps) or faster.
    const double th = threshold();
    for (const WaveRow& w : kWaves) {
        SCOPED_TRACE(w.name);
        for (double eps : {1e-6, 1e-8, 1e-10, 1e-12}) {
            SCOPED_TRACE(::testing::Message() << "eps = " << eps);
            const complex below = (amp.*w.t)(th * (1.0 - eps));
            const complex above = (amp.*w.t)(th * (1.0 + eps));
            EXPECT_LT(std::abs(above - below), 0.2 * std::sqrt(eps));
        }
    }
}

TEST_F(PartialWaveTest, RealBetweenZeroAndThreshold)
{
    const double th = threshold();
    for (int i = 1; i < 1000; ++i) {
        const double s = th * i / 1000.0;
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_EQ(amp.t00(s).imag(), 0.0);
        EXPECT_EQ(amp.t11(s).imag(), 0.0);
        EXPECT_EQ(amp.t02(s).imag(), 0.0);
        // t20, t22: only the residue of the complex fourth power of the imaginary kc.
        const complex t20 = amp.t20(s);
        const complex t22 = amp.t22(s);
        EXPECT_LE(std::fabs(t20.imag()), 1e-15 * std::fabs(t20.real()));
        EXPECT_LE(std::fabs(t22.imag()), 1e-15 * std::fabs(t22.real()));
        EXPECT_LE(std::fabs(t22.imag()), 1e-17);
    }
}

TEST_F(PartialWaveTest, ComplexForNegativeS)
{
    for (const WaveRow& w : kWaves) {
        SCOPED_TRACE(w.name);
        for (double s : {-0.01, -0.3, -1.0}) {
            const complex t = (amp.*w.t)(s);
            EXPECT_TRUE(is_finite(t));
            EXPECT_NE(t.imag(), 0.0);
        }
    }
}

TEST_F(PartialWaveTest, TableChangeActsBelowThresholdAtOnce)
{
    const double th = threshold();
    for (const WaveRow& w : kWaves) {
        for (double s : {0.3 * th, 0.8 * th, -0.2}) {
            SCOPED_TRACE(::testing::Message() << w.name << " entry " << w.entry << " s = " << s);
            const complex before = (amp.*w.t)(s);
            amp.setarraypipi(w.entry);
            const complex after = (amp.*w.t)(s);
            amp.setarraypipidefault();
            EXPECT_NE(after, before);
            EXPECT_EQ((amp.*w.t)(s), before);
        }
    }
}

TEST_F(PartialWaveTest, ValuesAtTheSingularPointsAreTheLimits)
{
    const double th = threshold();
    const double sZ0 = amp.mpi * amp.mpi / 2.0;
    const double sZ2 = 2.0 * amp.mpi * amp.mpi;
    struct Row {
        const char* name;
        Wave t;
        double s;
        double h;    // relative (or absolute at s = 0) distance of the neighbours
        double tol;  // distance allowed between the value and its neighbours
    } rows[] = {
        {"t00 threshold", &PipiAmp::t00, th, 1e-12, 1e-6},
        {"t11 threshold", &PipiAmp::t11, th, 1e-12, 1e-12},
        {"t20 threshold", &PipiAmp::t20, th, 1e-12, 1e-12},
        {"t02 threshold", &PipiAmp::t02, th, 1e-12, 1e-6},
        {"t22 threshold", &PipiAmp::t22, th, 1e-12, 1e-12},
        {"t00 Adler zero", &PipiAmp::t00, sZ0, 1e-10, 1e-9},
        {"t02 Adler zero", &PipiAmp::t02, sZ2, 1e-10, 1e-9},
        {"t00 s=0", &PipiAmp::t00, 0.0, 1e-16, 1e-7},
        {"t11 s=0", &PipiAmp::t11, 0.0, 1e-16, 1e-7},
        {"t20 s=0", &PipiAmp::t20, 0.0, 1e-16, 1e-7},
        {"t02 s=0", &PipiAmp::t02, 0.0, 1e-16, 1e-7},
        {"t22 s=0", &PipiAmp::t22, 0.0, 1e-16, 1e-7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex at = (amp.*row.t)(row.s);
        ASSERT_TRUE(is_finite(at));
        const double lo = row.s == 0.0 ? -row.h : row.s * (1.0 - row.h);
        const double hi = row.s == 0.0 ? row.h : row.s * (1.0 + row.h);
        EXPECT_LT(std::abs((amp.*row.t)(lo) - at), row.tol);
        EXPECT_LT(std::abs((amp.*row.t)(hi) - at), row.tol);
    }
    // -0.0 is s = 0.
    for (const WaveRow& w : kWaves) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ((amp.*w.t)(-0.0), (amp.*w.t)(0.0));
    }
}

TEST_F(PartialWaveTest, SZeroLimitsOfTheSWaveAndPWave)
{
    // At s = 0 the 1/sqrt(s) term of cot(delta) cancels against i sigma, leaving
    // t = 1/(A(0) Q(w = -1)): A = mpi^2/(s - mpi^2/2) -> -2 for t00, and
    // A = (mrho^2 - s)/kc^2 -> -mrho^2/mpi^2 for t11; Q the polynomial at w = -1.
    const double Q00 = amp.getarraypipi(0) - amp.getarraypipi(1) + amp.getarraypipi(2) -
                       amp.getarraypipi(3);
    const double Q11 = amp.getarraypipi(4) - amp.getarraypipi(5);
    const double t00_0 = 1.0 / (-2.0 * Q00);
    const double t11_0 = -amp.mpi * amp.mpi / (amp.mrho * amp.mrho * Q11);
    EXPECT_NEAR(amp.t00(0.0).real(), t00_0, 1e-15);
    EXPECT_NEAR(amp.t11(0.0).real(), t11_0, 1e-15);
    // The continuation tends to these values from both sides.
    for (double s : {1e-12, -1e-12}) {
        SCOPED_TRACE(::testing::Message() << "s = " << s);
        EXPECT_NEAR(std::abs(amp.t00(s) - t00_0), 0.0, 1e-5);
        EXPECT_NEAR(std::abs(amp.t11(s) - t11_0), 0.0, 1e-5);
    }
}

TEST_F(PartialWaveTest, FiniteOnTheWholeAxis)
{
    std::vector<double> points;
    for (int i = 0; i <= 20000; ++i) points.push_back(-3.0 + 6.0 * i / 20000.0);
    const double th = threshold();
    const double special[] = {0.0,
                              -0.0,
                              th,
                              amp.mpi * amp.mpi / 2.0,
                              2.0 * amp.mpi * amp.mpi,
                              amp.sA0,
                              amp.sA2,
                              amp.mrho * amp.mrho,
                              amp.mf2 * amp.mf2,
                              sKK(),
                              0.7224999999999999,
                              1.1025,
                              1.1990688004000003,
                              4.0 * (amp.mpi * amp.mpi + 0.196 * 0.196),
                              1.42 * 1.42};
    points.insert(points.end(), std::begin(special), std::end(special));
    for (double s : points) {
        for (const WaveRow& w : kWaves) {
            SCOPED_TRACE(::testing::Message() << w.name << " s = " << s);
            EXPECT_TRUE(is_finite((amp.*w.t)(s)));
        }
    }
}

TEST_F(PartialWaveTest, ContinuousAtTheBranchBoundaries)
{
    // sqrt(s) = 0.85 (S-wave branches), 2 mK (P-, D-wave branches and the K-Kbar
    // opening), 1.05 (inelasticity of the I=2 waves): the boundary value belongs to
    // the lower branch and t joins the values on either side.
    const double sM = 0.7224999999999999;
    const double sK = sKK();
    const double s105 = 1.05 * 1.05;
    struct Row {
        const char* name;
        Wave t;
        double s;
    } rows[] = {
        {"t00 0.85", &PipiAmp::t00, sM},      {"t02 0.85", &PipiAmp::t02, sM},
        {"t00 2mK", &PipiAmp::t00, sK},       {"t11 2mK", &PipiAmp::t11, sK},
        {"t20 2mK", &PipiAmp::t20, sK},       {"t02 1.05", &PipiAmp::t02, s105},
        {"t22 1.05", &PipiAmp::t22, s105},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex at = (amp.*row.t)(row.s);
        ASSERT_GT(std::abs(at), 1e-3);
        // The S-wave has a square-root cusp at the K-Kbar threshold: steps of 1e-14.
        EXPECT_LT(std::abs((amp.*row.t)(row.s * (1.0 - 1e-14)) - at), 1e-5);
        EXPECT_LT(std::abs((amp.*row.t)(row.s * (1.0 + 1e-14)) - at), 1e-5);
    }
}

TEST_F(PartialWaveTest, TableChangeInThePhysicalRegion)
{
    // The lower branches and the matched upper branches (I=0 S-wave up to 2 mK, P-wave)
    // follow the table; the fixed upper branches (I=0 S-wave from 2 mK, I=0 D-wave from
    // 2 mK, I=2 S-wave from 0.85) do not.
    struct Row {
        const char* name;
        Wave t;
        int entry;
        double s;
        bool follows;
    } rows[] = {
        {"t00 low", &PipiAmp::t00, 0, 0.4, true},
        {"t00 matched", &PipiAmp::t00, 3, 0.9, true},
        {"t00 above 2mK", &PipiAmp::t00, 0, 1.2, false},
        {"t11 low", &PipiAmp::t11, 5, 0.5, true},
        {"t11 above 2mK", &PipiAmp::t11, 4, 1.2, true},
        {"t20 low", &PipiAmp::t20, 8, 0.6, true},
        {"t20 above 2mK", &PipiAmp::t20, 8, 1.2, false},
        {"t02 low", &PipiAmp::t02, 6, 0.4, true},
        {"t02 above 0.85", &PipiAmp::t02, 7, 1.0, false},
        {"t22", &PipiAmp::t22, 12, 1.5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const complex before = (amp.*row.t)(row.s);
        amp.setarraypipi(row.entry);
        const complex after = (amp.*row.t)(row.s);
        amp.setarraypipidefault();
        if (row.follows)
            EXPECT_NE(after, before);
        else
            EXPECT_EQ(after, before);
    }
}

// Three-body amplitude assembly: where T3bhatIL takes G^ from the table, from the fit
// polynomial or gives 0, the bounds and boundary points, and the reduction to the
// two-body amplitude when G^ is the driving term.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "tests/threebody/threebody_setup.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/dalitz.h"
#include "twobody/param_space.h"
#include "twobody/twobody_amp.h"

namespace {

using complex = std::complex<double>;
const double M = 0.949;
const double mc = 0.13957;
const double m0 = 0.13498;

class AmplitudeTest : public ::testing::Test {
protected:
    ThreebodyAmp amp;
    void SetUp() override
    {
        setup_driver_grid_tables(amp);
    }
    // G^ = 1 in the component equal to the source and 0 elsewhere, in the table and in
    // the fit polynomial (constant term 1): the solution without rescattering.
    void driving_term_only()
    {
        for (int k = 1; k <= amp.npar; k++) {
            const int I = amp.Ipar[k];
            const int L = amp.Lpar[k];
            for (int n = 1; n <= amp.ngauss; n++) GLvecre_struct[I][L][I][L][n] = 1.0;
            grefitparam[I][L][I][L][0] = 1.0;
        }
    }
};

}  // namespace

// Zero at or below the first node and from (M - m_pi0)^2 up; in between t^ G^.
TEST_F(AmplitudeTest, T3bhatILRange)
{
    driving_term_only();
    const double s_top = (M - m0) * (M - m0);
    struct Row {
        double s;
        bool zero;
    };
    const Row rows[] = {{svec_struct[1], true}, {0.004, true}, {-0.1, true},
                        {0.1, false}, {0.5, false}, {0.64, false},
                        {std::nextafter(s_top, 0.0), false}, {s_top, true}, {0.7, true}};
    for (const Row& row : rows) {
        const complex got = amp.T3bhatIL(row.s, 0, 0, 0, 0, M);
        const complex expected = row.zero ? complex(0.0, 0.0) : amp.thatIL(row.s, 0, 0);
        EXPECT_NEAR(std::abs(got - expected), 0.0, 1e-13 * std::abs(expected)) << "s = " << row.s;
        if (row.zero) {
            EXPECT_EQ(got, complex(0.0, 0.0)) << "s = " << row.s;
        }
    }
}

// Up to and including sfitmin G^ is interpolated in the table (exact for a quadratic),
// above it it is the fit polynomial. Source (0, 2), component (2, 0): the source pair
// comes first in the tables, last in T3bhatIL's arguments.
TEST_F(AmplitudeTest, TableBelowSfitminPolynomialAbove)
{
    for (int k = 1; k <= amp.ngauss; k++) {
        const double s = svec_struct[k];
        GLvecre_struct[0][2][2][0][k] = 1.0 + s * s;
        GLvecim_struct[0][2][2][0][k] = 0.5 * s;
    }
    grefitparam[0][2][2][0][0] = 3.0;
    grefitparam[0][2][2][0][1] = -1.0;
    gimfitparam[0][2][2][0][0] = 0.25;
    struct Row {
        double s;
        bool table;
    };
    const Row rows[] = {{0.1, true}, {0.3, true}, {0.55, true}, {amp.sfitmin, true},
                        {std::nextafter(amp.sfitmin, 1.0), false}, {0.62, false}, {0.65, false}};
    for (const Row& row : rows) {
        const double s = row.s;
        const complex G = row.table ? complex(1.0 + s * s, 0.5 * s) : complex(3.0 - s, 0.25);
        const complex expected = amp.thatIL(s, 2, 0) * G;
        const complex got = amp.T3bhatIL(s, 2, 0, 0, 2, M);
        EXPECT_NEAR(std::abs(got - expected), 0.0, 1e-12 * std::abs(expected)) << "s = " << s;
        EXPECT_EQ(amp.T3bhatIL(s, 0, 2, 2, 0, M), complex(0.0, 0.0)) << "s = " << s;
    }
}

// Negative bounds empty the sums even with non-zero tables.
TEST_F(AmplitudeTest, NegativeBoundsGiveZero)
{
    driving_term_only();
    const Invariants v = dalitz_map(0.1, 0.2, M, mc, mc, m0);
    EXPECT_NE(amp.totamp3b(v.s, v.t, 1, -1, 0, 0, 0, 0, 0, M, mc, mc, m0), complex(0.0, 0.0));
    EXPECT_EQ(amp.totamp3b(v.s, v.t, 1, -1, 0, 0, -1, 0, 0, M, mc, mc, m0), complex(0.0, 0.0));
    EXPECT_EQ(amp.totamp3b(v.s, v.t, 1, -1, 0, -1, 0, 0, 0, M, mc, mc, m0), complex(0.0, 0.0));
    EXPECT_EQ(amp.totamp3b(v.s, v.t, 1, -1, 0, 2, 2, 1, 0, M, mc, mc, m0), complex(0.0, 0.0));
}

// y = -1 puts s at (M - m_pi0)^2, where T3bhatIL and so every s-channel term vanish;
// the plot touches that line at x = 0 only. Isospin 0 lives in the s channel alone for
// these charges: with only a[0][0] the amplitude is 0 at y = -1, not just below; the
// other entries stay finite there.
TEST_F(AmplitudeTest, TopOfThePlotHasNoSChannelTerms)
{
    driving_term_only();
    param3b_space only00;
    only00.a[0][0] = 1.0;
    param3b_space all;
    all.a[0][0] = 1.0;
    all.a[1][1] = 0.5;
    all.a[2][0] = -0.3;
    all.a[2][2] = 0.2;
    for (double x : {0.0, -0.5, 0.5}) {
        const Invariants v = dalitz_map(x, -1.0, M, mc, mc, m0);
        EXPECT_EQ(v.s, (M - m0) * (M - m0));
        for (int k = 1; k <= amp.npar; k++) {
            const int I = amp.Ipar[k];
            const int L = amp.Lpar[k];
            EXPECT_EQ(amp.T3bhatIL(v.s, I, L, I, L, M), complex(0.0, 0.0));
            EXPECT_EQ(amp.amp_PW_3b(v.s, 1, -1, 0, I, L, I, L, M, mc, mc, m0), complex(0.0, 0.0));
        }
        EXPECT_EQ(amp.amp_xy_3b(x, -1.0, 1, -1, 0, 2, 2, M, mc, mc, m0, &only00), complex(0.0, 0.0))
            << "x = " << x;
        if (x == 0.0) {
            EXPECT_NE(amp.amp_xy_3b(x, -0.99, 1, -1, 0, 2, 2, M, mc, mc, m0, &only00), complex(0.0, 0.0));
        }
        const complex A = amp.amp_xy_3b(x, -1.0, 1, -1, 0, 2, 2, M, mc, mc, m0, &all);
        EXPECT_TRUE(std::isfinite(A.real()) && std::isfinite(A.imag())) << "x = " << x;
    }
}

// With G^ equal to its driving term (no three-body rescattering) every component but
// the source drops out and t^ G^ = t^: the three-body amplitude is the two-body one.
// The second charge order gives the s channel an I = 1 term (the drivers' order has
// none), which carries the sign (-1)^I.
TEST_F(AmplitudeTest, ReducesToTheTwoBodyAmplitudeWithoutRescattering)
{
    driving_term_only();
    TwobodyAmp two;
    set_pipi_constants(two);
    two.parameterspace(1, -1, 0, 2, 2);
    param_space a2;
    param3b_space a3;
    const double coef[3][3] = {{1.0, 0.0, 0.4}, {0.0, -0.7, 0.0}, {0.25, 0.0, 1.5}};
    for (int I = 0; I <= 2; I++) {
        for (int L = 0; L <= 2; L++) {
            a2.a[I][L] = coef[I][L];
            a3.a[I][L] = coef[I][L];
        }
    }
    const int charges[2][3] = {{1, -1, 0}, {0, 1, -1}};
    ASSERT_NE(amp.IS_coef(1, 0, 1, -1), 0.0);
    const double points[][2] = {{0.0, 0.0}, {0.5, 0.5}, {-0.3, 0.2}, {0.2, -0.8},
                                {-0.5, -0.5}, {0.4, -0.3}, {0.0, -0.99}};
    for (const auto& c : charges) {
        for (const auto& p : points) {
            const complex A2 = two.amp_xy(p[0], p[1], c[0], c[1], c[2], 2, 2, M, mc, mc, m0, &a2);
            const complex A3 = amp.amp_xy_3b(p[0], p[1], c[0], c[1], c[2], 2, 2, M, mc, mc, m0, &a3);
            ASSERT_GT(std::abs(A2), 0.0) << "(" << p[0] << ", " << p[1] << ")";
            EXPECT_NEAR(std::abs(A3 - A2), 0.0, 1e-12 * std::abs(A2))
                << "charges " << c[0] << c[1] << c[2] << " (" << p[0] << ", " << p[1] << ")";
        }
    }
    // Outside the region both are 0.
    EXPECT_EQ(amp.amp_xy_3b(1.0, 0.0, 1, -1, 0, 2, 2, M, mc, mc, m0, &a3), complex(0.0, 0.0));
}

// The entry (I, L) of the sum selects the source of G^ and every component (i, j)
// contributes with its own isospin coefficients and pi-pi amplitude: G^ only in the
// component (2, 0) of the source (0, 0) and in the component (0, 0) of the source (2, 0),
// constant in the table and in the fit, with different values. For the charges
// (1, -1, 0) the S-wave isospin coefficients in the s, t, u orders are -1/3, 0, 0
// (I = 0) and 1/3, -1/2, -1/2 (I = 2); P_0 = 1 and the threshold factor is 1.
TEST_F(AmplitudeTest, EntrySelectsTheSourceAndSumsItsComponents)
{
    const complex G02(2.0, 0.5);   // source (0, 0), component (2, 0)
    const complex G20(-3.0, 1.0);  // source (2, 0), component (0, 0)
    for (int k = 1; k <= amp.ngauss; k++) {
        GLvecre_struct[0][0][2][0][k] = G02.real();
        GLvecim_struct[0][0][2][0][k] = G02.imag();
        GLvecre_struct[2][0][0][0][k] = G20.real();
        GLvecim_struct[2][0][0][0][k] = G20.imag();
    }
    grefitparam[0][0][2][0][0] = G02.real();
    gimfitparam[0][0][2][0][0] = G02.imag();
    grefitparam[2][0][0][0][0] = G20.real();
    gimfitparam[2][0][0][0][0] = G20.imag();
    // Inside the plot; the last two have s above sfitmin (G^ from the fit there).
    const double points[][2] = {{0.0, 0.0}, {0.4, -0.3}, {-0.3, 0.5}, {0.0, -0.95}, {0.2, -0.9}};
    int from_fit = 0;
    for (const auto& p : points) {
        const Invariants v = dalitz_map(p[0], p[1], M, mc, mc, m0);
        ASSERT_GT(kibble(v.s, v.t, v.u, M, mc, mc, m0), 0.0);
        from_fit += v.s > amp.sfitmin;
        const complex expected00 = (1.0 / 3.0) * amp.thatIL(v.s, 2, 0) * G02
                                   - 0.5 * amp.thatIL(v.t, 2, 0) * G02
                                   - 0.5 * amp.thatIL(v.u, 2, 0) * G02;
        const complex expected20 = (-1.0 / 3.0) * amp.thatIL(v.s, 0, 0) * G20;
        const complex got00 = amp.totamp3b(v.s, v.t, 1, -1, 0, 2, 2, 0, 0, M, mc, mc, m0);
        const complex got20 = amp.totamp3b(v.s, v.t, 1, -1, 0, 2, 2, 2, 0, M, mc, mc, m0);
        EXPECT_NEAR(std::abs(got00 - expected00), 0.0, 1e-12 * std::abs(expected00))
            << "(" << p[0] << ", " << p[1] << ")";
        EXPECT_NEAR(std::abs(got20 - expected20), 0.0, 1e-12 * std::abs(expected20))
            << "(" << p[0] << ", " << p[1] << ")";
        // Sources without G^ contribute nothing.
        EXPECT_EQ(amp.totamp3b(v.s, v.t, 1, -1, 0, 2, 2, 1, 1, M, mc, mc, m0), complex(0.0, 0.0));
    }
    EXPECT_EQ(from_fit, 2);
}

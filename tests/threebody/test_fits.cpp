// Weighted polynomial fits of the tail of G^: window, nodes used, exact polynomials,
// values that cannot be weighted and windows too small to fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "tests/threebody/threebody_setup.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"

namespace {

// Degree-4 polynomials (nfit = 5 terms) for the real and imaginary parts.
double P(double s) { return 1.3 - 0.7 * s + 0.4 * s * s + 0.2 * s * s * s - 0.1 * s * s * s * s; }
double Q(double s) { return 0.2 + 0.5 * s - 0.3 * s * s; }

class FitTest : public ::testing::Test {
protected:
    ThreebodyAmp amp;
    void SetUp() override
    {
        setup_driver_grid_tables(amp);
    }
    // Row [I][L][i][j] = scale (P + i Q) at every node.
    void fill(int I, int L, int i, int j, double scale)
    {
        for (int k = 1; k <= amp.ngauss; k++) {
            GLvecre_struct[I][L][i][j][k] = scale * P(svec_struct[k]);
            GLvecim_struct[I][L][i][j][k] = scale * Q(svec_struct[k]);
        }
    }
    // Largest relative deviation of the fitted polynomial from scale (P + i Q) over the
    // window nodes 495..552 and a few points up to the end of the plot.
    double fit_error(int I, int L, int i, int j, double scale)
    {
        double worst = 0.0;
        auto check = [&](double s) {
            const std::complex<double> g = amp.GILfit(I, L, i, j, s);
            worst = std::max(worst, std::abs(g.real() - scale * P(s)) / std::abs(scale * P(s)));
            worst = std::max(worst, std::abs(g.imag() - scale * Q(s)) / std::abs(scale * Q(s)));
        };
        for (int k = 495; k <= 552; k++) check(svec_struct[k]);
        for (double s : {0.62, 0.65, 0.66}) check(s);
        return worst;
    }
};

}  // namespace

// With the driver's grid and window the nodes strictly inside are s_495 .. s_554.
TEST_F(FitTest, WindowHoldsNodes495To554)
{
    int first = 0;
    int last = 0;
    for (int k = 1; k <= amp.ngauss; k++) {
        if (amp.sfitmax > svec_struct[k] && svec_struct[k] > amp.sfitmin) {
            if (first == 0) first = k;
            last = k;
        }
    }
    EXPECT_EQ(first, 495);
    EXPECT_EQ(last, 554);
}

// A single spoiled node moves the fit exactly when the fit uses it: 495..552 do, the
// two highest window nodes and the nodes outside do not.
TEST_F(FitTest, FitUsesNodes495To552)
{
    struct Row {
        int node;
        bool used;
    };
    const Row rows[] = {{494, false}, {495, true}, {520, true}, {552, true},
                        {553, false}, {554, false}, {555, false}};
    for (const Row& row : rows) {
        fill(0, 0, 0, 0, 1.0);
        GLvecre_struct[0][0][0][0][row.node] *= 1.5;
        GLvecim_struct[0][0][0][0][row.node] *= 1.5;
        amp.fitG(0, 0, 0, 0, 0);
        amp.fitG(0, 0, 0, 0, 1);
        const double error = fit_error(0, 0, 0, 0, 1.0);
        if (row.used) {
            EXPECT_GT(error, 1e-4) << "node " << row.node;
        } else {
            EXPECT_LT(error, 1e-9) << "node " << row.node;
        }
    }
}

// Values that are exactly a polynomial of degree below nfit are reproduced (compared
// as fitted values: the weighted Vandermonde matrix is badly conditioned), also after
// extrapolation to the end of the Dalitz plot.
TEST_F(FitTest, ExactPolynomialIsReproduced)
{
    for (double scale : {1.0, -3e-4, 250.0}) {
        fill(0, 2, 2, 0, scale);
        amp.fitG(0, 2, 2, 0, 0);
        amp.fitG(0, 2, 2, 0, 1);
        EXPECT_LT(fit_error(0, 2, 2, 0, scale), 1e-9) << "scale " << scale;
        // Source pair first: the transposed entry is untouched.
        EXPECT_EQ(amp.GILfit(2, 0, 0, 2, 0.63), std::complex<double>(0.0, 0.0));
    }
}

// A value whose weight 1/(y^2 1e-7) is not finite (y = 0, y^2 underflowing, y not
// finite) is left out of the fit; a component that vanishes in the window gets zero
// coefficients.
TEST_F(FitTest, UnweightableValuesAreLeftOut)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double bad_values[] = {0.0, 1e-170, nan};
    for (double bad : bad_values) {
        fill(1, 1, 1, 1, 1.0);
        GLvecre_struct[1][1][1][1][500] = bad;
        GLvecim_struct[1][1][1][1][530] = bad;
        amp.fitG(1, 1, 1, 1, 0);
        amp.fitG(1, 1, 1, 1, 1);
        EXPECT_LT(fit_error(1, 1, 1, 1, 1.0), 1e-9) << "value " << bad;
    }
    // All zero: the previous coefficients are replaced by zeros.
    for (int k = 1; k <= amp.ngauss; k++) {
        GLvecre_struct[1][1][1][1][k] = 0.0;
        GLvecim_struct[1][1][1][1][k] = 0.0;
    }
    amp.fitG(1, 1, 1, 1, 0);
    amp.fitG(1, 1, 1, 1, 1);
    for (int p = 0; p < 10; p++) {
        EXPECT_EQ(grefitparam[1][1][1][1][p], 0.0) << p;
        EXPECT_EQ(gimfitparam[1][1][1][1][p], 0.0) << p;
    }
}

// A window of m nodes leaves m - 2 for nfit = 5 coefficients: m = 7 is the smallest
// that fits (then exactly through the 5 nodes), m = 6 is refused, the coefficients set
// to zero and fitGit says so once.
TEST_F(FitTest, WindowWithTooFewNodes)
{
    const int first = 300;
    for (int m : {7, 6}) {
        amp.sfitmin = 0.5 * (svec_struct[first - 1] + svec_struct[first]);
        amp.sfitmax = 0.5 * (svec_struct[first + m - 1] + svec_struct[first + m]);
        fill(0, 0, 0, 0, 1.0);
        for (int p = 0; p < 5; p++) grefitparam[0][0][0][0][p] = 7.0;

        std::ostringstream captured;
        std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
        amp.fitGit(1, -1, 0, 0, 0);
        std::cout.rdbuf(old);

        if (m == 7) {
            EXPECT_EQ(captured.str(), "");
            for (int k = first; k < first + 5; k++) {
                const double s = svec_struct[k];
                EXPECT_NEAR(amp.GILfit(0, 0, 0, 0, s).real(), P(s), 1e-9 * P(s)) << "node " << k;
                EXPECT_NEAR(amp.GILfit(0, 0, 0, 0, s).imag(), Q(s), 1e-9 * Q(s)) << "node " << k;
            }
        } else {
            const std::string message = captured.str();
            EXPECT_NE(message.find("fewer than nfit + 2"), std::string::npos) << message;
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
            for (int p = 0; p < 10; p++) {
                EXPECT_EQ(grefitparam[0][0][0][0][p], 0.0) << p;
                EXPECT_EQ(gimfitparam[0][0][0][0][p], 0.0) << p;
            }
        }
    }
}

// fitGit fits every (source, component) pair of the parameter space, each with its own
// data, and no other pair.
TEST_F(FitTest, FitGitCoversEveryPairOfTheParameterSpace)
{
    const int chI[5] = {0, 0, 1, 2, 2};
    const int chL[5] = {0, 2, 1, 0, 2};
    for (int a = 0; a < 5; a++) {
        for (int b = 0; b < 5; b++) fill(chI[a], chL[a], chI[b], chL[b], 1.0 + a + 10.0 * b);
    }
    fill(0, 0, 1, 0, 1.0);
    fill(0, 1, 0, 0, 1.0);
    amp.fitGit(1, -1, 0, 2, 2);
    for (int a = 0; a < 5; a++) {
        for (int b = 0; b < 5; b++) {
            EXPECT_LT(fit_error(chI[a], chL[a], chI[b], chL[b], 1.0 + a + 10.0 * b), 1e-9)
                << "source " << a << " component " << b;
        }
    }
    for (int p = 0; p < 10; p++) {
        EXPECT_EQ(grefitparam[0][0][1][0][p], 0.0);
        EXPECT_EQ(grefitparam[0][1][0][0][p], 0.0);
    }
}

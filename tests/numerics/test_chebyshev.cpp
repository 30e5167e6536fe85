// Chebyshev interpolation of several functions at once: exact for polynomials up to its
// degree (also outside the interval), the geometric convergence of an analytic function
// inside, the continuation just beyond the interval, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include "numerics/chebyshev.h"

namespace {

using complex = std::complex<double>;

ChebyshevSeries sample(double lo, double hi, int degree, const std::vector<complex (*)(double)>& f)
{
    const std::vector<double> x = ChebyshevSeries::nodes(lo, hi, degree);
    std::vector<complex> v;
    for (double xj : x)
        for (auto g : f) v.push_back(g(xj));
    return ChebyshevSeries(lo, hi, degree, static_cast<int>(f.size()), v);
}

complex cubic(double x) { return complex(2 - x + 3 * x * x * x, -x * x); }
complex pole(double x) { return 1.0 / complex(x - 0.3, 0.05); }     // pole at 0.3 - 0.05i
complex wave(double x) { return std::exp(complex(0, 4 * x)); }

}  // namespace

TEST(Chebyshev, NodesAscendInsideTheInterval)
{
    const std::vector<double> x = ChebyshevSeries::nodes(0.5, 0.6, 8);
    ASSERT_EQ(x.size(), 9u);
    for (std::size_t j = 0; j < x.size(); ++j) {
        EXPECT_GT(x[j], 0.5);
        EXPECT_LT(x[j], 0.6);
        if (j > 0) {
            EXPECT_GT(x[j], x[j - 1]);
        }
    }
}

TEST(Chebyshev, ReproducesPolynomialsOfItsDegreeEverywhere)
{
    const ChebyshevSeries c = sample(0.5, 0.6, 3, {cubic, cubic});
    complex out[2];
    for (double x : {0.5, 0.537, 0.6, 0.63, 0.4}) {
        c.eval(x, out);
        EXPECT_LT(std::abs(out[0] - cubic(x)), 1e-13) << x;
        EXPECT_EQ(out[0], out[1]);
    }
}

// Analytic functions: inside, the error falls geometrically with the degree (rate set
// by the nearest singularity); outside, at a tenth of the length beyond the end, it is
// larger but still small, and grows with the distance.
TEST(Chebyshev, ConvergesInsideAndContinuesJustBeyond)
{
    const double lo = 0.5, hi = 0.6;
    auto error = [&](int degree, double x0, double x1) {
        const ChebyshevSeries c = sample(lo, hi, degree, {pole, wave});
        double e = 0;
        complex out[2];
        for (int i = 0; i <= 100; ++i) {
            const double x = x0 + (x1 - x0) * i / 100;
            c.eval(x, out);
            e = std::max({e, std::abs(out[0] - pole(x)) / std::abs(pole(x)), std::abs(out[1] - wave(x))});
        }
        return e;
    };
    const double in8 = error(8, lo, hi), in12 = error(12, lo, hi);
    EXPECT_LT(in8, 1e-6);
    EXPECT_LT(in12, in8 * 1e-2);
    const double out8 = error(8, hi, hi + 0.01), far8 = error(8, hi + 0.02, hi + 0.03);
    EXPECT_GT(out8, in8);
    EXPECT_LT(out8, 1e-4);
    EXPECT_GT(far8, out8);
}

TEST(Chebyshev, RefusesBadInput)
{
    EXPECT_THROW(ChebyshevSeries::nodes(0.6, 0.5, 4), std::invalid_argument);
    EXPECT_THROW(ChebyshevSeries::nodes(0.5, 0.6, -1), std::invalid_argument);
    EXPECT_THROW(ChebyshevSeries(0.5, 0.6, 3, 2, std::vector<complex>(7)), std::invalid_argument);
    EXPECT_THROW(ChebyshevSeries(0.5, 0.5, 3, 1, std::vector<complex>(4)), std::invalid_argument);
}

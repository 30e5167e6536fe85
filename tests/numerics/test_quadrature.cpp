// Gauss-Legendre rule and the two table interpolators.
#include "numerics/basic_funcs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const double kSentinel = -777.0;

struct Rule {
    std::vector<double> x, w;
};

Rule make_rule(double a, double b, int n)
{
    Rule r{std::vector<double>(n + 2, kSentinel), std::vector<double>(n + 2, kSentinel)};
    BasicFuncs().gaulegf(a, b, r.x.data(), r.w.data(), n);
    return r;
}

TEST(GaussLegendre, OneAndTwoAndThreePoints)
{
    const double a = 0.3, b = 1.7, mid = 1.0, half = 0.7;
    const Rule r1 = make_rule(a, b, 1);
    EXPECT_NEAR(r1.x[1], mid, 1e-15);
    EXPECT_NEAR(r1.w[1], b - a, 1e-15);

    const Rule r2 = make_rule(a, b, 2);
    EXPECT_NEAR(r2.x[1], mid - (b - a) / (2.0 * std::sqrt(3.0)), 1e-15);
    EXPECT_NEAR(r2.x[2], mid + (b - a) / (2.0 * std::sqrt(3.0)), 1e-15);
    EXPECT_NEAR(r2.w[1], (b - a) / 2.0, 1e-15);
    EXPECT_NEAR(r2.w[2], (b - a) / 2.0, 1e-15);

    // P_3 roots 0, +-sqrt(3/5), weights 8/9 and 5/9 on [-1, 1]. The weight uses
    // P_3' at the last-but-one Newton iterate: a few 1e-15 off, not a few ulp.
    const Rule r3 = make_rule(a, b, 3);
    EXPECT_NEAR(r3.x[1], mid - half * std::sqrt(0.6), 1e-15);
    EXPECT_NEAR(r3.x[2], mid, 1e-15);
    EXPECT_NEAR(r3.x[3], mid + half * std::sqrt(0.6), 1e-15);
    EXPECT_NEAR(r3.w[1], half * 5.0 / 9.0, 1e-14);
    EXPECT_NEAR(r3.w[2], half * 8.0 / 9.0, 1e-14);
    EXPECT_NEAR(r3.w[3], half * 5.0 / 9.0, 1e-14);

    for (const Rule* r : {&r1, &r2, &r3}) {
        EXPECT_EQ(r->x[0], kSentinel);
        EXPECT_EQ(r->w[0], kSentinel);
    }
    EXPECT_EQ(r1.x[2], kSentinel);
    EXPECT_EQ(r3.w[4], kSentinel);
}

TEST(GaussLegendre, NonPositiveCountWritesNothing)
{
    for (int n : {0, -1, -5}) {
        std::vector<double> x(4, kSentinel), w(4, kSentinel);
        BasicFuncs().gaulegf(0.0, 1.0, x.data(), w.data(), n);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(x[i], kSentinel) << "n=" << n;
            EXPECT_EQ(w[i], kSentinel) << "n=" << n;
        }
    }
}

// An N-point rule integrates x^d exactly for d <= 2N-1; for d = 2N it misses by
// the Gauss remainder (b-a)^(2N+1) (N!)^4 / ((2N+1) ((2N)!)^2), since the 2N-th
// derivative of x^(2N) over (2N)! is 1.
TEST(GaussLegendre, PolynomialDegreeOfExactness)
{
    const double a = 0.5, b = 2.0;
    for (int n = 1; n <= 10; ++n) {
        const Rule r = make_rule(a, b, n);
        for (int d = 0; d <= 2 * n; ++d) {
            double q = 0.0;
            for (int i = 1; i <= n; ++i) q += r.w[i] * std::pow(r.x[i], d);
            const double exact = (std::pow(b, d + 1) - std::pow(a, d + 1)) / (d + 1);
            if (d <= 2 * n - 1) {
                EXPECT_NEAR(q, exact, 1e-13 * exact) << "n=" << n << " degree=" << d;
            } else if (n <= 6) {
                const double f = std::tgamma(n + 1.0);
                const double f2 = std::tgamma(2.0 * n + 1.0);
                const double remainder = std::pow(b - a, 2 * n + 1) * f * f * f * f / ((2 * n + 1) * f2 * f2);
                EXPECT_NEAR(exact - q, remainder, 1e-6 * remainder + 1e-13 * exact) << "n=" << n;
            }
        }
    }
}

// The 601-point grid of the three-body integral equation.
TEST(GaussLegendre, LargeGridOfTheIntegralEquation)
{
    const double a = 0.005, b = 0.6576461215999999;
    const int n = 601;
    const Rule r = make_rule(a, b, n);
    EXPECT_EQ(r.x[0], kSentinel);
    EXPECT_EQ(r.w[0], kSentinel);
    EXPECT_EQ(r.x[n + 1], kSentinel);
    double wsum = 0.0, q3 = 0.0, qexp = 0.0;
    for (int i = 1; i <= n; ++i) {
        EXPECT_GT(r.x[i], a) << "i=" << i;
        EXPECT_LT(r.x[i], b) << "i=" << i;
        EXPECT_GT(r.w[i], 0.0) << "i=" << i;
        if (i > 1) {
            EXPECT_GT(r.x[i], r.x[i - 1]) << "i=" << i;
        }
        EXPECT_NEAR(r.x[i] + r.x[n + 1 - i], a + b, 4e-16) << "i=" << i;
        EXPECT_NEAR(r.w[i], r.w[n + 1 - i], 1e-17) << "i=" << i;
        wsum += r.w[i];
        q3 += r.w[i] * r.x[i] * r.x[i] * r.x[i];
        qexp += r.w[i] * std::exp(r.x[i]);
    }
    EXPECT_EQ(r.x[(n + 1) / 2], (a + b) * 0.5);
    // Weights carry the ~1e-14 relative error of the last Newton step.
    EXPECT_NEAR(wsum, b - a, 1e-13);
    EXPECT_NEAR(q3, (b * b * b * b - a * a * a * a) / 4.0, 1e-13);
    EXPECT_NEAR(qexp, std::exp(b) - std::exp(a), 1e-13);
}

// Lagrange polynomial through (xs[i], ys[i]) evaluated at t, product form.
double lagrange(const std::vector<double>& xs, const std::vector<double>& ys, double t)
{
    double sum = 0.0;
    for (size_t i = 0; i < xs.size(); ++i) {
        double num = 1.0, den = 1.0;
        for (size_t j = 0; j < xs.size(); ++j) {
            if (j == i) continue;
            num *= t - xs[j];
            den *= xs[i] - xs[j];
        }
        sum += ys[i] * num / den;
    }
    return sum;
}

// Table of the Runge function 1/(1 + 25 t^2) at x_p = -1 + (p-1)/8, p = 1..n:
// exact binary abscissas (so ties are real ties), and far from any polynomial,
// so different windows give clearly different values.
class TableTest : public ::testing::Test {
protected:
    const BasicFuncs bf{};
    std::vector<double> x, y;
    void fill(int n)
    {
        x.resize(n);
        y.resize(n);
        for (int i = 0; i < n; ++i) {
            x[i] = -1.0 + 0.125 * i;
            y[i] = 1.0 / (1.0 + 25.0 * x[i] * x[i]);
        }
    }
    // Lagrange value on table positions first..last (1-based, inclusive).
    double window(int first, int last, double t) const
    {
        std::vector<double> xs(x.begin() + first - 1, x.begin() + last),
            ys(y.begin() + first - 1, y.begin() + last);
        return lagrange(xs, ys, t);
    }
    // Straight line through table positions p and q at t.
    double line(int p, int q, double t) const
    {
        return y[p - 1] + (y[q - 1] - y[p - 1]) * (t - x[p - 1]) / (x[q - 1] - x[p - 1]);
    }
};

TEST_F(TableTest, AitkenDegenerateTables)
{
    fill(3);
    for (double t : {-5.0, -1.0, 0.3, 7.0}) {
        EXPECT_EQ(bf.enatk(x.data(), y.data(), 0, t, 1e-31), 0.0);
        EXPECT_EQ(bf.enatk(x.data(), y.data(), -2, t, 1e-31), 0.0);
        EXPECT_EQ(bf.enatk(x.data(), y.data(), 1, t, 1e-31), y[0]);
    }
}

// With eps above any difference the result is the line through the centre and
// the next selected position: this exposes the centre choice and the order.
TEST_F(TableTest, AitkenCentreChoiceAndFirstNeighbour)
{
    fill(21);
    struct Row {
        double xx;
        int centre, next;
    };
    const Row rows[] = {
        {-0.47, 5, 4},     // x_5 = -0.5 nearer than x_6 = -0.375
        {-0.40, 6, 5},     // x_6 nearer
        {-0.4375, 5, 4},   // exactly halfway: lo
        {-0.375, 6, 5},    // on a node
        {-1.3, 1, 2},      // below the table: centre 1, then 2
        {-1.0, 1, 2},      // at x_1
        {-0.97, 1, 2},     // nearer x_1 inside: no position 0, next is 2
        {-0.9, 2, 1},
        {1.7, 21, 20},     // above the table
        {1.5, 21, 20},     // at x_n
        {1.48, 21, 20},
    };
    for (const Row& r : rows) {
        const double got = bf.enatk(x.data(), y.data(), 21, r.xx, 1e300);
        EXPECT_NEAR(got, line(r.centre, r.next, r.xx), 1e-14) << "xx=" << r.xx;
    }
}

// With eps = 1e-31 all ten points are used: positions k-5..k+4 inside the
// table, shifted to stay inside it near the ends; all points for n <= 10.
TEST_F(TableTest, AitkenTenPointWindow)
{
    fill(21);
    struct Row {
        double xx;
        int first, last;
    };
    const Row rows[] = {
        {0.02, 9 - 5, 9 + 4},     // k = 9 (x = 0)
        {0.1, 10 - 5, 10 + 4},    // k = 10 (x = 0.125)
        {0.55, 13 - 5, 13 + 4},   // k = 13
        {-0.2, 7 - 5, 7 + 4},     // k = 7: the first full window
        {-0.33, 1, 10},           // k = 6: clipped at the start
        {-0.85, 1, 10},           // k = 2
        {-1.2, 1, 10},            // below: positions 1..10
        {1.2, 12, 21},            // k = 19: clipped at the end
        {1.4, 12, 21},            // k = 20
        {1.7, 12, 21},            // above: positions n-9..n
    };
    for (const Row& r : rows) {
        const double got = bf.enatk(x.data(), y.data(), 21, r.xx, 1e-31);
        const double ref = window(r.first, r.last, r.xx);
        EXPECT_NEAR(got, ref, 1e-12 * (1.0 + std::fabs(ref))) << "xx=" << r.xx;
        // The neighbouring windows differ well above the tolerance.
        EXPECT_GT(std::fabs(window(r.first, r.last, r.xx) -
                            (r.first > 1 ? window(r.first - 1, r.last - 1, r.xx)
                                         : window(r.first + 1, r.last + 1, r.xx))),
                  1e-8)
            << "xx=" << r.xx;
    }
    fill(7);
    for (double t : {-1.05, -0.83, -0.5, -0.37}) {
        const double ref = window(1, 7, t);
        EXPECT_NEAR(bf.enatk(x.data(), y.data(), 7, t, 1e-31), ref, 1e-12) << "n=7 xx=" << t;
    }
}

// A polynomial of degree below the number of points is reproduced anywhere.
TEST(Aitken, ReproducesPolynomials)
{
    const BasicFuncs bf{};
    std::vector<double> x(40), y(40);
    auto poly = [](double t) {
        return ((((((((0.3 * t - 1.1) * t + 0.7) * t + 2.0) * t - 0.5) * t + 1.3) * t - 0.2) * t + 4.0) * t - 3.0);
    };
    for (int i = 0; i < 40; ++i) {
        x[i] = 0.05 * i + 0.002 * i * i;  // non-uniform, ascending
        y[i] = poly(x[i]);
    }
    for (double t : {-0.1, 0.0, 0.033, 0.5, 1.0, 1.234, 2.0, 4.0, 5.1, 5.4}) {
        const double ref = poly(t);
        EXPECT_NEAR(bf.enatk(x.data(), y.data(), 40, t, 1e-31), ref, 1e-9 * (1.0 + std::fabs(ref))) << "xx=" << t;
    }
    // Linear data with two points.
    const double x2[] = {1.0, 3.0}, y2[] = {2.0, 6.0};
    EXPECT_NEAR(bf.enatk(x2, y2, 2, 2.5, 1e-31), 5.0, 1e-15);
    EXPECT_NEAR(bf.enatk(x2, y2, 2, -1.0, 1e-31), -2.0, 1e-15);
}

TEST_F(TableTest, LagrangeDegenerateAndLinear)
{
    fill(4);
    EXPECT_EQ(bf.enlg3(x.data(), y.data(), 0, 0.3), 0.0);
    EXPECT_EQ(bf.enlg3(x.data(), y.data(), -1, 0.3), 0.0);
    EXPECT_EQ(bf.enlg3(x.data(), y.data(), 1, 0.3), y[0]);
    for (double t : {-1.5, -0.95, -0.9, -0.2})
        EXPECT_NEAR(bf.enlg3(x.data(), y.data(), 2, t), line(1, 2, t), 1e-14) << "xx=" << t;
}

TEST_F(TableTest, LagrangeWindowChoice)
{
    fill(21);
    struct Row {
        double xx;
        int first;
    };
    const Row rows[] = {
        {-1.3, 1},     // below the table
        {-0.95, 1},    // between x_1 and x_2
        {-0.875, 1},   // at x_2
        {-0.83, 1},    // lo = 2 nearer: lo-1, lo, hi
        {-0.8, 2},     // hi = 3 nearer: lo, hi, hi+1
        {-0.47, 4},    // lo = 5 nearer
        {-0.40, 5},    // hi = 6 nearer
        {-0.4375, 5},  // tie: lo, hi, hi+1
        {1.3, 18},     // interior, lo = 19 nearer
        {1.36, 19},    // interior, hi = 20 nearer
        {1.375, 19},   // at x_(n-1): last three
        {1.7, 19},     // above the table
    };
    for (const Row& r : rows) {
        const double ref = window(r.first, r.first + 2, r.xx);
        EXPECT_NEAR(bf.enlg3(x.data(), y.data(), 21, r.xx), ref, 1e-13) << "xx=" << r.xx;
    }
}

TEST(Lagrange, ExactForQuadratics)
{
    const BasicFuncs bf{};
    std::vector<double> x(9), y(9);
    auto q = [](double t) { return 2.5 * t * t - 1.25 * t + 0.75; };
    for (int i = 0; i < 9; ++i) {
        x[i] = 0.3 * i * (1.0 + 0.1 * i);
        y[i] = q(x[i]);
    }
    for (int n : {3, 5, 9})
        for (double t : {-0.5, 0.0, 0.1, 0.77, 1.5, 2.2, 3.0, 4.0})
            EXPECT_NEAR(bf.enlg3(x.data(), y.data(), n, t), q(t), 1e-12 * (1.0 + std::fabs(q(t))))
                << "n=" << n << " xx=" << t;
}

} // namespace

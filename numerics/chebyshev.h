// Chebyshev interpolation of several complex functions of one variable at once, for
// evaluation inside the interval [lo, hi] of the nodes and a short way beyond it
// (analytic continuation of a function that is analytic around the interval: the error
// outside grows like |T_degree| of the mapped variable times the error inside).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

class ChebyshevSeries {
public:
    using complex = std::complex<double>;

    ChebyshevSeries() = default;

    // The degree + 1 Chebyshev points of the first kind mapped onto [lo, hi], ascending.
    static std::vector<double> nodes(double lo, double hi, int degree)
    {
        check(lo, hi, degree);
        std::vector<double> x(degree + 1);
        const double pi = std::acos(-1.0);
        for (int j = 0; j <= degree; ++j)
            x[j] = 0.5 * (lo + hi) - 0.5 * (hi - lo) * std::cos(pi * (j + 0.5) / (degree + 1));
        return x;
    }

    // values[j * count + q]: function q at nodes(lo, hi, degree)[j]. The interpolating
    // series of every function, coefficients by the discrete orthogonality of T_k on the
    // nodes.
    ChebyshevSeries(double lo, double hi, int degree, int count, const std::vector<complex>& values)
        : lo_(lo), hi_(hi), degree_(degree), count_(count)
    {
        check(lo, hi, degree);
        if (count < 1 || values.size() != static_cast<std::size_t>(degree + 1) * count)
            throw std::invalid_argument("Chebyshev series: need (degree + 1) values per function");
        const double pi = std::acos(-1.0);
        const int n = degree + 1;
        c_.assign(static_cast<std::size_t>(n) * count, complex(0, 0));
        for (int k = 0; k < n; ++k) {
            for (int j = 0; j < n; ++j) {
                // Node j in ascending order is the Chebyshev angle of index n - 1 - j.
                const double w = std::cos(pi * k * (n - 1 - j + 0.5) / n) * (k == 0 ? 1.0 : 2.0) / n;
                for (int q = 0; q < count; ++q)
                    c_[static_cast<std::size_t>(k) * count + q] += w * values[static_cast<std::size_t>(j) * count + q];
            }
        }
    }

    // All functions at x (Clenshaw), into out[0 .. count - 1]. Any x; outside [lo, hi] it
    // is the continuation of the polynomial.
    void eval(double x, complex* out) const
    {
        const double u = (2 * x - (lo_ + hi_)) / (hi_ - lo_);
        for (int q = 0; q < count_; ++q) {
            complex b1(0, 0), b2(0, 0);
            for (int k = degree_; k >= 1; --k) {
                const complex b0 = 2 * u * b1 - b2 + c_[static_cast<std::size_t>(k) * count_ + q];
                b2 = b1;
                b1 = b0;
            }
            out[q] = u * b1 - b2 + c_[q];
        }
    }

    void add_constant(int q, complex shift) { c_[q] += shift; }

    int count() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    static void check(double lo, double hi, int degree)
    {
        if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi))
            throw std::invalid_argument("Chebyshev series: the interval must have hi > lo");
        if (degree < 0 || degree > 64)
            throw std::invalid_argument("Chebyshev series: degree out of range 0..64");
    }

    double lo_ = 0, hi_ = 1;
    int degree_ = 0, count_ = 0;
    std::vector<complex> c_;   // [k count + q]
};

#include "numerics/basic_funcs.h"

#include <cmath>

// n-point Gauss-Legendre nodes and weights on [x1, x2] into x[1..n], w[1..n]
// (index 0 untouched). Newton on P_n from the cosine guess; the weight uses
// P_n' at the previous iterate z1, and the odd-n middle node is written twice.
void BasicFuncs::gaulegf(double x1, double x2, double* x, double* w, int n) const
{
    if (n <= 0) return;
    const int m = (n + 1) / 2;
    const double xm = (x1 + x2) * 0.5;
    const double xl = (x2 - x1) * 0.5;
    for (int i = 1; i <= m; ++i) {
        double z = std::cos((i - 0.25) * 3.141592654 / (n + 0.5));
        double z1 = 0.0;
        double pp = 0.0;
        // A NaN step ends the iteration instead of looping for ever.
        do {
            double p1 = 1.0;
            double p2 = 0.0;
            for (int j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = ((2.0 * j - 1.0) * z * p2 - (j - 1.0) * p3) / j;
            }
            pp = n * (z * p1 - p2) / (z * z - 1.0);
            z1 = z;
            z = z1 - p1 / pp;
        } while (std::fabs(z - z1) > 3e-14);
        x[i] = xm - xl * z;
        x[n + 1 - i] = xm + xl * z;
        w[i] = 2.0 * xl / ((1.0 - z * z) * pp * pp);
        w[n + 1 - i] = w[i];
    }
}

// The up to ten positions of an ascending 0-based table nearest the centre entry k for
// xx (k, k-1, k+1, k-2, ...), 0-based, in that order; returns their number.
int BasicFuncs::enatk_stencil(const double* x, int n, double xx, int* index) const
{
    if (n <= 0) return 0;
    const int np = n < 11 ? n : 10;

    // Centre position k (1-based).
    int k;
    if (x[0] >= xx) {
        k = 1;
    } else if (xx >= x[n - 1]) {
        k = n;
    } else {
        int lo = 1;
        int hi = n;
        while (hi - lo != 1) {
            const int mid = (lo + hi) / 2;
            if (x[mid - 1] > xx) hi = mid;
            else lo = mid;
        }
        k = std::fabs(xx - x[lo - 1]) > std::fabs(xx - x[hi - 1]) ? hi : lo;
    }

    // Positions k, k-1, k+1, k-2, k+2, ... inside 1..n, the first np of them.
    index[0] = k - 1;
    int taken = 1;
    for (int d = 1; taken < np; ++d) {
        if (k - d >= 1) index[taken++] = k - d - 1;
        if (taken < np && k + d <= n) index[taken++] = k + d - 1;
    }
    return np;
}

// Aitken-Neville interpolation of an ascending 0-based table at xx, on the up to
// ten positions nearest the centre (k, k-1, k+1, ...); stops once successive
// estimates agree within eps. Extrapolates from the near end outside the table.
double BasicFuncs::enatk(const double* x, const double* y, int n, double xx, double eps) const
{
    if (n <= 0) return 0.0;
    if (n == 1) return y[0];
    int index[10];
    const int np = enatk_stencil(x, n, xx, index);
    double X[10];
    double Y[10];
    for (int i = 0; i < np; ++i) {
        X[i] = x[index[i]];
        Y[i] = y[index[i]];
    }

    double t = 0.0;
    for (int i = 0;; ++i) {
        t = Y[i + 1];
        for (int j = 0; j <= i; ++j)
            t = Y[j] + (Y[j] - t) * (xx - X[j]) / (X[j] - X[i + 1]);
        Y[i + 1] = t;
        if (i + 1 == np - 1) break;
        if (!(std::fabs(t - Y[i]) > eps)) break;
    }
    return t;
}

// Three-point Lagrange interpolation of an ascending 0-based table at xx, on the
// three consecutive entries nearest xx (linear for n = 2).
double BasicFuncs::enlg3(const double* x, const double* y, int n, double xx) const
{
    if (n <= 0) return 0.0;
    if (n == 2) return ((xx - x[1]) * y[0] - (xx - x[0]) * y[1]) / (x[0] - x[1]);
    if (n == 1) return y[0];

    // First of the three chosen positions (1-based).
    int first;
    if (x[1] >= xx) {
        first = 1;
    } else if (xx >= x[n - 2]) {
        first = n - 2;
    } else {
        int lo = 1;
        int hi = n;
        while (hi - lo != 1) {
            const int mid = (lo + hi) / 2;
            if (x[mid - 1] <= xx) lo = mid;
            else hi = mid;
        }
        first = std::fabs(xx - x[hi - 1]) > std::fabs(xx - x[lo - 1]) ? lo - 1 : lo;
    }

    double sum = 0.0;
    for (int i = first; i < first + 3; ++i) {
        double L = 1.0;
        for (int j = first; j < first + 3; ++j) {
            if (j == i) continue;
            L = L * (xx - x[j - 1]);
            L = L / (x[i - 1] - x[j - 1]);
        }
        sum = sum + y[i - 1] * L;
    }
    return sum;
}

#include "numerics/basic_funcs.h"

#include <cmath>
#include <vector>

// Complex dense LU in the LINPACK layout: column-major, element (i, j) (1-based)
// at (i-1) + (j-1)*lda, 1-based pivots. All moduli are zabs1 = |Re| + |Im|.

namespace {

using complex = BasicFuncs::complex;

// Element (i, j), 1-based, of a column-major matrix with leading dimension lda.
inline complex& at(complex* a, int lda, int i, int j)
{
    return a[(i - 1) + static_cast<long>(j - 1) * lda];
}

// Offset of the first element visited by a strided loop over n elements.
inline long first_index(int n, int inc)
{
    return inc < 0 ? static_cast<long>(1 - n) * inc : 0;
}

} // namespace

// LU factorisation with partial pivoting (ZGEFA). U in the upper triangle, the
// negated multipliers below it. Returns 0, or the last column with a zero pivot.
int BasicFuncs::zgefa(complex* a, int lda, int n, int* ipvt) const
{
    int info = 0;
    if (n <= 0) return info;
    for (int k = 1; k <= n - 1; ++k) {
        const int l = izamax(n - k + 1, &at(a, lda, k, k), 1) + k - 1;
        ipvt[k - 1] = l;
        if (zabs1(at(a, lda, l, k)) == 0.0) {
            info = k;
            continue;
        }
        if (l != k) {
            const complex t = at(a, lda, l, k);
            at(a, lda, l, k) = at(a, lda, k, k);
            at(a, lda, k, k) = t;
        }
        complex t = complex(-1.0, -0.0) / at(a, lda, k, k);
        zscal(n - k, t, &at(a, lda, k + 1, k), 1);
        for (int j = k + 1; j <= n; ++j) {
            t = at(a, lda, l, j);
            if (l != k) {
                at(a, lda, l, j) = at(a, lda, k, j);
                at(a, lda, k, j) = t;
            }
            zaxpy(n - k, t, &at(a, lda, k + 1, k), 1, &at(a, lda, k + 1, j), 1);
        }
    }
    ipvt[n - 1] = n;
    if (zabs1(at(a, lda, n, n)) == 0.0) info = n;
    return info;
}

// Factorisation plus estimate of the reciprocal 1-norm condition number (ZGECO):
// rcond = 1/(||A||_1 * est ||A^-1||_1), exactly 0 for a zero matrix or zero pivot.
double BasicFuncs::zgeco(complex* a, int lda, int n, int* ipvt) const
{
    if (n <= 0) return 0.0;
    std::vector<complex> z(n, complex(0.0, 0.0));
    // z_k, 1-based.
    auto zk = [&z](int k) -> complex& { return z[k - 1]; };

    double anorm = 0.0;
    for (int j = 1; j <= n; ++j) anorm = r8_max(anorm, dzasum(n, &at(a, lda, 1, j), 1));

    zgefa(a, lda, n, ipvt);

    // Solve conj(U)^T w = e, the signs of e chosen to make w grow.
    complex ek(1.0, 0.0);
    for (int k = 1; k <= n; ++k) {
        const complex ukk = at(a, lda, k, k);
        if (zabs1(zk(k)) != 0.0) ek = zsign1(ek, -zk(k));
        if (zabs1(ek - zk(k)) > zabs1(ukk)) {
            const double s = zabs1(ukk) / zabs1(ek - zk(k));
            zdscal(n, s, z.data(), 1);
            ek = complex(s, 0.0) * ek;
        }
        complex wk = ek - zk(k);
        complex wkm = -ek - zk(k);
        double s = zabs1(wk);
        double sm = zabs1(wkm);
        if (zabs1(ukk) != 0.0) {
            wk = wk / std::conj(ukk);
            wkm = wkm / std::conj(ukk);
        } else {
            wk = complex(1.0, 0.0);
            wkm = complex(1.0, 0.0);
        }
        if (k < n) {
            for (int j = k + 1; j <= n; ++j) {
                const complex ukj = std::conj(at(a, lda, k, j));
                sm = sm + zabs1(zk(j) + wkm * ukj);
                zk(j) = zk(j) + wk * ukj;
                s = s + zabs1(zk(j));
            }
            if (s < sm) {
                const complex t = wkm - wk;
                wk = wkm;
                for (int j = k + 1; j <= n; ++j) zk(j) = zk(j) + t * std::conj(at(a, lda, k, j));
            }
        }
        zk(k) = wk;
    }
    double s = 1.0 / dzasum(n, z.data(), 1);
    zdscal(n, s, z.data(), 1);

    // Solve conj(L)^T y = w.
    for (int k = n; k >= 1; --k) {
        if (k < n) zk(k) = zk(k) + zdotc(n - k, &at(a, lda, k + 1, k), 1, &zk(k + 1), 1);
        if (zabs1(zk(k)) > 1.0) {
            s = 1.0 / zabs1(zk(k));
            zdscal(n, s, z.data(), 1);
        }
        const int l = ipvt[k - 1];
        const complex t = zk(l);
        zk(l) = zk(k);
        zk(k) = t;
    }
    s = 1.0 / dzasum(n, z.data(), 1);
    zdscal(n, s, z.data(), 1);
    double ynorm = 1.0;

    // Solve L v = y.
    for (int k = 1; k <= n; ++k) {
        const int l = ipvt[k - 1];
        const complex t = zk(l);
        zk(l) = zk(k);
        zk(k) = t;
        if (k < n) zaxpy(n - k, t, &at(a, lda, k + 1, k), 1, &zk(k + 1), 1);
        if (zabs1(zk(k)) > 1.0) {
            s = 1.0 / zabs1(zk(k));
            zdscal(n, s, z.data(), 1);
            ynorm = s * ynorm;
        }
    }
    s = 1.0 / dzasum(n, z.data(), 1);
    zdscal(n, s, z.data(), 1);
    ynorm = s * ynorm;

    // Solve U z = v.
    for (int k = n; k >= 1; --k) {
        const complex ukk = at(a, lda, k, k);
        if (zabs1(zk(k)) > zabs1(ukk)) {
            s = zabs1(ukk) / zabs1(zk(k));
            zdscal(n, s, z.data(), 1);
            ynorm = s * ynorm;
        }
        if (zabs1(ukk) != 0.0) zk(k) = zk(k) / ukk;
        else zk(k) = complex(1.0, 0.0);
        zaxpy(k - 1, -zk(k), &at(a, lda, 1, k), 1, z.data(), 1);
    }
    s = 1.0 / dzasum(n, z.data(), 1);
    zdscal(n, s, z.data(), 1);
    ynorm = s * ynorm;

    return anorm != 0.0 ? ynorm / anorm : 0.0;
}

// Determinant det[0]*10^det[1] (job/10 != 0) and inverse in place (job%10 != 0)
// from the factors of zgefa/zgeco (ZGEDI). A zero pivot gives inf/NaN entries.
void BasicFuncs::zgedi(complex* a, int lda, int n, const int* ipvt, complex* det, int job) const
{
    if (job / 10 != 0) {
        det[0] = complex(1.0, 0.0);
        det[1] = complex(0.0, 0.0);
        for (int i = 1; i <= n; ++i) {
            if (ipvt[i - 1] != i) det[0] = -det[0];
            det[0] = at(a, lda, i, i) * det[0];
            if (zabs1(det[0]) == 0.0) break;
            while (zabs1(det[0]) < 1.0) {
                det[0] = det[0] * complex(10.0, 0.0);
                det[1] = det[1] - complex(1.0, 0.0);
            }
            // An infinite part cannot be brought below 10: stop there. Finite parts whose
            // zabs1 alone overflows are still divided down.
            while (zabs1(det[0]) >= 10.0 && std::isfinite(det[0].real())
                   && std::isfinite(det[0].imag())) {
                det[0] = det[0] / complex(10.0, 0.0);
                det[1] = det[1] + complex(1.0, 0.0);
            }
        }
    }

    if (job % 10 != 0) {
        std::vector<complex> work(n > 0 ? n : 0, complex(0.0, 0.0));
        // work_i, 1-based.
        auto wk = [&work](int i) -> complex& { return work[i - 1]; };

        // Inverse of U, in place.
        for (int k = 1; k <= n; ++k) {
            at(a, lda, k, k) = complex(1.0, 0.0) / at(a, lda, k, k);
            complex t = -at(a, lda, k, k);
            zscal(k - 1, t, &at(a, lda, 1, k), 1);
            for (int j = k + 1; j <= n; ++j) {
                t = at(a, lda, k, j);
                at(a, lda, k, j) = complex(0.0, 0.0);
                zaxpy(k, t, &at(a, lda, 1, k), 1, &at(a, lda, 1, j), 1);
            }
        }

        // Times the inverse of L, undoing the row exchanges as columns.
        for (int k = n - 1; k >= 1; --k) {
            for (int i = k + 1; i <= n; ++i) {
                wk(i) = at(a, lda, i, k);
                at(a, lda, i, k) = complex(0.0, 0.0);
            }
            for (int j = k + 1; j <= n; ++j)
                zaxpy(n, wk(j), &at(a, lda, 1, j), 1, &at(a, lda, 1, k), 1);
            const int l = ipvt[k - 1];
            if (l != k) zswap(n, &at(a, lda, 1, k), 1, &at(a, lda, 1, l), 1);
        }
    }
}

// |Re z| + |Im z|, the LINPACK modulus.
double BasicFuncs::zabs1(complex z) const
{
    return r8_abs(z.real()) + r8_abs(z.imag());
}

// z2 scaled to the zabs1 modulus of z1; (0, 0) when zabs1(z2) = 0.
BasicFuncs::complex BasicFuncs::zsign1(complex z1, complex z2) const
{
    const double d = zabs1(z2);
    if (d == 0.0) return complex(0.0, 0.0);
    const double r = zabs1(z1);
    return complex(r * (z2.real() / d), r * (z2.imag() / d));
}

// |x| by comparison (a negative zero is returned unchanged).
double BasicFuncs::r8_abs(double x) const
{
    return x >= 0.0 ? x : -x;
}

// Larger of x and y; y when they compare equal or either is NaN.
double BasicFuncs::r8_max(double x, double y) const
{
    return x > y ? x : y;
}

// 1-based index of the first element of largest zabs1; 0 for n < 1 or incx <= 0.
int BasicFuncs::izamax(int n, const complex* x, int incx) const
{
    if (n < 1 || incx <= 0) return 0;
    if (n == 1) return 1;
    int imax = 1;
    double smax = zabs1(x[0]);
    long ix = incx;
    for (int i = 2; i <= n; ++i) {
        const double v = zabs1(x[ix]);
        if (v > smax) {
            imax = i;
            smax = v;
        }
        ix += incx;
    }
    return imax;
}

// x = za*x; nothing for n <= 0 or incx <= 0.
void BasicFuncs::zscal(int n, complex za, complex* x, int incx) const
{
    if (n <= 0 || incx <= 0) return;
    long ix = 0;
    for (int i = 0; i < n; ++i) {
        x[ix] = za * x[ix];
        ix += incx;
    }
}

// x = sa*x, real scale applied to both parts; nothing for n <= 0 or incx <= 0.
void BasicFuncs::zdscal(int n, double sa, complex* x, int incx) const
{
    if (n <= 0 || incx <= 0) return;
    long ix = 0;
    for (int i = 0; i < n; ++i) {
        x[ix] = complex(sa * x[ix].real(), sa * x[ix].imag());
        ix += incx;
    }
}

// y = y + za*x; y untouched when za = 0 (even against NaN in x). Negative strides allowed.
void BasicFuncs::zaxpy(int n, complex za, const complex* x, int incx, complex* y, int incy) const
{
    if (n <= 0) return;
    if (zabs1(za) == 0.0) return;
    long ix = first_index(n, incx);
    long iy = first_index(n, incy);
    for (int i = 0; i < n; ++i) {
        y[iy] = y[iy] + za * x[ix];
        ix += incx;
        iy += incy;
    }
}

// Exchange x and y. Negative strides allowed.
void BasicFuncs::zswap(int n, complex* x, int incx, complex* y, int incy) const
{
    if (n <= 0) return;
    long ix = first_index(n, incx);
    long iy = first_index(n, incy);
    for (int i = 0; i < n; ++i) {
        const complex t = x[ix];
        x[ix] = y[iy];
        y[iy] = t;
        ix += incx;
        iy += incy;
    }
}

// sum conj(x_i) y_i, accumulated in element order. Negative strides allowed.
BasicFuncs::complex BasicFuncs::zdotc(int n, const complex* x, int incx, const complex* y, int incy) const
{
    complex sum(0.0, 0.0);
    if (n <= 0) return sum;
    long ix = first_index(n, incx);
    long iy = first_index(n, incy);
    for (int i = 0; i < n; ++i) {
        sum = sum + std::conj(x[ix]) * y[iy];
        ix += incx;
        iy += incy;
    }
    return sum;
}

// sum (|Re x_i| + |Im x_i|) in element order; 0 for n <= 0 or incx <= 0.
double BasicFuncs::dzasum(int n, const complex* x, int incx) const
{
    double sum = 0.0;
    if (n <= 0 || incx <= 0) return sum;
    long ix = 0;
    for (int i = 0; i < n; ++i) {
        sum = (sum + r8_abs(x[ix].real())) + r8_abs(x[ix].imag());
        ix += incx;
    }
    return sum;
}

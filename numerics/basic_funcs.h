// Stateless numerical toolkit shared by both decay-amplitude programs.
//   kinematics.cpp  IS_coef, CG_coef, Ksq, cpsqrt
//   quadrature.cpp  gaulegf, enatk, enlg3
//   linpack.cpp     zgefa, zgeco, zgedi and their level-1 helpers
#pragma once

#include <complex>

class BasicFuncs {
public:
    using complex = std::complex<double>;

    // --- kinematics and isospin (kinematics.cpp) ---
    // Isospin coefficient of the pair (q1, q2) in total isospin I, spectator charge q3.
    double IS_coef(int I, int q1, int q2, int q3) const;
    // Clebsch-Gordan coefficient <j1 m1; j2 m2 | J M> (Condon-Shortley phase).
    double CG_coef(int j1, int j2, int J, int m1, int m2, int M) const;
    // lambda(s, M^2, m3^2) * lambda(s, m1^2, m2^2) / s^2 for the pair (m1, m2), spectator m3.
    double Ksq(double s, double M, double m1, double m2, double m3) const;
    // Square root with the argument of z taken in [0, 2pi): Im >= 0.
    complex cpsqrt(complex z) const;

    // --- quadrature and interpolation (quadrature.cpp) ---
    // n-point Gauss-Legendre nodes/weights on [x1, x2], written to x[1..n], w[1..n].
    void gaulegf(double x1, double x2, double* x, double* w, int n) const;
    // Aitken-Neville interpolation on up to 10 table points nearest to xx (0-based table).
    double enatk(const double* x, const double* y, int n, double xx, double eps) const;
    // The table positions (0-based) enatk interpolates on, in its order; returns their
    // number (at most 10).
    int enatk_stencil(const double* x, int n, double xx, int* index) const;
    // Three-point Lagrange interpolation (0-based table).
    double enlg3(const double* x, const double* y, int n, double xx) const;

    // --- complex dense LU solver, LINPACK style (linpack.cpp) ---
    // Column-major storage, element (i, j) (1-based) at (i-1) + (j-1)*lda; ipvt 1-based.
    int zgefa(complex* a, int lda, int n, int* ipvt) const;
    double zgeco(complex* a, int lda, int n, int* ipvt) const;
    void zgedi(complex* a, int lda, int n, const int* ipvt, complex* det, int job) const;

    double zabs1(complex z) const;
    complex zsign1(complex z1, complex z2) const;
    double r8_abs(double x) const;
    double r8_max(double x, double y) const;
    int izamax(int n, const complex* x, int incx) const;
    void zscal(int n, complex za, complex* x, int incx) const;
    void zdscal(int n, double sa, complex* x, int incx) const;
    void zaxpy(int n, complex za, const complex* x, int incx, complex* y, int incy) const;
    void zswap(int n, complex* x, int incx, complex* y, int incy) const;
    complex zdotc(int n, const complex* x, int incx, const complex* y, int incy) const;
    double dzasum(int n, const complex* x, int incx) const;
};

// Decay amplitude M -> 3 pi with three-body rescattering (Khuri-Treiman-type
// integral equation for the rescattering functions G^ of every channel (I, L)).
//   parameter_space_3b.cpp     parameterspace3b, parameters_ini_3b
//   kernel_elementary.cpp      Delta0t .. Delta5t, Delta02tplus/minus, Delta00, Sminus, Splus
//   kernel_projections.cpp     Delta11, Delta12, Delta20D/E, NewDelta20.., NewDelta21/22 A/B
//   kernel.cpp                 NewDeltaL1L2, AdlerZeroDeltaL1L2
//   kernel_variants.cpp        DeltaL1L2 and its pieces, Phi_st, Ubelow
//   solver.cpp                 GhatLinv, invertmatrix, mat, mat_I_L_ij
//   fits.cpp                   fitG, fitGit
//   threebody_amp.cpp          amp_xy_3b, allamp3b, totamp3b, amp_PW_3b, T3bhatIL, GhatIL, GILfit
#pragma once

#include <complex>
#include <string>

#include "numerics/basic_funcs.h"
#include "pipi/pipi_amp.h"
#include "twobody/param_space.h"

class ThreebodyAmp : public PipiAmp, public BasicFuncs {
public:
    using complex = std::complex<double>;

    int npar;            // number of parameter-space entries (channels)
    int Ipar[10];        // isospin of entry k, k = 1..npar
    int Lpar[10];        // partial wave of entry k
    int ngauss;          // number N of Gauss-Legendre nodes in s
    double xgauss[8100]; // nodes s_1 < ... < s_N (1-based)
    double wgauss[8100]; // weights (1-based)
    double ssub;         // subtraction point of the kernel, GeV^2
    double sfitmax;      // upper end (exclusive) of the fit window
    double sfitmin;      // lower end (exclusive) of the fit window; above it G^ is the fit
    int nfit;            // number of polynomial terms s^0 .. s^(nfit-1)

    // --- parameter space and coefficient file ---
    void parameterspace3b(int c1, int c2, int c3, int Imax, int Lmax);
    void parameters_ini_3b(std::string path, int c1, int c2, int c3, int Imax, int Lmax,
                           param3b_space* a);

    // --- elementary kernel functions ---
    complex Delta0t(double t, double M) const;
    complex Delta1t(double t, double M) const;
    complex Delta2t(double t, double M) const;
    complex Delta3st(double s, double t, double M) const;
    complex Delta4t(double t, double M) const;
    complex Delta5t(double t, double M) const;
    complex Delta02tplus(double t, double M) const;
    complex Delta02tminus(double t, double M) const;
    complex Delta00(double s, double t, double M) const;
    complex Sminus(double t, double M) const;
    complex Splus(double t, double M) const;

    // --- higher projections ---
    complex Delta11(double s, double t, double M) const;
    complex Delta12(double s, double t, double M) const;
    complex Delta20D(double s, double t, double M) const;
    complex Delta20E(double s, double t, double M) const;
    complex NewDelta20A(double s, double t, double M) const;
    complex NewDelta20(double s, double t, double M) const;
    complex NewDelta21A(double t, double M) const;
    complex NewDelta21B(double t, double M) const;
    complex NewDelta22A(double s, double t, double M) const;
    complex NewDelta22B(double t, double M) const;

    // --- subtracted kernel ---
    complex NewDeltaL1L2(int L1, int L2, double s, double t, double M) const;
    complex AdlerZeroDeltaL1L2(int L1, int L2, double s, double t, double M, int I) const;

    // --- earlier kernel variants ---
    complex DeltaL1L2(int L1, int L2, double s, double t, double M) const;
    complex Delta01(double s, double t, double M) const;
    complex Delta10(double s, double t, double M) const;
    complex Delta02(double s, double t, double M) const;
    complex Delta00A(double s, double t, double M) const;
    complex Delta00B(double s, double t, double M) const;
    complex Delta00C(double s, double t, double M) const;
    complex Delta20A(double s, double t, double M) const;
    complex Delta20B(double s, double t, double M) const;
    complex Delta20C(double s, double t, double M) const;
    complex Delta20F(double s, double t, double M) const;
    complex Delta20(double s, double t, double M) const;
    complex Delta21A(double t, double M) const;
    complex Delta21B(double t, double M) const;
    complex Delta21(double s, double t, double M) const;
    complex Delta22A(double s, double t, double M) const;
    complex Delta22B(double t, double M) const;
    complex Delta22(double s, double t, double M) const;
    complex NewDelta21(double s, double t, double M) const;
    complex NewDelta22(double s, double t, double M) const;
    complex Delta3tplus(double t, double M) const;
    complex Delta3tminus(double t, double M) const;
    double Phi_st(double s, double t, double M) const;
    complex Ubelow(double t, double M) const;

    // --- integral-equation solver ---
    void GhatLinv(int Imax, int Lmax, int I, int L, double M) const;
    void invertmatrix(int n, int* Ilist, int* Llist, int D, complex* a, double M) const;
    complex mat(int r, int i, int c, int j, int* Ilist, int* Llist, double M) const;
    complex mat_I_L_ij(int I1, int L1, int I2, int L2, int i, int j, double M) const;

    // --- polynomial fits of the tail of G^ ---
    void fitG(int I, int L, int i, int j, int part);
    void fitGit(int c1, int c2, int c3, int Imax, int Lmax);

    // --- three-body amplitude ---
    complex amp_xy_3b(double x, double y, int c1, int c2, int c3, int Imax, int Lmax, double M,
                      double m1, double m2, double m3, param3b_space* a);
    complex allamp3b(double s, double t, int c1, int c2, int c3, int Imax, int Lmax, double M,
                     double m1, double m2, double m3, param3b_space* a);
    complex totamp3b(double s, double t, int c1, int c2, int c3, int Imax, int Lmax, int I, int L,
                     double M, double m1, double m2, double m3) const;
    complex amp_PW_3b(double s, int c1, int c2, int c3, int i, int j, int I, int L, double M,
                      double m1, double m2, double m3) const;
    complex T3bhatIL(double s, int i, int j, int I, int L, double M) const;
    complex GhatIL(double s, int i, int j, int I, int L, double M) const;
    complex GILfit(int I, int L, int i, int j, double s) const;
};

// Decay amplitude M -> 3 pi with two-body (pi-pi) rescattering in each channel.
//   parameter_space.cpp  parameterspace, parameters_ini
//   twobody_amp.cpp      amp_xy, allamp, totamp, amp_PW
#pragma once

#include <complex>
#include <string>

#include "numerics/basic_funcs.h"
#include "pipi/pipi_amp.h"
#include "twobody/param_space.h"

class TwobodyAmp : public PipiAmp, public BasicFuncs {
public:
    using complex = std::complex<double>;

    int npar;      // number of parameter-space entries
    int Ipar[10];  // isospin of entry k, k = 1..npar
    int Lpar[10];  // partial wave of entry k

    void parameterspace(int c1, int c2, int c3, int Imax, int Lmax);
    void parameters_ini(std::string path, int c1, int c2, int c3, int Imax, int Lmax,
                        param_space* a);

    complex amp_xy(double x, double y, int c1, int c2, int c3, int Imax, int Lmax, double M,
                   double m1, double m2, double m3, param_space* a);
    complex allamp(double s, double t, int c1, int c2, int c3, int Imax, int Lmax, double M,
                   double m1, double m2, double m3, param_space* a);
    complex totamp(double s, double t, int c1, int c2, int c3, int Imax, int Lmax, int I, int L,
                   double M, double m1, double m2, double m3) const;
    complex amp_PW(double s, int c1, int c2, int c3, int I, int L, int Isel, int Lsel, double M,
                   double m1, double m2, double m3) const;
};

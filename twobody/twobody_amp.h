// Decay amplitude M -> 3 pi with two-body (pi-pi) rescattering in each channel.
//   twobody_params.cpp   parameterspace, parameters_ini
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

    // Lists the non-zero a[I][L] of the process and fills npar, Ipar, Lpar. A space of
    // more than 9 entries is refused with a message and left empty (npar = 0).
    void parameterspace(int c1, int c2, int c3, int Imax, int Lmax);
    // Reads the nine coefficients a[I][L], I, L = 0..2, from the file at path into *a;
    // std::invalid_argument with the error line when the file cannot be opened or read.
    void parameters_ini(std::string path, int c1, int c2, int c3, int Imax, int Lmax,
                        param_space* a);

    // Amplitude at the Dalitz point (x, y); 0 outside the region G > 0. Entries whose
    // coefficient cell lies outside the 4 x 4 table count with coefficient 0.
    complex amp_xy(double x, double y, int c1, int c2, int c3, int Imax, int Lmax, double M,
                   double m1, double m2, double m3, param_space* a);
    // The sum over the parameter space at the invariants (s, t).
    complex allamp(double s, double t, int c1, int c2, int c3, int Imax, int Lmax, double M,
                   double m1, double m2, double m3, param_space* a);
    // Contribution of the entry (I, L) without its coefficient; 0 for I + L odd, outside
    // the region, beyond the bounds, or where a channel cosine is unusable (dalitz.h).
    complex totamp(double s, double t, int c1, int c2, int c3, int Imax, int Lmax, int I, int L,
                   double M, double m1, double m2, double m3) const;
    // s-channel partial-wave function of (I, L) when it is the selected (Isel, Lsel).
    complex amp_PW(double s, int c1, int c2, int c3, int I, int L, int Isel, int Lsel, double M,
                   double m1, double m2, double m3) const;
};

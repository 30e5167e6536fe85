// Pi-pi partial waves of the five waves (L, I) = (0,0), (1,1), (2,0), (0,2), (2,2).
//   phase_shifts.cpp    delta.. and eta..   (method names: angular momentum first)
//   partial_waves.cpp   t00 .. t22 on the whole real axis
//   reduced_amps.cpp    thatIL (isospin first)
#pragma once

#include <complex>

#include "pipi/pipi_params.h"

// Square roots of one s above the two-pion threshold that the low-energy phase shifts
// share: e = sqrt(s), sigma = sqrt(1 - 4 mpi^2/s), k = sqrt(s - 4 mpi^2)/2, k4 = k^4
// (pow), and sqrt(s0 - s) of the conformal variables with s0 = 4 mK^2, 1.1025, 2.1025.
struct PipiRoots {
    double e, sigma, k, k4, rK, r1, r2;
};

class PipiAmp : public PipiAmp_Params {
public:
    using complex = std::complex<double>;

    // Constants assigned by the drivers (see set_pipi_constants).
    complex iunit;  // imaginary unit (0, 1)
    double mpi;     // pion mass, GeV
    double mK;      // kaon mass, GeV
    double mrho;    // P-wave resonance mass, GeV
    double mf2;     // I=0 D-wave resonance mass, GeV
    double sA0;     // zero of the reduced I=0 S-wave, GeV^2
    double sZ0;     // zero of the I=0 S-wave cot(delta) formula, GeV^2
    double sA2;     // zero of the reduced I=2 S-wave, GeV^2
    double sZ2;     // zero of the I=2 S-wave cot(delta) formula, GeV^2

    // --- phase shifts (degrees) and inelasticities (phase_shifts.cpp) ---
    double delta00_low(double s) const;
    double delta00_upp(double s) const;
    double delta00(double s) const;
    double eta00(double s) const;
    double delta11_low(double s) const;
    double delta11_upp(double s) const;
    double delta11(double s) const;
    double eta11(double s) const;
    double delta20_low(double s) const;
    double delta20_upp(double s) const;
    double delta20(double s) const;
    double eta20(double s) const;
    double delta02_low(double s) const;
    double delta02_upp(double s) const;
    double delta02(double s) const;
    double eta02(double s) const;
    double delta22(double s) const;
    double eta22(double s) const;
    // The low-energy formulas from the roots of s (the functions above take these roots
    // of their s and call them).
    double delta00_low_at(double s, const PipiRoots& r) const;
    double delta11_low_at(double s, const PipiRoots& r) const;
    double delta20_low_at(double s, const PipiRoots& r) const;
    double delta02_low_at(double s, const PipiRoots& r) const;
    double delta22_at(double s, const PipiRoots& r) const;
    PipiRoots roots(double s) const;

    // --- partial-wave amplitudes (partial_waves.cpp) ---
    complex t00(double s) const;
    complex t11(double s) const;
    complex t20(double s) const;
    complex t02(double s) const;
    complex t22(double s) const;

    // --- reduced amplitude (reduced_amps.cpp) ---
    complex thatIL(double s, int I, int L) const;
    // out[k] = thatIL(s, I[k], L[k]) for k < n, bit for bit; below sqrt(s) = 0.85 (every
    // wave on its low-energy branch, no inelasticity) the roots of s are taken once for
    // all the waves.
    void thatIL_many(double s, const int* I, const int* L, int n, complex* out) const;
};

// The nine constants that both drivers give every amplitude object.
void set_pipi_constants(PipiAmp& amp);

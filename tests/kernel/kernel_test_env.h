// Shared set-up of the kernel tests: one amplitude object with the drivers' pi-pi
// constants, the decay mass and the kinematic points of the kernel.
#pragma once

#include <cmath>
#include <complex>

#include "pipi/pipi_amp.h"
#include "threebody/threebody_amp.h"

namespace kt_env {

using complex = std::complex<double>;

constexpr double M = 0.949;

// The object is large (two grids of 8100 doubles): one static instance.
inline const ThreebodyAmp& amp()
{
    static ThreebodyAmp a = [] {
        ThreebodyAmp x;
        set_pipi_constants(x);
        return x;
    }();
    return a;
}

inline double m() { return amp().mpi; }
inline double A() { return (M - m()) * (M - m()); }          // upper end of the window
inline double B() { return (M + m()) * (M + m()); }
inline double four_m2() { return 4 * m() * m(); }            // two-pion threshold
inline double t0() { return m() * (m() + M); }               // pole of Delta1t, Delta4t

// |z| on a scale of at least 1.
inline double rel_diff(complex a, complex b)
{
    return std::abs(a - b) / std::fmax(1.0, std::fmax(std::abs(a), std::abs(b)));
}

}  // namespace kt_env

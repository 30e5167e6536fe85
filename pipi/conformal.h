// Helpers shared by the phase shifts and the partial waves of PipiAmp.
#pragma once

#include <cmath>
#include <complex>

namespace pipi_detail {

// Conformal variable w(s; s0) = (sqrt(s) - sqrt(s0 - s)) / (sqrt(s) + sqrt(s0 - s)),
// real for 0 <= s <= s0.
// The same from e = sqrt(s) and r = sqrt(s0 - s).
inline double conformal_w_roots(double e, double r) { return (e - r) / (e + r); }

inline double conformal_w(double s, double s0)
{
    return conformal_w_roots(std::sqrt(s), std::sqrt(s0 - s));
}

// Phase in degrees from cot(delta) = c, in (-90, 90]; c = +-0 gives +-90 (1/c infinite).
inline double phase_from_cot(double c)
{
    return std::atan(1.0 / c) / 3.141592653589793 * 180.0;
}

// The same phase folded into [0, 180).
inline double folded_phase_from_cot(double c)
{
    double delta = phase_from_cot(c);
    if (delta < 0.0) delta = delta + 180.0;
    return delta;
}

// Physical-region amplitude (eta e^{2i delta} - 1) / (2i sigma) from the phase (degrees),
// the inelasticity and sigma; iunit = (0, 1).
inline std::complex<double> physical_amplitude(std::complex<double> iunit, double delta, double eta,
                                               double sigma)
{
    std::complex<double> z = 2.0 * iunit * delta;
    z = z / 180.0 * 3.141592653589793;
    const std::complex<double> E = std::exp(z);
    return ((1.0 / sigma) * (eta * E - 1.0) * 0.5) / iunit;
}

}  // namespace pipi_detail

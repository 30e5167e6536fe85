// Helpers shared by the phase shifts and the partial waves of PipiAmp.
#pragma once

#include <cmath>

namespace pipi_detail {

// Conformal variable w(s; s0) = (sqrt(s) - sqrt(s0 - s)) / (sqrt(s) + sqrt(s0 - s)),
// real for 0 <= s <= s0.
inline double conformal_w(double s, double s0)
{
    return (std::sqrt(s) - std::sqrt(s0 - s)) / (std::sqrt(s) + std::sqrt(s0 - s));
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

}  // namespace pipi_detail

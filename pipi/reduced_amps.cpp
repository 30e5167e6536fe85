// Reduced pi-pi amplitudes: t / q^(2L) for L >= 1, and the S-waves with the zero of
// their cot(delta) formula moved from mpi^2/2 (I=0) or 2 mpi^2 (I=2) to sA0 or sA2.
// Where t and its divisor vanish together the limit is returned.
#include <cmath>

#include "pipi/conformal.h"
#include "pipi/pipi_amp.h"

using pipi_detail::conformal_w;

namespace {

using complex = PipiAmp::complex;

// I=0 S-wave at the Adler zero s = mpi^2/2: t00/(s - mpi^2/2) -> 1/(mpi^2 P).
double reduced_t00_at_adler_zero(const PipiAmp& amp, double s)
{
    const double mpi = amp.mpi;
    const double w = conformal_w(s, 4.0 * amp.mK * amp.mK);
    const double P = mpi * mpi / (mpi * std::sqrt(s)) + amp.getarraypipi(0) +
                     amp.getarraypipi(1) * w + amp.getarraypipi(2) * (w * w) +
                     amp.getarraypipi(3) * (w * w * w);
    return 1.0 / (mpi * mpi * P) * (s - amp.sA0);
}

// I=2 S-wave at the Adler zero s = 2 mpi^2: t02/(s - 2 mpi^2) -> 1/(mpi^2 (b6 + b7 w)).
double reduced_t02_at_adler_zero(const PipiAmp& amp, double s)
{
    const double mpi = amp.mpi;
    const double w = conformal_w(s, 1.1025);
    const double P = amp.getarraypipi(6) + amp.getarraypipi(7) * w;
    return 1.0 / (mpi * mpi * P) * (s - amp.sA2);
}

// P-wave at threshold: t11/k^2 -> 1/((mrho^2 - s) P).
double reduced_t11_at_threshold(const PipiAmp& amp, double s)
{
    const double mpi = amp.mpi;
    const double mrho = amp.mrho;
    const double w = conformal_w(s, 1.1025);
    const double P = 2.0 * mpi * mpi * mpi / (mrho * mrho * std::sqrt(s)) +
                     amp.getarraypipi(4) + amp.getarraypipi(5) * w;
    return 1.0 / ((mrho * mrho - s) * P);
}

// I=0 D-wave at threshold: t20/k^4 -> 1/((mf2^2 - s) mpi^2 (b8 + b9 w)).
double reduced_t20_at_threshold(const PipiAmp& amp, double s)
{
    const double mpi = amp.mpi;
    const double mf2 = amp.mf2;
    const double w = conformal_w(s, 1.1025);
    const double P = amp.getarraypipi(8) + amp.getarraypipi(9) * w;
    return 1.0 / ((mf2 * mf2 - s) * (mpi * mpi) * P);
}

// I=2 D-wave at threshold: t22/k^4 -> (4 (mpi^2 + Delta^2) - s) / (mpi^4 s P).
double reduced_t22_at_threshold(const PipiAmp& amp, double s)
{
    const double mpi = amp.mpi;
    const double Delta = amp.getarraypipi(13);
    const double w = conformal_w(s, 2.1025);
    const double P =
        amp.getarraypipi(10) + amp.getarraypipi(11) * w + amp.getarraypipi(12) * (w * w);
    return (4.0 * (mpi * mpi + Delta * Delta) - s) / (std::pow(mpi, 4.0) * s * P);
}

}  // namespace

// Reduced amplitude of isospin I and angular momentum L; (1e-16, 1e-16) for a pair
// that is not one of the five waves.
PipiAmp::complex PipiAmp::thatIL(double s, int I, int L) const
{
    const double q2 = (-4.0 * mpi * mpi + s) * 0.25;
    if (I == 0 && L == 0) {
        const double den = mpi * mpi * (-0.5) + s;
        if (den == 0.0) return complex(reduced_t00_at_adler_zero(*this, s), 0.0);
        return t00(s) / den * (s - sA0);
    }
    if (I == 1 && L == 1) {
        if (q2 == 0.0) return complex(reduced_t11_at_threshold(*this, s), 0.0);
        return t11(s) / q2;
    }
    if (I == 0 && L == 2) {
        if (q2 == 0.0) return complex(reduced_t20_at_threshold(*this, s), 0.0);
        return t20(s) / (q2 * q2);
    }
    if (I == 2 && L == 0) {
        const double den = -2.0 * mpi * mpi + s;
        if (den == 0.0) return complex(reduced_t02_at_adler_zero(*this, s), 0.0);
        return t02(s) / den * (s - sA2);
    }
    if (I == 2 && L == 2) {
        if (q2 == 0.0) return complex(reduced_t22_at_threshold(*this, s), 0.0);
        return t22(s) / (q2 * q2);
    }
    return complex(1e-16, 1e-16);
}

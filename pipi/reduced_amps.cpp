// Reduced pi-pi amplitudes: t / q^(2L) for L >= 1, and the S-waves with the zero of
// their cot(delta) formula moved from mpi^2/2 (I=0) or 2 mpi^2 (I=2) to sA0 or sA2.
// Where t and its divisor vanish together the limit is returned.
#include <cmath>

#include "pipi/conformal.h"
#include "pipi/pipi_amp.h"

using pipi_detail::conformal_w;
using pipi_detail::physical_amplitude;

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

// t^ from t where no divisor vanishes: t / (s - sZ) (s - sA) for the S-waves, t / q^(2L)
// otherwise.
complex reduced(const PipiAmp& amp, double s, int I, int L, complex t)
{
    const double mpi = amp.mpi;
    const double q2 = (-4.0 * mpi * mpi + s) * 0.25;
    if (I == 0 && L == 0) {
        const double den = mpi * mpi * (-0.5) + s;
        return t / den * (s - amp.sA0);
    }
    if (I == 2 && L == 0) {
        const double den = -2.0 * mpi * mpi + s;
        return t / den * (s - amp.sA2);
    }
    if (L == 1) return t / q2;
    return t / (q2 * q2);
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
        return reduced(*this, s, I, L, t00(s));
    }
    if (I == 1 && L == 1) {
        if (q2 == 0.0) return complex(reduced_t11_at_threshold(*this, s), 0.0);
        return reduced(*this, s, I, L, t11(s));
    }
    if (I == 0 && L == 2) {
        if (q2 == 0.0) return complex(reduced_t20_at_threshold(*this, s), 0.0);
        return reduced(*this, s, I, L, t20(s));
    }
    if (I == 2 && L == 0) {
        const double den = -2.0 * mpi * mpi + s;
        if (den == 0.0) return complex(reduced_t02_at_adler_zero(*this, s), 0.0);
        return reduced(*this, s, I, L, t02(s));
    }
    if (I == 2 && L == 2) {
        if (q2 == 0.0) return complex(reduced_t22_at_threshold(*this, s), 0.0);
        return reduced(*this, s, I, L, t22(s));
    }
    return complex(1e-16, 1e-16);
}

// Between threshold and sqrt(s) = 0.85 every wave is on its low-energy branch with
// inelasticity 1 (which the amplitude multiplies as such): t = physical_amplitude of the
// low-energy phase, with the roots of s taken once.
void PipiAmp::thatIL_many(double s, const int* I, const int* L, int n, complex* out) const
{
    const bool shared = n > 1 && s > 4.0 * mpi * mpi && std::sqrt(s) <= 0.85;
    if (!shared) {
        for (int k = 0; k < n; ++k) out[k] = thatIL(s, I[k], L[k]);
        return;
    }
    const PipiRoots r = roots(s);
    for (int k = 0; k < n; ++k) {
        double delta;
        if (I[k] == 0 && L[k] == 0)
            delta = delta00_low_at(s, r);
        else if (I[k] == 1 && L[k] == 1)
            delta = delta11_low_at(s, r);
        else if (I[k] == 0 && L[k] == 2)
            delta = delta20_low_at(s, r);
        else if (I[k] == 2 && L[k] == 0)
            delta = delta02_low_at(s, r);
        else if (I[k] == 2 && L[k] == 2)
            delta = delta22_at(s, r);
        else {
            out[k] = thatIL(s, I[k], L[k]);
            continue;
        }
        out[k] = reduced(*this, s, I[k], L[k], physical_amplitude(iunit, delta, 1.0, r.sigma));
    }
}

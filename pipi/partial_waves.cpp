// Pi-pi partial waves t = (eta e^{2i delta} - 1) / (2i sigma) on the whole real axis:
// region A (s <= 4 mpi^2) continues the low-energy cot(delta) formula analytically,
// t = sigma^-1 / (K - i); region C (sqrt(s) > 1.42) is zero; region B is physical.
// Where a formula divides by zero (s = 4 mpi^2; s = 0 for t00 and t11; the Adler
// zeros of t00 and t02) the value returned is the limit of t at that point.
#include <cmath>

#include "pipi/conformal.h"
#include "pipi/pipi_amp.h"

using pipi_detail::conformal_w;
using pipi_detail::physical_amplitude;

namespace {

using complex = PipiAmp::complex;

// Continued quantities below threshold: w(s; s0) and sigma^-1.  For 0 < s <= 4 mpi^2,
// w is real and sigma imaginary; for s < 0, R = sqrt(s) is imaginary, w complex and
// sigma real.
struct Continuation {
    complex w;
    complex sigmainv;
};

Continuation continue_below_threshold(const PipiAmp& amp, double s, double s0)
{
    Continuation q;
    if (s < 0.0) {
        const complex R = amp.iunit * std::sqrt(-s);
        q.w = (R - std::sqrt(s0 - s)) / (std::sqrt(s0 - s) + R);
        q.sigmainv = 1.0 / std::sqrt(1.0 - 4.0 * amp.mpi * amp.mpi / s);
    } else {
        q.w = conformal_w(s, s0);
        q.sigmainv = (1.0 / amp.iunit) / std::sqrt(4.0 * amp.mpi * amp.mpi / s - 1.0);
    }
    return q;
}

// Continued pion momentum kc = i sqrt(4 mpi^2 - s) / 2 (imaginary).
complex continued_momentum(const PipiAmp& amp, double s)
{
    return amp.iunit * 0.5 * std::sqrt(4.0 * amp.mpi * amp.mpi - s);
}

// Principal complex fourth power exp(4 log kc).
complex fourth_power(complex kc) { return std::exp(4.0 * std::log(kc)); }


}  // namespace

// I=0 S-wave.  At threshold the limit 1/(sigma cot delta) is returned, at the Adler
// zero s = mpi^2/2 zero, at s = 0 (where the 1/sqrt(s) term cancels) 1/(A Q(w = -1)).
PipiAmp::complex PipiAmp::t00(double s) const
{
    const double sth = 4.0 * mpi * mpi;
    const double sK = 4.0 * mK * mK;
    const double b0 = getarraypipi(0);
    const double b1 = getarraypipi(1);
    const double b2 = getarraypipi(2);
    const double b3 = getarraypipi(3);
    if (s <= sth) {
        const double sZ = mpi * mpi / 2.0;
        if (s == sZ) return complex(0.0, 0.0);
        if (s == 0.0) {
            // w(0; sK) = -1 exactly; A = mpi^2 / (0 - mpi^2/2).
            const double A = mpi * mpi / (0.0 - mpi * mpi / 2.0);
            return complex(1.0 / (A * (b0 - b1 + b2 - b3)), 0.0);
        }
        if (s == sth) {
            const double e = std::sqrt(s);
            const double w = conformal_w(s, sK);
            const double P =
                mpi * mpi / (mpi * e) + b0 + b1 * w + b2 * (w * w) + b3 * (w * w * w);
            return complex(1.0 / (mpi * mpi / (s - mpi * mpi / 2.0) * P), 0.0);
        }
        const Continuation q = continue_below_threshold(*this, s, sK);
        complex P;
        if (s < 0.0)
            P = mpi * mpi / mpi / iunit / std::sqrt(-s);
        else
            P = mpi * mpi / (mpi * std::sqrt(s));
        P = P + b0;
        P = P + b1 * q.w + b2 * (q.w * q.w) + b3 * (q.w * q.w * q.w);
        const complex K = q.sigmainv * (mpi * mpi) / (s - mpi * mpi / 2.0) * P;
        return q.sigmainv / (K - iunit);
    }
    const double e = std::sqrt(s);
    if (e > 1.42) return complex(0.0, 0.0);
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double eta = eta00(s);
    const double delta = (e <= 0.85) ? delta00_low(s) : delta00_upp(s);
    return physical_amplitude(iunit, delta, eta, sigma);
}

// P-wave.  Zero at threshold (t ~ k^2); at s = 0 the limit 1/(A Q(w = -1)) with
// A = (mrho^2 - s)/kc^2.
PipiAmp::complex PipiAmp::t11(double s) const
{
    const double sth = 4.0 * mpi * mpi;
    const double b4 = getarraypipi(4);
    const double b5 = getarraypipi(5);
    if (s <= sth) {
        if (s == sth) return complex(0.0, 0.0);
        if (s == 0.0) {
            // kc^2 = -mpi^2 at s = 0.
            const double A = mrho * mrho / (-(mpi * mpi));
            return complex(1.0 / (A * (b4 - b5)), 0.0);
        }
        const Continuation q = continue_below_threshold(*this, s, 1.1025);
        const complex kc = continued_momentum(*this, s);
        complex P;
        if (s < 0.0)
            P = 2.0 * mpi * mpi * mpi / (mrho * mrho) / iunit / std::sqrt(-s);
        else
            P = 2.0 * mpi * mpi * mpi / (mrho * mrho * std::sqrt(s));
        P = P + b4;
        P = P + b5 * q.w;
        const complex K = (mrho * mrho - s) * q.sigmainv / kc / kc * P;
        return q.sigmainv / (K - iunit);
    }
    const double e = std::sqrt(s);
    if (e > 1.42) return complex(0.0, 0.0);
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double eta = eta11(s);
    const double delta = (e <= 2.0 * mK) ? delta11_low(s) : delta11_upp(s);
    return physical_amplitude(iunit, delta, eta, sigma);
}

// I=0 D-wave.  Zero at threshold (t ~ k^4) and at s = 0 (sigma^-1 -> 0).
PipiAmp::complex PipiAmp::t20(double s) const
{
    const double sth = 4.0 * mpi * mpi;
    const double b8 = getarraypipi(8);
    const double b9 = getarraypipi(9);
    if (s <= sth) {
        if (s == sth || s == 0.0) return complex(0.0, 0.0);
        const Continuation q = continue_below_threshold(*this, s, 1.1025);
        const complex kc4 = fourth_power(continued_momentum(*this, s));
        const complex P = b8 + b9 * q.w;
        const complex K = (mf2 * mf2 - s) * q.sigmainv / kc4 * (mpi * mpi) * P;
        return q.sigmainv / (K - iunit);
    }
    const double e = std::sqrt(s);
    if (e > 1.42) return complex(0.0, 0.0);
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double eta = eta20(s);
    const double delta = (e <= 2.0 * mK) ? delta20_low(s) : delta20_upp(s);
    return physical_amplitude(iunit, delta, eta, sigma);
}

// I=2 S-wave.  At threshold the limit 1/(sigma cot delta); zero at the Adler zero
// 2 mpi^2 and at s = 0 (sigma^-1 -> 0).
PipiAmp::complex PipiAmp::t02(double s) const
{
    const double sth = 4.0 * mpi * mpi;
    const double b6 = getarraypipi(6);
    const double b7 = getarraypipi(7);
    if (s <= sth) {
        const double sZ = 2.0 * mpi * mpi;
        if (s == sZ || s == 0.0) return complex(0.0, 0.0);
        if (s == sth) {
            const double w = conformal_w(s, 1.1025);
            return complex(1.0 / (mpi * mpi / (s - 2.0 * mpi * mpi) * (b6 + b7 * w)), 0.0);
        }
        const Continuation q = continue_below_threshold(*this, s, 1.1025);
        const complex P = b6 + b7 * q.w;
        const complex K = q.sigmainv * (mpi * mpi) / (s - 2.0 * mpi * mpi) * P;
        return q.sigmainv / (K - iunit);
    }
    const double e = std::sqrt(s);
    if (e > 1.42) return complex(0.0, 0.0);
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double eta = eta02(s);
    const double delta = delta02(s);
    return physical_amplitude(iunit, delta, eta, sigma);
}

// I=2 D-wave.  Zero at threshold (t ~ k^4) and at s = 0.
PipiAmp::complex PipiAmp::t22(double s) const
{
    const double sth = 4.0 * mpi * mpi;
    const double b10 = getarraypipi(10);
    const double b11 = getarraypipi(11);
    const double b12 = getarraypipi(12);
    const double Delta = getarraypipi(13);
    if (s <= sth) {
        if (s == sth || s == 0.0) return complex(0.0, 0.0);
        const Continuation q = continue_below_threshold(*this, s, 2.1025);
        const complex kc4 = fourth_power(continued_momentum(*this, s));
        const complex P = b10 + b11 * q.w + b12 * (q.w * q.w);
        const complex K = q.sigmainv / kc4 * std::pow(mpi, 4.0) * s /
                          (4.0 * (mpi * mpi + Delta * Delta) - s) * P;
        return q.sigmainv / (K - iunit);
    }
    const double e = std::sqrt(s);
    if (e > 1.42) return complex(0.0, 0.0);
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double eta = eta22(s);
    const double delta = delta22(s);
    return physical_amplitude(iunit, delta, eta, sigma);
}

// Pi-pi phase shifts (degrees) and inelasticities of the five waves, from the
// two-pion threshold up to sqrt(s) = 1.42 GeV.  Below threshold (s <= 4 mpi^2),
// where sigma and k are not real, every phase returns 0, its threshold limit.
#include <cmath>

#include "pipi/conformal.h"
#include "pipi/pipi_amp.h"

using pipi_detail::conformal_w;
using pipi_detail::conformal_w_roots;
using pipi_detail::folded_phase_from_cot;
using pipi_detail::phase_from_cot;

// ---------------------------------------------------------------- S-wave, I=0

// I=0 S-wave, low-energy cot(delta) with an Adler zero at mpi^2/2; folded into [0, 180).
double PipiAmp::delta00_low(double s) const
{
    if (s <= 4.0 * mpi * mpi) return 0.0;
    PipiRoots r;
    r.e = std::sqrt(s);
    if (!(r.e <= 0.85)) return 0.0;
    const double sK = 4.0 * mK * mK;
    r.sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    r.rK = std::sqrt(sK - s);
    return delta00_low_at(s, r);
}

double PipiAmp::delta00_low_at(double s, const PipiRoots& r) const
{
    const double e = r.e;
    const double sigma = r.sigma;
    const double w = conformal_w_roots(r.e, r.rK);
    const double b0 = getarraypipi(0);
    const double b1 = getarraypipi(1);
    const double b2 = getarraypipi(2);
    const double b3 = getarraypipi(3);
    const double P = mpi * mpi / (mpi * e) + b0 + b1 * w + b2 * (w * w) + b3 * (w * w * w);
    const double c = mpi * mpi / (sigma * (s - mpi * mpi / 2.0)) * P;
    return folded_phase_from_cot(c);
}

// I=0 S-wave above sqrt(s) = 0.85: matched in value and slope to the low branch
// (one-sided difference, step 1e-10 GeV^2), 227.1 at the K-Kbar threshold; not folded.
double PipiAmp::delta00_upp(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 0.85 && e <= 1.42)) return 0.0;
    const double sK = 4.0 * mK * mK;
    double delta;
    if (e < 2.0 * mK) {
        const double sM = 0.7224999999999999;
        const double kM = 0.5 * std::sqrt(sK - sM);
        const double k2 = 0.5 * std::sqrt(sK - s);
        const double r = k2 / kM;
        const double deltaM = delta00_low(sM);
        const double ddeltaM = (deltaM - delta00_low(0.7224999998999999)) / 1e-10;
        delta = deltaM * r * (2.0 - r) + 227.1 * ((1.0 - r) * (1.0 - r)) +
                k2 * (kM - k2) * (8.0 * ddeltaM - 660.0 * (kM - k2) / (mK * mK * mK));
    } else {
        const double x = 0.5 * std::sqrt(s - sK) / mK;
        delta = 227.1 + 94.0 * (x * x) + 40.4 * std::pow(x, 4.0);
        if (e > 1.09502) {
            const double qeta = 0.5 * std::sqrt(s - 1.1990688004000003) / 0.54751;
            delta = delta - 86.9 * (qeta * qeta);
        }
    }
    return delta;
}

// I=0 S-wave phase on the whole range.
double PipiAmp::delta00(double s) const
{
    const double e = std::sqrt(s);
    if (e <= 0.85) return delta00_low(s);
    if (e <= 1.42) return delta00_upp(s);
    return 0.0;
}

// I=0 S-wave inelasticity: K-Kbar opening above 2 mK, eta-eta above 1.09502 GeV.
double PipiAmp::eta00(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 2.0 * mK && e <= 1.42)) return 1.0;
    const double sK = 4.0 * mK * mK;
    const double q = 0.5 * std::sqrt(s - sK);
    const double A = 4.7 - 15.0 * q / e + 4.7 * (q * q) / s;
    double E = -(q / e) * (A * A);
    if (e > 1.09502) E = E - 0.38 * 0.5 * std::sqrt(s - 1.1990688004000003) / e;
    return std::exp(E);
}

// -------------------------------------------------------------------- P-wave

// P-wave, low-energy cot(delta) with the resonance pole at mrho^2; exactly 90 at
// s = mrho^2 (cot = 0, 1/cot infinite).  Folded into [0, 180).
double PipiAmp::delta11_low(double s) const
{
    if (s <= 4.0 * mpi * mpi) return 0.0;
    PipiRoots r;
    r.e = std::sqrt(s);
    if (!(r.e <= 2.0 * mK)) return 0.0;
    r.sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    r.k = 0.5 * std::sqrt(s - 4.0 * mpi * mpi);
    r.r1 = std::sqrt(1.1025 - s);
    return delta11_low_at(s, r);
}

double PipiAmp::delta11_low_at(double s, const PipiRoots& r) const
{
    const double e = r.e;
    const double sigma = r.sigma;
    const double k = r.k;
    const double w = conformal_w_roots(r.e, r.r1);
    const double b4 = getarraypipi(4);
    const double b5 = getarraypipi(5);
    const double c = (mrho * mrho - s) / (sigma * (k * k)) *
                     (2.0 * mpi * mpi * mpi / (mrho * mrho * e) + b4 + b5 * w);
    return folded_phase_from_cot(c);
}

// P-wave above the K-Kbar threshold: quadratic in x = sqrt(s)/(2 mK) - 1, starting
// at the low-branch value at threshold.
double PipiAmp::delta11_upp(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 2.0 * mK && e <= 1.42)) return 0.0;
    const double x = e * 0.5 / mK - 1.0;
    return delta11_low(4.0 * mK * mK) + 89.95437383553926 * x - 112.29972784564136 * (x * x);
}

// P-wave phase on the whole range.
double PipiAmp::delta11(double s) const
{
    const double e = std::sqrt(s);
    if (e <= 2.0 * mK) return delta11_low(s);
    if (e <= 1.42) return delta11_upp(s);
    return 0.0;
}

// P-wave inelasticity above the K-Kbar threshold.
double PipiAmp::eta11(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 2.0 * mK && e <= 1.42)) return 1.0;
    const double sK = 4.0 * mK * mK;
    const double y = 1.0 - sK / s;
    return 1.0 - 0.1 * std::sqrt(y) - 0.11 * y;
}

// ---------------------------------------------------------------- D-wave, I=0

// I=0 D-wave, low-energy cot(delta) with the f2 pole; folded into [0, 180).
double PipiAmp::delta20_low(double s) const
{
    if (s <= 4.0 * mpi * mpi) return 0.0;
    PipiRoots r;
    r.e = std::sqrt(s);
    if (!(r.e <= 2.0 * mK)) return 0.0;
    r.sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    r.k = 0.5 * std::sqrt(s - 4.0 * mpi * mpi);
    r.k4 = std::pow(r.k, 4.0);
    r.r1 = std::sqrt(1.1025 - s);
    return delta20_low_at(s, r);
}

double PipiAmp::delta20_low_at(double s, const PipiRoots& r) const
{
    const double sigma = r.sigma;
    const double w = conformal_w_roots(r.e, r.r1);
    const double b8 = getarraypipi(8);
    const double b9 = getarraypipi(9);
    const double c = (mf2 * mf2 - s) * (mpi * mpi) / (sigma * r.k4) * (b8 + b9 * w);
    return folded_phase_from_cot(c);
}

// I=0 D-wave above the K-Kbar threshold, conformal variable with s0 = 1.45^2; its
// constant is fixed from the default b8, b9 (does not follow the table).  Exactly 90
// at s = mf2^2.  Folded into [0, 180).
double PipiAmp::delta20_upp(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 2.0 * mK && e <= 1.42)) return 0.0;
    const double sK = 4.0 * mK * mK;
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double k = 0.5 * std::sqrt(s - 4.0 * mpi * mpi);
    const double wh = conformal_w(s, 2.1025);
    const double rootl = std::sqrt(1.1025 - sK);
    const double rootK = std::sqrt(2.1025 - sK);
    const double wl = (2.0 * mK - rootl) / (2.0 * mK + rootl);
    const double wK = (2.0 * mK - rootK) / (2.0 * mK + rootK);
    const double c0 = 12.47 + 10.12 * wl - 43.7 * wK;
    const double c =
        (mf2 * mf2 - s) * (mpi * mpi) / (sigma * std::pow(k, 4.0)) * (c0 + 43.7 * wh);
    return folded_phase_from_cot(c);
}

// I=0 D-wave phase on the whole range.
double PipiAmp::delta20(double s) const
{
    const double e = std::sqrt(s);
    if (e <= 2.0 * mK) return delta20_low(s);
    if (e <= 1.42) return delta20_upp(s);
    return 0.0;
}

// I=0 D-wave inelasticity above the K-Kbar threshold.
double PipiAmp::eta20(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 2.0 * mK && e <= 1.42)) return 1.0;
    const double sK = 4.0 * mK * mK;
    const double qK = 0.5 * std::sqrt(s - sK);
    const double qf = 0.5 * std::sqrt(mf2 * mf2 - sK);
    return 1.0 - 0.284 * std::pow((1.0 - sK / s) / (1.0 - sK / (mf2 * mf2)), 2.5) *
                     (1.0 + 2.54 * (1.0 - qK / qf));
}

// ---------------------------------------------------------------- S-wave, I=2

// I=2 S-wave, low-energy cot(delta) with an Adler zero at 2 mpi^2; not folded
// (negative in the physical region).
double PipiAmp::delta02_low(double s) const
{
    if (s <= 4.0 * mpi * mpi) return 0.0;
    PipiRoots r;
    r.e = std::sqrt(s);
    if (!(r.e <= 0.85)) return 0.0;
    r.sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    r.r1 = std::sqrt(1.1025 - s);
    return delta02_low_at(s, r);
}

double PipiAmp::delta02_low_at(double s, const PipiRoots& r) const
{
    const double sigma = r.sigma;
    const double w = conformal_w_roots(r.e, r.r1);
    const double b6 = getarraypipi(6);
    const double b7 = getarraypipi(7);
    const double c = mpi * mpi / (sigma * (s - 2.0 * mpi * mpi)) * (b6 + b7 * w);
    return phase_from_cot(c);
}

// I=2 S-wave above sqrt(s) = 0.85: quadratic in the shifted conformal variable
// (s0 = 1.42^2), coefficients fixed from the default b6, b7; not folded.
double PipiAmp::delta02_upp(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 0.85 && e <= 1.42)) return 0.0;
    const double sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    const double u = conformal_w(s, 2.0164) + 0.14465290573207942;
    const double c = mpi * mpi / (sigma * (s - 2.0 * mpi * mpi)) *
                     (-92.12219560540778 - 136.40237423844835 * u + 112.0 * (u * u));
    return phase_from_cot(c);
}

// I=2 S-wave phase on the whole range.
double PipiAmp::delta02(double s) const
{
    const double e = std::sqrt(s);
    if (e <= 0.85) return delta02_low(s);
    if (e <= 1.42) return delta02_upp(s);
    return 0.0;
}

// I=2 S-wave inelasticity above 1.05 GeV.
double PipiAmp::eta02(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 1.05 && e <= 1.42)) return 1.0;
    return 1.0 - 0.28 * std::pow(1.0 - 1.1025 / s, 1.5);
}

// ---------------------------------------------------------------- D-wave, I=2

// I=2 D-wave, one branch up to 1.42 GeV; cot(delta) changes sign at
// s = 4 (mpi^2 + Delta^2), Delta = b13.  Not folded.
double PipiAmp::delta22(double s) const
{
    if (s <= 4.0 * mpi * mpi) return 0.0;
    PipiRoots r;
    r.e = std::sqrt(s);
    if (!(r.e <= 1.42)) return 0.0;
    r.sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    r.k = 0.5 * std::sqrt(s - 4.0 * mpi * mpi);
    r.k4 = std::pow(r.k, 4.0);
    r.r2 = std::sqrt(2.1025 - s);
    return delta22_at(s, r);
}

double PipiAmp::delta22_at(double s, const PipiRoots& r) const
{
    const double sigma = r.sigma;
    const double w = conformal_w_roots(r.e, r.r2);
    const double b10 = getarraypipi(10);
    const double b11 = getarraypipi(11);
    const double b12 = getarraypipi(12);
    const double Delta = getarraypipi(13);
    const double c = std::pow(mpi, 4.0) * s /
                     (sigma * r.k4 * (4.0 * (mpi * mpi + Delta * Delta) - s)) *
                     (b10 + b11 * w + b12 * (w * w));
    return phase_from_cot(c);
}

// I=2 D-wave inelasticity above 1.05 GeV.
double PipiAmp::eta22(double s) const
{
    const double e = std::sqrt(s);
    if (!(e > 1.05 && e <= 1.42)) return 1.0;
    return 1.0 - 0.2 * std::pow(1.0 - 1.1025 / s, 3.0);
}

// Every root of s the low-energy branches use (s above the two-pion threshold).
PipiRoots PipiAmp::roots(double s) const
{
    PipiRoots r;
    r.e = std::sqrt(s);
    r.sigma = std::sqrt(1.0 - 4.0 * mpi * mpi / s);
    r.k = 0.5 * std::sqrt(s - 4.0 * mpi * mpi);
    r.k4 = std::pow(r.k, 4.0);
    r.rK = std::sqrt(4.0 * mK * mK - s);
    r.r1 = std::sqrt(1.1025 - s);
    r.r2 = std::sqrt(2.1025 - s);
    return r;
}

// Earlier kernel variants: the dispatcher DeltaL1L2 (no factor t^L2, no subtraction
// of the P-wave row at s = 0, D-wave row without terms at eps0) and its pieces, the
// (2, 1), (2, 2) entries of the subtracted kernel as functions, and two kinematic
// functions.  b = B - 4m^2, A^2 = pow(M - m, 4); all but DeltaL1L2, Phi_st and Ubelow
// are zero outside the window 0 < t < A.
#include <cmath>

#include "threebody/kernel_formulas.h"
#include "threebody/threebody_amp.h"

using namespace kernel;

namespace {

// b is measured from the two-pion threshold. In Delta20A, Delta21A, Delta22A and Delta22B it takes
// the place that q has in the squared terms.
double b_of(const KernelKin& kin)
{
    return kin.B - kin.m * 4 * kin.m;
}

// Formed from the masses, so its last digits may differ from those of kin.A * kin.A.
double a2_of(const KernelKin& kin)
{
    return std::pow(kin.M - kin.m, 4);
}

}  // namespace

ThreebodyAmp::complex ThreebodyAmp::DeltaL1L2(int L1, int L2, double s, double t,
                                              double M) const
{
    if (L1 == 0 && L2 == 0) return Delta00(s, t, M);
    if (L1 == 0) {
        if (L2 == 1) return Delta01(s, t, M);
        if (L2 == 2) return Delta02(s, t, M);
    } else if (L1 == 1) {
        if (L2 == 0) return Delta10(s, t, M);
        if (L2 == 1) return Delta11(s, t, M);
        if (L2 == 2) return Delta12(s, t, M);
    } else if (L1 == 2) {
        if (L2 == 0) return Delta20(s, t, M);
        if (L2 == 1) return Delta21(s, t, M);
        if (L2 == 2) return Delta22(s, t, M);
    }
    // Reached when L1 or L2 lies outside 0..2. With (0, 3), for example, the L1 == 0 branch finds
    // no match and falls through to here, so an unsupported wave contributes zero without an
    // error.
    return complex(0, 0);
}

// 3 D Delta00(s) + 6 Delta0t.
ThreebodyAmp::complex ThreebodyAmp::Delta01(double s, double t, double M) const
{
    return delta01_of(kernel_kin(*this, t, M), s, Delta00(s, t, M), Delta0t(t, M));
}

// F(s) of the (1, 0) projection.
ThreebodyAmp::complex ThreebodyAmp::Delta10(double s, double t, double M) const
{
    // The order is Delta1t (the piece paired with A), Delta00 at s, Delta2t (the piece paired with
    // B). All three are complex values, so the compiler would not notice a swap.
    return f_of(kernel_kin(*this, t, M), s, Delta1t(t, M), Delta00(s, t, M), Delta2t(t, M));
}

// H = 5 ((3D^2 - kappa^2)/2 Delta00 + 6 D Delta0t + 6 Delta3st).
ThreebodyAmp::complex ThreebodyAmp::Delta02(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta02_of(kin, delta02_bracket_of(kin, s, Delta00(s, t, M), Delta0t(t, M),
                                              Delta3st(s, t, M)));
}

// (Delta00(s) - Delta2t) / (s - B).
ThreebodyAmp::complex ThreebodyAmp::Delta00A(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    // Outside the window the result is zero before any piece is evaluated. Inside it, s must
    // differ from B.
    if (!kin.window) return complex(0, 0);
    return (Delta00(s, t, M) - Delta2t(t, M)) / (s - kin.B);
}

// (Delta00(s) - Delta1t) / (s - A).
ThreebodyAmp::complex ThreebodyAmp::Delta00B(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    return (Delta00(s, t, M) - Delta1t(t, M)) / (s - kin.A);
}

// E(s).
ThreebodyAmp::complex ThreebodyAmp::Delta00C(double s, double t, double M) const
{
    return e_of(kernel_kin(*this, t, M), s, Delta1t(t, M), Delta00(s, t, M), Delta2t(t, M));
}

// F with q replaced by b and 2t - 2m(m + M) by A - 4m^2.
ThreebodyAmp::complex ThreebodyAmp::Delta20A(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, A = kin.A, B = kin.B, k = kin.k, b = b_of(kin);
    const double c1 = (A - 4 * m * m) * A / (s - A) / k;
    // The sum multiplies out (1 + A/(s - A)) (1 + b/(s - B)), which equals s (s - 4m^2) / ((s -
    // A)(s - B)) because b = B - 4m^2. For m = 1, A = 4, B = 16, s = 6: b = 12, the first term is
    // -2.4 and the bracket 1.8, so c0 = -0.6, as 6 * 2 / (2 * -10) gives.
    const double c0 = A * b / (s - A) / (s - B) + (A / (s - A) + (b / (s - B) + 1));
    const double c2 = b * B / (s - B) / k;
    return c1 * Delta1t(t, M) + c0 * Delta00(s, t, M) - c2 * Delta2t(t, M);
}

// Built from the pieces that go with s - B, Delta2t and Delta5t; Delta20 weights it by 1.5 q^2.
ThreebodyAmp::complex ThreebodyAmp::Delta20B(double s, double t, double M) const
{
    return delta20b_of(kernel_kin(*this, t, M), s, Delta00(s, t, M), Delta2t(t, M),
                       Delta5t(t, M));
}

// Counterpart of Delta20B for A: it takes Delta1t and Delta4t, and Delta20 weights it by 1.5 A^2.
ThreebodyAmp::complex ThreebodyAmp::Delta20C(double s, double t, double M) const
{
    return delta20c_of(kernel_kin(*this, t, M), s, Delta00(s, t, M), Delta1t(t, M),
                       Delta4t(t, M));
}

// (Delta20D - Delta20E) 0.25 / M / m.
ThreebodyAmp::complex ThreebodyAmp::Delta20F(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    // The factor is 1 / (4 M m), 1/12 for M = 3, m = 1. Delta20 writes the same expression inline
    // instead of calling this function, so a change here must be repeated there.
    return (Delta20D(s, t, M) - Delta20E(s, t, M)) * 0.25 / M / kin.m;
}

// The (2, 0) projection of the earlier kernel, without the terms at eps0.
ThreebodyAmp::complex ThreebodyAmp::Delta20(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, A = kin.A, B = kin.B, q = kin.q, A2 = a2_of(kin);
    const complex d00 = Delta00(s, t, M), d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex d20D = Delta20D(s, t, M), d20E = Delta20E(s, t, M);
    // The weights are those of 1.5 (1 + x)^2 (1 + y)^2, with a power of q for each x and of A for
    // each y. The x^2 y term, for instance, has 1.5 * 1 * 2 = 3 and appears as 3 q^2 A Delta20D.
    // Subtracting 0.5 Delta20A completes the pattern (3 z^2 - 1) / 2. The quotients need s
    // different from both A and B.
    return 1.5 * d00 + 3 * q * (d00 - d2t) / (s - B) + 3 * A * (d00 - d1t) / (s - A) +
           1.5 * q * q * Delta20B(s, t, M) + 6 * q * A * Delta00C(s, t, M) +
           3 * q * q * A * d20D +
           1.5 * A2 * (2 * q * d20E + Delta20C(s, t, M) + q * q * (d20D - d20E) * 0.25 / M / m) -
           0.5 * Delta20A(s, t, M);
}

// Independent of s. The weights follow (1 + x)(1 + y) with b for x and A for y, and the mixed term
// uses the difference Delta2t - Delta1t over k.
ThreebodyAmp::complex ThreebodyAmp::Delta21A(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    const double A = kin.A, k = kin.k, b = b_of(kin);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex delta21 = d2t - d1t;
    return b * A / k * delta21 + A * d1t + b * d2t + Delta0t(t, M);
}

ThreebodyAmp::complex ThreebodyAmp::Delta21B(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, A = kin.A, k = kin.k, q = kin.q, A2 = a2_of(kin);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex d4t = Delta4t(t, M), d5t = Delta5t(t, M);
    const complex delta21 = d2t - d1t;
    // The same nine weights as in Delta20 without the overall 1.5: 1, 2A, 2q, A^2, q^2, 4qA, 2q^2
    // A, 2q A^2 and q^2 A^2. Nothing here depends on s.
    return q * q * A2 / (k * k) * (d5t + d4t - delta21 / (2 * M * m)) +
           q * 2 * A2 / k * (delta21 / k - d4t) + q * q * 2 * A / k * (d5t - delta21 / k) +
           4 * q * A / k * delta21 + A2 * d4t + q * q * d5t + 2 * A * d1t + 2 * q * d2t +
           Delta0t(t, M);
}

// 3 (D Delta20 + 3 Delta21B - Delta21A).
ThreebodyAmp::complex ThreebodyAmp::Delta21(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    // Since Delta22B equals 1.5 Delta21B - 0.5 Delta21A term by term, this is also 3 (D Delta20 +
    // 2 Delta22B). An edit to one of these pieces must keep that relation.
    return 3.0 * (d_of(kin, s) * Delta20(s, t, M) + 3.0 * Delta21B(t, M) - Delta21A(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta22A(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, A = kin.A, B = kin.B, k = kin.k, q = kin.q;
    const double A2 = a2_of(kin), b = b_of(kin);
    const complex d0t = Delta0t(t, M), d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex d4t = Delta4t(t, M), d5t = Delta5t(t, M);
    const complex delta21 = d2t - d1t;
    // Weights as in Delta20, including the -0.5 part with b and A; Delta3st has weight 1 because
    // 1.5 - 0.5 = 1. Apart from Delta3st the expression is linear in s and has no division by s -
    // A or s - B, so at s = A the third term is simply 1.5 A^2 Delta1t.
    return 1.5 * q * q * A2 *
               ((1 / k) * (d5t - delta21 / k) -
                ((s - A) / (k * k)) * (d4t + d5t - delta21 / (2 * M * m))) +
           3 * q * A2 * (d4t - ((s - B) / k) * (delta21 / k - d4t)) +
           1.5 * A2 * (d1t - d4t * (s - A)) +
           3 * q * q * A * (d5t - ((s - A) / k) * (d5t - delta21 / k)) +
           6 * q * A * (d2t - ((s - A) / k) * delta21) + 3 * A * (d0t - d1t * (s - A)) +
           1.5 * q * q * (d2t - d5t * (s - B)) + 3 * q * (d0t - d2t * (s - B)) +
           Delta3st(s, t, M) - 0.5 * b * (d0t - d2t * (s - B)) - 0.5 * A * (d0t - d1t * (s - A)) -
           0.5 * b * A * (d2t - ((s - A) / k) * delta21);
}

ThreebodyAmp::complex ThreebodyAmp::Delta22B(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    const double m = kin.m, A = kin.A, k = kin.k, q = kin.q;
    const double A2 = a2_of(kin), b = b_of(kin);
    const complex d0t = Delta0t(t, M), d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex d4t = Delta4t(t, M), d5t = Delta5t(t, M);
    const complex delta21 = d2t - d1t;
    // Term by term 1.5 Delta21B - 0.5 Delta21A, written out; Delta0t therefore keeps the weight 1.
    return (1 / (k * k)) * q * q * A2 * 1.5 * (d4t + d5t - delta21 / (2 * M * m)) +
           (1 / k) * q * A2 * 3 * (delta21 / k - d4t) + 1.5 * A2 * d4t +
           (1 / k) * q * q * A * 3 * (d5t - delta21 / k) + 6 * q * A * (1 / k) * delta21 +
           3 * A * d1t + 1.5 * q * q * d5t + 3 * q * d2t + d0t - 0.5 * b * d2t - 0.5 * A * d1t -
           0.5 * b * A / k * delta21;
}

// 5 ((3D^2 - kappa^2)/2 Delta20 + 6 D Delta22B + 6 Delta22A).
ThreebodyAmp::complex ThreebodyAmp::Delta22(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    if (!kin.window) return complex(0, 0);
    // Delta22B goes before Delta22A: the first is multiplied by 6 D, the second by 6 alone.
    return 5.0 * dwave_bracket(d_of(kin, s), kin.kappa2, Delta20(s, t, M), Delta22B(t, M),
                               Delta22A(s, t, M));
}

// The (2, 1) entry of the subtracted kernel.
ThreebodyAmp::complex ThreebodyAmp::NewDelta21(double s, double t, double M) const
{
    // Takes the NewDelta pieces throughout; the Delta20, Delta21A and Delta21B above belong to the
    // other kernel and must not be mixed in.
    return nd21_of(kernel_kin(*this, t, M), s, NewDelta20(s, t, M), NewDelta21A(t, M),
                   NewDelta21B(t, M));
}

// The (2, 2) entry of the subtracted kernel.
ThreebodyAmp::complex ThreebodyAmp::NewDelta22(double s, double t, double M) const
{
    return nd22_of(kernel_kin(*this, t, M), s, NewDelta20(s, t, M), NewDelta22A(s, t, M),
                   NewDelta22B(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta3tplus(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    // The root is divided by pi before the call, so the formula receives the normalised value.
    // Delta3tminus passes the same inputs, and the two differ only in the formula applied.
    return delta3tplus_of(kin, kernel::kallen_root(*this, kin, t) / pi, Delta0t(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta3tminus(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta3tminus_of(kin, kernel::kallen_root(*this, kin, t) / pi, Delta0t(t, M));
}

// Phi(s, t) = (3m^2 + M^2 - s - t) s t - (M^2 - m^2)^2 m^2, zero on the Dalitz boundary.
double ThreebodyAmp::Phi_st(double s, double t, double M) const
{
    const double m = mpi;
    // Positive inside the Dalitz region. For m = 1, M = 4 the point s = 4, t = 7.5 gives 7.5 * 30
    // - 225 = 0, on the boundary, while s = 5, t = 7 gives 245 - 225 = 20.
    return (3 * m * m + M * M - s - t) * (s * t) - (M * M - m * m) * (M * M - m * m) * m * m;
}

// sqrt((t - B)(t - A)(t - 4m^2) t) on the sheet of the decay-region ends Sminus, Splus.
ThreebodyAmp::complex ThreebodyAmp::Ubelow(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const double m = mpi, A = kin.A, B = kin.B;
    const double R = (t - B) * (t - A) * (t - 4 * m * m) * t;
    // R changes sign at A and at B, so the phase runs from 1 through i to -1. For m = 1, M = 4 (A
    // = 9, B = 25), t = 5 has R = 400 and gives 20, and t = 10 has R = -900 and gives 30i.
    if (4 * m * m <= t && t < A) return complex(std::sqrt(R), 0);
    if (A < t && t < B) return std::sqrt(-R) * iunit;
    if (t > B) return complex(-std::sqrt(R), 0);
    // Covers t = A and t = B, where the root vanishes, and every t below 4m^2, where zero is
    // returned whatever R is.
    return complex(0, 0);
}

// The projection pieces, both kernel dispatchers and the Adler-zero correction,
// rebuilt here term by term from their closed forms over the values of the elementary
// functions (Delta00 .. Delta5t, Delta02t+-, Delta3st) and compared bit for bit: the
// operands, signs, literals and the order of every product and quotient are fixed,
// so that the kernel reproduces to the last digit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel_test_env.h"

namespace {

using namespace kt_env;

bool same_bits(complex a, complex b)
{
    const double x[2] = {a.real(), a.imag()}, y[2] = {b.real(), b.imag()};
    // A zero of the wrong sign fails here, which matters for the P-wave row, where outside the
    // window a zero is divided by s.
    return std::memcmp(x, y, sizeof x) == 0;
}

// Both parts are +0.0, so a member that returns -0.0 outside the window does not match.
const complex zero(0, 0);
// The subtraction at s = 0 is evaluated at this tiny positive s. It is far below the rounding of A
// and B, so x - A and x - B become exactly -A and -B.
constexpr double eps0 = 1e-20;

// Term-by-term reconstruction at one node t.  Elementary values are taken from the
// members; every combination above them is written out here.
struct Rebuilt {
    // Held by reference, so the object that amp() returns must outlive this one.
    const ThreebodyAmp& a;
    double t;
    double m, A, B, k, q, p, kap2, b, A2;
    bool win;
    complex d0, d1, d2, d4, d5, d02p, d02m, d21;

    explicit Rebuilt(double t_) : a(amp()), t(t_)
    {
        m = a.mpi;
        A = (M - m) * (M - m);
        B = (m + M) * (m + M);
        // k equals B - A, which is what makes the partial fractions below fit together. With m =
        // 1, M = 3 and t = 2: A = 4, B = 16, k = 12, q = 8 and p = -4.
        k = 4 * m * M;
        q = 2 * m * (M - m) + 2 * t;
        // p is twice the distance of t from t0 = m (m + M), so it changes sign there, and q - p =
        // k holds for every t (8 + 4 = 12 in the example).
        p = 2 * t - 2 * m * (m + M);
        // One factor t cancels on paper, but the product and quotients stay as they are because
        // the rounding depends on them. At t = 0 this is 0/0 and gives NaN; its uses all stand
        // behind the window test. In the example it is 28 * (-2) / 2 = -28, negative because t < 4
        // m^2.
        kap2 = (t - B) * (t - A) * (-4 * m * m + t) * t / t / t;
        b = B - m * 4 * m;
        A2 = std::pow(M - m, 4);
        win = A > t && t > 0;
        // d1 and d2 are the values that Delta00 takes at s = A and s = B, and d4 and d5 are its
        // slopes there. The pole cancellations below rest on these pairings.
        d0 = a.Delta0t(t, M);
        d1 = a.Delta1t(t, M);
        d2 = a.Delta2t(t, M);
        d4 = a.Delta4t(t, M);
        d5 = a.Delta5t(t, M);
        d02p = a.Delta02tplus(t, M);
        d02m = a.Delta02tminus(t, M);
        d21 = d2 - d1;
    }

    complex d00(double x) const { return a.Delta00(x, t, M); }
    double D(double s) const { return s + s + t - M * M - m * 3 * m; }

    double c1(double x) const { return p * A / (x - A) / k; }
    // This is the product (1 + A/(x - A)) (1 + q/(x - B)) multiplied out. It vanishes at x = 0,
    // and its residues are -p A/k at x = A and q B/k at x = B. For x = 1 in the example it gives
    // 32/45 - 4/3 - 8/15 + 1 = -7/45.
    double c0(double x) const
    {
        return A * q / (x - A) / (x - B) + (A / (x - A) + (q / (x - B) + 1));
    }
    double c2(double x) const { return q * B / (x - B) / k; }

    complex F(double x) const
    {
        if (!win) return zero;
        // The residues of c1 and c2 are p A/k and q B/k, so the pole at A drops out when d00(A) =
        // d1 and the one at B when d00(B) = d2. A changed sign in one coefficient would leave a
        // pole.
        return c1(x) * d1 + c0(x) * d00(x) - c2(x) * d2;
    }
    complex E(double x) const
    {
        if (!win) return zero;
        // This is the second divided difference of Delta00 over the points A, B and x, and so
        // stays finite on paper at both poles. The result does not depend on q or p.
        return d1 / (x - A) / k + d00(x) / (x - B) / (x - A) - d2 / (x - B) / k;
    }
    // The bracket of the (0, 2) projection and H = 5 times it.
    complex bracket02(double s) const
    {
        const double Ds = D(s);
        // The factor of d00 is kap2 times the second Legendre polynomial of D/sqrt(kap2), written
        // so that no root is needed and a negative kap2 is allowed. In the example at s = 1, D =
        // -8 and the factor is 0.5 * (192 + 28) = 110.
        return 0.5 * (3 * Ds * Ds - kap2) * d00(s) + 6 * Ds * d0 + 6.0 * a.Delta3st(s, t, M);
    }
    complex H(double s) const
    {
        if (!win) return zero;
        return 5.0 * bracket02(s);
    }

    // --- the higher projections ---
    complex Delta11(double s) const
    {
        if (!win) return zero;
        // Since D(s) = D(A) + 2 (s - A), and likewise at B, 3 D(s) F(s) leaves constants next to
        // its poles. The last two terms take these off, so that d1 and d2 enter with 3 D(A) and 3
        // D(B) over their poles.
        return 6.0 * d0 + 3 * D(s) * F(s) + (6 * q * B / k) * d2 - (6 * p * A / k) * d1;
    }
    complex Delta12(double s) const
    {
        if (!win) return zero;
        // The poles drop out when H equals d02p at s = B and d02m at s = A. Here 1/k is formed
        // first and multiplied in, unlike the division by k in c1 and c2, and the two can round
        // differently.
        return c0(s) * H(s) - (q * B * (1 / k) / (s - B)) * d02p +
               (p * A * (1 / k) / (s - A)) * d02m;
    }
    complex Delta20D(double s) const
    {
        if (!win) return zero;
        // The first bracket is Delta00 less its value and slope at B, divided by (s - B)^2. The
        // second line subtracts that bracket's value at s = A, where s - B = -k, before the
        // division by s - A. The denominator 16 M^2 m^2 is k * k with its own rounding.
        return ((d00(s) - d2) / (s - B) / (s - B) - d5 / (s - B)) / (s - A) -
               (d5 / k + (d1 - d2) / (16 * M * M * m * m)) / (s - A);
    }
    complex Delta20E(double s) const
    {
        if (!win) return zero;
        // The mirror image of Delta20D: value and slope are removed at A first, then the value of
        // that bracket at s = B, where s - A = +k, which is why the sign of d4/k differs from that
        // of d5/k above.
        return ((d00(s) - d1) / (s - A) / (s - A) - d4 / (s - A)) / (s - B) -
               ((d2 - d1) / (16 * M * M * m * m) - d4 / k) / (s - B);
    }
    complex NewDelta20A(double s) const
    {
        if (!win) return zero;
        // On paper this is E(s) - 4 m^2 (E(s) - E(eps0))/s, a subtraction that keeps the term
        // finite as s goes to 0. s itself must not be zero.
        return (1 - 4 * m * m / s) * E(s) + (4 * m * m / s) * E(eps0);
    }
    complex NewDelta20(double s) const
    {
        if (!win) return zero;
        // The bracket is the square of (1 + q/(s - B))/(s - A), expanded, with every pole product
        // replaced by its subtracted form. The last term uses that Delta20D - Delta20E over B - A
        // belongs to 1/((s - A)^2 (s - B)^2).
        return 1.5 * ((q + q) * Delta20E(s) + (d00(s) - d1) / (s - A) / (s - A) - d4 / (s - A) +
                      q * q * (Delta20D(s) - Delta20E(s)) * 0.25 / M / m) -
               0.5 * NewDelta20A(s);
    }
    complex NewDelta21A() const
    {
        if (!win) return zero;
        return (1 / k) * d21 - 4 * m * m * E(eps0);
    }
    complex NewDelta21B() const
    {
        if (!win) return zero;
        // A polynomial in q whose coefficients are divided differences of Delta00 with A and B as
        // repeated points: A, A, B, B for q * q, A, A, B for 2 q, and the slope d4 for the rest.
        return q * q / (k * k) * (d5 + d4 - d21 / (2 * M * m)) + (2 * q / k) * (d21 / k - d4) + d4;
    }
    complex NewDelta22A(double s) const
    {
        if (!win) return zero;
        // Linear in s, with slope exactly -NewDelta22B(), so a coefficient changed here needs the
        // matching change there.
        return (4 * m * m * 0.5 / k) * d21 +
               1.5 * q * q *
                   ((1 / k) * (d5 - d21 / k) - ((s - A) / (k * k)) * (d4 + d5 - d21 / (2 * M * m))) +
               3 * q * (d4 - ((s - B) / k) * (d21 / k - d4)) + 1.5 * (d1 - (s - A) * d4) -
               0.5 * (d2 - ((s - A) / k) * d21) - 4 * m * m * 0.5 * s * E(eps0);
    }
    complex NewDelta22B() const
    {
        if (!win) return zero;
        // On paper this equals 1.5 NewDelta21B() - 0.5 NewDelta21A(), the same weights as in
        // NewDelta20. It is written out because summing those two rounded values could change the
        // last digits.
        return (1 / (k * k)) * q * q * 1.5 * (d4 + d5 - d21 / (2 * M * m)) +
               (1 / k) * 3 * q * (d21 / k - d4) + 1.5 * d4 - (0.5 / k) * d21 +
               4 * m * m * 0.5 * E(eps0);
    }

    // --- entries of the subtracted kernel ---
    complex entry(int L1, int L2, double s) const
    {
        // No window test here: what Delta00 gives outside the window is passed on unchanged.
        if (L1 == 0 && L2 == 0) return d00(s);
        if (L1 == 0 && L2 == 1) return win ? t * (3 * D(s) * d00(s) + 6.0 * d0) : zero;
        if (L1 == 0 && L2 == 2) return win ? 5 * t * t * bracket02(s) : zero;
        // The P-wave row has no window test of its own. Outside the window it divides +0 by s,
        // which gives -0.0 at s = -0.3, and that sign is compared too. At s = eps0 both operands
        // are the same value, so finite terms give zero.
        if (L1 == 1 && L2 == 0) return (F(s) - F(eps0)) / s;
        // The factor t multiplies the difference before the division by s; for a negative t
        // outside the window it also flips the sign of the zero.
        if (L1 == 1 && L2 == 1) return t * (Delta11(s) - Delta11(eps0)) / s;
        if (L1 == 1 && L2 == 2) return t * t * (Delta12(s) - Delta12(eps0)) / s;
        if (L1 == 2 && L2 == 0) return NewDelta20(s);
        if (L1 == 2 && L2 == 1)
            return win ? 3 * t * (D(s) * NewDelta20(s) + 3.0 * NewDelta21B() - NewDelta21A())
                       : zero;
        if (L1 == 2 && L2 == 2) {
            if (!win) return zero;
            const double Ds = D(s);
            return 5 * t * t *
                   (0.5 * (3 * Ds * Ds - kap2) * NewDelta20(s) + 6 * Ds * NewDelta22B() +
                    6.0 * NewDelta22A(s));
        }
        return zero;
    }

    // --- the earlier kernel's pieces ---
    complex Delta20A(double s) const
    {
        if (!win) return zero;
        const double c1p = (A - 4 * m * m) * A / (s - A) / k;
        // The same product as c0 with b in place of q; since b = B - 4 m^2, it equals s (s - 4
        // m^2)/((s - A)(s - B)). Likewise A - 4 m^2 is b - k, as p is q - k.
        const double c0p = A * b / (s - A) / (s - B) + (A / (s - A) + (b / (s - B) + 1));
        const double c2p = b * B / (s - B) / k;
        return c1p * d1 + c0p * d00(s) - c2p * d2;
    }
    complex Delta20B(double s) const
    {
        if (!win) return zero;
        return (d00(s) - d2) / (s - B) / (s - B) - d5 / (s - B);
    }
    complex Delta20C(double s) const
    {
        if (!win) return zero;
        return (d00(s) - d1) / (s - A) / (s - A) - d4 / (s - A);
    }
    complex Delta20F(double s) const
    {
        if (!win) return zero;
        return (Delta20D(s) - Delta20E(s)) * 0.25 / M / m;
    }
    complex Delta20(double s) const
    {
        if (!win) return zero;
        // This is 1.5 times the square of c0 multiplied out, term by term, with each pole replaced
        // by its subtracted quotient: A/(s - A) leads to d1 and d4, q/(s - B) to d2 and d5, and
        // mixed products to E, Delta20D and Delta20E.
        return 1.5 * d00(s) + 3 * q * (d00(s) - d2) / (s - B) + 3 * A * (d00(s) - d1) / (s - A) +
               1.5 * q * q * Delta20B(s) + 6 * q * A * E(s) + 3 * q * q * A * Delta20D(s) +
               1.5 * A2 *
                   (2 * q * Delta20E(s) + Delta20C(s) +
                    q * q * (Delta20D(s) - Delta20E(s)) * 0.25 / M / m) -
               0.5 * Delta20A(s);
    }
    complex Delta21A() const
    {
        if (!win) return zero;
        return b * A / k * d21 + A * d1 + b * d2 + d0;
    }
    complex Delta21B() const
    {
        if (!win) return zero;
        return q * q * A2 / (k * k) * (d5 + d4 - d21 / (2 * M * m)) +
               q * 2 * A2 / k * (d21 / k - d4) + q * q * 2 * A / k * (d5 - d21 / k) +
               4 * q * A / k * d21 + A2 * d4 + q * q * d5 + 2 * A * d1 + 2 * q * d2 + d0;
    }
    complex Delta22A(double s) const
    {
        if (!win) return zero;
        // Apart from Delta3st this is linear in s, with slope d0 - Delta22B().
        return 1.5 * q * q * A2 *
                   ((1 / k) * (d5 - d21 / k) - ((s - A) / (k * k)) * (d4 + d5 - d21 / (2 * M * m))) +
               3 * q * A2 * (d4 - ((s - B) / k) * (d21 / k - d4)) + 1.5 * A2 * (d1 - d4 * (s - A)) +
               3 * q * q * A * (d5 - ((s - A) / k) * (d5 - d21 / k)) +
               6 * q * A * (d2 - ((s - A) / k) * d21) + 3 * A * (d0 - d1 * (s - A)) +
               1.5 * q * q * (d2 - d5 * (s - B)) + 3 * q * (d0 - d2 * (s - B)) +
               a.Delta3st(s, t, M) - 0.5 * b * (d0 - d2 * (s - B)) - 0.5 * A * (d0 - d1 * (s - A)) -
               0.5 * b * A * (d2 - ((s - A) / k) * d21);
    }
    complex Delta22B() const
    {
        if (!win) return zero;
        // Equal on paper to 1.5 Delta21B() - 0.5 Delta21A(); the d0 terms add up as 1.5 - 0.5 = 1.
        return (1 / (k * k)) * q * q * A2 * 1.5 * (d4 + d5 - d21 / (2 * M * m)) +
               (1 / k) * q * A2 * 3 * (d21 / k - d4) + 1.5 * A2 * d4 +
               (1 / k) * q * q * A * 3 * (d5 - d21 / k) + 6 * q * A * (1 / k) * d21 + 3 * A * d1 +
               1.5 * q * q * d5 + 3 * q * d2 + d0 - 0.5 * b * d2 - 0.5 * A * d1 -
               0.5 * b * A / k * d21;
    }
    complex earlier(int L1, int L2, double s) const
    {
        if (L1 == 0 && L2 == 0) return d00(s);
        // Unlike entry(), the P-wave row ends here outside the window, so its zeros are +0.0 for
        // negative s as well. The entries below also lack the factor t^L2.
        if (!win) return zero;
        const double Ds = D(s);
        if (L1 == 0 && L2 == 1) return 3 * Ds * d00(s) + 6.0 * d0;
        if (L1 == 0 && L2 == 2) return H(s);
        if (L1 == 1 && L2 == 0) return F(s);
        if (L1 == 1 && L2 == 1) return Delta11(s);
        if (L1 == 1 && L2 == 2) return Delta12(s);
        if (L1 == 2 && L2 == 0) return Delta20(s);
        if (L1 == 2 && L2 == 1) return 3.0 * (Ds * Delta20(s) + 3.0 * Delta21B() - Delta21A());
        if (L1 == 2 && L2 == 2)
            return 5.0 * (0.5 * (3 * Ds * Ds - kap2) * Delta20(s) + 6 * Ds * Delta22B() +
                          6.0 * Delta22A(s));
        return zero;
    }
};

// Nodes on both sides of t0 and of 4m^2, near both window edges, and outside.
const double kT[] = {-0.3, -1e-6, 0.0, 1e-6, 0.01, 0.05, 0.0762, 0.1, 0.14, 0.16, 0.25,
                     0.4, 0.55, 0.65};
// External values below, inside and above the decay region, between A and B and above B,
// the grid's first node, the subtraction point and eps0.
const double kS[] = {-0.3, 1e-20, 0.005, 0.0255, 0.08, 0.2, 0.35, 0.5, 0.62, 0.7, 0.9, 1.1, 2.5};

using Member = std::function<complex(double s, double t)>;
using Rebuild = std::function<complex(const Rebuilt& r, double s)>;

struct Row {
    std::string name;
    Member member;
    Rebuild rebuilt;
};

std::vector<Row> piece_rows()
{
    // The member lambdas refer to the object behind a, not to this local name, so the rows stay
    // usable after the function returns.
    const ThreebodyAmp& a = amp();
    return {
        {"Delta11", [&a](double s, double t) { return a.Delta11(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta11(s); }},
        {"Delta12", [&a](double s, double t) { return a.Delta12(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta12(s); }},
        {"Delta20D", [&a](double s, double t) { return a.Delta20D(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20D(s); }},
        {"Delta20E", [&a](double s, double t) { return a.Delta20E(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20E(s); }},
        {"NewDelta20A", [&a](double s, double t) { return a.NewDelta20A(s, t, M); },
         [](const Rebuilt& r, double s) { return r.NewDelta20A(s); }},
        {"NewDelta20", [&a](double s, double t) { return a.NewDelta20(s, t, M); },
         [](const Rebuilt& r, double s) { return r.NewDelta20(s); }},
        {"NewDelta21A", [&a](double, double t) { return a.NewDelta21A(t, M); },
         [](const Rebuilt& r, double) { return r.NewDelta21A(); }},
        {"NewDelta21B", [&a](double, double t) { return a.NewDelta21B(t, M); },
         [](const Rebuilt& r, double) { return r.NewDelta21B(); }},
        {"NewDelta22A", [&a](double s, double t) { return a.NewDelta22A(s, t, M); },
         [](const Rebuilt& r, double s) { return r.NewDelta22A(s); }},
        {"NewDelta22B", [&a](double, double t) { return a.NewDelta22B(t, M); },
         [](const Rebuilt& r, double) { return r.NewDelta22B(); }},
        {"NewDelta21", [&a](double s, double t) { return a.NewDelta21(s, t, M); },
         [](const Rebuilt& r, double s) { return r.entry(2, 1, s); }},
        {"NewDelta22", [&a](double s, double t) { return a.NewDelta22(s, t, M); },
         [](const Rebuilt& r, double s) { return r.entry(2, 2, s); }},
        {"Delta01", [&a](double s, double t) { return a.Delta01(s, t, M); },
         [](const Rebuilt& r, double s) { return r.earlier(0, 1, s); }},
        {"Delta10", [&a](double s, double t) { return a.Delta10(s, t, M); },
         [](const Rebuilt& r, double s) { return r.F(s); }},
        {"Delta02", [&a](double s, double t) { return a.Delta02(s, t, M); },
         [](const Rebuilt& r, double s) { return r.H(s); }},
        {"Delta00A", [&a](double s, double t) { return a.Delta00A(s, t, M); },
         [](const Rebuilt& r, double s) { return r.win ? (r.d00(s) - r.d2) / (s - r.B) : zero; }},
        {"Delta00B", [&a](double s, double t) { return a.Delta00B(s, t, M); },
         [](const Rebuilt& r, double s) { return r.win ? (r.d00(s) - r.d1) / (s - r.A) : zero; }},
        {"Delta00C", [&a](double s, double t) { return a.Delta00C(s, t, M); },
         [](const Rebuilt& r, double s) { return r.E(s); }},
        {"Delta20A", [&a](double s, double t) { return a.Delta20A(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20A(s); }},
        {"Delta20B", [&a](double s, double t) { return a.Delta20B(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20B(s); }},
        {"Delta20C", [&a](double s, double t) { return a.Delta20C(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20C(s); }},
        {"Delta20F", [&a](double s, double t) { return a.Delta20F(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20F(s); }},
        {"Delta20", [&a](double s, double t) { return a.Delta20(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta20(s); }},
        {"Delta21A", [&a](double, double t) { return a.Delta21A(t, M); },
         [](const Rebuilt& r, double) { return r.Delta21A(); }},
        {"Delta21B", [&a](double, double t) { return a.Delta21B(t, M); },
         [](const Rebuilt& r, double) { return r.Delta21B(); }},
        {"Delta21", [&a](double s, double t) { return a.Delta21(s, t, M); },
         [](const Rebuilt& r, double s) { return r.earlier(2, 1, s); }},
        {"Delta22A", [&a](double s, double t) { return a.Delta22A(s, t, M); },
         [](const Rebuilt& r, double s) { return r.Delta22A(s); }},
        {"Delta22B", [&a](double, double t) { return a.Delta22B(t, M); },
         [](const Rebuilt& r, double) { return r.Delta22B(); }},
        {"Delta22", [&a](double s, double t) { return a.Delta22(s, t, M); },
         [](const Rebuilt& r, double s) { return r.earlier(2, 2, s); }},
    };
}

TEST(KernelRebuilt, PiecesTermByTerm)
{
    long nonzero = 0;
    for (double t : kT) {
        // Built once per node, as its fields depend on t alone; the rows and s values that follow
        // share it.
        const Rebuilt r(t);
        for (const Row& row : piece_rows())
            for (double s : kS) {
                const complex v = row.member(s, t), ref = row.rebuilt(r, s);
                EXPECT_TRUE(same_bits(v, ref))
                    << row.name << " at s = " << s << ", t = " << t << ": " << v << " vs " << ref;
                // A NaN counts as nonzero and -0.0 as zero. The three nodes with t <= 0 add
                // nothing, which leaves at most 11 * 29 * 13 = 4147 counts.
                if (v != zero) ++nonzero;
            }
    }
    // Most of the table lies in the window: the comparison is not between zeros.
    EXPECT_GT(nonzero, 2500);
}

TEST(KernelRebuilt, EntriesOfBothDispatchers)
{
    const ThreebodyAmp& a = amp();
    for (double t : kT) {
        const Rebuilt r(t);
        // The s values must not include 0, because the P-wave row and NewDelta20A divide by s.
        for (double s : kS)
            for (int L1 = 0; L1 < 3; ++L1)
                for (int L2 = 0; L2 < 3; ++L2) {
                    const complex v = a.NewDeltaL1L2(L1, L2, s, t, M);
                    const complex ref = r.entry(L1, L2, s);
                    EXPECT_TRUE(same_bits(v, ref)) << "(" << L1 << ", " << L2 << ") at s = " << s
                                                   << ", t = " << t << ": " << v << " vs " << ref;
                    const complex w = a.DeltaL1L2(L1, L2, s, t, M);
                    const complex wref = r.earlier(L1, L2, s);
                    EXPECT_TRUE(same_bits(w, wref))
                        << "earlier (" << L1 << ", " << L2 << ") at s = " << s << ", t = " << t
                        << ": " << w << " vs " << wref;
                }
    }
}

// S-wave row: Delta(s) + ((sA - sZ)/(s - sA)) (Delta(s) - Delta(sA)) with the pair of the
// row isospin, tested for 2 before 0; no S-wave row for any other isospin.
TEST(KernelRebuilt, AdlerZeroCorrection)
{
    const ThreebodyAmp& a = amp();
    struct Iso {
        int I;
        double sA, sZ;
    };
    const Iso isos[] = {{0, a.sA0, a.sZ0}, {2, a.sA2, a.sZ2}};
    for (double t : kT) {
        const Rebuilt r(t);
        for (double s : kS)
            for (int L2 = 0; L2 < 3; ++L2) {
                for (const Iso& iso : isos) {
                    const complex ds = r.entry(0, L2, s), dA = r.entry(0, L2, iso.sA);
                    // The real factor is formed first and then multiplies the complex difference,
                    // and this order fixes the rounding. At s = sZ the factor is -1 and the sum
                    // reduces to Delta(sA); s = sA would divide by zero.
                    const complex ref = ds + ((iso.sA - iso.sZ) / (s - iso.sA)) * (ds - dA);
                    const complex v = a.AdlerZeroDeltaL1L2(0, L2, s, t, M, iso.I);
                    EXPECT_TRUE(same_bits(v, ref)) << "I = " << iso.I << ", L2 = " << L2
                                                   << " at s = " << s << ", t = " << t;
                }
                EXPECT_TRUE(same_bits(a.AdlerZeroDeltaL1L2(0, L2, s, t, M, 1), zero));
            }
    }
}

// The two pieces of Delta02t+- that the earlier kernel names: kt/pi -+ 2 M m Delta0t,
// with kt the root of (t - B + i eps)(t - A + i eps) of non-negative imaginary part.
TEST(KernelRebuilt, Delta3tPlusMinus)
{
    const ThreebodyAmp& a = amp();
    for (double t : kT) {
        const Rebuilt r(t);
        // Inside the window both real parts are negative, so the small imaginary parts put the
        // product just below the positive real axis. The root with non-negative imaginary part
        // then has a negative real part: in the example the product is 28 and kt is about -5.29.
        const complex kt = a.cpsqrt(complex(t - r.B, 1e-30) * complex(t - r.A, 1e-30));
        const complex kt_pi = kt / 3.141592653589793;
        const complex plus = r.win ? kt_pi - 2 * M * r.m * r.d0 : zero;
        const complex minus = r.win ? 2 * M * r.m * r.d0 + kt_pi : zero;
        EXPECT_TRUE(same_bits(a.Delta3tplus(t, M), plus)) << "t = " << t;
        EXPECT_TRUE(same_bits(a.Delta3tminus(t, M), minus)) << "t = " << t;
    }
}

}  // namespace

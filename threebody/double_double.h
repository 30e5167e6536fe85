// Double-double arithmetic: a real number as the unevaluated sum hi + lo of two doubles
// (|lo| <= ulp(hi)/2), about 106 bits of mantissa, from error-free transformations
// (Dekker's product with Veltkamp's splitting, Knuth's two-sum). Needs IEEE double
// arithmetic evaluated as written (no contraction into FMA, no reassociation), which
// the build guarantees with -ffp-contract=off. Enough for std::complex<DoubleDouble>:
// + - * /, comparisons, abs, sqrt, conversions.
#pragma once

#include <cmath>
#include <complex>

namespace dd {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;
    DoubleDouble() = default;
    DoubleDouble(double x) : hi(x), lo(0.0) {}  // NOLINT: implicit, as for built-in types
    DoubleDouble(int x) : hi(x), lo(0.0) {}     // NOLINT
    DoubleDouble(double h, double l) : hi(h), lo(l) {}
    explicit operator double() const { return hi + lo; }
};

// s + e = a + b exactly.
inline DoubleDouble two_sum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    const double e = (a - (s - bb)) + (b - bb);
    return {s, e};
}

// s + e = a + b exactly, for |a| >= |b|.
inline DoubleDouble quick_two_sum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// p + e = a b exactly (Dekker), by splitting into 26-bit halves.
inline DoubleDouble two_prod(double a, double b)
{
    const double split = 134217729.0;  // 2^27 + 1
    const double p = a * b;
    const double ta = split * a, tb = split * b;
    const double ah = ta - (ta - a), al = a - ah;
    const double bh = tb - (tb - b), bl = b - bh;
    const double e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
    return {p, e};
}

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble s = two_sum(a.hi, b.hi);
    const DoubleDouble t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}

inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }
inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }

inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}

// Quotient by long division: two correction steps (relative error ~ 2^-104).
inline DoubleDouble operator/(DoubleDouble a, DoubleDouble b)
{
    const double q1 = a.hi / b.hi;
    const DoubleDouble r = a - b * DoubleDouble(q1);
    const double q2 = (r.hi + r.lo) / b.hi;
    return quick_two_sum(q1, q2);
}

inline DoubleDouble& operator+=(DoubleDouble& a, DoubleDouble b) { return a = a + b; }
inline DoubleDouble& operator-=(DoubleDouble& a, DoubleDouble b) { return a = a - b; }
inline DoubleDouble& operator*=(DoubleDouble& a, DoubleDouble b) { return a = a * b; }
inline DoubleDouble& operator/=(DoubleDouble& a, DoubleDouble b) { return a = a / b; }

inline bool operator<(DoubleDouble a, DoubleDouble b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
inline bool operator>(DoubleDouble a, DoubleDouble b) { return b < a; }
inline bool operator<=(DoubleDouble a, DoubleDouble b) { return !(b < a); }
inline bool operator>=(DoubleDouble a, DoubleDouble b) { return !(a < b); }
inline bool operator==(DoubleDouble a, DoubleDouble b) { return a.hi == b.hi && a.lo == b.lo; }
inline bool operator!=(DoubleDouble a, DoubleDouble b) { return !(a == b); }

inline DoubleDouble abs(DoubleDouble a) { return a.hi < 0 ? -a : a; }

// Root by one Newton step from the double root (quadratic convergence: 53 -> 106 bits).
inline DoubleDouble sqrt(DoubleDouble a)
{
    if (!(a.hi > 0)) return DoubleDouble(0.0);
    const double y = std::sqrt(a.hi);
    const DoubleDouble yy = two_prod(y, y);
    return DoubleDouble(y) + (a - yy) / DoubleDouble(2.0 * y);
}

// Complex by real quotient through the reciprocal: one long division instead of two
// (std::complex divides both parts). Found by argument-dependent lookup and preferred
// to the std template for these argument types.
inline std::complex<DoubleDouble> operator/(const std::complex<DoubleDouble>& a, const DoubleDouble& b)
{
    const DoubleDouble r = DoubleDouble(1.0) / b;
    return std::complex<DoubleDouble>(a.real() * r, a.imag() * r);
}

}  // namespace dd

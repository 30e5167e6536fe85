// Higher kernel projections: the P-wave (L1 = 1) and D-wave (L1 = 2) rows, built
// from partial fractions in s with poles at A and B.  k = 4mM, q = 2m(M - m) + 2t,
// p = 2t - 2m(m + M), delta21 = Delta2t - Delta1t; eps0 = 1e-20 stands for s = 0.
// The poles of Delta1t and Delta4t at t0 = m(m + M) cancel only in the combinations
// of the (2, 1) and (2, 2) kernels (3 NewDelta21B - NewDelta21A, NewDelta22B).
#include "threebody/kernel_formulas.h"
#include "threebody/threebody_amp.h"

namespace kernel {

// c1(x) = p A/(x - A)/k, c0(x) = A q/(x - A)/(x - B) + (A/(x - A) + (q/(x - B) + 1)),
// c2(x) = q B/(x - B)/k.
Coefficients coefficients_of(const KernelKin& kin, double x)
{
    const double A = kin.A, B = kin.B, k = kin.k, q = kin.q, p = kin.p;
    Coefficients c;
    c.c1 = p * A / (x - A) / k;
    c.c0 = A * q / (x - A) / (x - B) + (A / (x - A) + (q / (x - B) + 1));
    c.c2 = q * B / (x - B) / k;
    return c;
}

// F(x) = c1 Delta1t + c0 Delta00(x) - c2 Delta2t, the (1, 0) projection before subtraction.
complex f_of(const KernelKin& kin, double x, complex d1t, complex d00x, complex d2t)
{
    if (!kin.window) return complex(0, 0);
    const Coefficients c = coefficients_of(kin, x);
    return c.c1 * d1t + c.c0 * d00x - c.c2 * d2t;
}

// E(x) = Delta1t/(x - A)/k + Delta00(x)/(x - B)/(x - A) - Delta2t/(x - B)/k.
complex e_of(const KernelKin& kin, double x, complex d1t, complex d00x, complex d2t)
{
    return tmpl::e_of<double>(kin, x, d1t, d00x, d2t);
}

// Delta11 = 6 Delta0t + 3 D F(s) + (6 q B/k) Delta2t - (6 p A/k) Delta1t.
complex delta11_of(const KernelKin& kin, double s, complex d0t, complex Fs, complex d1t,
                   complex d2t)
{
    if (!kin.window) return complex(0, 0);
    const double A = kin.A, B = kin.B, k = kin.k, q = kin.q, p = kin.p;
    const double D = d_of(kin, s);
    return 6.0 * d0t + 3 * D * Fs + (6 * q * B / k) * d2t - (6 * p * A / k) * d1t;
}

complex delta02_bracket_of(const KernelKin& kin, double s, complex d00s, complex d0t,
                           complex d3st)
{
    if (!kin.window) return complex(0, 0);
    return dwave_bracket(d_of(kin, s), kin.kappa2, d00s, d0t, d3st);
}

complex delta02_of(const KernelKin& kin, complex bracket)
{
    if (!kin.window) return complex(0, 0);
    return 5.0 * bracket;
}

// Delta12 = c0(s) H - (q B (1/k)/(s - B)) Delta02+ + (p A (1/k)/(s - A)) Delta02-.
complex delta12_of(const KernelKin& kin, double s, complex H, complex d02plus,
                   complex d02minus)
{
    if (!kin.window) return complex(0, 0);
    const double A = kin.A, B = kin.B, k = kin.k, q = kin.q, p = kin.p;
    const Coefficients c = coefficients_of(kin, s);
    return c.c0 * H - (q * B * (1 / k) / (s - B)) * d02plus +
           (p * A * (1 / k) / (s - A)) * d02minus;
}

complex delta20b_of(const KernelKin& kin, double s, complex d00s, complex d2t, complex d5t)
{
    return tmpl::delta20b<double>(kin, s, d00s, d2t, d5t);
}

complex delta20c_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d4t)
{
    return tmpl::delta20c<double>(kin, s, d00s, d1t, d4t);
}

// Delta20D: partial fraction of the D-wave projection at the pole B, divided by s - A.
complex delta20d_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d2t,
                    complex d5t)
{
    return tmpl::delta20d<double>(kin, s, d00s, d1t, d2t, d5t);
}

// Delta20E: partial fraction at the pole A, divided by s - B.
complex delta20e_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d2t,
                    complex d4t)
{
    return tmpl::delta20e<double>(kin, s, d00s, d1t, d2t, d4t);
}

// NewDelta20A = (1 - 4m^2/s) E(s) + (4m^2/s) E(eps0): E with its value at s = 0 weighted in.
complex new_delta20a_of(const KernelKin& kin, double s, complex Es, complex E_eps)
{
    return tmpl::new_delta20a<double>(kin, s, Es, E_eps);
}

// NewDelta20: the (2, 0) projection; Delta20E enters twice with the same value.
complex new_delta20_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d4t,
                       complex d20D, complex d20E, complex nd20A)
{
    return tmpl::new_delta20<double>(kin, s, d00s, d1t, d4t, d20D, d20E, nd20A);
}

// NewDelta21A = delta21/k - 4m^2 E(eps0); simple pole at t0.
complex new_delta21a_of(const KernelKin& kin, complex d1t, complex d2t, complex E_eps)
{
    return tmpl::new_delta21a<double>(kin, d1t, d2t, E_eps);
}

// NewDelta21B; simple pole at t0, cancelled by NewDelta21A in 3 NewDelta21B - NewDelta21A.
complex new_delta21b_of(const KernelKin& kin, complex d1t, complex d2t, complex d4t,
                        complex d5t)
{
    return tmpl::new_delta21b<double>(kin, d1t, d2t, d4t, d5t);
}

// NewDelta22A: the s-dependent piece of the (2, 2) projection.
complex new_delta22a_of(const KernelKin& kin, double s, complex d1t, complex d2t, complex d4t,
                        complex d5t, complex E_eps)
{
    return tmpl::new_delta22a<double>(kin, s, d1t, d2t, d4t, d5t, E_eps);
}

// NewDelta22B: the function of t of the (2, 2) projection; smooth across t0.
complex new_delta22b_of(const KernelKin& kin, complex d1t, complex d2t, complex d4t,
                        complex d5t, complex E_eps)
{
    return tmpl::new_delta22b<double>(kin, d1t, d2t, d4t, d5t, E_eps);
}

}  // namespace kernel

using namespace kernel;

ThreebodyAmp::complex ThreebodyAmp::Delta11(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex Fs = f_of(kin, s, d1t, Delta00(s, t, M), d2t);
    return delta11_of(kin, s, Delta0t(t, M), Fs, d1t, d2t);
}

ThreebodyAmp::complex ThreebodyAmp::Delta12(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const complex bracket = delta02_bracket_of(kin, s, Delta00(s, t, M), Delta0t(t, M),
                                               Delta3st(s, t, M));
    return delta12_of(kin, s, delta02_of(kin, bracket), Delta02tplus(t, M), Delta02tminus(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta20D(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta20d_of(kin, s, Delta00(s, t, M), Delta1t(t, M), Delta2t(t, M), Delta5t(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::Delta20E(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return delta20e_of(kin, s, Delta00(s, t, M), Delta1t(t, M), Delta2t(t, M), Delta4t(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::NewDelta20A(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex Es = e_of(kin, s, d1t, Delta00(s, t, M), d2t);
    const complex E_eps = e_of(kin, eps0, d1t, Delta00(eps0, t, M), d2t);
    return new_delta20a_of(kin, s, Es, E_eps);
}

ThreebodyAmp::complex ThreebodyAmp::NewDelta20(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return new_delta20_of(kin, s, Delta00(s, t, M), Delta1t(t, M), Delta4t(t, M),
                          Delta20D(s, t, M), Delta20E(s, t, M), NewDelta20A(s, t, M));
}

ThreebodyAmp::complex ThreebodyAmp::NewDelta21A(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex E_eps = e_of(kin, eps0, d1t, Delta00(eps0, t, M), d2t);
    return new_delta21a_of(kin, d1t, d2t, E_eps);
}

ThreebodyAmp::complex ThreebodyAmp::NewDelta21B(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    return new_delta21b_of(kin, Delta1t(t, M), Delta2t(t, M), Delta4t(t, M), Delta5t(t, M));
}

ThreebodyAmp::complex ThreebodyAmp::NewDelta22A(double s, double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex E_eps = e_of(kin, eps0, d1t, Delta00(eps0, t, M), d2t);
    return new_delta22a_of(kin, s, d1t, d2t, Delta4t(t, M), Delta5t(t, M), E_eps);
}

ThreebodyAmp::complex ThreebodyAmp::NewDelta22B(double t, double M) const
{
    const KernelKin kin = kernel_kin(*this, t, M);
    const complex d1t = Delta1t(t, M), d2t = Delta2t(t, M);
    const complex E_eps = e_of(kin, eps0, d1t, Delta00(eps0, t, M), d2t);
    return new_delta22b_of(kin, d1t, d2t, Delta4t(t, M), Delta5t(t, M), E_eps);
}

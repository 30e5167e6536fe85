// Formula routines of the kernel, each written once over the values of its pieces.
// The ThreebodyAmp members and the fast interface (kernel_fast.h) both call them.
//   kernel_elementary.cpp   kallen_root, boundaries_of, delta0t_of .. delta00_of
//   kernel_projections.cpp  coefficients, F, E, Delta11/12, Delta20D/E, NewDelta2x
//   kernel.cpp              the nine entries of NewDeltaL1L2, the Adler-zero correction
// Every routine taking a KernelKin returns (0, 0) outside the window 0 < t < A,
// except delta00_of (zero only for t >= A).
#pragma once

#include <complex>

#include "threebody/kernel_fast.h"

namespace kernel {

using complex = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double eps = 1e-30;   // i eps attached before roots and divisions
constexpr double eps0 = 1e-20;  // stands for s = 0 in the P-wave subtractions

// Ends of the decay region in s at fixed t.
struct Boundaries {
    complex sminus;
    complex splus;
};

// --- elementary functions (kernel_elementary.cpp) ---
complex kallen_root(const ThreebodyAmp& amp, const KernelKin& kin, double x);
Boundaries boundaries_of(const KernelKin& kin);
complex delta0t_of(const KernelKin& kin, complex kt);
complex delta1t_of(const KernelKin& kin, complex kt);
complex delta2t_of(const KernelKin& kin, complex kt);
complex delta4t_of(const KernelKin& kin, complex kt);
complex delta5t_of(const KernelKin& kin, complex kt);
complex delta3tplus_of(const KernelKin& kin, complex kt_pi, complex d0t);
complex delta3tminus_of(const KernelKin& kin, complex kt_pi, complex d0t);
complex delta02tplus_of(const KernelKin& kin, complex kt_pi, complex d0t, complex d2t);
complex delta02tminus_of(const KernelKin& kin, complex kt_pi, complex d0t, complex d1t);
complex delta3st_of(const KernelKin& kin, double s, complex d0t, complex kt_pi);
complex delta00_of(const KernelKin& kin, const KernelS& ks, complex kt, double sminus_re,
                   double splus_re);

// D = 2s + t - M^2 - 3m^2, as s + s + t - M M - m 3 m.
double d_of(const KernelKin& kin, double s);
// The D-wave bracket (3D^2 - kappa^2)/2 x0 + 6 D x1 + 6 x2.
complex dwave_bracket(double D, double kappa2, complex x0, complex x1, complex x2);

// --- higher projections (kernel_projections.cpp) ---
struct Coefficients {
    double c1, c0, c2;
};
Coefficients coefficients_of(const KernelKin& kin, double x);
complex f_of(const KernelKin& kin, double x, complex d1t, complex d00x, complex d2t);
complex e_of(const KernelKin& kin, double x, complex d1t, complex d00x, complex d2t);
complex delta11_of(const KernelKin& kin, double s, complex d0t, complex Fs, complex d1t,
                   complex d2t);
// Bracket of the (0, 2) projection, (3D^2 - kappa^2)/2 Delta00 + 6 D Delta0t + 6 Delta3st.
complex delta02_bracket_of(const KernelKin& kin, double s, complex d00s, complex d0t,
                           complex d3st);
// H = 5 * bracket.
complex delta02_of(const KernelKin& kin, complex bracket);
complex delta12_of(const KernelKin& kin, double s, complex H, complex d02plus,
                   complex d02minus);
// (Delta00(s) - Delta2t)/(s - B)^2 - Delta5t/(s - B) and
// (Delta00(s) - Delta1t)/(s - A)^2 - Delta4t/(s - A): the brackets of Delta20D, Delta20E.
complex delta20b_of(const KernelKin& kin, double s, complex d00s, complex d2t, complex d5t);
complex delta20c_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d4t);
complex delta20d_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d2t,
                    complex d5t);
complex delta20e_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d2t,
                    complex d4t);
complex new_delta20a_of(const KernelKin& kin, double s, complex Es, complex E_eps);
complex new_delta20_of(const KernelKin& kin, double s, complex d00s, complex d1t, complex d4t,
                       complex d20D, complex d20E, complex nd20A);
complex new_delta21a_of(const KernelKin& kin, complex d1t, complex d2t, complex E_eps);
complex new_delta21b_of(const KernelKin& kin, complex d1t, complex d2t, complex d4t,
                        complex d5t);
complex new_delta22a_of(const KernelKin& kin, double s, complex d1t, complex d2t, complex d4t,
                        complex d5t, complex E_eps);
complex new_delta22b_of(const KernelKin& kin, complex d1t, complex d2t, complex d4t,
                        complex d5t, complex E_eps);

// --- entries of the subtracted kernel (kernel.cpp) ---
// 3 D Delta00 + 6 Delta0t, the (0, 1) projection without its factor t.
complex delta01_of(const KernelKin& kin, double s, complex d00s, complex d0t);
complex nd01_of(const KernelKin& kin, double s, complex d00s, complex d0t);
complex nd02_of(const KernelKin& kin, complex bracket);
complex nd10_of(double s, complex Fs, complex F_eps);
complex nd11_of(const KernelKin& kin, double s, complex d11s, complex d11_eps);
complex nd12_of(const KernelKin& kin, double s, complex d12s, complex d12_eps);
complex nd21_of(const KernelKin& kin, double s, complex nd20, complex nd21A, complex nd21B);
complex nd22_of(const KernelKin& kin, double s, complex nd20, complex nd22A, complex nd22B);
// Delta(s) + (sA - sZ)/(s - sA) (Delta(s) - Delta(sA)): moves the S-wave zero from sZ to sA.
complex adler_zero_of(double s, double sA, double sZ, complex d_s, complex d_sA);

}  // namespace kernel

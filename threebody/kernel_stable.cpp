// D-wave rows of the kernel near t0 in long double and double-double precision.
#include "threebody/kernel_stable.h"

#include <cmath>

#include "threebody/kernel_formulas.h"
#include "threebody/threebody_amp.h"

namespace {

namespace T = kernel::tmpl;

// Kaellen root cpsqrt((t - B + i eps)(t - A + i eps)) in R: the square root with
// non-negative imaginary part.
template <class R>
std::complex<R> kallen_root_r(R t, R A, R B)
{
    const std::complex<R> lambda =
        std::complex<R>(t - B, R(kernel::eps)) * std::complex<R>(t - A, R(kernel::eps));
    // Near a zero real or imaginary part, the root is formed without subtracting nearly equal
    // numbers: the larger component comes from mod and |re|, the smaller from im divided by twice
    // the larger. For re = 3 and im = 4, mod = 5, wr = 2 and w = 2 + i.
    const R re = lambda.real(), im = lambda.imag();
    const R mod = T::root<R>(re * re + im * im);
    std::complex<R> w;
    if (re >= 0) {
        const R wr = T::root<R>((mod + re) / 2);
        w = std::complex<R>(wr, im / (2 * wr));
    } else {
        const R wi = T::root<R>((mod - re) / 2);
        w = std::complex<R>(im / (2 * wi), im >= 0 ? wi : -wi);
    }
    // Below A both factors have a negative real part, so for positive eps im is negative and the
    // sign flips: the result lies close to minus the positive root.
    if (im >= 0) return w;
    return -w;
}

// Computes once per (M, t) what the D-wave rows need at every s. The order matters: the t pieces
// feed E_eps, which in turn feeds nd21A and nd22B. Nothing here checks the range of t, although
// window is set to true and kappa2 divides by t, so callers have to select a suitable t.
template <class R>
StablePieces<R> pieces(double m, double M, double t, std::complex<double> d00_eps)
{
    StablePieces<R> st;
    R tq = t;
    const R t0 = R(m) * (R(m) + R(M));
    const R guard = R(stable_guard);
    // A t exactly equal to t0 moves to the upper side. The moved value goes into kin, so every
    // piece computed below sees the same t.
    if (tq - t0 < guard && tq - t0 > -guard) tq = tq < t0 ? t0 - guard : t0 + guard;
    KinR<R>& k = st.kin;
    k.m = m;
    k.M = M;
    k.t = tq;
    // A and B are rebuilt in R, because bounds rounded to double would limit how well the poles
    // cancel.
    k.A = (k.M - k.m) * (k.M - k.m);
    k.B = (k.m + k.M) * (k.m + k.M);
    k.window = true;
    k.k = 4 * k.m * k.M;
    k.q = 2 * k.m * (k.M - k.m) + 2 * tq;
    // This equals 2 (tq - t0), so the guard keeps |p| at about 4e-7 or more.
    k.p = 2 * tq - 2 * k.m * (k.m + k.M);
    k.kappa2 = (tq - k.B) * (tq - k.A) * (-4 * k.m * k.m + tq) / tq;
    const std::complex<R> kt = kallen_root_r<R>(tq, k.A, k.B);
    st.d1t = T::delta1t<R>(k, kt);
    st.d2t = T::delta2t<R>(k, kt);
    st.d4t = T::delta4t<R>(k, kt);
    st.d5t = T::delta5t<R>(k, kt);
    st.E_eps = T::e_of<R>(k, R(kernel::eps0), st.d1t,
                          std::complex<R>(d00_eps.real(), d00_eps.imag()), st.d2t);
    st.nd21A = T::new_delta21a<R>(k, st.d1t, st.d2t, st.E_eps);
    st.nd21B = T::new_delta21b<R>(k, st.d1t, st.d2t, st.d4t, st.d5t);
    st.nd22B = T::new_delta22b<R>(k, st.d1t, st.d2t, st.d4t, st.d5t, st.E_eps);
    return st;
}

// Delta00(s, t) in the wide type R (double-double; __float128 for checks) from the series
// of log((P + J)/(P - J)) / ks in z = J^2/P^2 = lambda(s) lambda(t) / P^2, with the
// -2 i pi / ks term of the band A < s < B (for 0 < t < 4m^2, or t0 > t > 4m^2, when
// s3(t) > s). Only for |z| < 1/4, where the point lies outside the decay region (no
// i pi / ks term below A); false otherwise.
template <class R>
bool delta00_series(const KinR<R>& k, double s, std::complex<R>& out)
{
    using quad = R;  // the formulas below were written for double-double
    using C = std::complex<quad>;
    const quad m = k.m, M = k.M, t = k.t, A = k.A, B = k.B, sq = s;
    const quad M2 = M * M;
    const quad P = (t - m * m) * (sq - m * m) + ((sq + t) * M2 - M2 * M2);
    const quad z = (sq - A) * (sq - B) * ((t - A) * (t - B)) / (P * P);
    // Written as a negated range test so that a NaN ratio, under IEEE comparisons, is refused as
    // well.
    if (!(z < quad(0.25) && z > quad(-0.25))) return false;
    quad sum = 0, term = 1;
    // Adds 1 + z/3 + z^2/5 + ...; for |z| just under 1/4 the tolerance is met near j = 57, inside
    // the cap of 60.
    for (int j = 0; j < 60; ++j) {
        const quad add = term / (2 * j + 1);
        sum += add;
        if (add < quad(1e-36) && add > quad(-1e-36)) break;
        term *= z;
    }
    const C kt = kallen_root_r<quad>(t, A, B);
    // With J = ks kt, dividing the logarithm by ks leaves only kt, so this part has no division by
    // a vanishing ks at s = A.
    C O = (quad(2) * sum / P) * kt;
    if (sq > A && B > sq) {
        const quad s3 = ((M2 - t) * M2 - (m * m - t) * m * m) / (M2 - m * m + t);
        const bool above = t > 4 * m * m;
        const bool below = 4 * m * m > t && t > 0;
        if (((above && (m + M) * m > t) || below) && s3 > sq) {
            const C ks = kallen_root_r<quad>(sq, A, B);
            O = O - C(0, 2 * quad(kernel::pi)) / ks;
        }
    }
    out = O / quad(kernel::pi);
    return true;
}

// Combines the stored t pieces with one s and writes three values to out. A non-null d00_wide
// takes the place of d00.
template <class R>
void dwave_row(const StablePieces<R>& st, double s, std::complex<double> d00,
               std::complex<double>* out, const std::complex<R>* d00_wide = nullptr)
{
    using C = std::complex<R>;
    const KinR<R>& k = st.kin;
    const R sq = s;
    const C d00q = d00_wide ? *d00_wide : C(d00.real(), d00.imag());
    const C d20D = T::delta20d<R>(k, sq, d00q, st.d1t, st.d2t, st.d5t);
    const C d20E = T::delta20e<R>(k, sq, d00q, st.d1t, st.d2t, st.d4t);
    const C Es = T::e_of<R>(k, sq, st.d1t, d00q, st.d2t);
    const C nd20A = T::new_delta20a<R>(k, sq, Es, st.E_eps);
    const C nd20 = T::new_delta20<R>(k, sq, d00q, st.d1t, st.d4t, d20D, d20E, nd20A);
    // nd20 enters both remaining entries, so it has to be complete first.
    const C nd21 = T::nd21<R>(k, sq, nd20, st.nd21A, st.nd21B);
    const C nd22A = T::new_delta22a<R>(k, sq, st.d1t, st.d2t, st.d4t, st.d5t, st.E_eps);
    const C nd22 = T::nd22<R>(k, sq, nd20, nd22A, st.nd22B);
    // Rounding to double waits until here, after the large pole terms have cancelled in R.
    const C v[3] = {nd20, nd21, nd22};
    for (int i = 0; i < 3; ++i)
        out[i] = std::complex<double>(static_cast<double>(v[i].real()), static_cast<double>(v[i].imag()));
}

bool in_window(const ThreebodyAmp& amp, double t, double M)
{
    const double m = amp.mpi;
    const double A = (M - m) * (M - m);
    return std::fabs(t - m * (m + M)) < stable_window && A > t && t > 0;
}

}  // namespace

// The window is lopsided: s = A - 0.005 is inside, s = A + 0.005 is not, and s = A is inside.
bool near_A(double s, double A) { return s < A ? A - s < stable_s_below : s - A < stable_s_above; }

StableT stable_t(const ThreebodyAmp& amp, double t, double M, bool near_A)
{
    StableT st;
    const double m = amp.mpi;
    const double A = (M - m) * (M - m);
    const bool inside = A > t && t > 0;
    const bool window = in_window(amp, t, M);
    // The empty result makes kernel_values keep its double-precision rows.
    if (!inside || (!window && !near_A)) return st;
    const std::complex<double> d00_eps = amp.Delta00(kernel::eps0, t, M);
    const bool quad_window = std::fabs(t - m * (m + M)) < stable_quad_window;
    if (quad_window || near_A) {
        st.q = pieces<quad>(m, M, t, d00_eps);
        st.has_q = true;
    }
    if (window) {
        st.tier = quad_window ? 2 : 1;
        if (!quad_window) st.ld = pieces<long double>(m, M, t, d00_eps);
    }
    return st;
}

StableT stable_t_all(const ThreebodyAmp& amp, double t, double M)
{
    StableT st;
    if (!in_window(amp, t, M)) return st;
    const std::complex<double> d00_eps = amp.Delta00(kernel::eps0, t, M);
    st.tier = std::fabs(t - amp.mpi * (amp.mpi + M)) < stable_quad_window ? 2 : 1;
    st.ld = pieces<long double>(amp.mpi, M, t, d00_eps);
    st.q = pieces<quad>(amp.mpi, M, t, d00_eps);
    st.has_q = true;
    return st;
}

namespace {

// This overload hides the two-argument function inside the unnamed namespace, hence the :: in the
// call.
bool near_A(const ThreebodyAmp& amp, double s, double M)
{
    return ::near_A(s, (M - amp.mpi) * (M - amp.mpi));
}

}  // namespace

// The pieces of the requested tier must already be set in st; any tier other than 2 reads ld.
void dwave_row_wide(const ThreebodyAmp& amp, const StableT& st, int tier, double s,
                    std::complex<double> d00, std::complex<double>* out)
{
    if (tier == 2) {
        std::complex<quad> d00q;
        // The series is tried only near A; if it is skipped or declines, the double d00 is used.
        const bool series = near_A(amp, s, static_cast<double>(st.q.kin.M)) &&
                            delta00_series<quad>(st.q.kin, s, d00q);
        dwave_row<quad>(st.q, s, d00, out, series ? &d00q : nullptr);
    } else {
        dwave_row<long double>(st.ld, s, d00, out);
    }
}

// Rebuilds the t pieces on every call. The return value tells which Delta00 was used, not whether
// the row succeeded.
bool dwave_row_float128(const ThreebodyAmp& amp, double s, double t, double M,
                        std::complex<double> d00, std::complex<double>* out, bool series)
{
    const StablePieces<__float128> p = pieces<__float128>(amp.mpi, M, t, amp.Delta00(kernel::eps0, t, M));
    std::complex<__float128> d00q;
    const bool wide = series && delta00_series<__float128>(p.kin, s, d00q);
    dwave_row<__float128>(p, s, d00, out, wide ? &d00q : nullptr);
    return wide;
}

KernelL1L2 kernel_values(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt,
                         const StableT& st, bool dwave)
{
    KernelL1L2 v = new_delta_l1l2(amp, ks, kt);
    if (!dwave) return v;
    if (st.has_q && near_A(amp, ks.s, kt.kin.M)) {
        dwave_row_wide(amp, st, 2, ks.s, v.v[0][0], v.v[2]);
    } else if (st.tier > 0) {
        dwave_row_wide(amp, st, st.tier, ks.s, v.v[0][0], v.v[2]);
    }
    return v;
}

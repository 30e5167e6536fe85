// D-wave rows of the kernel near t0 in long double and quadruple precision.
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
    if (im >= 0) return w;
    return -w;
}

template <class R>
StablePieces<R> pieces(double m, double M, double t, std::complex<double> d00_eps)
{
    StablePieces<R> st;
    R tq = t;
    const R t0 = R(m) * (R(m) + R(M));
    const R guard = R(1e-9);
    if (tq - t0 < guard && tq - t0 > -guard) tq = tq < t0 ? t0 - guard : t0 + guard;
    KinR<R>& k = st.kin;
    k.m = m;
    k.M = M;
    k.t = tq;
    k.A = (k.M - k.m) * (k.M - k.m);
    k.B = (k.m + k.M) * (k.m + k.M);
    k.window = true;
    k.k = 4 * k.m * k.M;
    k.q = 2 * k.m * (k.M - k.m) + 2 * tq;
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

template <class R>
void dwave_row(const StablePieces<R>& st, double s, std::complex<double> d00,
               std::complex<double>* out)
{
    using C = std::complex<R>;
    const KinR<R>& k = st.kin;
    const R sq = s;
    const C d00q(d00.real(), d00.imag());
    const C d20D = T::delta20d<R>(k, sq, d00q, st.d1t, st.d2t, st.d5t);
    const C d20E = T::delta20e<R>(k, sq, d00q, st.d1t, st.d2t, st.d4t);
    const C Es = T::e_of<R>(k, sq, st.d1t, d00q, st.d2t);
    const C nd20A = T::new_delta20a<R>(k, sq, Es, st.E_eps);
    const C nd20 = T::new_delta20<R>(k, sq, d00q, st.d1t, st.d4t, d20D, d20E, nd20A);
    const C nd21 = T::nd21<R>(k, sq, nd20, st.nd21A, st.nd21B);
    const C nd22A = T::new_delta22a<R>(k, sq, st.d1t, st.d2t, st.d4t, st.d5t, st.E_eps);
    const C nd22 = T::nd22<R>(k, sq, nd20, nd22A, st.nd22B);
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

StableT stable_t(const ThreebodyAmp& amp, double t, double M)
{
    StableT st;
    if (!in_window(amp, t, M)) return st;
    const double m = amp.mpi;
    const std::complex<double> d00_eps = amp.Delta00(kernel::eps0, t, M);
    if (std::fabs(t - m * (m + M)) < stable_quad_window) {
        st.tier = 2;
        st.q = pieces<quad>(m, M, t, d00_eps);
    } else {
        st.tier = 1;
        st.ld = pieces<long double>(m, M, t, d00_eps);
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
    return st;
}

void dwave_row_wide(const StableT& st, int tier, double s, std::complex<double> d00,
                    std::complex<double>* out)
{
    if (tier == 2) {
        dwave_row<quad>(st.q, s, d00, out);
    } else {
        dwave_row<long double>(st.ld, s, d00, out);
    }
}

KernelL1L2 kernel_values(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt,
                         const StableT& st, bool dwave)
{
    KernelL1L2 v = new_delta_l1l2(amp, ks, kt);
    if (dwave && st.tier > 0) dwave_row_wide(st, st.tier, ks.s, v.v[0][0], v.v[2]);
    return v;
}

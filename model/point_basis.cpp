// Basis amplitudes at one Dalitz point. The isospin coefficients are taken once per model;
// per point and orientation (s, t, u) the threshold factors, t^_IL, the Legendre
// polynomials and the interpolation weights of G^ are computed once and shared by every
// source channel. Each product and sum is formed in the order of the literal amplitude, so
// the two-body basis is bit-identical to TwobodyAmp::totamp and the three-body basis
// differs from ThreebodyAmp::totamp3b only through the interpolation (Lagrange weights in
// place of the Aitken-Neville recursion on the same ten table entries).
#include <gsl/gsl_sf_legendre.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <new>

#include "model/model_state.h"
#include "numerics/threads.h"
#include "twobody/dalitz.h"

namespace pipidecay {

Interpolation interpolation_weights(const Model::State& st, double xx)
{
    // Table x[0..n-1] = svec[0..N-3], as the literal amplitude hands it to enatk.
    const double* x = st.svec.data();
    const int n = st.N - 2;
    Interpolation w;
    if (n <= 0) return w;
    const int np = st.amp->enatk_stencil(x, n, xx, w.index);
    w.count = np;
    for (int m = 0; m < np; ++m) {
        const double Xm = x[w.index[m]];
        double num = 1.0;
        double den = 1.0;
        for (int l = 0; l < np; ++l) {
            if (l == m) continue;
            const double Xl = x[w.index[l]];
            num = num * (xx - Xl);
            den = den * (Xm - Xl);
        }
        w.weight[m] = num / den;
    }
    return w;
}

complex Model::State::ghat_at(double s, const Interpolation& w, size_t a, size_t b) const
{
    const size_t r = row(a, b);
    if (s > sfitmin) {
        const double* cr = &fre[(a * channels.size() + b) * nfit];
        const double* ci = &fim[(a * channels.size() + b) * nfit];
        const int nterms = nfit < 10 ? nfit : 10;
        double vr = 0.0;
        double vi = 0.0;
        for (int p = 0; p < nterms; p++) {
            vr = vr + std::pow(s, p) * cr[p];
            vi = vi + std::pow(s, p) * ci[p];
        }
        return complex(vr, vi);
    }
    const double* yr = re.data() + r;
    const double* yi = im.data() + r;
    double vr = 0.0;
    double vi = 0.0;
    for (int m = 0; m < w.count; ++m) {
        vr = vr + w.weight[m] * yr[w.index[m]];
        vi = vi + w.weight[m] * yi[w.index[m]];
    }
    return complex(vr, vi);
}

namespace {

// G^ of every (source, component) row at s in range into gre, gim: the tail polynomials
// above sfitmin, else the interpolation over the node-major rows. The same sums in the
// same order as ghat_at.
void interpolate_rows(const Model::State& st, double s, PointScratch& sc)
{
    const size_t nn = st.channels.size() * st.channels.size();
    if (st.conv) {
        st.conv->ghat_all(s, sc.g.data());
        for (size_t r = 0; r < nn; ++r) {
            sc.gre[r] = sc.g[r].real();
            sc.gim[r] = sc.g[r].imag();
        }
        return;
    }
    if (s > st.sfitmin) {
        const int nterms = st.nfit < 10 ? st.nfit : 10;
        double power[10];
        for (int p = 0; p < nterms; p++) power[p] = std::pow(s, p);
        for (size_t r = 0; r < nn; ++r) {
            const double* cr = &st.fre[r * st.nfit];
            const double* ci = &st.fim[r * st.nfit];
            double vr = 0.0;
            double vi = 0.0;
            for (int p = 0; p < nterms; p++) {
                vr = vr + power[p] * cr[p];
                vi = vi + power[p] * ci[p];
            }
            sc.gre[r] = vr;
            sc.gim[r] = vi;
        }
        return;
    }
    const Interpolation w = interpolation_weights(st, s);
    double* gr = sc.gre.data();
    double* gi = sc.gim.data();
    for (size_t r = 0; r < nn; ++r) {
        gr[r] = 0.0;
        gi[r] = 0.0;
    }
    for (int m = 0; m < w.count; ++m) {
        const double wm = w.weight[m];
        const double* yr = st.node_re.data() + static_cast<size_t>(w.index[m]) * nn;
        const double* yi = st.node_im.data() + static_cast<size_t>(w.index[m]) * nn;
        for (size_t r = 0; r < nn; ++r) {
            gr[r] = gr[r] + wm * yr[r];
            gi[r] = gi[r] + wm * yi[r];
        }
    }
}

}  // namespace

PointScratch::PointScratch(const Model::State& st)
    : f(3 * st.channels.size()),
      that(3 * st.channels.size()),
      T(st.three_body ? 3 * st.channels.size() * st.channels.size() : 0),
      gre(st.channels.size() * st.channels.size()),
      gim(st.channels.size() * st.channels.size()),
      g(st.conv ? st.channels.size() * st.channels.size() : 0)
{
    for (const Channel& ch : st.channels) {
        sign.push_back(std::pow(-1.0, ch.I));
        wave_I.push_back(ch.I);
        wave_L.push_back(ch.L);
    }
}

namespace {

// Invariant, pion masses (pair first, spectator last) and charges of the three
// orientations: s with (m1, m2; m3), t with (m2, m3; m1), u with (m3, m1; m2).
struct Orientation {
    double x;
    double ma, mb, mc;
};

void orientations(const Model::State& st, double s, double t, double u, Orientation o[3])
{
    o[0] = Orientation{s, st.m[0], st.m[1], st.m[2]};
    o[1] = Orientation{t, st.m[1], st.m[2], st.m[0]};
    o[2] = Orientation{u, st.m[2], st.m[0], st.m[1]};
}

// Two-body terms of every channel: (2L+1) [(-1)^I P_L(z_s) F_s + P_L(z_t) F_t + P_L(z_u) F_u],
// F = IS_coef * (x sqrt(Ksq(x)))^L * t^_IL(x). The threshold factors and Legendre
// polynomials of each orientation and L, and the signs (-1)^I, are computed once and
// shared by the channels.
void two_body_terms(const Model::State& st, const Orientation o[3], const double z[3],
                    PointScratch& sc, complex* out)
{
    const ThreebodyAmp& amp = *st.amp;
    const size_t n = st.channels.size();
    const int cached = 10;
    double threshold[3][cached];
    double P[3][cached];
    int Lmax = 0;
    for (const Channel& ch : st.channels) Lmax = ch.L > Lmax ? ch.L : Lmax;
    for (int c = 0; c < 3; ++c) {
        const double root = o[c].x * std::sqrt(amp.Ksq(o[c].x, st.M, o[c].ma, o[c].mb, o[c].mc));
        for (int L = 0; L <= Lmax && L < cached; ++L) {
            threshold[c][L] = std::pow(root, L);
            P[c][L] = gsl_sf_legendre_Pl(L, z[c]);
        }
        amp.thatIL_many(o[c].x, sc.wave_I.data(), sc.wave_L.data(), static_cast<int>(n), &sc.that[c * n]);
    }
    for (size_t k = 0; k < n; ++k) {
        const Channel ch = st.channels[k];
        complex F[3];
        double Pl[3];
        for (int c = 0; c < 3; ++c) {
            const double factor =
                ch.L < cached ? threshold[c][ch.L]
                              : std::pow(o[c].x * std::sqrt(amp.Ksq(o[c].x, st.M, o[c].ma, o[c].mb, o[c].mc)), ch.L);
            F[c] = st.is[k][c] * factor * sc.that[c * n + k];
            Pl[c] = ch.L < cached ? P[c][ch.L] : gsl_sf_legendre_Pl(ch.L, z[c]);
        }
        complex A(0.0, 0.0);
        A = A + sc.sign[k] * Pl[0] * F[0];
        A = A + Pl[1] * F[1];
        A = A + Pl[2] * F[2];
        out[k] = static_cast<double>(2 * ch.L + 1) * A;
    }
}

}  // namespace

void point_basis(const Model::State& st, double x, double y, PointScratch& sc, complex* out)
{
    const size_t n = st.channels.size();
    for (size_t k = 0; k < n; ++k) out[k] = complex(0.0, 0.0);
    if (n == 0) return;
    const double M = st.M;
    const double m1 = st.m[0], m2 = st.m[1], m3 = st.m[2];
    const Invariants v = dalitz_map(x, y, M, m1, m2, m3);
    const double G = kibble(v.s, v.t, v.u, M, m1, m2, m3);
    if (st.three_body ? !(G >= 0) : !(G > 0)) return;
    const double s = v.s;
    const double t = v.t;
    const double u = M * M + m1 * m1 + m2 * m2 + m3 * m3 - s - t;
    const double Gu = kibble(s, t, u, M, m1, m2, m3);
    if (st.three_body ? !(Gu >= 0) : !(Gu > 0)) return;
    double z[3];
    if (!channel_cosines(s, t, u, M, m1, m2, m3, z)) return;
    Orientation o[3];
    orientations(st, s, t, u, o);

    if (!st.three_body) {
        two_body_terms(st, o, z, sc, out);
        return;
    }

    const ThreebodyAmp& amp = *st.amp;
    int Lmax = 0;
    for (const Channel& ch : st.channels) Lmax = ch.L > Lmax ? ch.L : Lmax;
    for (int c = 0; c < 3; ++c) {
        const double xc = o[c].x;
        const double root = xc * std::sqrt(amp.Ksq(xc, M, o[c].ma, o[c].mb, o[c].mc));
        double threshold[10];
        for (int L = 0; L <= Lmax && L < 10; ++L) threshold[L] = std::pow(root, L);
        const bool live = st.in_range(xc);
        if (live) interpolate_rows(st, xc, sc);
        for (size_t b = 0; b < n; ++b) {
            const Channel ch = st.channels[b];
            sc.f[c * n + b] = st.is[b][c] * threshold[ch.L];
        }
        amp.thatIL_many(xc, sc.wave_I.data(), sc.wave_L.data(), static_cast<int>(n), &sc.that[c * n]);
        for (size_t a = 0; a < n; ++a) {
            for (size_t b = 0; b < n; ++b) {
                sc.T[(c * n + a) * n + b] =
                    live ? sc.that[c * n + b] * complex(sc.gre[a * n + b], sc.gim[a * n + b])
                         : complex(0.0, 0.0);
            }
        }
    }
    double P[3][10];
    for (int c = 0; c < 3; ++c) {
        for (int L = 0; L <= Lmax && L < 10; ++L) P[c][L] = gsl_sf_legendre_Pl(L, z[c]);
    }
    for (size_t a = 0; a < n; ++a) {
        complex A(0.0, 0.0);
        for (size_t b = 0; b < n; ++b) {
            const Channel ch = st.channels[b];
            const complex Fs = sc.f[0 * n + b] * sc.T[(0 * n + a) * n + b];
            const complex Ft = sc.f[1 * n + b] * sc.T[(1 * n + a) * n + b];
            const complex Fu = sc.f[2 * n + b] * sc.T[(2 * n + a) * n + b];
            const complex terms = sc.sign[b] * P[0][ch.L] * Fs + P[1][ch.L] * Ft
                                  + P[2][ch.L] * Fu;
            A = A + static_cast<double>(2 * ch.L + 1) * terms;
        }
        out[a] = A;
    }
}

void Model::basis(const double* x, const double* y, std::size_t n, complex* out) const
{
    const State& st = *state_;
    const size_t nch = st.channels.size();
    const long long count = static_cast<long long>(n);
    // The work space of a thread that cannot be allocated must not end the process from
    // inside the parallel region: its points are skipped, bad_alloc after the region.
    std::atomic<bool> short_of_memory{false};
#pragma omp parallel num_threads(st.threads) if (n > 1 && st.threads > 1 && parallel_runtime_usable())
    {
        std::unique_ptr<PointScratch> scratch;
        try {
            scratch.reset(new PointScratch(st));
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
        }
#pragma omp for schedule(static)
        for (long long p = 0; p < count; ++p) {
            if (scratch) point_basis(st, x[p], y[p], *scratch, out + p * nch);
        }
    }
    if (short_of_memory) throw std::bad_alloc();
}

}  // namespace pipidecay

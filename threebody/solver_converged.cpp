// Converged solver for G^: graded composite Gauss-Legendre panels, product integration
// at the moving singular points of the kernel, Nystrom evaluation off the nodes.
#include "threebody/solver_converged.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "numerics/chebyshev.h"
#include "numerics/stopwatch.h"
#include "numerics/threads.h"
#include "threebody/solve_memory.h"
#include "threebody/kernel_fast.h"
#include "threebody/kernel_stable.h"
#include "threebody/precompute.h"
#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"

extern "C" {
void zgetrf_(const int* m, const int* n, std::complex<double>* a, const int* lda, int* ipiv, int* info);
void zgetrs_(const char* trans, const int* n, const int* nrhs, const std::complex<double>* a,
             const int* lda, const int* ipiv, std::complex<double>* b, const int* ldb, int* info,
             std::size_t trans_len);
void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
            const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
            std::complex<double>* c, const int* ldc, std::size_t transa_len, std::size_t transb_len);
}

namespace {

using complex = std::complex<double>;
const double pi = 3.141592653589793;


// Thread-seconds of the parts of the row assembly.
struct RowCpu {
    double regular = 0;   // kernel at the nodes of panels away from singular points
    double special = 0;   // product integration on the panels next to them
    double assemble = 0;  // couplings and subtraction: the row from the weights
};

// Gauss-Legendre rule of n points on [-1, 1], ascending, by Newton's method on the
// three-term recurrence in long double; barycentric weights of the same points.
struct GaussRule {
    std::vector<double> x, w, bary;
};

GaussRule gauss_legendre(int n)
{
    GaussRule r;
    r.x.resize(n);
    r.w.resize(n);
    r.bary.resize(n);
    for (int i = 0; i < n; ++i) {
        long double z = std::cos(pi * (n - i - 0.25L) / (n + 0.5L));
        long double dp = 0;
        for (int it = 0; it < 100; ++it) {
            long double p0 = 1, p1 = z;
            for (int k = 2; k <= n; ++k) {
                const long double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            if (n == 1) p0 = 1;
            dp = n * (z * p1 - p0) / (z * z - 1);
            const long double dz = p1 / dp;
            z -= dz;
            if (std::fabs(dz) < 1e-19L) break;
        }
        r.x[i] = static_cast<double>(z);
        const long double wl = 2 / ((1 - z * z) * dp * dp);
        r.w[i] = static_cast<double>(wl);
        r.bary[i] = static_cast<double>(((i % 2) ? -1 : 1) * std::sqrt((1 - z * z) * wl));
    }
    return r;
}

// Tanh-sinh rule on [-1, 1]: for k = 0..K the distance of the node from the nearer end
// (1 - |x|, computed without cancellation) and the weight.
struct TanhSinh {
    std::vector<double> dist, w;
};

TanhSinh tanh_sinh(double h, double kh_max)
{
    TanhSinh r;
    for (int k = 0; k * h <= kh_max; ++k) {
        const double y = 0.5 * pi * std::sinh(k * h);
        r.dist.push_back(2.0 / (1.0 + std::exp(2.0 * y)));
        const double c = std::cosh(y);
        r.w.push_back(h * 0.5 * pi * std::cosh(k * h) / (c * c));
    }
    return r;
}

// A malloc'd array of complex numbers, not initialised (the system matrix: its pages are
// first touched by the threads that fill it).
class Matrix {
public:
    explicit Matrix(std::size_t count) : p_(static_cast<complex*>(std::malloc(count * sizeof(complex))))
    {
        if (count > 0 && p_ == nullptr) throw std::bad_alloc();
    }
    ~Matrix() { std::free(p_); }
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    complex* get() const { return p_; }

private:
    complex* p_;
};

// A singular point of the kernel in t for one s: real part x, distance y >= 0 from the
// real axis (0: on the axis).
struct Singular {
    double x, y;
};

// A panel [a, b]. On a root panel (root = +1 or -1) G^ has a square-root branch point
// at x0 (outside or at an end of the panel): the panel is parametrised by
// v = sqrt(|s - x0|), s = x0 + root v^2, in which G^ is smooth.
struct Panel {
    double a, b;
    int root = 0;
    double x0 = 0;
};

// Panel variable of s: s itself on a plain panel, v on a root panel.
double panel_var(const Panel& P, double s)
{
    if (P.root == 0) return s;
    return std::sqrt(std::max(0.0, P.root > 0 ? s - P.x0 : P.x0 - s));
}

// Node i of a Gauss rule g on the panel: s, its weight and its panel variable.
void panel_node(const Panel& P, const GaussRule& g, int i, double& s, double& w, double& v)
{
    if (P.root == 0) {
        const double c = 0.5 * (P.a + P.b), h = 0.5 * (P.b - P.a);
        s = c + h * g.x[i];
        w = h * g.w[i];
        v = s;
        return;
    }
    const double va = panel_var(P, P.a), vb = panel_var(P, P.b);
    const double c = 0.5 * (va + vb), h = 0.5 * (vb - va);
    v = c + h * g.x[i];
    s = P.x0 + P.root * v * v;
    w = std::fabs(2 * v * h) * g.w[i];
}

// Panels between consecutive breakpoints, each interval halved and every half graded
// geometrically (ratio sigma, `levels` panels) towards its breakpoint; grade_lo/hi say
// whether the first and last breakpoint are graded.
std::vector<Panel> graded_panels(const std::vector<double>& breaks, int levels, double sigma,
                                 bool grade_lo, bool grade_hi)
{
    std::vector<Panel> out;
    // Shorter intervals get fewer levels: the innermost panels have about the same size
    // everywhere (that of the longest interval after `levels` levels).
    double longest = 0;
    for (std::size_t i = 0; i + 1 < breaks.size(); ++i) longest = std::max(longest, breaks[i + 1] - breaks[i]);
    const int all_levels = levels;
    for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
        const double a = breaks[i], b = breaks[i + 1];
        const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
        const int fewer = static_cast<int>(std::floor(std::log(longest / (b - a)) / std::log(1 / sigma)));
        levels = std::max(std::min(all_levels, 1), all_levels - std::max(0, fewer));
        const bool ga = i > 0 || grade_lo;
        const bool gb = i + 2 < breaks.size() || grade_hi;
        // left half, towards a
        std::vector<double> left{a};
        if (ga) {
            for (int l = levels; l >= 1; --l) left.push_back(a + half * std::pow(sigma, l));
        }
        left.push_back(mid);
        for (std::size_t k = 0; k + 1 < left.size(); ++k) out.push_back({left[k], left[k + 1]});
        std::vector<double> right;
        if (gb) {
            for (int l = 1; l <= levels; ++l) right.push_back(b - half * std::pow(sigma, l));
        }
        right.insert(right.begin(), mid);
        right.push_back(b);
        for (std::size_t k = 0; k + 1 < right.size(); ++k) out.push_back({right[k], right[k + 1]});
    }
    return out;
}

// Upper end t+(s) = e + sqrt(R)/(2s) of the angular integration for 4m^2 <= s <= A.
double t_plus(double m, double M, double s)
{
    const double A = (M - m) * (M - m), B = (M + m) * (M + m);
    const double e = (3 * m * m + (M * M - s)) * 0.5;
    const double R = (s - B) * (s - A) * (s - 4 * m * m) * s;
    return e + std::sqrt(std::max(0.0, R)) * 0.5 / s;
}

// The s in (4m^2, A) where t+(s) = x, by bisection on both sides of the minimum
// t+(t0) = A (t+ falls from (M^2 - m^2)/2 to A... and rises back towards t0 at s = A).
std::vector<double> crossings(double m, double M, double x)
{
    std::vector<double> out;
    const double A = (M - m) * (M - m);
    // Scan for sign changes of t+(s) - x, then bisect.
    const int n = 4000;
    double s0 = 4 * m * m, f0 = t_plus(m, M, s0) - x;
    for (int i = 1; i <= n; ++i) {
        const double s1 = 4 * m * m + (A - 4 * m * m) * i / n;
        const double f1 = t_plus(m, M, s1) - x;
        if ((f0 < 0) != (f1 < 0)) {
            double lo = s0, hi = s1, flo = f0;
            for (int it = 0; it < 200 && hi - lo > 0; ++it) {
                const double mid = 0.5 * (lo + hi);
                if (mid <= lo || mid >= hi) break;
                const double fm = t_plus(m, M, mid) - x;
                if ((fm < 0) == (flo < 0)) {
                    lo = mid;
                    flo = fm;
                } else {
                    hi = mid;
                }
            }
            out.push_back(0.5 * (lo + hi));
        }
        s0 = s1;
        f0 = f1;
    }
    return out;
}

// Every panel between lo and hi becomes a root panel of the branch point x0.
void mark_root(std::vector<Panel>& panels, double x0, double lo, double hi)
{
    for (Panel& p : panels) {
        if (p.a >= lo && p.b <= hi && (p.a >= x0 || p.b <= x0)) {
            p.root = p.a >= x0 ? 1 : -1;
            p.x0 = x0;
        }
    }
}

}  // namespace

// Before the first BLAS or LAPACK call of a solve: OpenBLAS maps the work buffers it
// still needs on that call (the calling thread's among them) and, when it cannot, retries
// for ever. std::bad_alloc instead when they cannot be had (with 16 MiB to spare).
void require_blas_buffers()
{
    const std::size_t bytes =
        static_cast<std::size_t>(blas_buffers_to_map()) * blas_buffer_bytes + (std::size_t(16) << 20);
    if (!address_space_available(bytes)) throw std::bad_alloc();
}

// One discretisation: panels and `order` nodes each, the pieces of the kernel at the
// nodes, and (after solve) G^ at the nodes for every source.
struct Discretisation {
    const ThreebodyAmp* amp = nullptr;
    double M = 0;
    int n = 0;                       // channels
    std::vector<int> I, L;           // channel list
    int order = 0;
    std::vector<Panel> panels;
    std::vector<double> t, w;        // nodes and weights, panel after panel
    std::vector<double> tv;          // panel variable of the nodes (panel_var)
    std::vector<double> bary;        // barycentric weights of the nodes within their panel
    std::vector<KernelT> kt;         // pieces of t alone
    std::vector<StableT> st;         // extended-precision pieces near t0
    std::vector<KernelL1L2> at_sA0, at_sA2;
    std::vector<complex> coupling;   // [(k n + k') N + j] = 2 beta t^ / 4^L_k
    std::vector<complex> ksub;       // [(k n + k') N + j] = K_kk'(ssub, t_j)
    std::vector<complex> G;          // [src][k][j]: (src n + k) N + j
    KernelS ks_sA0, ks_sA2;
    bool dwave = false;              // a channel with L = 2 (the rows L1 = 2 are used)
    double ssub = 0;
    TanhSinh ts;
    double time_nodes = 0, time_assembly = 0, time_lu = 0;  // wall-clock seconds
    RowCpu cpu;                                               // thread-seconds of the rows
    const StopCheck* stop = nullptr;  // asked within the loops; null: never

    int N() const { return static_cast<int>(t.size()); }

    void build(const ThreebodyAmp& a, const std::vector<ParamEntry>& ch, double mass,
               const std::vector<Panel>& pan, int ord, double subtraction)
    {
        const Clock::time_point clock0 = Clock::now();
        amp = &a;
        M = mass;
        n = static_cast<int>(ch.size());
        I.clear();
        L.clear();
        for (const ParamEntry& e : ch) {
            I.push_back(e.I);
            L.push_back(e.L);
        }
        dwave = false;
        for (const ParamEntry& e : ch) dwave = dwave || e.L == 2;
        order = ord;
        panels = pan;
        ssub = subtraction;
        ts = tanh_sinh(1.0 / 8, 3.6);
        const GaussRule g = gauss_legendre(order);
        for (const Panel& p : panels) {
            for (int i = 0; i < order; ++i) {
                double x, wx, v;
                panel_node(p, g, i, x, wx, v);
                t.push_back(x);
                w.push_back(wx);
                tv.push_back(v);
                bary.push_back(g.bary[i]);
            }
        }
        const int Nn = N();
        kt.resize(Nn);
        st.resize(Nn);
        at_sA0.resize(Nn);
        at_sA2.resize(Nn);
        ks_sA0 = kernel_s(a, a.sA0, M);
        ks_sA2 = kernel_s(a, a.sA2, M);
        const KernelS ks_sub = kernel_s(a, ssub, M);
        coupling.assign(static_cast<std::size_t>(n) * n * Nn, complex(0, 0));
        ksub.assign(static_cast<std::size_t>(n) * n * Nn, complex(0, 0));
        std::vector<complex> that(static_cast<std::size_t>(n) * Nn);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < Nn; ++j) that[static_cast<std::size_t>(k) * Nn + j] = a.thatIL(t[j], I[k], L[k]);
        StopFlag stopped(stop);
#pragma omp parallel for schedule(dynamic, 4) if (parallel_runtime_usable())
        for (int j = 0; j < Nn; ++j) {
            if (stopped.poll()) continue;
            kt[j] = kernel_t(a, t[j], M);
            if (dwave) st[j] = stable_t(a, t[j], M, true);
            at_sA0[j] = kernel_values(a, ks_sA0, kt[j], st[j], dwave);
            at_sA2[j] = kernel_values(a, ks_sA2, kt[j], st[j], dwave);
            const KernelL1L2 nd = kernel_values(a, ks_sub, kt[j], st[j], dwave);
            for (int r = 0; r < n; ++r) {
                const KernelL1L2 kr =
                    adler_zero_l1l2(a, ssub, I[r], nd, I[r] == 2 ? at_sA2[j] : at_sA0[j]);
                for (int c = 0; c < n; ++c) {
                    const std::size_t idx = (static_cast<std::size_t>(r) * n + c) * Nn + j;
                    coupling[idx] = 2.0 * Isobeta[I[r]][I[c]] * that[static_cast<std::size_t>(c) * Nn + j] /
                                    std::pow(4.0, L[r]);
                    ksub[idx] = (L[r] <= 2 && L[c] <= 2) ? kr.v[L[r]][L[c]] : complex(0, 0);
                }
            }
        }
        stopped.rethrow();
        time_nodes = seconds_since(clock0);
    }

    // The singular points of K(s, .) in t: the ends of the angular integration
    // e +- sqrt(R)/(2s) (complex below 4m^2 and above A) and, for s > A, s3^-1(s).
    std::vector<Singular> singular_points(double s) const
    {
        std::vector<Singular> out;
        const double m = amp->mpi;
        const double A = (M - m) * (M - m), B = (M + m) * (M + m);
        if (!(s > 0)) return out;
        const double e = (3 * m * m + (M * M - s)) * 0.5;
        const double R = (s - B) * (s - A) * (s - 4 * m * m) * s;
        if (R >= 0) {
            const double g = std::sqrt(R) * 0.5 / s;
            out.push_back({e - g, 0});
            out.push_back({e + g, 0});
        } else {
            out.push_back({e, std::sqrt(-R) * 0.5 / s});
        }
        if (s > A) {
            const double M2 = M * M, m2 = m * m;
            out.push_back({(M2 - m2) * (M2 + m2 - s) / (s + M2 - m2), 0});
        }
        return out;
    }

    // Nine kernel entries at (s, x) for an arbitrary point x (not a node).
    KernelL1L2 values_at(const KernelS& ks, double x) const
    {
        const KernelT k = kernel_t(*amp, x, M);
        if (!dwave) return kernel_values(*amp, ks, k, StableT(), false);
        const double A = (M - amp->mpi) * (M - amp->mpi);
        return kernel_values(*amp, ks, k, stable_t(*amp, x, M, near_A(ks.s, A)), true);
    }

    // Row of the discretised equation at s: R[(k n + k') N + j] such that
    // G_k(s) = delta_kc + sum_k'j R G_k'(t_j). scratch: 9 N complex.
    void row(double s, complex* R, std::vector<KernelL1L2>& omega, RowCpu* cpu = nullptr) const
    {
        weights(s, omega, cpu);
        const Clock::time_point t0 = Clock::now();
        assemble_row(s, omega, R);
        if (cpu) cpu->assemble += seconds_since(t0);
    }

    // Product-integration weights of the nine kernel entries at s: omega[j] such that
    // int K_L1L2(s, t) f(t) dt = sum_j omega[j].v[L1][L2] f(t_j) for f interpolated on the
    // panels.
    void weights(double s, std::vector<KernelL1L2>& omega, RowCpu* cpu = nullptr) const
    {
        const int Nn = N();
        omega.resize(Nn);
        const KernelS ks = kernel_s(*amp, s, M);
        const std::vector<Singular> sing = singular_points(s);
        for (std::size_t p = 0; p < panels.size(); ++p) {
            const Clock::time_point clock0 = cpu ? Clock::now() : Clock::time_point();
            const Panel& P = panels[p];
            const double h = P.b - P.a;
            // Product integration on the panels closer to a singular point than their
            // length (half of it from order 10 on); farther away the Gauss rule converges
            // like rho^-2n with rho >= 5.8 (3.7 at half the length: 4e-12 at n = 10; G^ at
            // order 16 changed by 2e-13 with the shorter distance).
            bool special = false;
            const double near = order >= 10 ? 0.5 * h : h;
            for (const Singular& z : sing) {
                const double dx = z.x < P.a ? P.a - z.x : (z.x > P.b ? z.x - P.b : 0.0);
                if (std::hypot(dx, z.y) < near) special = true;
            }
            const int j0 = static_cast<int>(p) * order;
            if (!special) {
                for (int j = j0; j < j0 + order; ++j) {
                    const KernelL1L2 v = kernel_values(*amp, ks, kt[j], st[j], dwave);
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b) omega[j].v[a][b] = w[j] * v.v[a][b];
                }
                if (cpu) cpu->regular += seconds_since(clock0);
                continue;
            }
            for (int j = j0; j < j0 + order; ++j)
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) omega[j].v[a][b] = complex(0, 0);
            // Split the panel at the real parts of the singular points inside it.
            std::vector<double> cuts{P.a};
            for (const Singular& z : sing)
                if (z.x > P.a && z.x < P.b) cuts.push_back(z.x);
            cuts.push_back(P.b);
            std::sort(cuts.begin(), cuts.end());
            double ell[64];
            auto add = [&](double x, double weight) {
                if (!(x > P.a && x < P.b) || weight == 0) return;
                // Lagrange basis of the panel at x (barycentric form, panel variable).
                double sum = 0;
                int hit = -1;
                const double xv = panel_var(P, x);
                for (int j = 0; j < order; ++j) {
                    const double d = xv - tv[j0 + j];
                    if (d == 0) {
                        hit = j;
                        break;
                    }
                    ell[j] = bary[j0 + j] / d;
                    sum += ell[j];
                }
                if (hit >= 0) {
                    for (int j = 0; j < order; ++j) ell[j] = j == hit ? 1.0 : 0.0;
                } else {
                    for (int j = 0; j < order; ++j) ell[j] /= sum;
                }
                const KernelL1L2 v = values_at(ks, x);
                for (int j = 0; j < order; ++j) {
                    const double c = weight * ell[j];
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b) omega[j0 + j].v[a][b] += c * v.v[a][b];
                }
            };
            for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
                const double u = cuts[c], v = cuts[c + 1];
                if (!(v > u)) continue;
                const double half = 0.5 * (v - u);
                add(u + half, ts.w[0] * half);
                for (std::size_t k = 1; k < ts.dist.size(); ++k) {
                    const double d = half * ts.dist[k];
                    const double wk = ts.w[k] * half;
                    const double xl = u + d, xr = v - d;
                    if (xl > u) add(xl, wk);
                    if (xr < v) add(xr, wk);
                }
            }
            if (cpu) cpu->special += seconds_since(clock0);
        }
    }

    void assemble_row(double s, const std::vector<KernelL1L2>& omega, complex* R) const
    {
        const int Nn = N();
        // Adler-zero correction of the S-wave rows: the kernel at (sA, t) is smooth in t
        // and integrated with the node weights.
        const double f0 = (amp->sA0 - amp->sZ0) / (s - amp->sA0);
        const double f2 = (amp->sA2 - amp->sZ2) / (s - amp->sA2);
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                const std::size_t base = (static_cast<std::size_t>(r) * n + c) * Nn;
                const bool in = L[r] <= 2 && L[c] <= 2;
                for (int j = 0; j < Nn; ++j) {
                    complex K(0, 0);
                    if (in) {
                        const complex om = omega[j].v[L[r]][L[c]];
                        if (L[r] != 0) {
                            K = om;
                        } else if (I[r] == 0) {
                            K = om + f0 * (om - w[j] * at_sA0[j].v[0][L[c]]);
                        } else if (I[r] == 2) {
                            K = om + f2 * (om - w[j] * at_sA2[j].v[0][L[c]]);
                        }
                    }
                    R[base + j] = coupling[base + j] * (K - w[j] * ksub[base + j]);
                }
            }
        }
    }

    // Fills a (row-major D x D, D = n N) with the system matrix I - R: row r N + i holds
    // the equation of channel r at node i. Every element is written (no zero fill
    // needed); the rows are spread over the threads, which first touch their pages.
    void assemble(complex* a)
    {
        const Clock::time_point clock0 = Clock::now();
        const int Nn = N();
        const std::size_t D = static_cast<std::size_t>(n) * Nn;
        RowCpu total;
        StopFlag stopped(stop);
        // An allocation that fails on a thread (its row block, the weights of row) must
        // not leave the parallel region: the rows left are skipped, bad_alloc after it.
        std::atomic<bool> short_of_memory{false};
#pragma omp parallel if (parallel_runtime_usable())
        {
            std::vector<complex> R;
            std::vector<KernelL1L2> omega;
            RowCpu mine;
            try {
                R.resize(static_cast<std::size_t>(n) * n * Nn);
            } catch (const std::bad_alloc&) {
                short_of_memory = true;
            }
#pragma omp for schedule(dynamic, 2)
            for (int i = 0; i < Nn; ++i) {
                if (short_of_memory || stopped.poll()) continue;
                try {
                    row(t[i], R.data(), omega, &mine);
                } catch (const std::bad_alloc&) {
                    short_of_memory = true;
                    continue;
                }
                for (int r = 0; r < n; ++r) {
                    complex* out = a + (static_cast<std::size_t>(r) * Nn + i) * D;
                    for (int c = 0; c < n; ++c) {
                        const complex* in = R.data() + (static_cast<std::size_t>(r) * n + c) * Nn;
                        for (int j = 0; j < Nn; ++j) out[static_cast<std::size_t>(c) * Nn + j] = -in[j];
                    }
                    out[static_cast<std::size_t>(r) * Nn + i] += 1.0;
                }
            }
#pragma omp critical
            {
                total.regular += mine.regular;
                total.special += mine.special;
                total.assemble += mine.assemble;
            }
        }
        if (short_of_memory) throw std::bad_alloc();
        stopped.rethrow();
        cpu = total;
        time_assembly = seconds_since(clock0);
    }

    // The right-hand sides of every source (unit in the source channel), column after
    // column: G = unit.
    void unit_rhs()
    {
        const std::size_t D = static_cast<std::size_t>(n) * N();
        G.assign(D * n, complex(0, 0));
        for (int c = 0; c < n; ++c)
            for (int j = 0; j < N(); ++j) G[c * D + static_cast<std::size_t>(c) * N() + j] = 1.0;
    }

    // Assembles and solves the system for every source by LU factorisation.
    void solve()
    {
        const std::size_t D = static_cast<std::size_t>(n) * N();
        Matrix a(D * D);
        assemble(a.get());
        const Clock::time_point clock1 = Clock::now();
        unit_rhs();
        require_blas_buffers();
        solve_row_major(static_cast<int>(D), a.get(), n, G.data());
        time_lu = seconds_since(clock1);
    }

    // Nystrom formula at s for all pairs: out[src n + k]. At s = sA0 or sA2 exactly the
    // Adler-zero correction is 0/0: there the mean of the values at s (1 -+ 1e-5), which
    // differs from the limit by O(1e-10 s^2 G'').
    void nystrom(double s, complex* out) const
    {
        if (s == amp->sA0 || s == amp->sA2) {
            const int nn = n * n;
            std::vector<complex> lo(nn), hi(nn);
            nystrom(s * (1 - 1e-5), lo.data());
            nystrom(s * (1 + 1e-5), hi.data());
            for (int q = 0; q < nn; ++q) out[q] = 0.5 * (lo[q] + hi[q]);
            return;
        }
        const int Nn = N();
        std::vector<complex> R(static_cast<std::size_t>(n) * n * Nn);
        std::vector<KernelL1L2> omega;
        row(s, R.data(), omega);
        for (int src = 0; src < n; ++src) {
            for (int k = 0; k < n; ++k) {
                complex sum(k == src ? 1.0 : 0.0, 0.0);
                for (int c = 0; c < n; ++c) {
                    const complex* Rk = R.data() + (static_cast<std::size_t>(k) * n + c) * Nn;
                    const complex* g = G.data() + (static_cast<std::size_t>(src) * n + c) * Nn;
                    for (int j = 0; j < Nn; ++j) sum += Rk[j] * g[j];
                }
                out[src * n + k] = sum;
            }
        }
    }
};

// Interpolation in the reference variable of a panel from the nodes of the rule `from`
// to those of `to`: row-major (to points x from points).
std::vector<double> interpolation(const GaussRule& from, const GaussRule& to)
{
    const int nf = static_cast<int>(from.x.size()), nt = static_cast<int>(to.x.size());
    std::vector<double> m(static_cast<std::size_t>(nt) * nf, 0.0);
    for (int i = 0; i < nt; ++i) {
        double sum = 0;
        int hit = -1;
        for (int j = 0; j < nf; ++j) {
            const double d = to.x[i] - from.x[j];
            if (d == 0) {
                hit = j;
                break;
            }
            m[i * nf + j] = from.bary[j] / d;
            sum += m[i * nf + j];
        }
        for (int j = 0; j < nf; ++j) m[i * nf + j] = hit >= 0 ? (j == hit ? 1.0 : 0.0) : m[i * nf + j] / sum;
    }
    return m;
}

// Two-grid solution of the system A x = b (A = I - K of the discretisation `fine`,
// row-major in a; b the unit right-hand sides of every source), from x = 0 or from a
// guess. The coarse system lives on the same panels with `coarse` nodes each:
// A_c = P A E, where E interpolates coarse node values to the fine nodes (panel by panel)
// and P takes the fine interpolant at the coarse nodes (P E = I). Since K maps any vector
// to values of a function that is smooth on every panel, (I - K)^-1 = I + (I - K)^-1 K is
// approximated by I + E A_c^-1 P K, and the iteration
//     r = b - A x,  x <- x + r + E A_c^-1 P (r - A r)
// contracts by about the interpolation error of the coarse nodes per step (measured with
// 4 nodes: 1e-6 .. 1e-2 per step, 5 or 6 steps to rounding from x = 0). Only A_c is
// factorised; A enters through products with the unknowns of all sources at once.
struct TwoGrid {
    int iterations = 0;
    bool converged = false;
    double correction = 0;         // max |last correction| / max |x|
    double time_galerkin = 0, time_lu = 0, time_iterations = 0;
};

// The factorised coarse system A_c of a two-grid solve. The coarse systems of two
// discretisations on the same panels differ by the difference of their quadratures
// (~1e-8), which does not slow the iteration: one serves both.
struct CoarseSystem {
    std::unique_ptr<Matrix> lu;  // LAPACK LU factors of A_c^T (row-major A_c)
    std::vector<int> ipiv;
};

TwoGrid two_grid_solve(Discretisation& fine, int coarse, const complex* a,
                       const std::vector<complex>* guess, CoarseSystem& cs)
{
    TwoGrid out;
    const bool build = !cs.lu;
    Clock::time_point clock = Clock::now();
    const int n = fine.n, nf = fine.order, nc = coarse;
    const int P = static_cast<int>(fine.panels.size());
    const int Nf = fine.N(), Nc = P * nc;
    const int Df = n * Nf, Dc = n * Nc;
    const GaussRule gf = gauss_legendre(nf), gc = gauss_legendre(nc);
    const std::vector<double> E = interpolation(gc, gf);   // nf x nc
    const std::vector<double> Pm = interpolation(gf, gc);  // nc x nf
    // A E (Df x Dc, row-major; also used by the iteration) and A_c = P (A E).
    Matrix ae(static_cast<std::size_t>(Df) * Dc);
    if (build) cs.lu.reset(new Matrix(static_cast<std::size_t>(Dc) * Dc));
    complex* const ac = cs.lu->get();
    const int blocks = n * P;  // (channel, panel) blocks of rows and of columns
    StopFlag stopped(fine.stop);
#pragma omp parallel for schedule(static) if (parallel_runtime_usable())
    for (int blk = 0; blk < blocks; ++blk) {
        if (stopped.poll()) continue;
        for (int i = 0; i < nf; ++i) {
            const complex* arow = a + (static_cast<std::size_t>(blk) * nf + i) * Df;
            complex* trow = ae.get() + (static_cast<std::size_t>(blk) * nf + i) * Dc;
            for (int cb = 0; cb < blocks; ++cb) {
                const complex* in = arow + static_cast<std::size_t>(cb) * nf;
                for (int jc = 0; jc < nc; ++jc) {
                    double re = 0, im = 0;
                    for (int jf = 0; jf < nf; ++jf) {
                        const double e = E[jf * nc + jc];
                        re += in[jf].real() * e;
                        im += in[jf].imag() * e;
                    }
                    trow[cb * nc + jc] = complex(re, im);
                }
            }
        }
        for (int ic = 0; build && ic < nc; ++ic) {
            complex* crow = ac + (static_cast<std::size_t>(blk) * nc + ic) * Dc;
            for (int q = 0; q < Dc; ++q) crow[q] = complex(0, 0);
            for (int i = 0; i < nf; ++i) {
                const double pw = Pm[ic * nf + i];
                const complex* trow = ae.get() + (static_cast<std::size_t>(blk) * nf + i) * Dc;
                for (int q = 0; q < Dc; ++q) crow[q] += pw * trow[q];
            }
        }
    }
    out.time_galerkin = seconds_since(clock);
    clock = Clock::now();
    stopped.rethrow();
    require_blas_buffers();
    int info = 0;
    if (build) {
        cs.ipiv.resize(Dc);
        zgetrf_(&Dc, &Dc, ac, &Dc, cs.ipiv.data(), &info);
        if (info != 0) {
            cs = CoarseSystem();
            return out;
        }
    }
    out.time_lu = seconds_since(clock);
    clock = Clock::now();
    // Unknowns of all sources, column after column (D each).
    const std::size_t nrhs = static_cast<std::size_t>(n);
    std::vector<complex> x(nrhs * Df, complex(0, 0)), r(nrhs * Df, complex(0, 0)), u(nrhs * Df),
        z(nrhs * Dc);
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < Nf; ++j) r[c * Df + static_cast<std::size_t>(c) * Nf + j] = 1.0;
    const complex one(1, 0), minus(-1, 0);
    const char tr = 'T', no = 'N';
    const int nr = n;
    if (guess) {
        // r = b - A x
        x = *guess;
        zgemm_(&tr, &no, &Df, &nr, &Df, &minus, a, &Df, x.data(), &Df, &one, r.data(), &Df, 1, 1);
    }
    double previous = 1e300, previous_ratio = 1;
    for (int it = 0; it < 40; ++it) {
        if (fine.stop != nullptr) stop_if_asked(*fine.stop);
        // u = r - A r = K r
        u = r;
        zgemm_(&tr, &no, &Df, &nr, &Df, &minus, a, &Df, r.data(), &Df, &one, u.data(), &Df, 1, 1);
        // z = A_c^-1 P u
        for (std::size_t blk = 0; blk < nrhs * blocks; ++blk)
            for (int ic = 0; ic < nc; ++ic) {
                complex sum(0, 0);
                for (int i = 0; i < nf; ++i) sum += Pm[ic * nf + i] * u[blk * nf + i];
                z[blk * nc + ic] = sum;
            }
        zgetrs_(&tr, &Dc, &nr, ac, &Dc, cs.ipiv.data(), z.data(), &Dc, &info, 1);
        // x += r + E z
        double corr = 0, size = 0;
        for (std::size_t blk = 0; blk < nrhs * blocks; ++blk)
            for (int i = 0; i < nf; ++i) {
                complex c = r[blk * nf + i];
                for (int jc = 0; jc < nc; ++jc) c += E[i * nc + jc] * z[blk * nc + jc];
                x[blk * nf + i] += c;
                corr = std::max(corr, std::abs(c));
                size = std::max(size, std::abs(x[blk * nf + i]));
            }
        out.iterations = it + 1;
        out.correction = corr / size;
        if (it > 1 && !(out.correction < 0.5 * previous)) break;  // stalls or diverges
        // The next correction would be about the last one times the larger of the last
        // two contraction ratios (they vary by orders of magnitude from step to step):
        // done when that is at the level of rounding.
        const double ratio = out.correction / previous;
        if (it > 1 && out.correction * std::max(ratio, previous_ratio) < 1e-14) {
            out.converged = true;
            break;
        }
        previous = out.correction;
        previous_ratio = ratio;
        // r <- b - A x = u - (A E) z
        r = u;
        zgemm_(&tr, &no, &Df, &nr, &Dc, &minus, ae.get(), &Dc, z.data(), &Dc, &one, r.data(), &Df, 1, 1);
    }
    // the rounding floor reached (the last step no smaller than half the one before)
    if (!out.converged && out.correction < 1e-12) out.converged = true;
    fine.G = x;
    out.time_iterations = seconds_since(clock);
    return out;
}

// Nodes per panel of the coarse system of the two-grid iteration.
const int two_grid_coarse = 4;

// Assembles the system of d and solves it for every source: by the two-grid iteration
// (order > two_grid_coarse, unless direct; from the guess if given; with the coarse
// system cs if that is set, else building it there), or by LU factorisation (also when
// the iteration does not converge). Adds the times to tm.
void solve_system(Discretisation& d, bool direct, ConvergedTimings& tm, CoarseSystem& cs,
                  const std::vector<complex>* guess = nullptr)
{
    // Everything the solve will take is checked first: OpenBLAS retries a work buffer it
    // cannot map for ever, and an allocation failing inside a parallel region ends the
    // process.
    {
        const int D = d.n * d.N();
        const int Dc = d.n * static_cast<int>(d.panels.size()) * two_grid_coarse;
        const int threads = parallel_runtime_usable() ? omp_get_max_threads() : 1;
        const std::size_t bytes =
            solve_memory_bytes(D, d.n, blas_buffers_to_map(), threads) +
            converged_extra_bytes(D, Dc, d.n, d.N(), threads, sizeof(KernelL1L2));
        if (!address_space_available(bytes)) throw std::bad_alloc();
    }
    if (direct || d.order <= two_grid_coarse) {
        d.solve();
        tm.solve += d.time_lu;
    } else {
        const std::size_t D = static_cast<std::size_t>(d.n) * d.N();
        Matrix a(D * D);
        d.assemble(a.get());
        const TwoGrid tg = two_grid_solve(d, two_grid_coarse, a.get(), guess, cs);
        tm.coarse += tg.time_galerkin;
        tm.solve += tg.time_lu;
        tm.iterate += tg.time_iterations;
        tm.iterations = tg.converged ? tg.iterations : -tg.iterations;
        if (!tg.converged) {
            const Clock::time_point clock = Clock::now();
            d.unit_rhs();
            require_blas_buffers();
            solve_row_major(static_cast<int>(D), a.get(), d.n, d.G.data());
            tm.solve += seconds_since(clock);
        }
    }
    tm.nodes += d.time_nodes;
    tm.assembly += d.time_assembly;
    tm.rows_regular += d.cpu.regular;
    tm.rows_special += d.cpu.special;
    tm.rows_assemble += d.cpu.assemble;
}

// Interpolation table of G^ over [s_low, s_high): the solution panels with their node
// values.
struct Table {
    std::vector<double> lo;          // panel lower ends, ascending; hi of the last is end
    std::vector<Panel> panels;
    double end = 0;
    int order = 0;
    int n = 0;
    std::vector<double> x, bary;     // panel variable of the nodes, barycentric weights
    std::vector<complex> v;          // [(node) n n + src n + k]

    // Interpolated value at s of the pairs first .. first + count - 1 (all: 0, n n).
    void interpolate(double s, complex* out, int first, int count) const
    {
        const Table& T = *this;
        const int P = static_cast<int>(T.lo.size());
        int p = static_cast<int>(std::upper_bound(T.lo.begin(), T.lo.end(), s) - T.lo.begin()) - 1;
        if (p < 0) p = 0;
        if (p >= P) p = P - 1;
        const int j0 = p * T.order;
        const int nn = n * n;
        double ell[64];
        double sum = 0;
        int hit = -1;
        const double sv = panel_var(T.panels[p], s);
        for (int j = 0; j < T.order; ++j) {
            const double d = sv - T.x[j0 + j];
            if (d == 0) {
                hit = j;
                break;
            }
            ell[j] = T.bary[j0 + j] / d;
            sum += ell[j];
        }
        for (int q = 0; q < count; ++q) out[q] = complex(0, 0);
        if (hit >= 0) {
            for (int q = 0; q < count; ++q) out[q] = T.v[static_cast<std::size_t>(j0 + hit) * nn + first + q];
        } else {
            for (int j = 0; j < T.order; ++j) {
                const double c = ell[j] / sum;
                const complex* val = T.v.data() + static_cast<std::size_t>(j0 + j) * nn + first;
                for (int q = 0; q < count; ++q) out[q] += c * val[q];
            }
        }
    }
};

struct ConvergedGhat::Impl {
    std::unique_ptr<ThreebodyAmp> amp;
    ConvergedOptions options;
    double M = 0, s_lo = 0, s_hi = 0, s_end = 0;
    int n = 0;
    std::vector<ParamEntry> channels;
    Discretisation main, lower;
    Table table;
    // G^ continued analytically from below the top of the grid to s_end.
    ChebyshevSeries above;
    double above_lo = 0;
    std::vector<double> ends;
    double error = -1;
    ConvergedTimings timings;

    // Interpolated value of all pairs at s inside the table range (first = 0, count = n n),
    // or of the pairs first .. first + count - 1 only.
    void interpolate(double s, complex* out) const { interpolate(s, out, 0, n * n); }

    void interpolate(double s, complex* out, int first, int count) const
    {
        table.interpolate(s, out, first, count);
    }
};

namespace {

// Interpolation table of a solved discretisation: its panels with the node values.
Table solution_table(const Discretisation& dz, const std::vector<Panel>& panels, int order, int n)
{
    Table T;
    T.order = order;
    T.n = n;
    const int nn = n * n;
    const int Nn = dz.N();
    for (const Panel& p : panels) T.lo.push_back(p.a);
    T.panels = panels;
    T.x = dz.tv;
    T.bary = dz.bary;
    T.v.resize(static_cast<std::size_t>(Nn) * nn);
    for (int j = 0; j < Nn; ++j)
        for (int src = 0; src < n; ++src)
            for (int k = 0; k < n; ++k)
                T.v[static_cast<std::size_t>(j) * nn + src * n + k] =
                    dz.G[(static_cast<std::size_t>(src) * n + k) * Nn + j];
    return T;
}

// Above the grid: G^ is analytic at the pseudo-threshold A = (M - m)^2, where the
// angular integration shrinks to the point t0 (its values approach A from below as a
// smooth function of s; the Nystrom formula with the kernel's real-s continuation does
// not continue it). It is continued by the Chebyshev interpolant of the solution on
// the window below s_high, shifted by a constant so that it meets the grid's value at
// s_high. The window stays above (M^2 - m^2)/2, the nearest point below where G^ is
// not smooth. Sets window_lo to the lower end of the window.
ChebyshevSeries continuation(const Table& T, double M, double m, double s_hi, double& window_lo)
{
    const int degree = ConvergedGhat::continuation_degree;
    const int nn = T.n * T.n;
    const double far = (M * M - m * m) / 2;
    const double width = std::min(ConvergedGhat::continuation_window, 0.5 * (s_hi - far));
    window_lo = s_hi - width;
    const std::vector<double> xs = ChebyshevSeries::nodes(window_lo, s_hi, degree);
    std::vector<complex> vals(xs.size() * nn);
    for (std::size_t j = 0; j < xs.size(); ++j) T.interpolate(xs[j], vals.data() + j * nn, 0, nn);
    ChebyshevSeries above(window_lo, s_hi, degree, nn, vals);
    std::vector<complex> at_top(nn), series(nn);
    T.interpolate(s_hi, at_top.data(), 0, nn);
    above.eval(s_hi, series.data());
    for (int q = 0; q < nn; ++q) above.add_constant(q, at_top[q] - series[q]);
    return above;
}

// Points of every panel at which two solutions are compared: per panel 2 order + 1
// points equally spaced in the panel variable, ends excluded.
const int compared_per_order = 8;
// Points from s_high to s_end at which the continuations of the two orders are compared.
const int continuation_points = 64;

// Least M - 3 m for the converged grid.
const double converged_min_excess = 1e-4;

void check_options(const ThreebodyAmp& amp, const std::vector<ParamEntry>& channels, double M,
                   const ConvergedOptions& o)
{
    if (o.order < 4 || o.order > 40)
        throw std::invalid_argument("order " + std::to_string(o.order) + " is out of range 4..40");
    if (o.estimate_error && o.order < 6)
        throw std::invalid_argument("the error estimate needs order >= 6 (order - 2 >= 4)");
    if (o.levels < 0 || o.levels > 40)
        throw std::invalid_argument("levels " + std::to_string(o.levels) + " is out of range 0..40");
    if (!(o.grading > 0 && o.grading < 1))
        throw std::invalid_argument("grading must lie strictly between 0 and 1");
    if (!(o.max_panel >= 0.001 && o.max_panel <= 1))
        throw std::invalid_argument("max_panel must lie in [0.001, 1] GeV^2");
    if (channels.empty()) throw std::invalid_argument("the channel list is empty");
    if (static_cast<int>(channels.size()) > max_parameter_entries)
        throw std::invalid_argument("more than " + std::to_string(max_parameter_entries) +
                                    " channels");
    for (const ParamEntry& e : channels) {
        if (e.I < 0 || e.I > 2 || e.L < 0 || e.L > 7)
            throw std::invalid_argument("channel (" + std::to_string(e.I) + ", " +
                                        std::to_string(e.L) + ") is out of range");
    }
    if (!(M > 3 * amp.mpi) || !std::isfinite(M))
        throw std::invalid_argument("the decay mass must exceed three pion masses");
    // The grid ends 1e-5 below A = (M - m)^2, which lies (M - m)(M - 3m)/2 above the last
    // breakpoint (M^2 - m^2)/2: next to the threshold nothing is left between them.
    if (!(M >= 3 * amp.mpi + converged_min_excess))
        throw std::invalid_argument("the decay mass must exceed three pion masses by at least 1e-4 GeV "
                                    "for the converged solver");
    if (!(o.m_neutral > 0) || !(M - o.m_neutral > 2 * amp.mpi))
        throw std::invalid_argument("m_neutral must be positive and below M - 2 mpi");
}

}  // namespace

ConvergedGhat::ConvergedGhat(const ThreebodyAmp& amp, const std::vector<ParamEntry>& channels,
                             double M, const ConvergedOptions& options)
    : impl_(new Impl)
{
    const Clock::time_point clock0 = Clock::now();
    check_options(amp, channels, M, options);
    Impl& d = *impl_;
    d.amp.reset(new ThreebodyAmp(amp));
    d.options = options;
    d.M = M;
    d.n = static_cast<int>(channels.size());
    d.channels = channels;
    const double m = amp.mpi;
    d.s_lo = grid_s_low;
    // The grid ends 1e-5 below the pseudo-threshold A = (M - m)^2 of the kernel's pions
    // (at M = 0.949 the literal grid's top).
    d.s_hi = (M - m) * (M - m) - 1e-5;
    d.s_end = (M - options.m_neutral) * (M - options.m_neutral);
    const double A = (M - m) * (M - m);
    std::vector<double> breaks{d.s_lo, 4 * m * m, m * (m + M), (M * M - m * m) / 2, d.s_hi};
    // Heavy decays reach the K Kbar threshold, where t^ has a cusp.
    const double sK = 4 * amp.mK * amp.mK;
    breaks.push_back(sK);
    // Where an end t+-(s) of the angular integration crosses the top of the grid in t,
    // G^(s) is not smooth either: the two roots of t+(s) = s_hi on each side of t0.
    for (double r : crossings(amp.mpi, M, d.s_hi)) breaks.push_back(r);
    std::sort(breaks.begin(), breaks.end());
    std::vector<double> inside{d.s_lo};
    for (std::size_t i = 1; i + 1 < breaks.size(); ++i)
        if (breaks[i] > d.s_lo && breaks[i] < d.s_hi) inside.push_back(breaks[i]);
    inside.push_back(d.s_hi);
    // G^ is smooth at the lower end of the grid; at the upper end it feels the branch
    // point A just above it, which the square-root variable of the top interval absorbs:
    // no grading at either end.
    std::vector<Panel> graded = graded_panels(inside, options.levels, options.grading, false, false);
    // No panel longer than max_panel: long panels in the middle of an interval limit the
    // accuracy at a given order.
    std::vector<Panel> panels;
    for (const Panel& p : graded) {
        const int parts = std::max(1, static_cast<int>(std::ceil((p.b - p.a) / options.max_panel - 1e-9)));
        for (int k = 0; k < parts; ++k) {
            Panel q;
            q.a = k == 0 ? p.a : p.a + (p.b - p.a) * k / parts;
            q.b = k + 1 == parts ? p.b : p.a + (p.b - p.a) * (k + 1) / parts;
            panels.push_back(q);
        }
    }
    mark_root(panels, 4 * m * m, d.s_lo, m * (m + M));
    mark_root(panels, A, (M * M - m * m) / 2, d.s_hi);
    for (const Panel& p : panels) d.ends.push_back(p.a);
    d.ends.push_back(d.s_hi);

    d.main.stop = &d.options.stop;
    d.lower.stop = &d.options.stop;
    d.main.build(*d.amp, channels, M, panels, options.order, subtraction_point);
    ConvergedTimings& tm = d.timings;
    CoarseSystem coarse;
    solve_system(d.main, options.direct, tm, coarse);
    const Clock::time_point clock_table = Clock::now();

    d.table = solution_table(d.main, panels, options.order, d.n);
    if (d.s_end > d.s_hi) d.above = continuation(d.table, M, m, d.s_hi, d.above_lo);

    tm.table = seconds_since(clock_table);
    if (options.estimate_error) {
        stop_if_asked(d.options.stop);
        const Clock::time_point clock_estimate = Clock::now();
        d.lower.build(*d.amp, channels, M, panels, options.order - 2, subtraction_point);
        // Started from the solution interpolated at the lower nodes (close to the lower
        // solution: fewer steps of the iteration).
        const int nl = options.order - 2, nh = options.order;
        const std::vector<double> Pm = interpolation(gauss_legendre(nh), gauss_legendre(nl));
        std::vector<complex> guess(static_cast<std::size_t>(d.n) * d.lower.N() * d.n);
        for (std::size_t blk = 0; blk < guess.size() / nl; ++blk)
            for (int i = 0; i < nl; ++i) {
                complex v(0, 0);
                for (int j = 0; j < nh; ++j) v += Pm[i * nh + j] * d.main.G[blk * nh + j];
                guess[blk * nl + i] = v;
            }
        ConvergedTimings lt;
        solve_system(d.lower, options.direct, lt, coarse, &guess);
        tm.iterations_estimate = lt.iterations;
        // The main (higher) order interpolated at the nodes of the lower one, panel by
        // panel, against the lower order's values there: the error of order - 2.
        const GaussRule gm = gauss_legendre(options.order);
        double err = 0;
        const int no = options.order - 2, nm = options.order;
        const int Nl = d.lower.N();
        for (std::size_t p = 0; p < panels.size(); ++p) {
            for (int i = 0; i < no; ++i) {
                const int jl = static_cast<int>(p) * no + i;
                const double sv = d.lower.tv[jl];
                double ell[64], sum = 0;
                for (int j = 0; j < nm; ++j) {
                    ell[j] = gm.bary[j] / (sv - d.main.tv[p * nm + j]);
                    sum += ell[j];
                }
                for (int src = 0; src < d.n; ++src) {
                    for (int k = 0; k < d.n; ++k) {
                        const std::size_t pair = static_cast<std::size_t>(src) * d.n + k;
                        complex v(0, 0);
                        for (int j = 0; j < nm; ++j) v += (ell[j] / sum) * d.main.G[pair * d.main.N() + p * nm + j];
                        err = std::max(err, std::abs(d.lower.G[pair * Nl + jl] - v));
                    }
                }
            }
        }
        // What the object returns between the nodes and above the grid counts as well: the
        // interpolants of both orders at points spread over every panel, and their
        // continuations from s_high up to s_end (an error of the solution near the top of
        // the grid grows there, the more so the shorter the window below).
        const Table lower_table = solution_table(d.lower, panels, no, d.n);
        const int nn = d.n * d.n;
        std::vector<complex> hi(nn), lo(nn);
        const int spread = compared_per_order * options.order + 1;
        for (const Panel& P : panels) {
            const double va = panel_var(P, P.a), vb = panel_var(P, P.b);
            for (int k = 1; k <= spread; ++k) {
                const double v = va + (vb - va) * k / (spread + 1);
                const double sv = P.root == 0 ? v : P.x0 + P.root * v * v;
                d.table.interpolate(sv, hi.data(), 0, nn);
                lower_table.interpolate(sv, lo.data(), 0, nn);
                for (int q = 0; q < nn; ++q) err = std::max(err, std::abs(hi[q] - lo[q]));
            }
        }
        if (d.s_end > d.s_hi) {
            double window_lo = 0;
            const ChebyshevSeries lower_above = continuation(lower_table, M, m, d.s_hi, window_lo);
            for (int k = 0; k < continuation_points; ++k) {
                const double sv = d.s_hi + (d.s_end - d.s_hi) * k / continuation_points;
                d.above.eval(sv, hi.data());
                lower_above.eval(sv, lo.data());
                for (int q = 0; q < nn; ++q) err = std::max(err, std::abs(hi[q] - lo[q]));
            }
        }
        d.error = err;
        d.lower = Discretisation();
        coarse = CoarseSystem();
        tm.estimate = seconds_since(clock_estimate);
    }
    tm.total = seconds_since(clock0);
}

ConvergedGhat::~ConvergedGhat() = default;
ConvergedGhat::ConvergedGhat(ConvergedGhat&&) noexcept = default;
ConvergedGhat& ConvergedGhat::operator=(ConvergedGhat&&) noexcept = default;

namespace {

void check_pair(int source, int target, int n)
{
    if (source < 0 || source >= n || target < 0 || target >= n)
        throw std::invalid_argument("channel index out of range 0.." + std::to_string(n - 1));
}

}  // namespace

void ConvergedGhat::ghat_all(double s, complex* out) const
{
    const Impl& d = *impl_;
    if (!(s > d.s_lo) || !(s < d.s_end)) {
        for (int q = 0; q < d.n * d.n; ++q) out[q] = complex(0, 0);
        return;
    }
    if (s >= d.s_hi)
        d.above.eval(s, out);
    else
        d.interpolate(s, out);
}

ConvergedGhat::complex ConvergedGhat::ghat(double s, int source, int target) const
{
    const Impl& d = *impl_;
    check_pair(source, target, d.n);
    if (!(s > d.s_lo) || !(s < d.s_end)) return complex(0, 0);
    if (s >= d.s_hi) {
        complex all[81];
        d.above.eval(s, all);
        return all[source * d.n + target];
    }
    complex G;
    d.interpolate(s, &G, source * d.n + target, 1);
    return G;
}

void ConvergedGhat::ghat_nystrom_all(double s, complex* out) const
{
    const Impl& d = *impl_;
    if (!(s > d.s_lo) || !(s < d.s_end)) {
        for (int q = 0; q < d.n * d.n; ++q) out[q] = complex(0, 0);
        return;
    }
    d.main.nystrom(s, out);
}

ConvergedGhat::complex ConvergedGhat::ghat_nystrom(double s, int source, int target) const
{
    const Impl& d = *impl_;
    check_pair(source, target, d.n);
    complex buf[81];
    ghat_nystrom_all(s, buf);
    return buf[source * d.n + target];
}

double ConvergedGhat::error_estimate() const { return impl_->error; }
const ConvergedTimings& ConvergedGhat::timings() const { return impl_->timings; }

ConvergedGhat::complex ConvergedGhat::kernel_integral(double s, int L1, int L2) const
{
    if (L1 < 0 || L1 > 2 || L2 < 0 || L2 > 2)
        throw std::invalid_argument("kernel entries have L1, L2 in 0..2");
    std::vector<KernelL1L2> omega;
    impl_->main.weights(s, omega);
    complex sum(0, 0);
    for (const KernelL1L2& o : omega) sum += o.v[L1][L2];
    return sum;
}
int ConvergedGhat::channel_count() const { return impl_->n; }
const std::vector<ParamEntry>& ConvergedGhat::channels() const { return impl_->channels; }
int ConvergedGhat::channel_index(int I, int L) const
{
    for (int k = 0; k < impl_->n; ++k)
        if (impl_->channels[k].I == I && impl_->channels[k].L == L) return k;
    return -1;
}
int ConvergedGhat::order() const { return impl_->options.order; }
int ConvergedGhat::node_count() const { return impl_->main.N(); }
const std::vector<double>& ConvergedGhat::nodes() const { return impl_->main.t; }
const std::vector<double>& ConvergedGhat::panel_ends() const { return impl_->ends; }
double ConvergedGhat::s_low() const { return impl_->s_lo; }
double ConvergedGhat::s_high() const { return impl_->s_hi; }
double ConvergedGhat::s_end() const { return impl_->s_end; }
double ConvergedGhat::continuation_low() const { return impl_->above_lo; }

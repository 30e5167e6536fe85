// pipidecay::Model: validation, precomputation and the const queries.
//   model.cpp        options, construction, coefficients, geometry, G^
//   point_basis.cpp  the per-point basis amplitudes (the programs' point loop too)
#include "model/model.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <sstream>
#include <stdexcept>

#include "model/model_state.h"
#include "numerics/threads.h"
#include "threebody/fits.h"
#include "threebody/solver_fast.h"
#include "twobody/dalitz.h"
#include "twobody/parameter_space.h"

namespace pipidecay {

namespace {

// Terms of the tail polynomials and the reference decay mass of the literal grid.
const int tail_terms = 5;
const double reference_M = 0.949;
// Pion mass of the pi-pi amplitudes and the kernel; the grid top lies 1e-5 GeV^2 below
// (M - mpi)^2 and the fit window ends 0.05 and 0.01 GeV^2 below (M - 0.138)^2.
const double pipi_mpi = 0.13804;
const double window_mass = 0.138;
// Largest number of nodes of the literal grid (rows of 4099 values and a spare).
const int max_nodes = 4099;
// Upper end of the pi-pi phase shifts and inelasticities, sqrt(s) in GeV: above it the
// amplitudes t^_IL are 0.
const double pipi_top = 1.42;
// Lightest decay mass of the converged solver, GeV. Measured (imax = lmax = 1, order 8
// against order 14, every source and component): G^ above the top of the grid, where it is
// the continuation, is off by 1.8 at M = 0.418, 8e-4 at 0.425, 1e-5 at 0.44, 1.2e-6 at
// 0.46 and 2e-7 at 0.5; on the grid by less than 1e-7 at all of them.
const double converged_min_M = 0.44;
// Kaon mass of the pi-pi amplitudes (their constants), GeV. Once the K Kbar threshold
// 4 mK^2, a cusp of t^, lies on the converged grid (M - 0.13804 > 2 mK, M > 1.1300 GeV),
// G^ next to the two-pion threshold converges slowly with the order and the difference
// of orders n and n - 2 is no longer an upper estimate: order 8 against order 20 the
// error was 3.5e-7 with an estimate of 2.7e-6 at M = 1.13, 5.7e-4 against 6.0e-4 at 1.15,
// 1.4e-3 against 1.3e-3 at 1.2 and 5.1e-4 against 3.9e-4 at 1.5.
const double kaon_mass = 0.496;

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

std::array<double, 3> process_masses(const ModelOptions& o)
{
    std::array<double, 3> m{};
    for (int k = 0; k < 3; ++k) m[k] = o.charges[k] == 0 ? o.m_neutral : o.m_charged;
    return m;
}

bool three_body_options(const ModelOptions& o) { return o.rescattering == "three-body"; }

// The literal grid for decay mass M: grid ends, subtraction point, fit window. At
// M = 0.949 these are the constants of trivex to the last bit; for another M the top of
// the grid follows (M - mpi)^2 and the offsets of the fit window below its top scale with
// the length of the s range above the two-pion threshold, lambda = (A - 4 mpi^2) /
// (A_0.949 - 4 mpi^2). The lower end and the subtraction point lie below threshold and
// do not move.
struct LiteralGrid {
    double low, high, ssub, fitmin, fitmax;
};

LiteralGrid literal_grid(double M)
{
    const double th = 4.0 * pipi_mpi * pipi_mpi;
    const double A = (M - pipi_mpi) * (M - pipi_mpi);
    const double A0 = (reference_M - pipi_mpi) * (reference_M - pipi_mpi);
    const double lambda = (A - th) / (A0 - th);
    const double top = (M - window_mass) * (M - window_mass);
    LiteralGrid g;
    g.low = 0.005;
    g.high = A - 1e-5;
    g.ssub = 0.0255;
    g.fitmin = top - 0.05 * lambda;
    g.fitmax = top - 0.01 * lambda;
    return g;
}

// Nodes of an n-point Gauss-Legendre grid strictly inside (lo, hi).
int nodes_in_window(const BasicFuncs& f, const LiteralGrid& g, int n, std::vector<double>& x,
                    std::vector<double>& w)
{
    x.assign(static_cast<size_t>(n) + 1, 0.0);
    w.assign(static_cast<size_t>(n) + 1, 0.0);
    f.gaulegf(g.low, g.high, x.data(), w.data(), n);
    int m = 0;
    for (int k = 1; k <= n; ++k) {
        if (g.fitmax > x[k] && x[k] > g.fitmin) ++m;
    }
    return m;
}

std::string bounds_refusal(const ModelOptions& o)
{
    BasicFuncs f;
    const std::vector<ParamEntry> pairs =
        fitting_pairs(f, o.charges[0], o.charges[1], o.charges[2], o.imax, o.lmax);
    if (three_body_options(o)) {
        const std::string why = sum_bounds_refusal(o.imax, o.lmax, 7);
        if (!why.empty()) return why;
        return parameter_space_refusal(pairs, max_parameter_entries, 10);
    }
    return parameter_space_refusal(pairs, max_parameter_entries, 4);
}

void report(const ModelOptions& o, double fraction, const char* stage)
{
    if (o.progress) o.progress(fraction, stage);
}

}  // namespace

std::string option_refusal(const ModelOptions& o)
{
    std::ostringstream why;
    if (o.rescattering != "two-body" && o.rescattering != "three-body") {
        why << "unknown rescattering '" << o.rescattering << "' (two-body or three-body)";
        return why.str();
    }
    if (o.solver != "literal" && o.solver != "converged") {
        why << "unknown solver '" << o.solver << "' (literal or converged)";
        return why.str();
    }
    if (o.solver == "converged" && (o.order < 6 || o.order > 40)) {
        why << "order = " << o.order << " outside 6..40 (nodes per panel of the converged solver; "
            << "its error estimate solves again with order - 2 >= 4)";
        return why.str();
    }
    const bool charged = o.charges == std::array<int, 3>{{1, -1, 0}};
    const bool neutral = o.charges == std::array<int, 3>{{0, 0, 0}};
    if (!charged && !neutral) {
        return "charges must be (1, -1, 0) or (0, 0, 0)";
    }
    if (!finite_positive(o.M)) return "M must be a finite positive mass";
    if (!finite_positive(o.m_charged)) return "m_charged must be a finite positive mass";
    if (!finite_positive(o.m_neutral)) return "m_neutral must be a finite positive mass";
    const std::array<double, 3> m = process_masses(o);
    const double threshold = m[0] + m[1] + m[2];
    // The kernel and the pi-pi amplitudes use the pion mass 0.13804: its three-pion
    // threshold must lie below M as well.
    if (!(o.M > threshold) || !(o.M > 3 * pipi_mpi)) {
        why << "M = " << o.M << " GeV is at or below the three-pion threshold "
            << (threshold > 3 * pipi_mpi ? threshold : 3 * pipi_mpi) << " GeV";
        return why.str();
    }
    // The pi-pi amplitudes end at sqrt(s) = pipi_top: every invariant of the plot, up to
    // (M - m_spectator)^2, must lie below.
    const double lightest = std::min(m[0], std::min(m[1], m[2]));
    if (o.M > pipi_top + lightest) {
        why << "M = " << o.M << " GeV is above " << pipi_top + lightest
            << " GeV: the pi-pi amplitudes end at sqrt(s) = " << pipi_top
            << " GeV and would not cover the Dalitz plot, which reaches sqrt(s) = M - "
            << lightest << " GeV";
        return why.str();
    }
    if (three_body_options(o) && o.solver == "converged" && o.M < converged_min_M) {
        why << "M = " << o.M << " GeV is below " << converged_min_M
            << " GeV, the lightest decay of the converged solver: its grid ends 1e-5 GeV^2 "
               "below (M - 0.13804)^2, and above it, up to (M - m_neutral)^2, G^ is continued "
               "from a window that shrinks with M; below this mass that continuation is off "
               "by more than 1e-5 (use the literal solver or two-body rescattering)";
        return why.str();
    }
    const double converged_max_M = pipi_mpi + std::sqrt(4 * kaon_mass * kaon_mass + 1e-5);
    if (three_body_options(o) && o.solver == "converged" && o.M > converged_max_M) {
        why << "M = " << o.M << " GeV is above " << converged_max_M
            << " GeV, the heaviest decay of the converged solver: above it the K Kbar "
               "threshold lies on its grid, where its G^ converges too slowly for its error "
               "estimate to hold (use the literal solver or two-body rescattering)";
        return why.str();
    }
    if (o.threads < 0) return "threads must be 0 (the machine's default) or positive";
    for (const auto& shift : o.pipi_shifts) {
        if (shift.first < 0 || shift.first > 13) {
            why << "pi-pi shift entry " << shift.first << " outside 0..13";
            return why.str();
        }
        if (!std::isfinite(shift.second)) {
            why << "pi-pi shift of entry " << shift.first << " is not finite";
            return why.str();
        }
    }
    const std::string bounds = bounds_refusal(o);
    if (!bounds.empty()) return bounds;
    if (three_body_options(o) && o.solver == "literal") {
        if (o.nodes < 1 || o.nodes > max_nodes) {
            why << "nodes = " << o.nodes << " outside 1.." << max_nodes;
            return why.str();
        }
        BasicFuncs f;
        std::vector<double> x;
        std::vector<double> w;
        const LiteralGrid g = literal_grid(o.M);
        const int m_window = nodes_in_window(f, g, o.nodes, x, w);
        if (m_window < tail_terms + 2) {
            why << "nodes = " << o.nodes << " put " << m_window << " nodes in the fit window ("
                << g.fitmin << ", " << g.fitmax << "), fewer than " << tail_terms + 2;
            return why.str();
        }
    }
    return std::string();
}

Model::Model(const ModelOptions& options) : state_(new State)
{
    const std::string why = option_refusal(options);
    if (!why.empty()) throw std::invalid_argument(why);
    State& st = *state_;
    st.options = options;
    st.options.progress = nullptr;
    st.options.stop = nullptr;
    st.three_body = three_body_options(options);
    st.m = process_masses(options);
    st.M = options.M;
    st.c = options.charges;
    st.threads = options.threads > 0 ? std::min(options.threads, max_thread_count) : default_threads().loop;

    st.pipi = default_pipi_table();
    for (const auto& shift : options.pipi_shifts) {
        st.pipi.value[shift.first] = st.pipi.value[shift.first]
                                     + shift.second * st.pipi.error[shift.first];
    }
    st.amp.reset(new ThreebodyAmp);
    ThreebodyAmp& amp = *st.amp;
    set_pipi_constants(amp);
    amp.own_table = &st.pipi;

    for (const ParamEntry& p : fitting_pairs(amp, st.c[0], st.c[1], st.c[2], options.imax,
                                             options.lmax)) {
        st.channels.push_back(Channel{p.I, p.L});
    }
    const size_t n = st.channels.size();
    st.is.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const int I = st.channels[k].I;
        st.is[k][0] = amp.IS_coef(I, st.c[0], st.c[1], st.c[2]);
        st.is[k][1] = amp.IS_coef(I, st.c[1], st.c[2], st.c[0]);
        st.is[k][2] = amp.IS_coef(I, st.c[2], st.c[0], st.c[1]);
    }
    st.s_cut = (st.M - options.m_neutral) * (st.M - options.m_neutral);
    if (!st.three_body) {
        report(options, 1.0, "done");
        return;
    }

    const LiteralGrid g = literal_grid(st.M);
    if (options.solver == "converged") {
        amp.ssub = g.ssub;
        st.grid = g.low;
        st.grid_top = g.high;
        if (n > 0) {
            std::vector<ParamEntry> list;
            for (const Channel& c : st.channels) list.push_back(ParamEntry{c.I, c.L});
            ConvergedOptions co;
            co.order = options.order;
            co.m_neutral = options.m_neutral;
            co.stop = options.stop;
            report(options, 0.0, "solving the three-body equation (converged)");
            st.conv.reset(new ConvergedGhat(amp, list, st.M, co));
            st.grid = st.conv->s_low();
            st.grid_top = st.conv->s_high();
        }
        report(options, 1.0, "done");
        return;
    }
    st.grid = g.low;
    st.grid_top = g.high;
    st.sfitmin = g.fitmin;
    st.sfitmax = g.fitmax;
    st.nfit = tail_terms;
    const int N = options.nodes;
    st.N = N;
    amp.ngauss = N;
    amp.ssub = g.ssub;
    amp.nfit = tail_terms;
    amp.sfitmin = g.fitmin;
    amp.sfitmax = g.fitmax;
    amp.gaulegf(g.low, g.high, amp.xgauss, amp.wgauss, N);
    st.svec.assign(static_cast<size_t>(N) + 1, 0.0);
    for (int i = 1; i <= N; ++i) st.svec[i] = amp.xgauss[i];
    if (n == 0) {
        report(options, 1.0, "done");
        return;
    }

    std::vector<int> Ilist(n + 1, 0);
    std::vector<int> Llist(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
        Ilist[k + 1] = st.channels[k].I;
        Llist[k + 1] = st.channels[k].L;
    }
    std::vector<complex> x;
    const SolveProgress stages = [&options](double fraction, const char* stage) {
        report(options, 0.9 * fraction, stage);
    };
    stop_if_asked(options.stop);
    if (solve_ghat(amp, static_cast<int>(n), Ilist.data(), Llist.data(), st.M, x, stages,
                   options.stop) != 0) {
        throw std::bad_alloc();
    }
    stop_if_asked(options.stop);
    report(options, 0.9, "fitting the tails");
    // Rows of G^ per (source, component), element 0 left zero as in the tables.
    const size_t D = n * static_cast<size_t>(N);
    st.re.assign(n * n * (static_cast<size_t>(N) + 1), 0.0);
    st.im.assign(n * n * (static_cast<size_t>(N) + 1), 0.0);
    st.fre.assign(n * n * tail_terms, 0.0);
    st.fim.assign(n * n * tail_terms, 0.0);
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
            double* re = st.row_re(a, b);
            double* im = st.row_im(a, b);
            for (int i = 1; i <= N; ++i) {
                const complex v = x[a * D + b * N + (i - 1)];
                re[i] = v.real();
                im[i] = v.imag();
            }
        }
    }
    st.node_re.assign(st.re.size(), 0.0);
    st.node_im.assign(st.im.size(), 0.0);
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
            for (int i = 0; i <= N; ++i) {
                st.node_re[i * n * n + a * n + b] = st.row_re(a, b)[i];
                st.node_im[i * n * n + a * n + b] = st.row_im(a, b)[i];
            }
        }
    }
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
            fit_tail(st.svec.data(), st.row_re(a, b), N, st.sfitmin, st.sfitmax, tail_terms,
                     &st.fre[(a * n + b) * tail_terms]);
            fit_tail(st.svec.data(), st.row_im(a, b), N, st.sfitmin, st.sfitmax, tail_terms,
                     &st.fim[(a * n + b) * tail_terms]);
        }
    }
    report(options, 1.0, "done");
}

Model::~Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

const ModelOptions& Model::options() const { return state_->options; }
bool Model::three_body() const { return state_->three_body; }
const std::vector<Channel>& Model::channels() const { return state_->channels; }
std::array<double, 3> Model::masses() const { return state_->m; }

std::vector<complex> Model::basis(double x, double y) const
{
    std::vector<complex> out(state_->channels.size());
    basis(&x, &y, 1, out.data());
    return out;
}

void Model::amplitude(const double* x, const double* y, std::size_t n, const std::vector<double>& a,
                      complex* out) const
{
    const State& st = *state_;
    const size_t nch = st.channels.size();
    if (a.size() != nch) {
        std::ostringstream why;
        why << "coefficient vector of length " << a.size() << " for " << nch << " channels";
        throw std::invalid_argument(why.str());
    }
    const long long count = static_cast<long long>(n);
    // Work space that cannot be allocated on a thread: its points are skipped and
    // bad_alloc thrown after the parallel region (an exception must not leave it).
    std::atomic<bool> short_of_memory{false};
#pragma omp parallel num_threads(st.threads) if (n > 1 && st.threads > 1 && parallel_runtime_usable())
    {
        std::unique_ptr<PointScratch> scratch;
        std::vector<complex> b;
        try {
            scratch.reset(new PointScratch(st));
            b.resize(nch);
        } catch (const std::bad_alloc&) {
            short_of_memory = true;
            scratch.reset();
        }
        // Points handed out in small groups: a thread slowed by other work on its CPU
        // does not hold up the others at the end of the block.
#pragma omp for schedule(dynamic, 16)
        for (long long p = 0; p < count; ++p) {
            if (!scratch) continue;
            point_basis(st, x[p], y[p], *scratch, b.data());
            complex A(0.0, 0.0);
            for (size_t k = 0; k < nch; ++k) A = A + a[k] * b[k];
            out[p] = A;
        }
    }
    if (short_of_memory) throw std::bad_alloc();
}

complex Model::amplitude(double x, double y, const std::vector<double>& a) const
{
    complex out;
    amplitude(&x, &y, 1, a, &out);
    return out;
}

bool Model::inside(double x, double y) const
{
    const State& st = *state_;
    const Invariants v = dalitz_map(x, y, st.M, st.m[0], st.m[1], st.m[2]);
    const double G = kibble(v.s, v.t, v.u, st.M, st.m[0], st.m[1], st.m[2]);
    if (!(st.three_body ? G >= 0 : G > 0)) return false;
    return in_invariant_ranges(v, st.M, st.m[0], st.m[1], st.m[2]);
}

Mandelstam Model::stu(double x, double y) const
{
    const State& st = *state_;
    const Invariants v = dalitz_map(x, y, st.M, st.m[0], st.m[1], st.m[2]);
    return Mandelstam{v.s, v.t, v.u};
}

complex Model::ghat(double s, Channel source, Channel target) const
{
    const State& st = *state_;
    const int a = st.index_of(source);
    const int b = st.index_of(target);
    if (a < 0 || b < 0) return complex(0.0, 0.0);
    if (!st.three_body) return a == b ? complex(1.0, 0.0) : complex(0.0, 0.0);
    if (st.conv) {
        if (!st.in_range(s)) return complex(0.0, 0.0);
        return st.conv->ghat(s, a, b);
    }
    if (!st.in_range(s)) return complex(0.0, 0.0);
    Interpolation w;
    if (!(s > st.sfitmin)) w = interpolation_weights(st, s);
    return st.ghat_at(s, w, static_cast<size_t>(a), static_cast<size_t>(b));
}

std::vector<double> Model::coefficients(const std::vector<double>& aligned) const
{
    const size_t nch = state_->channels.size();
    if (aligned.size() != nch) {
        std::ostringstream why;
        why << "coefficient vector of length " << aligned.size() << " for " << nch
            << " channels";
        throw std::invalid_argument(why.str());
    }
    for (double v : aligned) {
        if (!std::isfinite(v)) throw std::invalid_argument("coefficient is not finite");
    }
    return aligned;
}

std::vector<double> Model::coefficients(const double* table, int rows, int cols) const
{
    std::vector<double> a;
    for (const Channel& c : state_->channels) {
        if (c.I >= rows || c.L >= cols) {
            std::ostringstream why;
            why << "coefficient table of " << rows << " x " << cols << " has no cell a[" << c.I
                << "][" << c.L << "]";
            throw std::invalid_argument(why.str());
        }
        a.push_back(table[c.I * cols + c.L]);
    }
    return coefficients(a);
}

std::vector<double> Model::coefficients(const std::map<std::pair<int, int>, double>& by_channel) const
{
    std::vector<double> a(state_->channels.size(), 0.0);
    for (const auto& entry : by_channel) {
        const int k = state_->index_of(Channel{entry.first.first, entry.first.second});
        if (k < 0) {
            std::ostringstream why;
            why << "(" << entry.first.first << ", " << entry.first.second
                << ") is not a channel of this model";
            throw std::invalid_argument(why.str());
        }
        a[k] = entry.second;
    }
    return coefficients(a);
}

std::pair<double, double> Model::y_range() const
{
    // s from (M - m3)^2 at y = -1 down to (m1 + m2)^2.
    const State& st = *state_;
    const double Q = st.M - st.m[0] - st.m[1] - st.m[2];
    const double smax = (st.M - st.m[2]) * (st.M - st.m[2]);
    const double smin = (st.m[0] + st.m[1]) * (st.m[0] + st.m[1]);
    return {-1.0, (smin - smax) / ((-2 * st.M * Q) / 3) - 1};
}

std::pair<double, double> Model::x_range(double y) const
{
    // At fixed s the invariant t runs between the values of cos = -+1 in the (12) frame;
    // x is linear in t.
    const State& st = *state_;
    const std::pair<double, double> yr = y_range();
    if (!(y >= yr.first && y <= yr.second)) return {0.0, 0.0};
    const double M = st.M;
    const double m1 = st.m[0], m2 = st.m[1], m3 = st.m[2];
    const double Q = M - m1 - m2 - m3;
    const double Sigma = M * M + m1 * m1 + m2 * m2 + m3 * m3;
    const double s = (y + 1) * ((-2 * M * Q) / 3) + (M - m3) * (M - m3);
    const double l1 = (s - (M - m3) * (M - m3)) * (s - (M + m3) * (M + m3));
    const double l2 = (s - (m1 - m2) * (m1 - m2)) * (s - (m1 + m2) * (m1 + m2));
    const double root = std::sqrt(std::fmax(l1, 0.0) * std::fmax(l2, 0.0));
    // t = (p2 + p3)^2 = m2^2 + m3^2 + 2 E2 E3 - 2 p2 p3 cos in the (12) rest frame.
    const double centre = (Sigma - s) / 2
                          - ((M * M - m3 * m3) * (m1 * m1 - m2 * m2)) / (2 * s);
    const double half = root / (2 * s);
    const double scale = (Q * M) / 1.7320508075688772;
    const double t_mid = 0.5 * (Sigma - s);
    double xa = (centre - half - t_mid) / scale;
    double xb = (centre + half - t_mid) / scale;
    if (xa > xb) std::swap(xa, xb);
    return {xa, xb};
}

std::vector<double> Model::kinks() const
{
    std::vector<double> k{4.0 * pipi_mpi * pipi_mpi};
    if (state_->three_body && !state_->converged()) k.push_back(state_->sfitmin);
    if (state_->conv) k.push_back(state_->conv->s_high());
    return k;
}

double Model::grid_low() const { return state_->three_body ? state_->grid : 0.0; }
double Model::grid_high() const { return state_->three_body ? state_->grid_top : 0.0; }
double Model::subtraction_point() const { return state_->three_body ? state_->amp->ssub : 0.0; }
double Model::sfitmin() const { return state_->three_body ? state_->sfitmin : 0.0; }
double Model::sfitmax() const { return state_->three_body ? state_->sfitmax : 0.0; }
double Model::error_estimate() const { return state_->conv ? state_->conv->error_estimate() : 0.0; }

std::array<std::array<double, 3>, 3> read_coefficient_file(const std::string& path)
{
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("the path of a coefficient file holds a NUL character");
    double cells[9] = {};
    const CoefficientRead read = read_coefficients_bounded(path, cells, 3);
    if (read == CoefficientRead::cannot_open) throw std::invalid_argument("Error Opening File: " + path);
    if (read == CoefficientRead::too_large) {
        std::ostringstream why;
        why << "Error Reading File: " << path << " (its first " << max_coefficient_bytes
            << " bytes do not hold the nine labelled values of a coefficient file)";
        throw std::invalid_argument(why.str());
    }
    if (read != CoefficientRead::ok) throw std::invalid_argument("Error Reading File: " + path);
    std::array<std::array<double, 3>, 3> a{};
    for (int I = 0; I < 3; ++I) {
        for (int L = 0; L < 3; ++L) a[I][L] = cells[I * 3 + L];
    }
    return a;
}

}  // namespace pipidecay

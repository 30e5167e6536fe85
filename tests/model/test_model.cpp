// The model object against the literal amplitude members (which the programs used before
// they became drivers on the model), side by side with other models, and its refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model.h"
#include "threebody/amplitude_converged.h"
#include "threebody/precompute.h"
#include "threebody/solver_converged.h"
#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/dalitz.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

namespace {

using pipidecay::Channel;
using pipidecay::Model;
using pipidecay::ModelOptions;
using complex = std::complex<double>;

// Reduced grid of the three-body tests: the literal scheme with all its pieces (window
// of 16 nodes), at a fraction of the cost of 601 nodes.
const int test_nodes = 121;

ModelOptions options(const std::string& rescattering, int imax, int lmax)
{
    set_solver_threads(2);
    ModelOptions o;
    o.imax = imax;
    o.lmax = lmax;
    o.rescattering = rescattering;
    o.nodes = test_nodes;
    o.threads = 1;
    return o;
}

// Points spread over the plot and a margin around it (outside points give 0).
std::vector<std::pair<double, double>> sample_points(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-1.05, 1.05);
    std::vector<std::pair<double, double>> p;
    for (int k = 0; k < n; ++k) p.emplace_back(d(gen), d(gen));
    p.emplace_back(0.0, -1.0);  // top corner (vanishing Kallen factor)
    p.emplace_back(0.0, 0.0);
    return p;
}

bool same_bits(complex a, complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The literal three-body state on the model's grid: tables of the globals solved and
// fitted by the path trivex used, for (Imax, Lmax).
void literal_tables(ThreebodyAmp& amp, int Imax, int Lmax)
{
    trivex_constants(amp, test_nodes);
    store_parameter_space(amp, fitting_pairs(amp, 1, -1, 0, Imax, Lmax));
    ASSERT_EQ(trivex_precompute(amp, Imax, Lmax), 0);
}

TEST(Model, ChannelsInIsospinMajorOrder)
{
    const Model m(options("two-body", 2, 2));
    const std::vector<Channel> expected{{0, 0}, {0, 2}, {1, 1}, {2, 0}, {2, 2}};
    EXPECT_EQ(m.channels(), expected);
    ModelOptions neutral = options("two-body", 2, 2);
    neutral.charges = {0, 0, 0};
    const Model n(neutral);
    // pi0 pi0 pi0: the I = 1 pair has no isospin coefficient in any orientation.
    const std::vector<Channel> expected_neutral{{0, 0}, {0, 2}, {2, 0}, {2, 2}};
    EXPECT_EQ(n.channels(), expected_neutral);
}

TEST(Model, TwoBodyBasisIsTheProgramsTermBitForBit)
{
    const Model m(options("two-body", 2, 3));
    TwobodyAmp amp;
    set_pipi_constants(amp);
    const std::vector<Channel>& ch = m.channels();
    for (const auto& p : sample_points(400, 7)) {
        const std::vector<complex> b = m.basis(p.first, p.second);
        const Invariants v = dalitz_map(p.first, p.second, process_M, process_m1, process_m2, process_m3);
        const bool inside = kibble(v.s, v.t, v.u, process_M, process_m1, process_m2, process_m3) > 0;
        for (size_t k = 0; k < ch.size(); ++k) {
            const complex ref = inside ? amp.totamp(v.s, v.t, 1, -1, 0, 2, 3, ch[k].I, ch[k].L, process_M,
                                                    process_m1, process_m2, process_m3)
                                       : complex(0.0, 0.0);
            ASSERT_TRUE(same_bits(b[k], ref)) << "x=" << p.first << " y=" << p.second << " k=" << k;
        }
    }
}

TEST(Model, ThreeBodyBasisAndAmplitudeMatchTheLiteralAmplitude)
{
    const Model m(options("three-body", 2, 2));
    ThreebodyAmp amp;
    literal_tables(amp, 2, 2);
    param3b_space table;
    const double a[5] = {1.0, -0.3, 0.7, 0.25, -0.05};
    const std::vector<Channel>& ch = m.channels();
    for (size_t k = 0; k < ch.size(); ++k) table.a[ch[k].I][ch[k].L] = a[k];
    const std::vector<double> coef(a, a + 5);
    double worst = 0;
    for (const auto& p : sample_points(300, 11)) {
        const std::vector<complex> b = m.basis(p.first, p.second);
        const Invariants v = dalitz_map(p.first, p.second, process_M, process_m1, process_m2, process_m3);
        const bool inside = kibble(v.s, v.t, v.u, process_M, process_m1, process_m2, process_m3) >= 0;
        for (size_t k = 0; k < ch.size(); ++k) {
            const complex ref = inside ? amp.totamp3b(v.s, v.t, 1, -1, 0, 2, 2, ch[k].I, ch[k].L, process_M,
                                                      process_m1, process_m2, process_m3)
                                       : complex(0.0, 0.0);
            if (ref == complex(0.0, 0.0)) {
                ASSERT_EQ(b[k], ref);
                continue;
            }
            worst = std::fmax(worst, std::abs(b[k] - ref) / std::abs(ref));
        }
        const complex A = m.amplitude(p.first, p.second, coef);
        const complex Aref = amp.amp_xy_3b(p.first, p.second, 1, -1, 0, 2, 2, process_M, process_m1,
                                           process_m2, process_m3, &table);
        if (Aref == complex(0.0, 0.0)) {
            EXPECT_EQ(A, Aref);
        } else {
            EXPECT_LT(std::abs(A - Aref) / std::abs(Aref), 1e-12) << p.first << " " << p.second;
        }
    }
    EXPECT_LT(worst, 1e-12);
}

// The interpolating polynomial of a 0-based table through the ten entries nearest xx
// (the centre entry, then alternately below and above), evaluated in long double.
long double lagrange_ld(const double* x, const double* y, int n, double xx)
{
    int k = 1;
    long double best = std::fabs(xx - x[0]);
    for (int i = 1; i < n; ++i) {
        if (std::fabs(xx - x[i]) < best) {
            best = std::fabs(xx - x[i]);
            k = i + 1;
        }
    }
    std::vector<int> idx{k - 1};
    for (int d = 1; idx.size() < 10; ++d) {
        if (k - d >= 1) idx.push_back(k - d - 1);
        if (idx.size() < 10 && k + d <= n) idx.push_back(k + d - 1);
    }
    long double sum = 0;
    for (int m : idx) {
        long double w = 1;
        for (int l : idx) {
            if (l != m) w *= (static_cast<long double>(xx) - x[l]) / (static_cast<long double>(x[m]) - x[l]);
        }
        sum += w * y[m];
    }
    return sum;
}

// G^ of the model against the literal tables on the same grid. Below sfitmin the shared
// interpolation weights against the Aitken-Neville routine on the same rows and against
// the same polynomial in long double: on the nodes, between them, next to them, near both
// ends of the table and at sfitmin. Above it the tail polynomial of the literal fit, bit
// for bit.
TEST(Model, GhatAgreesWithTheLiteralTables)
{
    const Model m(options("three-body", 2, 1));
    ThreebodyAmp amp;
    literal_tables(amp, 2, 1);
    const int N = test_nodes;
    struct Point {
        double s;
        bool next_to_node;
    };
    std::vector<Point> s;
    for (int k = 1; k <= N - 3; ++k) {
        s.push_back({amp.xgauss[k], false});
        s.push_back({0.5 * (amp.xgauss[k] + amp.xgauss[k + 1]), false});
        s.push_back({0.9 * amp.xgauss[k] + 0.1 * amp.xgauss[k + 1], false});
        s.push_back({amp.xgauss[k] + 1e-9, true});
    }
    s.push_back({amp.xgauss[1] * (1 + 1e-12), true});
    s.push_back({m.sfitmin(), false});
    double worst_enatk = 0;
    double worst_enatk_next = 0;
    double worst_ld = 0;
    double where = 0;
    for (const Channel& src : m.channels()) {
        for (const Channel& tgt : m.channels()) {
            const double* re = GLvecre_struct[src.I][src.L][tgt.I][tgt.L];
            const double* im = GLvecim_struct[src.I][src.L][tgt.I][tgt.L];
            for (double x : {0.61, 0.63, 0.65, 0.66}) {
                EXPECT_TRUE(same_bits(m.ghat(x, src, tgt), amp.GILfit(src.I, src.L, tgt.I, tgt.L, x)));
            }
            double scale = 0;
            for (int k = 1; k <= N; ++k) scale = std::fmax(scale, std::hypot(re[k], im[k]));
            for (const Point& p : s) {
                const double x = p.s;
                if (x > m.sfitmin() || !(x > amp.xgauss[1])) continue;
                const complex ref(amp.enatk(svec_struct, re, N - 2, x, 1e-31),
                                  amp.enatk(svec_struct, im, N - 2, x, 1e-31));
                const complex ld(static_cast<double>(lagrange_ld(svec_struct, re, N - 2, x)),
                                 static_cast<double>(lagrange_ld(svec_struct, im, N - 2, x)));
                const complex g = m.ghat(x, src, tgt);
                const double size = std::fmax(std::abs(ld), 1e-3 * scale);
                const double err = std::abs(g - ref) / size;
                double& worst = p.next_to_node ? worst_enatk_next : worst_enatk;
                if (err > worst) {
                    worst = err;
                    if (!p.next_to_node) where = x;
                }
                worst_ld = std::fmax(worst_ld, std::abs(g - ld) / size);
            }
        }
    }
    EXPECT_LT(worst_enatk, 1e-13) << "at s = " << where;
    EXPECT_LT(worst_ld, 1e-14);
    // Within 1e-9 of a node the recursion of enatk itself loses digits (up to ~1e-11
    // against the long-double value) where the weights do not.
    EXPECT_LT(worst_enatk_next, 5e-11);
}

TEST(Model, GhatRangeTailAndNonChannels)
{
    const Model m(options("three-body", 2, 2));
    const Channel P{1, 1};
    const Channel S{0, 0};
    const double s1 = m.grid_low() + 1e-6;  // below the first node
    const double top = (0.949 - 0.13498) * (0.949 - 0.13498);
    EXPECT_EQ(m.ghat(0.001, P, S), complex(0.0, 0.0));
    EXPECT_EQ(m.ghat(s1, P, S), complex(0.0, 0.0));
    EXPECT_EQ(m.ghat(top, P, S), complex(0.0, 0.0));
    EXPECT_NE(m.ghat(std::nextafter(top, 0.0), P, S), complex(0.0, 0.0));
    EXPECT_EQ(m.ghat(0.3, Channel{1, 0}, S), complex(0.0, 0.0));
    // G^ is 1 at the subtraction point for the diagonal, 0 off the diagonal.
    EXPECT_NEAR(std::abs(m.ghat(m.subtraction_point(), S, S) - 1.0), 0.0, 1e-6);
    EXPECT_NEAR(std::abs(m.ghat(m.subtraction_point(), P, S)), 0.0, 1e-6);

    const Model two(options("two-body", 2, 2));
    EXPECT_EQ(two.ghat(0.3, P, P), complex(1.0, 0.0));
    EXPECT_EQ(two.ghat(0.3, P, S), complex(0.0, 0.0));
}

// A model with a shifted pi-pi table changes neither the process-wide table nor a model
// built before it; its amplitude is the literal one with the shifted table.
TEST(Model, ModelsSideBySideKeepTheirOwnTables)
{
    const Model plain(options("two-body", 2, 2));
    ModelOptions shifted_options = options("two-body", 2, 2);
    shifted_options.pipi_shifts = {{3, 1.0}, {8, -2.5}};
    const double x = 0.21;
    const double y = -0.33;
    const std::vector<complex> before = plain.basis(x, y);
    const Model shifted(shifted_options);
    const std::vector<complex> after = plain.basis(x, y);
    const std::vector<complex> moved = shifted.basis(x, y);
    for (size_t k = 0; k < before.size(); ++k) EXPECT_TRUE(same_bits(before[k], after[k]));
    EXPECT_EQ(PipiAmp_Params::arraypipi[3], -26.6);
    EXPECT_EQ(PipiAmp_Params::arraypipi[8], 12.47);

    TwobodyAmp amp;
    set_pipi_constants(amp);
    PipiTable table = default_pipi_table();
    table.value[3] = table.value[3] + 1.0 * table.error[3];
    table.value[8] = table.value[8] + -2.5 * table.error[8];
    amp.own_table = &table;
    const Invariants v = dalitz_map(x, y, process_M, process_m1, process_m2, process_m3);
    const std::vector<Channel>& ch = shifted.channels();
    bool any_moved = false;
    for (size_t k = 0; k < ch.size(); ++k) {
        const complex ref = amp.totamp(v.s, v.t, 1, -1, 0, 2, 2, ch[k].I, ch[k].L, process_M,
                                       process_m1, process_m2, process_m3);
        EXPECT_TRUE(same_bits(moved[k], ref)) << k;
        any_moved = any_moved || moved[k] != before[k];
    }
    EXPECT_TRUE(any_moved);

    // Three-body models with different masses side by side.
    ModelOptions heavy = options("three-body", 2, 1);
    heavy.M = 1.02;
    const Model a(options("three-body", 2, 1));
    const std::vector<complex> ga = a.basis(0.1, 0.1);
    const Model b(heavy);
    EXPECT_TRUE(same_bits(a.basis(0.1, 0.1)[0], ga[0]));
    EXPECT_NE(b.basis(0.1, 0.1)[0], ga[0]);
}

TEST(Model, PointsAreIndependentOfTheThreadCount)
{
    ModelOptions o1 = options("three-body", 2, 2);
    ModelOptions o8 = o1;
    o8.threads = 8;
    const Model m1(o1);
    const Model m8(o8);
    std::vector<double> x;
    std::vector<double> y;
    for (const auto& p : sample_points(2000, 3)) {
        x.push_back(p.first);
        y.push_back(p.second);
    }
    const size_t nch = m1.channels().size();
    std::vector<complex> b1(x.size() * nch);
    std::vector<complex> b8(x.size() * nch);
    m1.basis(x.data(), y.data(), x.size(), b1.data());
    m8.basis(x.data(), y.data(), x.size(), b8.data());
    EXPECT_EQ(std::memcmp(b1.data(), b8.data(), b1.size() * sizeof(complex)), 0);
    const std::vector<double> a{1, 0.5, -0.25, 0.125, 2};
    std::vector<complex> a1(x.size());
    std::vector<complex> a8(x.size());
    m1.amplitude(x.data(), y.data(), x.size(), a, a1.data());
    m8.amplitude(x.data(), y.data(), x.size(), a, a8.data());
    EXPECT_EQ(std::memcmp(a1.data(), a8.data(), a1.size() * sizeof(complex)), 0);
    // amplitude = sum_k a_k basis_k, in channel order.
    for (size_t p = 0; p < x.size(); ++p) {
        complex A(0.0, 0.0);
        for (size_t k = 0; k < nch; ++k) A = A + a[k] * b1[p * nch + k];
        ASSERT_TRUE(same_bits(A, a1[p])) << p;
    }
}

TEST(Model, RefusedOptions)
{
    struct Case {
        const char* what;
        void (*change)(ModelOptions&);
        const char* message;
    };
    const Case cases[] = {
        {"rescattering", [](ModelOptions& o) { o.rescattering = "one-body"; }, "unknown rescattering"},
        {"solver", [](ModelOptions& o) { o.solver = "iterative"; }, "unknown solver"},
        {"charges", [](ModelOptions& o) { o.charges = {1, 1, 0}; }, "charges"},
        {"M nan", [](ModelOptions& o) { o.M = std::nan(""); }, "M must be"},
        {"M negative", [](ModelOptions& o) { o.M = -1; }, "M must be"},
        {"m_charged zero", [](ModelOptions& o) { o.m_charged = 0; }, "m_charged"},
        {"m_neutral inf", [](ModelOptions& o) { o.m_neutral = INFINITY; }, "m_neutral"},
        {"M at threshold", [](ModelOptions& o) { o.M = 2 * 0.13957 + 0.13498; }, "three-pion threshold"},
        {"M below", [](ModelOptions& o) { o.M = 0.3; }, "three-pion threshold"},
        {"threads", [](ModelOptions& o) { o.threads = -1; }, "threads"},
        {"shift entry", [](ModelOptions& o) { o.pipi_shifts = {{14, 1.0}}; }, "outside 0..13"},
        {"shift entry negative", [](ModelOptions& o) { o.pipi_shifts = {{-1, 1.0}}; }, "outside 0..13"},
        {"shift value", [](ModelOptions& o) { o.pipi_shifts = {{2, NAN}}; }, "not finite"},
        {"bounds", [](ModelOptions& o) { o.imax = 8; }, "Imax, Lmax refused"},
        {"too many channels", [](ModelOptions& o) { o.lmax = 7; }, "more than 9 entries"},
        {"nodes", [](ModelOptions& o) { o.nodes = 0; }, "nodes"},
        {"nodes window", [](ModelOptions& o) { o.nodes = 40; }, "fit window"},
        // The plot reaches sqrt(s) = M - m_pi0; the pi-pi amplitudes end at 1.42 GeV.
        {"M above the pi-pi amplitudes", [](ModelOptions& o) { o.M = 1.5551; }, "above 1.55498 GeV"},
        {"M far above", [](ModelOptions& o) { o.M = 5.0; }, "pi-pi amplitudes end at sqrt(s) = 1.42"},
        {"converged M low", [](ModelOptions& o) { o.solver = "converged"; o.M = 0.41428; },
         "below 0.44 GeV"},
        {"converged M high", [](ModelOptions& o) { o.solver = "converged"; o.M = 1.2; },
         "above 1.13005 GeV"},
        {"converged order 5", [](ModelOptions& o) { o.solver = "converged"; o.order = 5; },
         "outside 6..40"},
        {"converged order 4", [](ModelOptions& o) { o.solver = "converged"; o.order = 4; },
         "outside 6..40"},
    };
    for (const Case& c : cases) {
        ModelOptions o = options("three-body", 2, 2);
        c.change(o);
        try {
            const Model m(o);
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
            EXPECT_EQ(pipidecay::option_refusal(o), e.what());
        }
    }
    // duvex's table holds L <= 3.
    ModelOptions two = options("two-body", 2, 4);
    EXPECT_THROW(Model{two}, std::invalid_argument);
    // Negative bounds: an empty sum, every amplitude 0.
    const Model empty(options("three-body", -1, 2));
    EXPECT_TRUE(empty.channels().empty());
    EXPECT_EQ(empty.amplitude(0.1, 0.1, {}), complex(0.0, 0.0));
}

TEST(Model, CoefficientForms)
{
    const Model m(options("two-body", 2, 2));
    const double table[3][3] = {{1, 9, 2}, {9, 3, 9}, {4, 9, 5}};
    const std::vector<double> expected{1, 2, 3, 4, 5};
    EXPECT_EQ(m.coefficients(&table[0][0], 3, 3), expected);
    EXPECT_EQ(m.coefficients(expected), expected);
    EXPECT_EQ(m.coefficients({{{1, 1}, 3.0}, {{2, 2}, 5.0}}), (std::vector<double>{0, 0, 3, 0, 5}));
    EXPECT_THROW(m.coefficients(&table[0][0], 3, 2), std::invalid_argument);
    EXPECT_THROW(m.coefficients(std::vector<double>{1, 2}), std::invalid_argument);
    EXPECT_THROW(m.coefficients({{{1, 0}, 1.0}}), std::invalid_argument);
    EXPECT_THROW(m.coefficients(std::vector<double>{1, 2, NAN, 4, 5}), std::invalid_argument);
    EXPECT_THROW(m.amplitude(0.1, 0.1, std::vector<double>{1, 2}), std::invalid_argument);
}

// Geometry: the x range at fixed y ends on the boundary G = 0; y runs from -1 to the
// bottom of the plot, where the x range closes.
TEST(Model, PlotGeometry)
{
    for (const auto& charges : {std::array<int, 3>{{1, -1, 0}}, std::array<int, 3>{{0, 0, 0}}}) {
        ModelOptions o = options("two-body", 2, 2);
        o.charges = charges;
        const Model m(o);
        const std::array<double, 3> ms = m.masses();
        const std::pair<double, double> yr = m.y_range();
        EXPECT_EQ(yr.first, -1.0);
        const pipidecay::Mandelstam bottom = m.stu(0.0, yr.second);
        EXPECT_NEAR(bottom.s, (ms[0] + ms[1]) * (ms[0] + ms[1]), 1e-14);
        for (double f : {1e-4, 0.25, 0.5, 0.75, 0.95, 1 - 1e-6}) {
            const double y = -1 + f * (yr.second + 1);
            const std::pair<double, double> xr = m.x_range(y);
            ASSERT_LT(xr.first, xr.second);
            for (double x : {xr.first, xr.second}) {
                const pipidecay::Mandelstam v = m.stu(x, y);
                const double scale = 0.949 * 0.949 * 0.949 * 0.949 * 0.949 * 0.949;
                EXPECT_NEAR(kibble(v.s, v.t, v.u, 0.949, ms[0], ms[1], ms[2]) / scale, 0.0, 1e-12);
            }
            EXPECT_TRUE(m.inside(0.5 * (xr.first + xr.second), y));
            EXPECT_FALSE(m.inside(xr.second + 1e-3, y));
            EXPECT_FALSE(m.inside(xr.first - 1e-3, y));
        }
        EXPECT_FALSE(m.inside(0.0, yr.second + 1e-3));
        // Far outside, where the Kibble function is positive again (the crossed
        // channels' physical regions): not the decay region.
        for (const auto& far : {std::pair<double, double>{3, 3}, {0, -5}, {1e308, 1e308}, {-3, 3}}) {
            const pipidecay::Mandelstam w = m.stu(far.first, far.second);
            EXPECT_GT(kibble(w.s, w.t, w.u, 0.949, ms[0], ms[1], ms[2]), 0.0);
            EXPECT_FALSE(m.inside(far.first, far.second)) << far.first << " " << far.second;
        }
        EXPECT_FALSE(m.inside(NAN, 0.0));
        const pipidecay::Mandelstam v = m.stu(0.3, 0.2);
        EXPECT_DOUBLE_EQ(v.s + v.t + v.u, 0.949 * 0.949 + ms[0] * ms[0] + ms[1] * ms[1] + ms[2] * ms[2]);
    }
}

// |A|^2 of pi+ pi- pi0 is even in x (t <-> u); pi0 pi0 pi0 as well.
TEST(Model, AmplitudeSquaredIsEvenInX)
{
    for (const auto& charges : {std::array<int, 3>{{1, -1, 0}}, std::array<int, 3>{{0, 0, 0}}}) {
        ModelOptions o = options("three-body", 2, 2);
        o.charges = charges;
        const Model m(o);
        std::vector<double> a(m.channels().size(), 0.0);
        for (size_t k = 0; k < a.size(); ++k) a[k] = 1.0 / (1.0 + k);
        for (double y : {-0.7, -0.2, 0.3, 0.7}) {
            for (double x : {0.1, 0.35, 0.6}) {
                if (!m.inside(x, y)) continue;
                const double p = std::norm(m.amplitude(x, y, a));
                const double q = std::norm(m.amplitude(-x, y, a));
                EXPECT_NEAR(p / q, 1.0, 1e-12) << x << " " << y;
            }
        }
    }
}

// The literal grid at the default mass is the grid of trivex to the last bit; for
// another mass the window keeps its place relative to the s range above threshold.
TEST(Model, LiteralGridRule)
{
    const Model m(options("three-body", 0, 0));
    EXPECT_EQ(m.grid_low(), grid_s_low);
    EXPECT_EQ(m.grid_high(), grid_s_high);
    EXPECT_EQ(m.sfitmin(), fit_window_low);
    EXPECT_EQ(m.sfitmax(), fit_window_high);
    EXPECT_EQ(m.subtraction_point(), subtraction_point);
    ModelOptions o = options("three-body", 0, 0);
    o.M = 1.1;
    const Model h(o);
    const double th = 4 * 0.13804 * 0.13804;
    const double lambda = (h.grid_high() + 1e-5 - th) / (grid_s_high + 1e-5 - th);
    EXPECT_NEAR((h.sfitmax() - h.sfitmin()) / lambda, fit_window_high - fit_window_low, 1e-12);
    EXPECT_NEAR(h.grid_high(), (1.1 - 0.13804) * (1.1 - 0.13804) - 1e-5, 1e-15);
    EXPECT_LT(h.sfitmax(), h.grid_high());
}

TEST(Model, ReadCoefficientFile)
{
    const std::string dir = std::getenv("PIPIDECAY_SOURCE_DIR") ? std::getenv("PIPIDECAY_SOURCE_DIR") : ".";
    const auto a = pipidecay::read_coefficient_file(dir + "/input_params/input_fitting_params.txt");
    double cells[9] = {};
    ASSERT_EQ(read_coefficients(dir + "/input_params/input_fitting_params.txt", cells, 3),
              CoefficientRead::ok);
    for (int I = 0; I < 3; ++I) {
        for (int L = 0; L < 3; ++L) EXPECT_EQ(a[I][L], cells[I * 3 + L]);
    }
    char path[] = "/tmp/model-coefficients-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "a00 1 a01 2 a02 x";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    const struct {
        std::string path;
        std::string message;
    } refused[] = {{"/nonexistent/file", "Error Opening File: /nonexistent/file"},
                   {path, std::string("Error Reading File: ") + path}};
    for (const auto& r : refused) {
        try {
            pipidecay::read_coefficient_file(r.path);
            ADD_FAILURE() << r.path;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    unlink(path);
}

}  // namespace

namespace {

// The converged solver behind the model's solver option: the model's amplitude is the
// converged amplitude of the tools (their own channel sum over the same G^), G^ is the
// solver's on the whole plot (its continuation above the top of the grid), continuous
// across sfitmin (its kinks: threshold and the top of the grid).
TEST(Model, ConvergedSolverOption)
{
    ModelOptions o = options("three-body", 2, 1);
    o.solver = "converged";
    o.order = 6;
    const Model m(o);
    ThreebodyAmp amp;
    trivex_constants(amp, test_nodes);
    const std::vector<ParamEntry> list = fitting_pairs(amp, 1, -1, 0, 2, 1);
    ConvergedOptions co;
    co.order = 6;
    const ConvergedGhat g(amp, list, process_M, co);

    const double top = g.s_high();
    EXPECT_EQ(m.kinks(), (std::vector<double>{4 * 0.13804 * 0.13804, top}));
    EXPECT_GT(m.error_estimate(), 0.0);
    EXPECT_LT(m.error_estimate(), 1e-3);  // order 4 between the nodes: 4.8e-4
    const std::vector<Channel>& ch = m.channels();
    for (double s : {0.01, 0.0762, 0.2, m.sfitmin(), 0.64, top, 0.6577, 0.66, 0.6626}) {
        for (size_t a = 0; a < ch.size(); ++a) {
            for (size_t b = 0; b < ch.size(); ++b) {
                EXPECT_EQ(m.ghat(s, ch[a], ch[b]), g.ghat(s, static_cast<int>(a), static_cast<int>(b)));
            }
        }
    }
    const double sf = 0.6077209999999998;
    for (size_t a = 0; a < ch.size(); ++a) {
        const complex below = m.ghat(sf - 1e-9, ch[a], ch[a]);
        const complex above = m.ghat(sf + 1e-9, ch[a], ch[a]);
        EXPECT_LT(std::abs(above - below), 1e-7 * std::abs(below)) << a;
    }

    param3b_space table;
    const double coef[3] = {1.0, 0.4, -0.2};
    for (size_t k = 0; k < ch.size(); ++k) table.a[ch[k].I][ch[k].L] = coef[k];
    const std::vector<double> a(coef, coef + 3);
    int compared = 0, above_top = 0;
    for (const auto& p : sample_points(300, 5)) {
        const pipidecay::Mandelstam v = m.stu(p.first, p.second);
        if (v.s > top || v.t > top || v.u > top) ++above_top;
        const complex A = m.amplitude(p.first, p.second, a);
        const complex ref = converged_amp_xy(amp, g, p.first, p.second, 2, 1, process_M, process_m1,
                                             process_m2, process_m3, table);
        if (ref == complex(0.0, 0.0)) {
            EXPECT_EQ(std::abs(A), 0.0);
            continue;
        }
        EXPECT_LT(std::abs(A - ref) / std::abs(ref), 1e-12) << p.first << " " << p.second;
        ++compared;
    }
    EXPECT_GT(compared, 100);
    EXPECT_GT(above_top, 0);

    for (int order : {3, 41}) {
        ModelOptions bad = o;
        bad.order = order;
        EXPECT_THROW(Model{bad}, std::invalid_argument);
    }
}

// A stop check that says so ends the construction with Interrupted, for both solvers,
// once the precomputation is under way (the check counts how often it was asked).
TEST(Model, StopCheckEndsThePrecomputation)
{
    for (const char* solver : {"literal", "converged"}) {
        ModelOptions o = options("three-body", 1, 1);
        o.solver = solver;
        o.nodes = 301;
        o.order = 6;
        std::atomic<int> asked{0};
        o.stop = [&asked]() { return ++asked > 3; };
        EXPECT_THROW(Model{o}, pipidecay::Interrupted) << solver;
        EXPECT_GT(asked.load(), 3) << solver;
        o.stop = []() { return false; };
        const Model m(o);
        EXPECT_EQ(m.channels().size(), 2u);
    }
}

}  // namespace

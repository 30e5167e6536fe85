// ghat_table on a reduced grid against the three-body core: the grid of the solution,
// the pairs of the parameter space, the subtraction condition G^_k(ssub) = delta_kc, and
// the fit rows as the weighted polynomial fit of the printed grid values.
#include <cmath>
#include <cstdlib>
#include <complex>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/basic_funcs.h"
#include "tests/e2e/run_program.h"
#include "tests/tools/tool_table.h"
#include "threebody/tables.h"
#include "threebody/solver_fast.h"
#include "tools/threebody_setup.h"

namespace {

// The tools and this process's precomputation with the LU on one thread.
const int solver_threads = tools_lu_on_one_thread();

}  // namespace

namespace {

const int nodes = 101;
const char* const nodes_text = "101";

struct Sample {
    double s;
    std::complex<double> G;
};

// Rows of one (source, component) pair, in print order, by origin.
struct PairRows {
    std::vector<Sample> grid;
    std::vector<Sample> fit;
};

using PairKey = std::tuple<int, int, int, int>;  // source I, L, component i, j

// Channels of Imax = 2, Lmax = 1 for pi[1]+pi[-1]+pi[0]: I + L even, I <= 2.
const int channels[3][2] = {{0, 0}, {1, 1}, {2, 0}};

// Lagrange interpolation through the n samples nearest to s (by abscissa).
std::complex<double> interpolate(const std::vector<Sample>& rows, double s, int n)
{
    std::size_t first = 0;
    while (first + n < rows.size() && rows[first + n].s - s < s - rows[first].s) ++first;
    std::complex<double> sum = 0.0;
    for (std::size_t i = first; i < first + n; ++i) {
        double weight = 1.0;
        for (std::size_t j = first; j < first + n; ++j) {
            if (j != i) weight *= (s - rows[j].s) / (rows[i].s - rows[j].s);
        }
        sum += weight * rows[i].G;
    }
    return sum;
}

// Weighted least-squares polynomial of degree terms-1 through (x_r, y_r) with weights
// 1/y_r^2, solved by normal equations in long double in the centred variable x - x0;
// returns its values at the points xs.
std::vector<double> weighted_fit(const std::vector<double>& x, const std::vector<double>& y,
                                 int terms, double x0, const std::vector<double>& xs)
{
    long double A[10][11] = {};
    for (std::size_t r = 0; r < x.size(); ++r) {
        const long double w = 1.0L / ((long double)y[r] * y[r]);
        long double pw[10];
        pw[0] = 1.0L;
        for (int p = 1; p < terms; ++p) pw[p] = pw[p - 1] * ((long double)x[r] - x0);
        for (int p = 0; p < terms; ++p) {
            for (int q = 0; q < terms; ++q) A[p][q] += w * pw[p] * pw[q];
            A[p][terms] += w * pw[p] * y[r];
        }
    }
    for (int c = 0; c < terms; ++c) {  // Gaussian elimination with partial pivoting
        int piv = c;
        for (int r = c + 1; r < terms; ++r)
            if (std::fabs((double)A[r][c]) > std::fabs((double)A[piv][c])) piv = r;
        for (int k = 0; k <= terms; ++k) std::swap(A[c][k], A[piv][k]);
        for (int r = c + 1; r < terms; ++r) {
            const long double f = A[r][c] / A[c][c];
            for (int k = c; k <= terms; ++k) A[r][k] -= f * A[c][k];
        }
    }
    long double coef[10];
    for (int c = terms - 1; c >= 0; --c) {
        long double v = A[c][terms];
        for (int k = c + 1; k < terms; ++k) v -= A[c][k] * coef[k];
        coef[c] = v / A[c][c];
    }
    std::vector<double> out;
    for (double s : xs) {
        long double v = 0.0L;
        for (int p = terms - 1; p >= 0; --p) v = v * ((long double)s - x0) + coef[p];
        out.push_back((double)v);
    }
    return out;
}

}  // namespace

class GhatTable : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ScratchDir dir;
        run = new ProgramRun(run_program(GHAT_TABLE_PATH, {"--nodes", nodes_text, "2", "1"},
                                         dir.path, 1200));
        table = new ToolTable(parse_tool_table(run->out));
        pairs = new std::map<PairKey, PairRows>();
        order = new std::vector<PairKey>();
        for (const auto& row : table->rows) {
            if (row.size() != 8) continue;
            double v[7];
            bool numeric = true;
            for (int c = 0; c < 7; ++c) numeric = numeric && field_number(row[c], v[c]);
            if (!numeric) continue;
            const PairKey key{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
            if (pairs->find(key) == pairs->end()) order->push_back(key);
            PairRows& p = (*pairs)[key];
            const Sample sample{v[4], {v[5], v[6]}};
            if (row[7] == "grid") p.grid.push_back(sample);
            if (row[7] == "fit") p.fit.push_back(sample);
        }
    }
    static void TearDownTestSuite()
    {
        delete run;
        delete table;
        delete pairs;
        delete order;
    }
    static ProgramRun* run;
    static ToolTable* table;
    static std::map<PairKey, PairRows>* pairs;
    static std::vector<PairKey>* order;
};
ProgramRun* GhatTable::run = nullptr;
ToolTable* GhatTable::table = nullptr;
std::map<PairKey, PairRows>* GhatTable::pairs = nullptr;
std::vector<PairKey>* GhatTable::order = nullptr;

TEST_F(GhatTable, HeaderAndFiniteRows)
{
    ASSERT_EQ(run->exit_status, 0) << run->err;
    EXPECT_EQ(run->err, "");
    ASSERT_TRUE(table->has_header);
    const std::vector<std::string> expected = {"source_I", "source_L", "comp_i", "comp_j",
                                               "s[GeV^2]", "re_G",     "im_G",   "origin"};
    EXPECT_EQ(table->columns, expected);
    for (std::size_t k = 0; k < table->rows.size(); ++k) {
        const auto& row = table->rows[k];
        ASSERT_EQ(row.size(), 8u) << "row " << k;
        for (int c = 0; c < 7; ++c) {
            double v;
            EXPECT_TRUE(field_number(row[c], v)) << "row " << k << " column " << c;
        }
        EXPECT_TRUE(row[7] == "grid" || row[7] == "fit") << "row " << k << ": " << row[7];
    }
}

// Every source and every component run over the channels (0,0), (1,1), (2,0), source
// outer; each pair has one grid row per node and 51 fit rows.
TEST_F(GhatTable, EveryPairOfTheParameterSpaceInOrder)
{
    ASSERT_EQ(order->size(), 9u);
    int k = 0;
    for (const auto& src : channels) {
        for (const auto& comp : channels) {
            const PairKey key{src[0], src[1], comp[0], comp[1]};
            EXPECT_EQ((*order)[k], key) << "pair " << k;
            EXPECT_EQ((*pairs)[key].grid.size(), std::size_t(nodes)) << "pair " << k;
            EXPECT_EQ((*pairs)[key].fit.size(), 51u) << "pair " << k;
            ++k;
        }
    }
}

// The s column of the grid rows is the Gauss-Legendre grid of the driver with N nodes.
TEST_F(GhatTable, GridRowsSitOnTheGaussLegendreNodes)
{
    double x[nodes + 1];
    double w[nodes + 1];
    BasicFuncs().gaulegf(0.005, 0.6576461215999999, x, w, nodes);
    for (const PairKey& key : *order) {
        const std::vector<Sample>& g = (*pairs)[key].grid;
        ASSERT_EQ(g.size(), std::size_t(nodes));
        for (int k = 1; k <= nodes; ++k)
            ASSERT_NEAR(g[k - 1].s, x[k], 1e-9 * x[k]) << "node " << k;
    }
}

// The fit rows run in equal steps from sfitmin to (M - m_pi0)^2, where the amplitude
// stops reading G^.
TEST_F(GhatTable, FitRowsCoverTheTail)
{
    const double s_end = (0.949 - 0.13498) * (0.949 - 0.13498);
    for (const PairKey& key : *order) {
        const std::vector<Sample>& f = (*pairs)[key].fit;
        ASSERT_EQ(f.size(), 51u);
        for (int k = 0; k <= 50; ++k) {
            const double s = 0.6077209999999998 + (s_end - 0.6077209999999998) * k / 50;
            EXPECT_NEAR(f[k].s, s, 1e-9) << "fit row " << k;
        }
    }
}

// The kernel is subtracted at ssub = 0.0255 GeV^2, where the equation leaves only its
// driving term: G^ of the source channel is 1 there and every other component 0.
TEST_F(GhatTable, SubtractionPointLeavesTheDrivingTerm)
{
    for (const PairKey& key : *order) {
        const bool diagonal = std::get<0>(key) == std::get<2>(key) &&
                              std::get<1>(key) == std::get<3>(key);
        const std::complex<double> G = interpolate((*pairs)[key].grid, 0.0255, 8);
        EXPECT_LT(std::abs(G - (diagonal ? 1.0 : 0.0)), 1e-6)
            << "source (" << std::get<0>(key) << "," << std::get<1>(key) << ") component ("
            << std::get<2>(key) << "," << std::get<3>(key) << "): G^(ssub) = " << G;
    }
}

// Fit rows: the polynomial of degree 4 fitted with relative weights to the grid values
// strictly inside (sfitmin, sfitmax) without the last two, real and imaginary parts
// apart, refitted here from the printed grid rows.
TEST_F(GhatTable, FitRowsAreTheWeightedFitOfTheGridTail)
{
    for (const PairKey& key : *order) {
        const PairRows& p = (*pairs)[key];
        std::vector<double> x, re, im;
        for (const Sample& g : p.grid) {
            if (0.6477209999999999 > g.s && g.s > 0.6077209999999998) {
                x.push_back(g.s);
                re.push_back(g.G.real());
                im.push_back(g.G.imag());
            }
        }
        ASSERT_GE(x.size(), 7u);
        x.resize(x.size() - 2);
        re.resize(x.size());
        im.resize(x.size());
        std::vector<double> xs;
        double scale_re = 0, scale_im = 0;
        for (const Sample& f : p.fit) xs.push_back(f.s);
        for (std::size_t r = 0; r < x.size(); ++r) {
            scale_re = std::fmax(scale_re, std::fabs(re[r]));
            scale_im = std::fmax(scale_im, std::fabs(im[r]));
        }
        const std::vector<double> fre = weighted_fit(x, re, 5, 0.63, xs);
        const std::vector<double> fim = weighted_fit(x, im, 5, 0.63, xs);
        for (std::size_t k = 0; k < xs.size(); ++k) {
            EXPECT_NEAR(p.fit[k].G.real(), fre[k], 1e-5 * scale_re)
                << "pair (" << std::get<0>(key) << std::get<1>(key) << ")(" << std::get<2>(key)
                << std::get<3>(key) << ") s = " << xs[k];
            EXPECT_NEAR(p.fit[k].G.imag(), fim[k], 1e-5 * scale_im)
                << "pair (" << std::get<0>(key) << std::get<1>(key) << ")(" << std::get<2>(key)
                << std::get<3>(key) << ") s = " << xs[k];
        }
    }
}

// The grid rows of each pair are the global tables [source][component] after the same
// precomputation in this process.
TEST_F(GhatTable, GridRowsAreTheSolvedTables)
{
    static ThreebodyAmp amp;
    ASSERT_EQ(precompute_refusal(2, 1, nodes), "");
    set_solver_threads(solver_threads);
    ASSERT_EQ(precompute_threebody(amp, 2, 1, nodes), 0);
    for (const PairKey& key : *order) {
        const auto [I, L, i, j] = key;
        const std::vector<Sample>& g = (*pairs)[key].grid;
        ASSERT_EQ(g.size(), std::size_t(nodes));
        for (int k = 1; k <= nodes; ++k) {
            const std::complex<double> G(GLvecre_struct[I][L][i][j][k],
                                         GLvecim_struct[I][L][i][j][k]);
            ASSERT_LE(std::abs(g[k - 1].G - G), 1e-9 * (std::abs(G) + 1e-12))
                << "pair (" << I << L << ")(" << i << j << ") node " << k;
        }
    }
}

// 66 nodes are the fewest that put the 7 nodes a five-term fit needs into the window.
TEST(GhatTableGrid, SmallestGridThatFillsTheFitWindow)
{
    ScratchDir dir;
    const ProgramRun run = run_program(GHAT_TABLE_PATH, {"--nodes", "66", "0", "0"}, dir.path, 600);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const ToolTable t = parse_tool_table(run.out);
    int grid = 0, fit = 0;
    for (const auto& row : t.rows) {
        ASSERT_EQ(row.size(), 8u);
        grid += row[7] == "grid";
        fit += row[7] == "fit";
    }
    EXPECT_EQ(grid, 66);
    EXPECT_EQ(fit, 51);
    EXPECT_EQ(nodes_in_fit_window(66), 7);
    EXPECT_EQ(nodes_in_fit_window(65), 6);
    EXPECT_EQ(nodes_in_fit_window(601), 60);
}

// The argument reader of the three-body tools refuses a command line with fewer than
// two positional arguments instead of reading past the list; with two it takes the
// default grid.
TEST(GhatTableGrid, ThreebodyArgumentsNeedImaxAndLmax)
{
    int nodes = 0, Imax = -1, Lmax = -1;
    CommandLine none;
    EXPECT_EQ(threebody_arguments(none, nodes, Imax, Lmax), "expected the arguments <Imax> <Lmax>");
    CommandLine one;
    one.positional = {"2"};
    EXPECT_EQ(threebody_arguments(one, nodes, Imax, Lmax), "expected the arguments <Imax> <Lmax>");
    CommandLine two;
    two.positional = {"2", "1"};
    EXPECT_EQ(threebody_arguments(two, nodes, Imax, Lmax), "");
    EXPECT_EQ(nodes, 601);
    EXPECT_EQ(Imax, 2);
    EXPECT_EQ(Lmax, 1);
}

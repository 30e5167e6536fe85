// dalitz_amps on the bundled example against the two programs themselves: its two-body
// columns are what duvex prints, its three-body columns (601 nodes) what trivex prints.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"
#include "tests/tools/tool_table.h"
#include "threebody/threebody_amp.h"
#include "threebody/solver_fast.h"
#include "tools/threebody_setup.h"
#include "twobody/param_space.h"

namespace {

// The tools and this process's precomputation with the LU on one thread.
const int solver_threads = tools_lu_on_one_thread();

}  // namespace

namespace {

// One result line of duvex or trivex: the Dalitz variables and the complex amplitude, at the
// precision the program printed.
struct Point {
    double x, y;
    std::complex<double> A;
};

// Result lines "x y Re Im" of duvex / trivex (the banner and listing are skipped).
std::vector<Point> result_lines(const std::string& out)
{
    std::vector<Point> points;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string t;
        while (words >> t) w.push_back(t);
        double v[4];
        // Two filters pick the result lines out of the listing: exactly four words, and each of
        // them a number. A four-word text line passes the first and is dropped by the second.
        if (w.size() != 4) continue;
        bool numeric = true;
        // The && stops the conversions at the first word that is not a number; v is used only when
        // all four were converted.
        for (int k = 0; k < 4; ++k) numeric = numeric && field_number(w[k], v[k]);
        if (numeric) points.push_back({v[0], v[1], {v[2], v[3]}});
    }
    return points;
}

// Agreement with a value printed to six significant digits.
bool agrees_with_printed(double value, double printed)
{
    // Rounding to six significant digits shifts a value by at most 5e-6 of its size, the worst
    // case being a mantissa near 1; 6e-6 leaves a little room. For example 1.234565 against
    // 1.23457 differs by 5e-6, with 7.4e-6 allowed. A printed 0 demands a value of zero to within
    // 1e-300.
    return std::fabs(value - printed) <= 6e-6 * std::fabs(printed) + 1e-300;
}

// Runs the three programs once for the whole suite, with the same arguments and the same points
// file, so that row k of the table and result line k of duvex and trivex mean the same point. The
// tests only read the shared results and can run in any order.
class DalitzAmpsExample : public ::testing::Test {
protected:
    // Imax = Lmax = 2 as the example; under the sanitizers (Imax, Lmax) = (2, 0), whose
    // two channels keep the 601-node solve short.
    static void SetUpTestSuite()
    {
        lmax = sanitized() ? "0" : "2";
        dir = new ScratchDir();
        const std::string params = read_file(source_path("input_params/input_fitting_params.txt"));
        const std::string points = read_file(source_path("examples/dalitz_points.txt"));
        // The input files must be in place before the runs below: the programs are started in the
        // scratch directory and given the points file by its relative name.
        dir->write_file("input_params/input_fitting_params.txt", params);
        dir->write_file("points.txt", points);
        tool = new ProgramRun(run_program(DALITZ_AMPS_PATH, {"2", lmax, "points.txt"},
                                          dir->path, 1800));
        duvex = new ProgramRun(run_program(DUVEX_PATH, {"2", lmax, "points.txt"}, dir->path, 600));
        trivex = new ProgramRun(run_program(TRIVEX_PATH, {"2", lmax, "points.txt"}, dir->path,
                                            1800));
        table = new ToolTable(parse_tool_table(tool->out));
    }
    static void TearDownTestSuite()
    {
        delete tool;
        delete duvex;
        delete trivex;
        delete table;
        delete dir;
    }
    // Number in row k under the named column; k must be below rows.size(). A missing column or a
    // short row gives NAN, which fails the isfinite and EXPECT_NEAR checks instead of reading out
    // of bounds.
    static double value(std::size_t k, const std::string& column)
    {
        const int c = column_index(*table, column);
        double v = NAN;
        if (c >= 0 && static_cast<std::size_t>(c) < table->rows[k].size()) {
            field_number(table->rows[k][c], v);
        }
        return v;
    }
    static std::string lmax;
    static ScratchDir* dir;
    static ProgramRun* tool;
    static ProgramRun* duvex;
    static ProgramRun* trivex;
    static ToolTable* table;
};
// Static data members that are not inline need these definitions outside the class; the pointers
// stay null until SetUpTestSuite fills them.
std::string DalitzAmpsExample::lmax;
ScratchDir* DalitzAmpsExample::dir = nullptr;
ProgramRun* DalitzAmpsExample::tool = nullptr;
ProgramRun* DalitzAmpsExample::duvex = nullptr;
ProgramRun* DalitzAmpsExample::trivex = nullptr;
ToolTable* DalitzAmpsExample::table = nullptr;

TEST_F(DalitzAmpsExample, OneFiniteRowPerPointInFileOrder)
{
    // Checked first because an unreadable source tree would otherwise show up only as a confusing
    // failure of the programs.
    ASSERT_NE(read_file(source_path("examples/dalitz_points.txt")), "")
        << "PIPIDECAY_SOURCE_DIR must name the source tree";
    ASSERT_EQ(tool->exit_status, 0) << tool->err;
    EXPECT_EQ(tool->err, "");
    ASSERT_TRUE(table->has_header);
    // The names are also the keys passed to value(), so renaming a column means changing the
    // lookups in the other tests too.
    const std::vector<std::string> columns = {
        "x",      "y",     "s[GeV^2]", "t[GeV^2]", "u[GeV^2]", "inside",
        "re_A2",  "im_A2", "abs2_A2",  "re_A3",    "im_A3",    "abs2_A3"};
    EXPECT_EQ(table->columns, columns);
    ASSERT_EQ(duvex->exit_status, 0) << duvex->out;
    const std::vector<Point> ref = result_lines(duvex->out);
    ASSERT_EQ(ref.size(), 441u);
    // The sizes are asserted, not just expected, because the loop indexes both lists with the same
    // k.
    ASSERT_EQ(table->rows.size(), ref.size());
    for (std::size_t k = 0; k < ref.size(); ++k) {
        ASSERT_EQ(table->rows[k].size(), columns.size()) << "row " << k;
        for (const std::string& c : columns)
            ASSERT_TRUE(std::isfinite(value(k, c))) << "row " << k << " column " << c;
        EXPECT_DOUBLE_EQ(value(k, "x"), ref[k].x) << "row " << k;
        EXPECT_DOUBLE_EQ(value(k, "y"), ref[k].y) << "row " << k;
    }
}

// The invariants: s from y alone, s + t + u = M^2 + 2 m_pi+^2 + m_pi0^2, t - u from x
// alone; inside exactly where the Kibble function is positive.
TEST_F(DalitzAmpsExample, InvariantsAndRegionFlag)
{
    // Worked values: Q = 0.53488, so y = -1 gives s = 0.81402^2 = 0.66263 and y = 0 gives s =
    // 0.66263 - 0.33840 = 0.32423. The sum is 0.95778, so at x = 0, where t equals u, both are
    // 0.31678.
    const double M = 0.949, mc = 0.13957, m0 = 0.13498;
    const double Q = M - 2 * mc - m0;
    const double sum = M * M + 2 * mc * mc + m0 * m0;
    // Without this an empty table would pass, since the loop would check nothing.
    ASSERT_FALSE(table->rows.empty());
    for (std::size_t k = 0; k < table->rows.size(); ++k) {
        const double x = value(k, "x"), y = value(k, "y");
        const double s = value(k, "s[GeV^2]"), t = value(k, "t[GeV^2]"), u = value(k, "u[GeV^2]");
        EXPECT_NEAR(s, (M - m0) * (M - m0) - 2 * M * Q * (y + 1) / 3, 1e-9) << "row " << k;
        EXPECT_NEAR(s + t + u, sum, 1e-9) << "row " << k;
        EXPECT_NEAR(t - u, 2 * M * Q * x / std::sqrt(3.0), 1e-9) << "row " << k;
        // Physical: every invariant between its two-pion threshold and (M - spectator)^2
        // (up to rounding: (0, -1) lies on the boundary, s = (M - m_pi0)^2).
        const double e = 1e-12;
        const bool in_ranges = s > 4 * mc * mc && s <= (M - m0) * (M - m0) + e &&
                               t > (mc + m0) * (mc + m0) && t <= (M - mc) * (M - mc) + e &&
                               u > (mc + m0) * (mc + m0) && u <= (M - mc) * (M - mc) + e;
        // Tested in one direction only: the three ranges form a box around the physical region, so
        // an inside point must satisfy them, while a point within the box may still be outside.
        if (value(k, "inside") == 1) {
            EXPECT_TRUE(in_ranges) << "row " << k;
        }
    }
}

TEST_F(DalitzAmpsExample, TwoBodyColumnsAreWhatDuvexPrints)
{
    const std::vector<Point> ref = result_lines(duvex->out);
    ASSERT_EQ(table->rows.size(), ref.size());
    int inside = 0;
    for (std::size_t k = 0; k < ref.size(); ++k) {
        const double re = value(k, "re_A2"), im = value(k, "im_A2");
        EXPECT_TRUE(agrees_with_printed(re, ref[k].A.real()) &&
                    agrees_with_printed(im, ref[k].A.imag()))
            << "point (" << ref[k].x << ", " << ref[k].y << "): " << re << " " << im
            << ", duvex " << ref[k].A;
        // The three columns are rounded separately and squaring doubles a relative rounding error,
        // so the tolerance is scaled to the squared modulus; 1e-300 lets the zeros outside the
        // region compare equal.
        EXPECT_NEAR(value(k, "abs2_A2"), re * re + im * im, 3e-9 * (re * re + im * im) + 1e-300);
        if (value(k, "inside") == 1) {
            ++inside;
        } else {
            // Outside the region the two-body amplitude must be exactly zero, not merely small.
            EXPECT_EQ(re, 0.0) << "outside point " << k;
            EXPECT_EQ(im, 0.0) << "outside point " << k;
        }
    }
    // Keeps the test from passing on a table that flags few or no points as inside, where mostly
    // zeros would have been compared.
    EXPECT_GT(inside, 100);
}

TEST_F(DalitzAmpsExample, ThreeBodyColumnsAreWhatTrivexPrints)
{
    // Unlike the two-body test, nothing is demanded here of points outside the region except
    // agreement with trivex.
    ASSERT_EQ(trivex->exit_status, 0) << trivex->out;
    const std::vector<Point> ref = result_lines(trivex->out);
    ASSERT_EQ(table->rows.size(), ref.size());
    for (std::size_t k = 0; k < ref.size(); ++k) {
        const double re = value(k, "re_A3"), im = value(k, "im_A3");
        EXPECT_TRUE(agrees_with_printed(re, ref[k].A.real()) &&
                    agrees_with_printed(im, ref[k].A.imag()))
            << "point (" << ref[k].x << ", " << ref[k].y << "): " << re << " " << im
            << ", trivex " << ref[k].A;
        EXPECT_NEAR(value(k, "abs2_A3"), re * re + im * im, 3e-9 * (re * re + im * im) + 1e-300);
    }
}

// --nodes N: the three-body columns are the amplitude after the precomputation on N
// nodes (here done in this process), with the coefficients of --params.
TEST(DalitzAmpsGrid, ReducedGridAndOwnCoefficients)
{
    ScratchDir dir;
    // The 9s sit on entries with I + L odd, which the reference coefficients below do not set. If
    // one of them entered the tool's amplitude, the comparison would be far off.
    ASSERT_TRUE(dir.write_file("mine.txt", "c00 0.5 c01 9 c02 0 c10 9 c11 -1.5 c12 9 c20 0.25 "
                                           "c21 9 c22 0\n"));
    ASSERT_TRUE(dir.write_file("points.txt", "0 0\n0.3 -0.2\n-0.5 0.4\n0.1 -0.9\n"));
    const ProgramRun run = run_program(
        DALITZ_AMPS_PATH, {"--nodes", "101", "--params", "mine.txt", "2", "1", "points.txt"},
        dir.path, 1200);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const ToolTable t = parse_tool_table(run.out);
    ASSERT_EQ(t.rows.size(), 4u);

    param3b_space a;
    a.a[0][0] = 0.5;
    a.a[1][1] = -1.5;
    a.a[2][0] = 0.25;
    static ThreebodyAmp amp;
    // The same thread count as in the tools, set before the precomputation, because the solution
    // depends slightly on how the factorisation is split. precompute_threebody must in turn come
    // before amp_xy_3b.
    set_solver_threads(solver_threads);
    ASSERT_EQ(precompute_threebody(amp, 2, 1, 101), 0);
    for (const auto& row : t.rows) {
        ASSERT_EQ(row.size(), 12u);
        double v[12];
        for (int c = 0; c < 12; ++c) ASSERT_TRUE(field_number(row[c], v[c]));
        const std::complex<double> A = amp.amp_xy_3b(v[0], v[1], 1, -1, 0, 2, 1, 0.949, 0.13957,
                                                     0.13957, 0.13498, &a);
        // Also keeps the next two checks meaningful: their tolerance is 1e-9 of |A|, which would
        // shrink to nothing for a zero amplitude. Scaling by |A| and not by the component spares a
        // real or imaginary part that nearly cancels.
        EXPECT_GT(std::abs(A), 0.0) << "point " << v[0] << " " << v[1];
        EXPECT_NEAR(v[9], A.real(), 1e-9 * std::abs(A)) << "point " << v[0] << " " << v[1];
        EXPECT_NEAR(v[10], A.imag(), 1e-9 * std::abs(A)) << "point " << v[0] << " " << v[1];
    }
}

}  // namespace

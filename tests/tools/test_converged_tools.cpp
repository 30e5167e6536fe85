// The companion tools with the converged solver and the --at rows: ghat_table and
// dalitz_amps against the same solve in this process, the literal --at rows against the
// tables, and the refusals of the solver options and of the s file.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"
#include "tests/tools/tool_table.h"
#include "threebody/amplitude_converged.h"
#include "threebody/solver_converged.h"
#include "threebody/solver_fast.h"
#include "tools/threebody_setup.h"

namespace {

using complex = std::complex<double>;

// One printed line of ghat_table: source channel (I, L), component channel (i, j), the s as
// printed and the complex value. origin is the last word of the line and tells the blocks apart:
// "grid", "continued", "fit" or "at".
struct Row {
    int I, L, i, j;
    double s;
    complex G;
    std::string origin;
};

// Data rows of ghat_table (lines starting with '#' skipped).
std::vector<Row> ghat_rows(const std::string& out)
{
    // The rows keep the print order, and the tests rely on it: they pair a row with its unrounded
    // s by position, not by the printed value.
    std::vector<Row> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        Row r;
        double re, im;
        f >> r.I >> r.L >> r.i >> r.j >> r.s >> re >> im >> r.origin;
        r.G = complex(re, im);
        rows.push_back(r);
    }
    return rows;
}

// The separators are mixed on purpose of the check (blank, tab, newline), and at_values must list
// the same nine numbers in the same order. The set straddles both ends of the range: 0.0049 and
// 0.005 lie at or below the lower limit, 0.7 above the upper one.
const char* const at_file = "0.0049 0.005 0.03\n0.2\t0.45 0.6077209999999998\n0.65 0.66 0.7\n";
const std::vector<double> at_values = {0.0049, 0.005, 0.03, 0.2, 0.45, 0.6077209999999998,
                                       0.65, 0.66, 0.7};

// The tools' converged solve of Imax = 2, Lmax = 1 at order 6, done in this process on
// two threads (amp gets the trivex constants).
ConvergedGhat converged_2_1(ThreebodyAmp& amp)
{
    // Order 6 and the final 2, 1 must stay equal to the "--order" "6" and "2" "1" that the tests
    // pass to the tools, or the two solutions being compared differ.
    trivex_constants(amp, 601);
    set_solver_threads(2);
    ConvergedOptions o;
    o.order = 6;
    return ConvergedGhat(amp, fitting_pairs(amp, 1, -1, 0, 2, 1), process_M, o);
}

TEST(ConvergedTools, GhatTableRowsAreTheSolutionOfThisProcess)
{
    if (sanitized()) GTEST_SKIP() << "converged solve: too slow under the sanitizer";
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("s.txt", at_file));
    const ProgramRun run = run_program(
        GHAT_TABLE_PATH, {"--solver", "converged", "--order", "6", "--at", "s.txt", "2", "1"},
        dir.path, 600);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // rfind with position 0 can match only at the start of the output, so this is a "starts with"
    // test. The text stops after "order 6, " and leaves the rest of that header line free.
    EXPECT_EQ(run.out.rfind("# source_I source_L comp_i comp_j s[GeV^2] re_G im_G origin\n"
                            "# converged solver: order 6, ",
                            0),
              0u);

    static ThreebodyAmp amp;
    const ConvergedGhat g = converged_2_1(amp);
    // The printed s has 10 digits: compare at the values the tool used (nodes, the 51
    // points above the grid, the s of the file), in print order.
    std::map<std::string, int> count;
    const std::vector<Row> rows = ghat_rows(run.out);
    const int N = g.node_count();
    std::size_t next = 0;
    // A failed ASSERT in here leaves this lambda only, which keeps a negative channel index away
    // from ghat; the test then goes on with the next row. The value tolerance is 1e-9 absolute up
    // to magnitude 1 and relative above it: for |want| = 50 it is 5e-8.
    auto check = [&](const Row& r, double s) {
        const int a = g.channel_index(r.I, r.L), b = g.channel_index(r.i, r.j);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_NEAR(r.s, s, 1e-9 * s);
        const complex want = g.ghat(s, a, b);
        EXPECT_LE(std::abs(r.G - want), 1e-9 * std::max(1.0, std::abs(want))) << r.origin << " s = " << s;
    };
    // Each of the nine channel pairs prints N node rows and then 51 rows from s_high (k = 0) to
    // ghat_s_end (k = 50). The tests on next keep a short output from being read past its end.
    for (int pair = 0; pair < 9 && next < rows.size(); ++pair) {
        for (int k = 0; k < N && next < rows.size(); ++k, ++next) check(rows[next], g.nodes()[k]);
        for (int k = 0; k <= 50 && next < rows.size(); ++k, ++next)
            check(rows[next], g.s_high() + (ghat_s_end - g.s_high()) * k / 50);
    }
    // The at rows follow after the blocks of all nine pairs, so the first one has index 9 * (N +
    // 51). Within a pair they run through at_values in file order.
    for (int pair = 0; pair < 9 && next < rows.size(); ++pair)
        for (double s : at_values) {
            if (next < rows.size()) check(rows[next], s);
            ++next;
        }
    // The loops above stop quietly when rows run out, so these counts are what makes a short table
    // fail. Looking up "fit" creates a zero entry if no such row was printed.
    for (const Row& r : rows) ++count[r.origin];
    EXPECT_EQ(count["grid"], 9 * g.node_count());
    EXPECT_EQ(count["continued"], 9 * 51);
    EXPECT_EQ(count["at"], 9 * static_cast<int>(at_values.size()));
    EXPECT_EQ(count["fit"], 0);
    // Outside (s_low, (M - m_pi0)^2) the rows are 0, inside not.
    for (const Row& r : ghat_rows(run.out)) {
        if (r.origin != "at") continue;
        // With the values of at_file, 0.0049, 0.005 and 0.7 must give exactly zero. Inside the
        // range a nonzero value is asked of the diagonal rows alone, where source and component
        // are the same channel.
        if (r.s <= 0.005 || r.s >= ghat_s_end) {
            EXPECT_EQ(r.G, complex(0, 0)) << r.s;
        } else if (r.I == r.i && r.L == r.j) {
            EXPECT_NE(r.G, complex(0, 0));
        }
    }
}

TEST(ConvergedTools, LiteralAtRowsAreTheTablesAsTheAmplitudeReadsThem)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("s.txt", at_file));
    // The literal grid solution depends on the thread count of the factorisation at the
    // 1e-8 level: the same two threads here and in the tool.
    setenv("OMP_NUM_THREADS", "2", 1);
    setenv("OPENBLAS_NUM_THREADS", "2", 1);
    // The environment has to be set before this call for the tool to inherit it. The 101 nodes and
    // 2, 1 are repeated in precompute_threebody below.
    const ProgramRun run =
        run_program(GHAT_TABLE_PATH, {"--nodes", "101", "--at", "s.txt", "2", "1"}, dir.path, 600);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    static ThreebodyAmp amp;
    set_solver_threads(2);
    ASSERT_EQ(precompute_threebody(amp, 2, 1, 101), 0);
    int at = 0;
    for (const Row& r : ghat_rows(run.out)) {
        if (r.origin != "at") continue;
        // The unrounded s is recovered from the position: at rows 0 to 8 belong to the first pair,
        // and row 9 starts again at at_values[0].
        const double s = at_values[at % at_values.size()];
        ++at;
        // GhatIL takes the component (i, j) before the source (I, L), the reverse of the printed
        // column order.
        const complex want = amp.GhatIL(s, r.i, r.j, r.I, r.L, process_M);
        EXPECT_LE(std::abs(r.G - want), 1e-9 * std::max(1.0, std::abs(want))) << s;
    }
    EXPECT_EQ(at, 9 * static_cast<int>(at_values.size()));
    // Without --at the output is the default table (the at rows are appended).
    const ProgramRun plain = run_program(GHAT_TABLE_PATH, {"--nodes", "101", "2", "1"}, dir.path, 600);
    ASSERT_EQ(plain.exit_status, 0);
    // Compares the first plain.out.size() characters, so the run with --at must begin with the
    // complete default output; a shorter run.out fails as well.
    EXPECT_EQ(run.out.compare(0, plain.out.size(), plain.out), 0);
}

TEST(ConvergedTools, DalitzAmpsConvergedColumnsAreTheConvergedAmplitude)
{
    if (sanitized()) GTEST_SKIP() << "converged solve: too slow under the sanitizer";
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("p.txt", "0 0\n0.3 -0.2\n-0.5 0.4\n0.9 0.9\n"));
    // The nonzero entries a00, a11 and a20 are set again in the param3b_space below; both places
    // must change together.
    ASSERT_TRUE(dir.write_file("c.txt", "a00 1.0 a01 0 a02 0 a10 0 a11 0.7 a12 0 a20 -0.4 a21 0 a22 0\n"));
    const ProgramRun run = run_program(
        DALITZ_AMPS_PATH, {"--solver", "converged", "--order", "6", "--params", "c.txt", "2", "1", "p.txt"},
        dir.path, 600);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    static ThreebodyAmp amp;
    const ConvergedGhat g = converged_2_1(amp);
    param3b_space a;
    a.a[0][0] = 1.0;
    a.a[1][1] = 0.7;
    a.a[2][0] = -0.4;
    std::istringstream in(run.out);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        // Twelve columns per row: x and y are v[0] and v[1], the inside flag is v[5], and the real
        // and imaginary three-body parts are v[9] and v[10].
        double v[12];
        for (double& x : v) f >> x;
        const complex want = converged_amp_xy(amp, g, v[0], v[1], 2, 1, process_M, process_m1,
                                              process_m2, process_m3, a);
        EXPECT_LE(std::abs(complex(v[9], v[10]) - want), 1e-9 * std::max(1.0, std::abs(want)));
        // Keeps the comparison from being met by zeros on both sides at physical points. With the
        // masses used in test_dalitz_amps.cpp the point (0.9, 0.9) has s of about 0.020, below the
        // two-pion threshold 0.078, so it cannot count as inside.
        if (v[5] == 1) {
            EXPECT_NE(want, complex(0, 0));
        }
        ++rows;
    }
    EXPECT_EQ(rows, 4);
}

TEST(ConvergedTools, SolverOptionsAndTheSFileAreCheckedStrictly)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("bad.txt", "0.1 0.2\n0.3x 0.4\n"));
    ASSERT_TRUE(dir.write_file("nan.txt", "0.1 nan\n"));
    ASSERT_TRUE(dir.write_file("good.txt", "0.1\n"));
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of the one-line reason
    };
    // Values in the s file are counted from 1 across line breaks, so '0.3x', first on the second
    // line of bad.txt, is value 3. Orders 5 and 41 must both be refused, and missing.txt is
    // deliberately not written above.
    const std::vector<Case> cases = {
        {{"--solver", "exact", "2", "1"}, "--solver takes literal or converged"},
        {{"--order", "8", "2", "1"}, "--order applies to --solver converged only"},
        {{"--solver", "converged", "--nodes", "101", "2", "1"}, "--nodes applies to --solver literal only"},
        {{"--solver", "converged", "--order", "5", "2", "1"}, "--order"},
        {{"--solver", "converged", "--order", "41", "2", "1"}, "--order"},
        {{"--at", "bad.txt", "2", "1"}, "value 3 '0.3x' is not a finite number"},
        {{"--at", "nan.txt", "2", "1"}, "value 2 'nan' is not a finite number"},
        {{"--at", "missing.txt", "2", "1"}, "cannot open 'missing.txt'"},
        {{"--solver", "converged", "--at", "bad.txt", "2", "1"}, "is not a finite number"},
    };
    for (const Case& c : cases) {
        // A refusal means exit status 1, nothing on standard output and a single line on standard
        // error, so a script reading the table cannot take a partial one for a result.
        const ProgramRun run = run_program(GHAT_TABLE_PATH, c.args, dir.path, 60);
        EXPECT_EQ(run.exit_status, 1) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(line_count(run.err), 1) << run.err;
    }
    const ProgramRun da = run_program(DALITZ_AMPS_PATH, {"--order", "8", "2", "1", "good.txt"}, dir.path, 60);
    EXPECT_EQ(da.exit_status, 1);
    EXPECT_NE(da.err.find("--order applies to --solver converged only"), std::string::npos);
}

}  // namespace

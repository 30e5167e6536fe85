// pipi_table against the pi-pi core: the s grid, the column layout, and the reduced
// amplitudes rebuilt from the printed phase shifts and inelasticities.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipi/pipi_amp.h"
#include "tests/e2e/run_program.h"
#include "tests/tools/tool_table.h"

namespace {

const double mpi = 0.13804;
const double s_threshold = 4 * mpi * mpi;

// s of row k (0-based) of the table with step ds, as the tool forms it.
double row_s(std::size_t k, double ds)
{
    return s_threshold + static_cast<double>(k + 1) * ds;
}

struct WaveColumns {
    int I;
    int L;
    std::string tag;  // column suffix
};

const WaveColumns waves[5] = {
    {0, 0, "_I0L0"}, {1, 1, "_I1L1"}, {0, 2, "_I0L2"}, {2, 0, "_I2L0"}, {2, 2, "_I2L2"}};

struct TableRun {
    ProgramRun run;
    ToolTable table;
};

TableRun run_table(const std::vector<std::string>& args)
{
    ScratchDir dir;
    TableRun r;
    r.run = run_program(PIPI_TABLE_PATH, args, dir.path, 600);
    r.table = parse_tool_table(r.run.out);
    return r;
}

// Value of column name in row k; fails the test when it is missing or not a number.
double cell(const ToolTable& t, std::size_t k, const std::string& name)
{
    const int c = column_index(t, name);
    EXPECT_GE(c, 0) << "no column " << name;
    double v = NAN;
    if (c >= 0 && static_cast<std::size_t>(c) < t.rows[k].size()) {
        EXPECT_TRUE(field_number(t.rows[k][c], v)) << "row " << k << " column " << name;
    }
    return v;
}

// t = (eta e^{2 i delta} - 1) / (2 i sigma), reduced: S-waves with the zero of their
// cot(delta) formula replaced by sA0 / sA2, higher waves divided by q^(2L).
std::complex<double> reduced_from_phase(double s, int I, int L, double delta_deg, double eta)
{
    const double sigma = std::sqrt(1 - 4 * mpi * mpi / s);
    const double delta = delta_deg * 3.141592653589793 / 180;
    const std::complex<double> S = eta * std::exp(std::complex<double>(0, 2 * delta));
    const std::complex<double> t = (S - 1.0) / std::complex<double>(0, 2 * sigma);
    const double q2 = (s - 4 * mpi * mpi) / 4;
    if (I == 0 && L == 0) return t / (s - mpi * mpi / 2) * (s - 0.023838839925125196);
    if (I == 2 && L == 0) return t / (s - 2 * mpi * mpi) * (s - 0.05153332107743136);
    return t / std::pow(q2, L);
}

}  // namespace

class PipiTableDefault : public ::testing::Test {
protected:
    static void SetUpTestSuite() { result = new TableRun(run_table({})); }
    static void TearDownTestSuite() { delete result; }
    static TableRun* result;
};
TableRun* PipiTableDefault::result = nullptr;

TEST_F(PipiTableDefault, HeaderNamesEveryColumnWithUnits)
{
    ASSERT_EQ(result->run.exit_status, 0) << result->run.err;
    EXPECT_EQ(result->run.err, "");
    const ToolTable& t = result->table;
    ASSERT_TRUE(t.has_header);
    EXPECT_EQ(t.columns.size(), 22u);
    EXPECT_GE(column_index(t, "s[GeV^2]"), 0);
    EXPECT_GE(column_index(t, "sqrt_s[GeV]"), 0);
    for (const WaveColumns& w : waves) {
        EXPECT_GE(column_index(t, "delta" + w.tag + "[deg]"), 0) << w.tag;
        EXPECT_GE(column_index(t, "eta" + w.tag), 0) << w.tag;
        EXPECT_GE(column_index(t, "that" + w.tag + "_re"), 0) << w.tag;
        EXPECT_GE(column_index(t, "that" + w.tag + "_im"), 0) << w.tag;
    }
}

// s_k = 4 mpi^2 + 0.005 k from k = 1 while sqrt(s) <= 1.42: (1.42^2 - 4 mpi^2)/0.005
// = 388.04, so 388 rows, every field finite.
TEST_F(PipiTableDefault, GridRunsFromThresholdToTheUpperEnd)
{
    const ToolTable& t = result->table;
    ASSERT_EQ(t.rows.size(), 388u);
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        ASSERT_EQ(t.rows[k].size(), 22u) << "row " << k;
        for (const std::string& f : t.rows[k]) {
            double v;
            ASSERT_TRUE(field_number(f, v)) << "row " << k << ": '" << f << "'";
        }
        const double s_expected = row_s(k, 0.005);
        EXPECT_NEAR(cell(t, k, "s[GeV^2]"), s_expected, 1e-9 * s_expected) << "row " << k;
        EXPECT_NEAR(cell(t, k, "sqrt_s[GeV]"), std::sqrt(s_expected), 1e-9) << "row " << k;
    }
    EXPECT_LE(cell(t, t.rows.size() - 1, "s[GeV^2]"), 1.42 * 1.42);
}

// Every column is the method of the core that it names, at the row's s (formed from
// the row number: near sqrt(s) = 1.42 the phases are too steep for the printed s).
TEST_F(PipiTableDefault, ColumnsEqualTheCoreAtTheirS)
{
    PipiAmp amp;
    set_pipi_constants(amp);
    const ToolTable& t = result->table;
    // Below and above 0.85 GeV, below and above 2 mK, and the last row.
    for (std::size_t k : {0u, 60u, 160u, 200u, 250u, 387u}) {
        ASSERT_LT(k, t.rows.size());
        const double s = row_s(k, 0.005);
        const double phase[5] = {amp.delta00(s), amp.delta11(s), amp.delta20(s),
                                 amp.delta02(s), amp.delta22(s)};
        const double inel[5] = {amp.eta00(s), amp.eta11(s), amp.eta20(s), amp.eta02(s),
                                amp.eta22(s)};
        for (int w = 0; w < 5; ++w) {
            const WaveColumns& c = waves[w];
            const std::complex<double> that = amp.thatIL(s, c.I, c.L);
            const double tol = 1e-9;
            EXPECT_NEAR(cell(t, k, "delta" + c.tag + "[deg]"), phase[w],
                        tol * (1 + std::fabs(phase[w]))) << c.tag << " s=" << s;
            EXPECT_NEAR(cell(t, k, "eta" + c.tag), inel[w], tol) << c.tag << " s=" << s;
            EXPECT_NEAR(cell(t, k, "that" + c.tag + "_re"), that.real(),
                        tol * (1e-6 + std::abs(that))) << c.tag << " s=" << s;
            EXPECT_NEAR(cell(t, k, "that" + c.tag + "_im"), that.imag(),
                        tol * (1e-6 + std::abs(that))) << c.tag << " s=" << s;
        }
    }
}

// The printed t^ of every wave and row follows from the printed delta and eta through
// the unitarity form of the partial wave: the columns belong together.
TEST_F(PipiTableDefault, ReducedAmplitudeFollowsFromPhaseAndInelasticity)
{
    const ToolTable& t = result->table;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double s = row_s(k, 0.005);
        for (const WaveColumns& c : waves) {
            const std::complex<double> printed(cell(t, k, "that" + c.tag + "_re"),
                                               cell(t, k, "that" + c.tag + "_im"));
            const std::complex<double> rebuilt = reduced_from_phase(
                s, c.I, c.L, cell(t, k, "delta" + c.tag + "[deg]"), cell(t, k, "eta" + c.tag));
            ASSERT_LE(std::abs(printed - rebuilt), 1e-6 * std::abs(rebuilt) + 1e-12)
                << "wave " << c.tag << " at s = " << s << ": printed " << printed
                << ", from delta and eta " << rebuilt;
        }
    }
}

// Elastic region: eta = 1 below 2 mK (S0, P, D0) and up to 1.05 GeV (S2, D2).
TEST_F(PipiTableDefault, InelasticityIsOneBelowTheInelasticThresholds)
{
    const ToolTable& t = result->table;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const double e = cell(t, k, "sqrt_s[GeV]");
        if (e < 0.992) {
            for (const char* tag : {"_I0L0", "_I1L1", "_I0L2"})
                EXPECT_EQ(cell(t, k, std::string("eta") + tag), 1.0) << tag << " e=" << e;
        }
        if (e < 1.05) {
            for (const char* tag : {"_I2L0", "_I2L2"})
                EXPECT_EQ(cell(t, k, std::string("eta") + tag), 1.0) << tag << " e=" << e;
        }
    }
}

TEST(PipiTable, StepOptionSetsTheGrid)
{
    // (2.0164 - 0.0762201664) / 0.25 = 7.76: seven rows.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--step", "0.25"}, std::vector<std::string>{"--step=0.25"}}) {
        const TableRun r = run_table(args);
        ASSERT_EQ(r.run.exit_status, 0) << r.run.err;
        ASSERT_EQ(r.table.rows.size(), 7u) << args[0];
        for (std::size_t k = 0; k < r.table.rows.size(); ++k) {
            double s = 0;
            ASSERT_TRUE(field_number(r.table.rows[k][0], s));
            EXPECT_NEAR(s, row_s(k, 0.25), 1e-9) << "row " << k;
        }
    }
}

TEST(PipiTable, HelpDescribesTheTable)
{
    ScratchDir dir;
    const ProgramRun run = run_program(PIPI_TABLE_PATH, {"--help"}, dir.path, 60);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Usage: pipi_table"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--step"), std::string::npos) << run.out;
}

// trivex end to end: the real program in a scratch working directory, and the
// precomputation sequence it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/program_output.h"
#include "tests/e2e/run_program.h"
#include "tests/threebody/threebody_setup.h"
#include "threebody/precompute.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/param_space.h"

namespace {

std::string banner(const std::string& Imax, const std::string& Lmax)
{
    return banner_text(1, Imax, Lmax);
}

class Trivex : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        // The program's solver threads (see test_threads).
        setenv("OMP_NUM_THREADS", "2", 1);
        setenv("OPENBLAS_NUM_THREADS", "2", 1);
    }

    // Runs trivex in the scratch folder; it never writes to standard error.
    ProgramRun run(const std::vector<std::string>& args)
    {
        ProgramRun r = run_program(TRIVEX_PATH, args, dir.path, 600);
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "");
        return r;
    }
};

}  // namespace

TEST_F(Trivex, UsageOnWrongArgumentCount)
{
    const std::string usage =
        " \n Input Imax, Lmax. \n Usage: ./trivex <Imax>  <Lmax> <filename>. \n \n";
    const std::vector<std::vector<std::string>> calls = {{}, {"2", "2"}, {"2", "2", "p", "q"}};
    for (const auto& args : calls) {
        const ProgramRun r = run(args);
        EXPECT_EQ(r.exit_status, 1) << args.size() << " arguments";
        EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    }
}

// The parameter file is opened only after the precomputation: its absence is reported
// after the banner (flag 3b=1) and the listing, and wins over a missing point file.
TEST_F(Trivex, MissingParameterFile)
{
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n"));
    for (const char* points : {"pts.txt", "nothere.txt"}) {
        const ProgramRun r = run({"0", "0", points});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, banner("0", "0") + listing({"0][0"}) +
                             "Error Opening File: ./input_params/input_fitting_params.txt\n");
    }
}

TEST_F(Trivex, MissingPointFile)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    const ProgramRun r = run({"2", "0", "nothere.txt"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, banner("2", "0") + listing({"0][0", "2][0"}) + "Error Opening File: nothere.txt\n");
}

// A negative bound empties the parameter space: nothing is solved and every point
// prints with amplitude 0 0.
TEST_F(Trivex, NegativeBoundsPrintZeros)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n0.1 -0.2\n"));
    const std::vector<std::vector<std::string>> bounds = {{"-1", "2"}, {"2", "-3"}};
    for (const auto& b : bounds) {
        const ProgramRun r = run({b[0], b[1], "pts.txt"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, banner(b[0], b[1]) + listing({}) + "0 0 0 0\n0.1 -0.2 0 0\n");
    }
}

// Bounds beyond the tables (Imax, Lmax <= 7) or a parameter space of more than 9
// entries are refused with one line before the banner: nothing is precomputed.
TEST_F(Trivex, RefusedBoundsBeforeThePrecomputation)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n"));
    const std::vector<std::vector<std::string>> bounds = {
        {"8", "0"}, {"0", "8"}, {"2", "6"}, {"2", "7"}, {"99999999", "99999999"}};
    for (const auto& b : bounds) {
        const ProgramRun r = run({b[0], b[1], "pts.txt"});
        EXPECT_EQ(r.exit_status, 1) << b[0] << " " << b[1];
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
    }
}

// The result lines are the amplitude of the same precomputation run in this process,
// in the stream's six-digit format; a point outside the plot prints 0 0.
TEST_F(Trivex, ResultLinesMatchTheAmplitude)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n0.3 -0.2 -0.5 -0.5\n0 -0.99\n0.2 0.6\n1 0\n0 -1\n"));
    const ProgramRun r = run({"2", "2", "pts.txt"});
    ASSERT_EQ(r.exit_status, 0);
    const std::string head = banner("2", "2") + listing({"0][0", "0][2", "1][1", "2][0", "2][2"});
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::vector<std::string> lines = lines_of(r.out.substr(head.size()));
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[5], "1 0 0 0");

    ThreebodyAmp amp;
    clear_tables();
    set_solver_threads(test_threads);
    trivex_setup(amp, 2, 2);
    ASSERT_EQ(trivex_precompute(amp, 2, 2), 0);
    param3b_space table;
    for (int I = 0; I <= 2; I++) {
        for (int L = 0; L <= 2; L++) table.a[I][L] = coefficient_values[I][L];
    }
    const double points[][2] = {{0, 0}, {0.3, -0.2}, {-0.5, -0.5}, {0, -0.99}, {0.2, 0.6},
                                {1, 0}, {0, -1}};
    for (int p = 0; p < 7; p++) {
        const std::vector<double> printed = numbers_of(lines[p]);
        ASSERT_EQ(printed.size(), 4u) << lines[p];
        EXPECT_EQ(printed[0], points[p][0]);
        EXPECT_EQ(printed[1], points[p][1]);
        const std::complex<double> A =
            amp.amp_xy_3b(points[p][0], points[p][1], 1, -1, 0, 2, 2, 0.949, 0.13957, 0.13957,
                          0.13498, &table);
        if (p < 5) {
            ASSERT_GT(std::abs(A), 0.0) << lines[p];
        }
        EXPECT_NEAR(printed[2], A.real(), 1e-5 * std::abs(A)) << lines[p];
        EXPECT_NEAR(printed[3], A.imag(), 1e-5 * std::abs(A)) << lines[p];
    }
}

// Imax = Lmax = 0: one channel, so one solve (one source block of the tables) and two
// fits (real and imaginary part of its one component); nothing else is written.
TEST(TrivexPrecompute, ZeroZeroMakesOneSolveAndTwoFits)
{
    ThreebodyAmp amp;
    clear_tables();
    set_solver_threads(test_threads);
    trivex_setup(amp, 0, 0);
    ASSERT_EQ(trivex_precompute(amp, 0, 0), 0);
    for (int I = 0; I <= 2; I++) {
        for (int L = 0; L <= 7; L++) {
            for (int i = 0; i <= 2; i++) {
                for (int j = 0; j <= 7; j++) {
                    const bool solved = (I == 0 && L == 0 && i == 0 && j == 0);
                    bool row_written = false;
                    for (int k = 0; k < 4100; k++) {
                        if (GLvecre_struct[I][L][i][j][k] != 0.0 || GLvecim_struct[I][L][i][j][k] != 0.0)
                            row_written = true;
                    }
                    EXPECT_EQ(row_written, solved) << I << L << i << j;
                    bool re_fitted = false;
                    bool im_fitted = false;
                    for (int p = 0; p < 10; p++) {
                        if (grefitparam[I][L][i][j][p] != 0.0) re_fitted = true;
                        if (gimfitparam[I][L][i][j][p] != 0.0) im_fitted = true;
                    }
                    EXPECT_EQ(re_fitted, solved) << I << L << i << j;
                    EXPECT_EQ(im_fitted, solved) << I << L << i << j;
                }
            }
        }
    }
    EXPECT_EQ(GLvecre_struct[0][0][0][0][0], 0.0);
    for (int k = 1; k <= 601; k++) ASSERT_NE(GLvecre_struct[0][0][0][0][k], 0.0) << k;
}

namespace {

// A run of trivex in dir with the given thread settings and address-space limit (KB).
ProgramRun run_with(const ScratchDir& dir, const std::vector<std::string>& args,
                    const char* omp, const char* blas, unsigned long limit_kb = 0)
{
    setenv("OMP_NUM_THREADS", omp, 1);
    setenv("OPENBLAS_NUM_THREADS", blas, 1);
    RunOptions options;
    // A hang under the limit shows as SIGALRM.
    options.timeout_seconds = limit_kb > 0 ? 120 : 600;
    options.address_space_kb = limit_kb;
    ProgramRun r = run_program(TRIVEX_PATH, args, dir.path, options);
    setenv("OMP_NUM_THREADS", "2", 1);
    setenv("OPENBLAS_NUM_THREADS", "2", 1);
    return r;
}

}  // namespace

// The point loop on 1 and on 8 threads, the LU on one: byte for byte the same output.
TEST_F(Trivex, OutputIndependentOfTheLoopThreads)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", read_file(source_path("examples/dalitz_points.txt"))));
    const ProgramRun one = run_with(dir, {"0", "2", "pts.txt"}, "1", "1");
    const ProgramRun eight = run_with(dir, {"0", "2", "pts.txt"}, "8", "1");
    ASSERT_EQ(one.exit_status, 0) << one.out;
    ASSERT_EQ(eight.exit_status, 0);
    EXPECT_EQ(eight.out, one.out);
    EXPECT_EQ(lines_of(one.out).size(),
              441u + lines_of(banner("0", "2") + listing({"0][0", "0][2"})).size());
}

// Thread counts far beyond the machine are capped, for OpenMP and for OpenBLAS alike.
TEST_F(Trivex, AbsurdThreadCountsAreCapped)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n0.1 -0.2\n"));
    const ProgramRun reference = run_with(dir, {"0", "0", "pts.txt"}, "2", "1");
    ASSERT_EQ(reference.exit_status, 0);
    for (const auto& t : std::vector<std::pair<const char*, const char*>>{
             {"100000", "1"}, {"2", "100000"}, {"100000", "100000"}}) {
        SCOPED_TRACE(std::string(t.first) + " " + t.second);
        const ProgramRun r = run_with(dir, {"0", "0", "pts.txt"}, t.first, t.second);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(lines_of(r.out).size(), lines_of(reference.out).size());
    }
}

// Under an address-space limit (ulimit -v) trivex either runs through with the result
// of an unlimited run or refuses at once with "Not enough memory" and status 1, before
// any result line; it never hangs in the LU (the BLAS library retries a failed buffer
// reservation for ever). One LU thread: its pool then maps nothing before main.
// Measured: trivex 0 0 needs about 470 MB, trivex 2 2 about 750 MB.
TEST_F(Trivex, MemoryLimitRefusesOrRuns)
{
    if (sanitized()) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n0.1 -0.2\n0.3 0.4\n"));
    // threads: OMP_NUM_THREADS and OPENBLAS_NUM_THREADS. With several BLAS threads the
    // pool threads that cannot map their work buffers retry for ever: the refusal must
    // still end the program at once.
    struct Row {
        const char* Imax;
        const char* Lmax;
        unsigned long limit_kb;
        bool runs;
        const char* threads;
    };
    const Row rows[] = {
        {"0", "0", 400000, false, "1"}, {"0", "0", 700000, true, "1"},
        {"2", "2", 600000, false, "1"}, {"2", "2", 1000000, true, "1"},
        {"2", "2", 600000, false, "4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Imax << " " << row.Lmax << " under "
                                        << row.limit_kb << " KB, threads " << row.threads);
        const ProgramRun free_run = run_with(dir, {row.Imax, row.Lmax, "pts.txt"}, "1", "1");
        ASSERT_EQ(free_run.exit_status, 0);
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun r = run_with(dir, {row.Imax, row.Lmax, "pts.txt"}, row.threads,
                                      row.threads, row.limit_kb);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.signal, 0);
        if (row.runs) {
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.out, free_run.out);
        } else {
            EXPECT_EQ(r.exit_status, 1);
            const std::vector<std::string> lines = lines_of(r.out);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().find(" Not enough memory"), 0u) << lines.back();
            // Everything before the refusal is the banner and the listing: no result.
            const std::size_t head = lines_of(free_run.out).size() - 3;
            EXPECT_EQ(lines.size(), head + 1) << r.out;
            EXPECT_LT(seconds, 60.0);
        }
    }
}

// A failed write fails the run after the precomputation as well.
TEST_F(Trivex, FailedWriteFailsTheRun)
{
    ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n0.1 -0.2\n"));
    RunOptions options;
    options.timeout_seconds = 600;
    options.out = StdoutTarget::dev_full;
    const ProgramRun r = run_program(TRIVEX_PATH, {"0", "0", "pts.txt"}, dir.path, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error writing output: No space left on device\n");
}

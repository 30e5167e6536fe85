// duvex end to end: the real program in a scratch working directory.
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/program_output.h"
#include "tests/e2e/run_program.h"
#include "twobody/twobody_amp.h"

namespace {

std::string banner(const std::string& Imax, const std::string& Lmax)
{
    return banner_text(0, Imax, Lmax);
}

// The listing for bounds 2 and 2: the pairs from 0 to 2 whose sum is even, with the second index
// running fastest.
const std::vector<std::string> space22 = {"0][0", "0][2", "1][1", "2][0", "2][2"};

// The framework builds a new fixture object for each test, so every test starts with its own
// directory and a valid coefficient file, which it may overwrite without affecting the others.
class Duvex : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(dir.write_file(parameter_path, coefficient_file));
    }

    // Runs duvex in the scratch folder; it never writes to standard error.
    ProgramRun run(const std::vector<std::string>& args)
    {
        // A run that hangs for 300 seconds is ended by SIGALRM and then fails the signal check
        // below. The checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        ProgramRun r = run_program(DUVEX_PATH, args, dir.path, 300);
        EXPECT_TRUE(r.started);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.err, "");
        return r;
    }

    ProgramRun run_points(const std::string& Imax, const std::string& Lmax,
                          const std::string& points)
    {
        // Each call overwrites pts.txt, so a test can call this repeatedly in a loop with
        // different points.
        EXPECT_TRUE(dir.write_file("pts.txt", points));
        return run({Imax, Lmax, "pts.txt"});
    }

    ScratchDir dir;
};

// The program name in this text is fixed as ./duvex, although the tests start the program through
// an absolute path.
const std::string usage =
    " \n Input Imax, Lmax. \n Usage: ./duvex <Imax>  <Lmax> <filename>. \n \n";

}  // namespace

TEST_F(Duvex, UsageOnWrongArgumentCount)
{
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n"));
    // The calls have 0, 1, 2, 4 and 5 arguments, the counts on both sides of the accepted three.
    const std::vector<std::vector<std::string>> calls = {
        {}, {"2"}, {"2", "2"}, {"2", "2", "pts.txt", "extra"}, {"2", "2", "pts.txt", "a", "b"}};
    for (const auto& args : calls) {
        SCOPED_TRACE(args.size());
        const ProgramRun r = run(args);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, usage);
    }
}

TEST_F(Duvex, BannerAndListing)
{
    struct Row {
        std::string Iarg, Larg, Ishown, Lshown;
        std::vector<std::string> entries;
    };
    // Entries are the pairs with an even sum, and the first index stops at 2 even when the bound
    // is larger: 5 and 0 give only 0][0 and 2][0. A negative bound leaves the list empty but is
    // not an error. The banner shows the parsed number, so +2 and 002 appear as 2, and 99999999999
    // is held at the largest 32-bit int, 2147483647.
    const std::vector<Row> rows = {
        {"2", "2", "2", "2", space22},
        {"0", "1", "0", "1", {"0][0"}},
        {"5", "0", "5", "0", {"0][0", "2][0"}},
        {"2", "3", "2", "3", {"0][0", "0][2", "1][1", "1][3", "2][0", "2][2"}},
        {"-1", "2", "-1", "2", {}},
        {"2", "-1", "2", "-1", {}},
        {"-3", "-3", "-3", "-3", {}},
        {"+2", "002", "2", "2", space22},
        {"99999999999", "0", "2147483647", "0", {"0][0", "2][0"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Iarg + " " + r.Larg);
        // With an empty point file there are no result lines, so the whole output can be compared
        // with the banner and the listing.
        const ProgramRun run = run_points(r.Iarg, r.Larg, "");
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, banner(r.Ishown, r.Lshown) + listing(r.entries));
    }
}

TEST_F(Duvex, MissingFiles)
{
    // The banner and the listing are printed before either file is opened, so they precede each of
    // these errors.
    const std::string head = banner("2", "2") + listing(space22);
    const std::string no_params =
        "Error Opening File: ./input_params/input_fitting_params.txt\n";
    {
        SCOPED_TRACE("point file missing");
        const ProgramRun r = run({"2", "2", "nothere.txt"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, head + "Error Opening File: nothere.txt\n");
    }
    {
        SCOPED_TRACE("point file is a folder");
        // On Linux a folder can be opened for reading and only the read fails, yet the program
        // must report it as an opening error.
        ASSERT_TRUE(dir.make_dir("folder"));
        const ProgramRun r = run({"2", "2", "folder"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, head + "Error Opening File: folder\n");
    }
    // A second directory is needed because SetUp has already put a coefficient file in dir. Both
    // point names give the same message, which shows that the coefficient file is checked before
    // the point file.
    ScratchDir bare;  // no input_params folder
    ASSERT_TRUE(bare.write_file("pts.txt", "0 0\n"));
    for (const char* points : {"pts.txt", "nothere.txt"}) {
        SCOPED_TRACE(std::string("parameter file missing, points ") + points);
        const ProgramRun r = run_program(DUVEX_PATH, {"2", "2", points}, bare.path, 300);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, head + no_params);
    }
}

TEST_F(Duvex, BadParameterFile)
{
    const std::string head = banner("2", "2") + listing(space22);
    // In order: a word in place of a number, a file that ends after four of the nine pairs, a last
    // label without its value, and an empty file. No result line comes before the error, so the
    // coefficients are read in full before any point is evaluated.
    const std::vector<std::string> files = {
        "a00 1.0 a01 0.0 a02 0.35 a10 0.0 a11 oops a12 0.0 a20 -0.45 a21 0.0 a22 0.12\n",
        "a00 1.0 a01 0.0 a02 0.35 a10 0.0\n",
        "a00 1.0 a01 0.0 a02 0.35 a10 0.0 a11 0.8 a12 0.0 a20 -0.45 a21 0.0 a22\n",
        "",
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(dir.write_file(parameter_path, text));
        const ProgramRun r = run_points("2", "2", "0 0\n0.1 0.1\n");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out,
                  head + "Error Reading File: ./input_params/input_fitting_params.txt\n");
    }
    // Here the coefficient path itself is a folder. It needs a fresh directory, since in dir a
    // regular file already has that name.
    ScratchDir folder;
    ASSERT_TRUE(folder.make_dir(parameter_path));
    ASSERT_TRUE(folder.write_file("pts.txt", "0 0\n"));
    const ProgramRun r = run_program(DUVEX_PATH, {"2", "2", "pts.txt"}, folder.path, 300);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, head + "Error Opening File: ./input_params/input_fitting_params.txt\n");
}

// Bounds that are not integers: the usage block, nothing else, status 1.
TEST_F(Duvex, NonIntegerBoundsAreUsageErrors)
{
    ASSERT_TRUE(dir.write_file("pts.txt", "0 0\n"));
    // The whole argument must be an integer. 2x and 2.5 begin with a valid number, and " 2" would
    // pass a conversion that skips leading blanks, so these rows fail if the program accepts a
    // partial or padded match.
    const std::vector<std::vector<std::string>> bounds = {
        {"abc", "2"}, {"2x", "2"}, {"2.5", "2"}, {"", "2"}, {"2", "abc"}, {"2", "2x"},
        {"2", "2.5"}, {"2", ""}, {" 2", "2"}};
    for (const auto& b : bounds) {
        SCOPED_TRACE("'" + b[0] + "' '" + b[1] + "'");
        const ProgramRun r = run({b[0], b[1], "pts.txt"});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, usage);
    }
}

// Bounds whose space does not fit the 9-entry list or the 4 x 4 table: one line, before
// the banner, status 1; huge values are refused at once.
TEST_F(Duvex, RefusedBounds)
{
    // Either limit alone is enough for a refusal. Bounds 0 and 4 give only three entries, but
    // index 4 lies outside a table with indices 0 to 3. Bounds 2 and 5 give exactly nine entries
    // and are refused for the same reason. Bounds 2 and 6 give 4 + 3 + 4 = 11 entries and break
    // both limits.
    const std::vector<std::vector<std::string>> bounds = {
        {"2", "6"}, {"0", "4"}, {"2", "4"}, {"2", "5"}, {"1", "9"},
        {"0", "2147483647"}, {"99999999999", "99999999999"}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b[0] + " " + b[1]);
        const ProgramRun r = run_points(b[0], b[1], "0 0\n");
        EXPECT_EQ(r.exit_status, 1);
        const std::vector<std::string> lines = lines_of(r.out);
        // A single line also proves that neither the banner nor the listing was printed.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
    }
}

TEST_F(Duvex, PointFileLayout)
{
    const std::string head = banner("2", "2") + listing(space22);
    struct Row {
        const char* name;
        std::string points;
        std::vector<std::string> xy;  // x y of the result lines
    };
    // Points are read as a stream of numbers separated by white space, two per point. Line ends
    // have no meaning of their own, and the carriage return of a CRLF file counts as white space.
    const std::vector<Row> rows = {
        {"empty", "", {}},
        {"whitespace only", "  \n\n\t\n", {}},
        {"one pair", "0 0\n", {"0 0"}},
        {"last pair without newline", "0 0", {"0 0"}},
        {"second pair without newline", "0.1 0.2\n0 0", {"0.1 0.2", "0 0"}},
        {"CRLF line ends", "0.1 0.2\r\n0 0\r\n", {"0.1 0.2", "0 0"}},
        {"several on one line", "0 0 0.1 -0.2\n", {"0 0", "0.1 -0.2"}},
        {"split across lines", "0\n0\n0.1\n-0.2\n", {"0 0", "0.1 -0.2"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ProgramRun run = run_points("2", "2", r.points);
        EXPECT_EQ(run.exit_status, 0);
        // This must be an ASSERT: substr throws when its start lies beyond the end, so the output
        // has to be at least as long as head before it is cut there.
        ASSERT_EQ(run.out.substr(0, head.size()), head);
        const std::vector<std::string> results = lines_of(run.out.substr(head.size()));
        ASSERT_EQ(results.size(), r.xy.size());
        for (std::size_t k = 0; k < results.size(); ++k) {
            // The added blank ends the second number, so an expected "0 0" does not match a line
            // that starts with "0 0.1".
            EXPECT_EQ(results[k].substr(0, r.xy[k].size() + 1), r.xy[k] + " ");
            EXPECT_EQ(numbers_of(results[k]).size(), 4u) << results[k];
        }
    }
    // The two layouts of the same numbers print the same lines.
    EXPECT_EQ(run_points("2", "2", "0 0 0.1 -0.2\n").out,
              run_points("2", "2", "0\n0\n0.1\n-0.2\n").out);
}

// Outside the region, at the top of the s range (a degenerate cosine) and in a crossed
// channel the point prints x y 0 0; with an empty parameter space every point does.
TEST_F(Duvex, ZeroPoints)
{
    const std::string head = banner("2", "2") + listing(space22);
    // The complete text is compared, so a negative zero, which a stream prints as -0, would fail
    // here.
    const ProgramRun r = run_points("2", "2", "1 0\n0 1\n0.3 -1\n-4 1\n0.95 -0.95\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, head + "1 0 0 0\n0 1 0 0\n0.3 -1 0 0\n-4 1 0 0\n0.95 -0.95 0 0\n");
    // One negative bound of either kind empties the space. The point 0 0 has a non-zero amplitude
    // with bounds 2 and 2, so its zeros here come from the empty space and not from the point.
    for (const auto& b : std::vector<std::vector<std::string>>{{"-1", "2"}, {"2", "-1"}}) {
        SCOPED_TRACE(b[0] + " " + b[1]);
        const ProgramRun e = run_points(b[0], b[1], "0 0\n0.3 -0.2\n");
        EXPECT_EQ(e.exit_status, 0);
        EXPECT_EQ(e.out, banner(b[0], b[1]) + listing({}) + "0 0 0 0\n0.3 -0.2 0 0\n");
    }
}

TEST_F(Duvex, NonNumberInPointFile)
{
    const std::string head = banner("2", "2") + listing(space22);
    struct Row {
        std::string points;
        std::size_t results;
    };
    // The second field counts the complete pairs before the bad token; their results are still
    // printed although the run ends with status 1. A number must be followed by white space or the
    // end of the file: 0.2-0.3 is an error, not the two numbers 0.2 and -0.3. An odd count of
    // numbers is an error too, with or without a final line end.
    const std::vector<Row> rows = {{"0 0\n0.1 0.1\nabc 0.2\n", 2},
                                   {"x y\n", 0},
                                   {"0 0\n0.1 nan?\n", 1},
                                   {"0.1 0.1 0.2,0.2\n", 1},
                                   {"0.1 0.2 0.3", 1},
                                   {"0.1 0.2 0.3\n", 1},
                                   {"0 0 0.2-0.3 0.1\n", 1},
                                   {"0.2abc 0.1\n", 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.points);
        const ProgramRun run = run_points("2", "2", r.points);
        EXPECT_EQ(run.exit_status, 1);
        ASSERT_EQ(run.out.substr(0, head.size()), head);
        const std::vector<std::string> tail = lines_of(run.out.substr(head.size()));
        // One more line than results, for the error message that closes the output.
        ASSERT_EQ(tail.size(), r.results + 1);
        EXPECT_EQ(tail.back(), "Error Reading File: pts.txt");
        for (std::size_t k = 0; k < r.results; ++k) EXPECT_EQ(numbers_of(tail[k]).size(), 4u);
    }
}

namespace {

// The amplitude that the driver should print: the object set up with the constants of
// the programs and the coefficient table written by the fixture.
std::string expected_line(double x, double y, const param_space& table)
{
    TwobodyAmp amp;
    set_pipi_constants(amp);
    // Without a buffer, std::cout drops whatever parameterspace prints. Putting the saved buffer
    // back also clears the error state that the null buffer set.
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    amp.parameterspace(1, -1, 0, 2, 2);
    std::cout.rdbuf(saved);
    // amp_xy takes a pointer to a table that is not const, so it gets a copy and the caller's
    // table stays as it was.
    param_space copy = table;
    const std::complex<double> A =
        amp.amp_xy(x, y, 1, -1, 0, 2, 2, 0.949, 0.13957, 0.13957, 0.13498, &copy);
    // The default stream format gives six significant digits. The result is compared as text, so
    // the driver has to print in the same format.
    std::ostringstream line;
    line << x << " " << y << " " << A.real() << " " << A.imag();
    return line.str();
}

}  // namespace

// The driver hands the amplitude the programs' masses, charges and the coefficients of
// the file; doubling the file doubles every amplitude; x -> -x prints the same amplitude.
TEST_F(Duvex, ResultValues)
{
    param_space table;
    for (int I = 0; I < 3; ++I) {
        for (int L = 0; L < 3; ++L) table.a[I][L] = coefficient_values[I][L];
    }
    const std::string head = banner("2", "2") + listing(space22);
    const ProgramRun r = run_points("2", "2", "0 0\n0.3 -0.2\n-0.3 -0.2\n0.1 0.6\n");
    ASSERT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, head + expected_line(0, 0, table) + "\n" + expected_line(0.3, -0.2, table)
                         + "\n" + expected_line(-0.3, -0.2, table) + "\n"
                         + expected_line(0.1, 0.6, table) + "\n");

    const std::vector<std::string> base = lines_of(r.out.substr(head.size()));
    ASSERT_EQ(base.size(), 4u);
    const std::vector<double> plus = numbers_of(base[1]);
    const std::vector<double> minus = numbers_of(base[2]);
    // One step in the last of six digits is between 1e-6 and 1e-5 of the value, so this tolerance
    // admits at most a difference of one step.
    EXPECT_NEAR(plus[2], minus[2], 2e-6 * std::fabs(plus[2]));
    EXPECT_NEAR(plus[3], minus[3], 2e-6 * std::fabs(plus[3]));

    // All nine pairs stand on one line without a line end, unlike in coefficient_file, so this run
    // also relies on the free layout of the file.
    ASSERT_TRUE(dir.write_file(parameter_path, "a00 2 a01 0 a02 0.7 a10 0 a11 1.6 a12 0 "
                                               "a20 -0.9 a21 0 a22 0.24"));
    const ProgramRun doubled = run_points("2", "2", "0 0\n0.3 -0.2\n-0.3 -0.2\n0.1 0.6\n");
    const std::vector<std::string> twice = lines_of(doubled.out.substr(head.size()));
    ASSERT_EQ(twice.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(base[k]);
        const std::vector<double> one = numbers_of(base[k]);
        const std::vector<double> two = numbers_of(twice[k]);
        ASSERT_EQ(one.size(), 4u);
        ASSERT_EQ(two.size(), 4u);
        for (int c = 2; c < 4; ++c) {
            // Each printed number is rounded by at most 5e-6 of its value, so the two sides can
            // differ by 1e-5 in total. The loop starts at 2 to skip x and y, which do not double.
            EXPECT_NEAR(two[c], 2 * one[c], 1e-5 * std::fabs(two[c]));
            // Zeros would satisfy the doubling check without testing anything.
            EXPECT_NE(one[c], 0.0);
        }
    }
}

// The bundled sample files: the Dalitz grid runs through with the sample coefficients,
// one line per point, the corners of the square outside the region.
TEST_F(Duvex, BundledExample)
{
    const std::string sample = read_file(source_path("input_params/input_fitting_params.txt"));
    const std::string grid = read_file(source_path("examples/dalitz_points.txt"));
    // read_file returns an empty string for a file it cannot read, and an empty grid would be a
    // valid run with no results, so both are checked first.
    ASSERT_FALSE(sample.empty());
    ASSERT_FALSE(grid.empty());
    ASSERT_TRUE(dir.write_file(parameter_path, sample));
    const ProgramRun r = run_points("2", "2", grid);
    ASSERT_EQ(r.exit_status, 0);
    const std::string head = banner("2", "2") + listing(space22);
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::vector<std::string> results = lines_of(r.out.substr(head.size()));
    // 441 is 21 x 21, one line for each point of the square grid.
    EXPECT_EQ(results.size(), 441u);
    int zero = 0;
    for (const std::string& line : results) {
        const std::vector<double> v = numbers_of(line);
        ASSERT_EQ(v.size(), 4u) << line;
        EXPECT_TRUE(std::isfinite(v[2]) && std::isfinite(v[3])) << line;
        zero += v[2] == 0 && v[3] == 0;
    }
    // The grid must reach both outside and inside the region: some points give zero, but not all
    // of them.
    EXPECT_GT(zero, 0);
    EXPECT_LT(zero, 441);
    EXPECT_EQ(results.front(), "-1 -1 0 0");
    EXPECT_EQ(results.back(), "1 1 0 0");
}

namespace {

// duvex 2 2 on the bundled grid with standard output sent to target.
ProgramRun run_to(const ScratchDir& dir, StdoutTarget target)
{
    // Calls run_program directly, because the fixture's run expects no signal and an empty
    // standard error, which these targets can violate.
    RunOptions options;
    options.timeout_seconds = 300;
    options.out = target;
    return run_program(DUVEX_PATH, {"2", "2", "pts.txt"}, dir.path, options);
}

}  // namespace

// Output that cannot be delivered fails the run: one line on standard error with the
// reason, status 1; a reader that went away ends it quietly with a non-zero status
// (SIGPIPE, or status 1 when the signal is ignored).
TEST_F(Duvex, FailedWritesFailTheRun)
{
    ASSERT_TRUE(dir.write_file("pts.txt", read_file(source_path("examples/dalitz_points.txt"))));
    {
        SCOPED_TRACE("/dev/full");
        const ProgramRun r = run_to(dir, StdoutTarget::dev_full);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error writing output: No space left on device\n");
    }
    {
        SCOPED_TRACE("closed");
        // With descriptor 1 closed, a file that the program opens may receive that number. Writing
        // to a file opened for reading fails with the same error, so the expected message holds in
        // that case as well.
        const ProgramRun r = run_to(dir, StdoutTarget::closed);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error writing output: Bad file descriptor\n");
    }
    {
        SCOPED_TRACE("broken pipe");
        const ProgramRun r = run_to(dir, StdoutTarget::broken_pipe);
        // Death by SIGPIPE leaves exit_status at -1, so the check for a non-zero status below
        // holds for both permitted endings.
        EXPECT_TRUE(r.signal == SIGPIPE || r.exit_status == 1) << r.signal << " " << r.exit_status;
        EXPECT_NE(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
    }
    {
        SCOPED_TRACE("broken pipe, SIGPIPE ignored");
        const ProgramRun r = run_to(dir, StdoutTarget::broken_pipe_no_signal);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 1);
        // A lost reader gives no message, unlike the full device and the closed descriptor above.
        EXPECT_EQ(r.err, "");
    }
    // The same run to a file succeeds.
    const ProgramRun r = run_to(dir, StdoutTarget::capture);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
}

// An absurd OMP_NUM_THREADS is capped: no crash, the same output as on two threads.
TEST_F(Duvex, AbsurdThreadCountIsCapped)
{
    ASSERT_TRUE(dir.write_file("pts.txt", read_file(source_path("examples/dalitz_points.txt"))));
    // The child inherits the environment of the test process, so the variable is set here. It is
    // removed after both runs so that later tests in this process do not see it.
    setenv("OMP_NUM_THREADS", "2", 1);
    const ProgramRun two = run({"2", "2", "pts.txt"});
    setenv("OMP_NUM_THREADS", "100000", 1);
    const ProgramRun many = run({"2", "2", "pts.txt"});
    unsetenv("OMP_NUM_THREADS");
    EXPECT_EQ(two.exit_status, 0);
    EXPECT_EQ(many.exit_status, 0);
    // The text must match exactly, so neither the order of the lines nor a printed digit may
    // depend on the number of threads.
    EXPECT_EQ(many.out, two.out);
    // Guards against two runs that agree only because both were cut short.
    EXPECT_EQ(lines_of(many.out).size(), 441u + lines_of(banner("2", "2") + listing(space22)).size());
}

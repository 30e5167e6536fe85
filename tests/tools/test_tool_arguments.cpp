// Command lines the companion tools refuse: a one-line reason on standard error that
// names the program and the fault, nothing on standard output, exit status 1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"
#include "tests/tools/tool_table.h"

namespace {

struct BadCommandLine {
    const char* program;  // path of the tool
    const char* name;     // program name that the message starts with
    std::vector<std::string> args;
    const char* reason;   // fragment of the message
};

const char* const params =
    "a00 1.0\na01 0.0\na02 0.35\na10 0.0\na11 0.8\na12 0.0\na20 -0.45\na21 0.0\na22 0.12\n";

}  // namespace

TEST(ToolArguments, BadCommandLinesAreRefused)
{
    const BadCommandLine cases[] = {
        {PIPI_TABLE_PATH, "pipi_table", {"--step"}, "--step needs a value"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "abc"}, "--step needs a number, not 'abc'"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "0.01x"}, "--step needs a number"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step="}, "--step needs a number"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "nan"}, "--step needs a number"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "inf"}, "--step needs a number"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "1e999"}, "--step needs a number"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "0"}, "out of range"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "-0.1"}, "out of range"},
        {PIPI_TABLE_PATH, "pipi_table", {"--step", "2"}, "out of range"},
        {PIPI_TABLE_PATH, "pipi_table", {"--steps", "0.1"}, "unknown option '--steps'"},
        {PIPI_TABLE_PATH, "pipi_table", {"-x"}, "unknown option '-x'"},
        {PIPI_TABLE_PATH, "pipi_table", {"0.1"}, "unexpected argument '0.1'"},
        {GHAT_TABLE_PATH, "ghat_table", {}, "expected the two arguments <Imax> <Lmax>, got 0"},
        {GHAT_TABLE_PATH, "ghat_table", {"2"}, "got 1"},
        {GHAT_TABLE_PATH, "ghat_table", {"2", "2", "2"}, "got 3"},
        {GHAT_TABLE_PATH, "ghat_table", {"x", "2"}, "Imax needs an integer, not 'x'"},
        {GHAT_TABLE_PATH, "ghat_table", {"2", "1.5"}, "Lmax needs an integer, not '1.5'"},
        {GHAT_TABLE_PATH, "ghat_table", {"2x", "2"}, "Imax needs an integer"},
        {GHAT_TABLE_PATH, "ghat_table", {"-1", "2"}, "Imax -1 is out of range 0..7"},
        {GHAT_TABLE_PATH, "ghat_table", {"2", "8"}, "Lmax 8 is out of range 0..7"},
        {GHAT_TABLE_PATH, "ghat_table", {"99999999999", "2"}, "Imax needs an integer"},
        {GHAT_TABLE_PATH, "ghat_table", {"--nodes"}, "--nodes needs a value"},
        {GHAT_TABLE_PATH, "ghat_table", {"--nodes", "many", "2", "2"}, "--nodes needs an integer"},
        {GHAT_TABLE_PATH, "ghat_table", {"--nodes", "0", "2", "2"}, "out of range 1..4099"},
        {GHAT_TABLE_PATH, "ghat_table", {"--nodes", "4100", "0", "0"}, "out of range 1..4099"},
        // 601 nodes put 60 into the fit window, 65 nodes only 6 (66 nodes the 7 needed).
        {GHAT_TABLE_PATH, "ghat_table", {"--nodes", "65", "0", "0"}, "puts 6 nodes in the fit window"},
        {GHAT_TABLE_PATH, "ghat_table", {"--nodes", "4000", "2", "2"}, "dimension 20000"},
        {GHAT_TABLE_PATH, "ghat_table", {"--node", "101", "2", "2"}, "unknown option '--node'"},
        // Imax = 2, Lmax = 6: eleven channels, more than the list holds.
        {GHAT_TABLE_PATH, "ghat_table", {"2", "6"}, "more than 9 entries"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"2", "2"}, "expected the three arguments"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"2", "2", "p.txt", "q.txt"}, "got 4"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"--nodes", "60", "2", "2", "p.txt"}, "fit window"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"9", "2", "p.txt"}, "Imax 9 is out of range"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"--params"}, "--params needs a value"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"--params", "none.txt", "2", "2", "p.txt"},
         "cannot read the coefficient file 'none.txt'"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"--params", "bad.txt", "2", "2", "p.txt"},
         "cannot read the coefficient file 'bad.txt'"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"2", "2", "missing.txt"},
         "cannot open the point file 'missing.txt'"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"2", "2", "word.txt"}, "value 3 is not a number"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"2", "2", "odd.txt"}, "odd number of values"},
        // Files without an end: the reads stop at a bound.
        {DALITZ_AMPS_PATH, "dalitz_amps", {"--params", "/dev/zero", "0", "0", "p.txt"},
         "does not hold its nine labelled values within its first 1048576 bytes"},
        {DALITZ_AMPS_PATH, "dalitz_amps", {"0", "0", "/dev/zero"},
         "value 1 is longer than 1000 characters"},
        {GHAT_TABLE_PATH, "ghat_table", {"--at", "/dev/zero", "0", "0"},
         "value 1 is longer than 1000 characters"},
        // A NUL inside a number is not the end of it.
        {GHAT_TABLE_PATH, "ghat_table", {"--at", "nul.txt", "0", "0"},
         "value 2 '0.3?999' is not a finite number"},
    };
    for (const BadCommandLine& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(std::string(c.name) + line);
        ScratchDir dir;
        ASSERT_TRUE(dir.write_file("input_params/input_fitting_params.txt", params));
        ASSERT_TRUE(dir.write_file("p.txt", "0 0\n"));
        ASSERT_TRUE(dir.write_file("q.txt", "0 0\n"));
        ASSERT_TRUE(dir.write_file("bad.txt", "a00 1.0 a01 zero\n"));
        ASSERT_TRUE(dir.write_file("word.txt", "0 0 zero 1\n"));
        ASSERT_TRUE(dir.write_file("odd.txt", "0 0 0.5\n"));
        ASSERT_TRUE(dir.write_file("nul.txt", std::string("0.25 0.3\0" "999\n", 13)));
        const ProgramRun run = run_program(c.program, c.args, dir.path, 600);
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(line_count(run.err), 1) << run.err;
        EXPECT_EQ(run.err.rfind(std::string(c.name) + ": ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
}

TEST(ToolArguments, HelpIsPrintedOnStandardOutput)
{
    const struct {
        const char* program;
        const char* usage;
    } tools[] = {{PIPI_TABLE_PATH, "Usage: pipi_table [--step DS]"},
                 {GHAT_TABLE_PATH,
                  "Usage: ghat_table [--solver literal|converged] [--nodes N] [--order n] [--at S-FILE]\n"
                  "                  <Imax> <Lmax>\n"},
                 {DALITZ_AMPS_PATH,
                  "Usage: dalitz_amps [--solver literal|converged] [--nodes N] [--order n]\n"
                  "                   [--params FILE] <Imax> <Lmax> <points-file>\n"}};
    for (const auto& t : tools) {
        for (const char* flag : {"--help", "-h"}) {
            ScratchDir dir;
            const ProgramRun run = run_program(t.program, {flag}, dir.path, 60);
            EXPECT_EQ(run.exit_status, 0) << t.usage;
            EXPECT_EQ(run.err, "") << t.usage;
            EXPECT_EQ(run.out.rfind(t.usage, 0), 0u) << run.out;
        }
    }
}

// Output that cannot be written (a full device, a closed descriptor): one line
// "Error writing output: <reason>" on standard error and exit status 1, as the programs.
TEST(ToolArguments, LostOutputIsReportedInOneLine)
{
    const struct {
        const char* program;
        std::vector<std::string> args;
    } tools[] = {{PIPI_TABLE_PATH, {}},
                 {GHAT_TABLE_PATH, {"--nodes", "101", "0", "0"}},
                 {DALITZ_AMPS_PATH, {"--nodes", "101", "0", "0", "p.txt"}}};
    const struct {
        StdoutTarget target;
        const char* reason;
    } targets[] = {{StdoutTarget::dev_full, "No space left on device"},
                   {StdoutTarget::closed, "Bad file descriptor"}};
    for (const auto& t : tools) {
        for (const auto& where : targets) {
            SCOPED_TRACE(std::string(t.program) + " " + where.reason);
            ScratchDir dir;
            ASSERT_TRUE(dir.write_file("input_params/input_fitting_params.txt", params));
            ASSERT_TRUE(dir.write_file("p.txt", "0 0\n0.1 -0.2\n"));
            RunOptions o;
            o.timeout_seconds = 120;
            o.out = where.target;
            const ProgramRun run = run_program(t.program, t.args, dir.path, o);
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_EQ(run.err, std::string("Error writing output: ") + where.reason + "\n");
        }
    }
}

// The converged solver under an address-space limit too small for its system: the
// shortage is found before the solve (no stalled BLAS buffer, no uncaught bad_alloc),
// one line, exit status 1.
TEST(ToolArguments, ConvergedSolverRefusesWhatMemoryCannotHold)
{
    if (sanitized()) GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
    // OpenBLAS starts a thread per core as it loads; on a machine with many cores their
    // stacks do not fit under the limit and OpenBLAS reports that on stderr itself,
    // before the tool runs. The tool's own report is the subject here: BLAS on one thread.
    tools_lu_on_one_thread();
    for (const char* program : {GHAT_TABLE_PATH, DALITZ_AMPS_PATH}) {
        SCOPED_TRACE(program);
        ScratchDir dir;
        ASSERT_TRUE(dir.write_file("input_params/input_fitting_params.txt", params));
        ASSERT_TRUE(dir.write_file("p.txt", "0 0\n"));
        std::vector<std::string> args{"--solver", "converged", "2", "2"};
        if (std::string(program) == DALITZ_AMPS_PATH) args.push_back("p.txt");
        RunOptions o;
        o.timeout_seconds = 60;
        o.address_space_kb = 600000;
        const ProgramRun run = run_program(program, args, dir.path, o);
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.exit_status, 1) << run.err;
        EXPECT_EQ(line_count(run.err), 1) << run.err;
        EXPECT_NE(run.err.find("not enough memory"), std::string::npos) << run.err;
    }
}

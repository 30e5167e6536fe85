// Shared driver: command line, banner and the point loop on streams.
#include <climits>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"
#include "tests/twobody/stdout_capture.h"
#include "twobody/driver.h"

namespace {

bool parse(std::vector<std::string> args, std::string& points, std::string& printed)
{
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    StdoutCapture out;
    const bool ok = read_command_line(static_cast<int>(argv.size()), argv.data(), "duvex", points);
    printed = out.text();
    return ok;
}

const std::string usage =
    " \n"
    " Input Imax, Lmax. \n"
    " Usage: ./duvex <Imax>  <Lmax> <filename>. \n"
    " \n";

}  // namespace

TEST(CommandLine, LeadingIntegerParsing)
{
    struct Row {
        const char* Iarg;
        const char* Larg;
        int Imax, Lmax;
    };
    const std::vector<Row> rows = {
        {"2", "2", 2, 2},       {"2x", "3.7", 2, 3},     {"abc", "", 0, 0},
        {"-1", "-4", -1, -4},   {" 5", "+1", 5, 1},      {"0x10", "007", 0, 7},
        {"99999999999", "-99999999999", INT_MAX, INT_MIN},
        {"2147483647", "-2147483648", INT_MAX, INT_MIN},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.Iarg << " " << r.Larg);
        Imax = 111;
        Lmax = 111;
        std::string points;
        std::string printed;
        ASSERT_TRUE(parse({"duvex", r.Iarg, r.Larg, "pts.txt"}, points, printed));
        EXPECT_EQ(Imax, r.Imax);
        EXPECT_EQ(Lmax, r.Lmax);
        EXPECT_EQ(points, "pts.txt");
        EXPECT_EQ(printed, "");
    }
}

TEST(CommandLine, WrongArgumentCountPrintsUsage)
{
    const std::vector<std::vector<std::string>> calls = {
        {"duvex"}, {"duvex", "2"}, {"duvex", "2", "2"}, {"duvex", "2", "2", "p", "q"}};
    for (const auto& call : calls) {
        SCOPED_TRACE(call.size());
        std::string points;
        std::string printed;
        EXPECT_FALSE(parse(call, points, printed));
        EXPECT_EQ(printed, usage);
    }
}

TEST(Banner, FlagChargesAndBounds)
{
    Imax = 2;
    Lmax = -3;
    StdoutCapture out;
    print_banner(1, 1, -1, 0);
    EXPECT_EQ(out.text(),
              "\n"
              "****************************************************\n"
              "Inputs are: Imax=2, Lmax=-3, 3b=1, process is: pi[1]+pi[-1]+pi[0].\n"
              "****************************************************\n"
              "\n");
}

namespace {

// A stand-in amplitude that shows which (x, y) reached it.
std::complex<double> probe(double x, double y) { return {x + y, x - y}; }

struct LoopRow {
    const char* name;
    std::string text;
    std::string output;
    int status;
};

const std::vector<LoopRow> loop_rows = {
    {"empty", "", "", 0},
    {"only whitespace", " \n\t \n\n", "", 0},
    {"one pair", "0 0\n", "0 0 0 0\n", 0},
    {"last pair without newline", "0 0", "", 0},
    {"second pair without newline", "1 2\n3 4", "1 2 3 -1\n", 0},
    {"last pair with trailing blank", "1 2 ", "1 2 3 -1\n", 0},
    {"two pairs on one line", "0 0 0.1 -0.2\n", "0 0 0 0\n0.1 -0.2 -0.1 0.3\n", 0},
    {"pair split across lines", "0.5\n\n0.25\n", "0.5 0.25 0.75 0.25\n", 0},
    {"odd count: lone x ignored", "1 2\n3\n", "1 2 3 -1\n", 0},
    {"six significant digits", "0.123456789 -1e-7\n",
     "0.123457 -1e-07 0.123457 0.123457\n", 0},
    {"word after a pair", "1 2\nabc 3\n", "1 2 3 -1\nError Reading File: pts.txt\n", 1},
    {"word in place of y", "1 abc\n", "Error Reading File: pts.txt\n", 1},
    {"word at the start", "x 1 2\n", "Error Reading File: pts.txt\n", 1},
    {"number glued to a word", "1 2x 3\n", "1 2 3 -1\nError Reading File: pts.txt\n", 1},
    {"comma separator", "1,2\n", "Error Reading File: pts.txt\n", 1},
    {"lone sign at the end", "1 2\n3 -", "1 2 3 -1\nError Reading File: pts.txt\n", 1},
    {"number out of range", "1e999 0\n", "Error Reading File: pts.txt\n", 1},
};

}  // namespace

TEST(PointLoop, StreamTable)
{
    for (const LoopRow& r : loop_rows) {
        SCOPED_TRACE(r.name);
        std::istringstream in(r.text);
        std::ostringstream out;
        const int status = run_point_loop(in, "pts.txt", probe, out);
        EXPECT_EQ(out.str(), r.output);
        EXPECT_EQ(status, r.status);
    }
}

TEST(PointLoop, FileOpening)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("pts.txt", "0.5 0.5\n"));
    ASSERT_TRUE(dir.make_dir("folder"));
    {
        StdoutCapture out;
        EXPECT_EQ(run_point_loop(dir.file("pts.txt"), probe), 0);
        EXPECT_EQ(out.text(), "0.5 0.5 1 0\n");
    }
    for (const std::string& name : {dir.file("missing.txt"), dir.file("folder")}) {
        SCOPED_TRACE(name);
        StdoutCapture out;
        EXPECT_EQ(run_point_loop(name, probe), 1);
        EXPECT_EQ(out.text(), "Error Opening File: " + name + "\n");
    }
}

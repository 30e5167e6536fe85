// The programs' command line (bounds Imax, Lmax and the point file) and banner.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/command_line.h"
#include "tests/twobody/stdout_capture.h"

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

// A bound is an integer as a whole (sign allowed, values beyond int clamped); anything
// else is a usage error that leaves Imax, Lmax alone.
TEST(CommandLine, BoundsMustBeIntegers)
{
    struct Row {
        const char* Iarg;
        const char* Larg;
        bool accepted;
        int Imax, Lmax;
    };
    const std::vector<Row> rows = {
        {"2", "2", true, 2, 2},
        {"-1", "-4", true, -1, -4},
        {"+5", "007", true, 5, 7},
        {"0", "-0", true, 0, 0},
        {"99999999999", "-99999999999", true, INT_MAX, INT_MIN},
        {"2147483647", "-2147483648", true, INT_MAX, INT_MIN},
        {"99999999999999999999999", "0", true, INT_MAX, 0},
        {"abc", "2", false, 0, 0},
        {"2", "abc", false, 0, 0},
        {"2x", "2", false, 0, 0},
        {"2", "2.5", false, 0, 0},
        {"", "2", false, 0, 0},
        {"2", "", false, 0, 0},
        {" 5", "1", false, 0, 0},
        {"5 ", "1", false, 0, 0},
        {"-", "1", false, 0, 0},
        {"+", "1", false, 0, 0},
        {"0x10", "1", false, 0, 0},
        {"1e1", "1", false, 0, 0},
        {"--1", "1", false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "'" << r.Iarg << "' '" << r.Larg << "'");
        Imax = 111;
        Lmax = 111;
        std::string points = "untouched";
        std::string printed;
        EXPECT_EQ(parse({"duvex", r.Iarg, r.Larg, "pts.txt"}, points, printed), r.accepted);
        if (r.accepted) {
            EXPECT_EQ(Imax, r.Imax);
            EXPECT_EQ(Lmax, r.Lmax);
            EXPECT_EQ(points, "pts.txt");
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_EQ(Imax, 111);
            EXPECT_EQ(Lmax, 111);
            EXPECT_EQ(printed, usage);
        }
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

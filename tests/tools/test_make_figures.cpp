// scripts/make_figures.sh on a reduced grid: every figure is written as a PNG of the
// size the script states; bad command lines are refused.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"

namespace {

// Big-endian 32-bit number at offset k.
unsigned long be32(const std::string& bytes, std::size_t k)
{
    unsigned long v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[k + i]);
    return v;
}

ProgramRun run_script(const std::vector<std::string>& args, const std::string& workdir)
{
    std::vector<std::string> full = {source_path("scripts/make_figures.sh")};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("/bin/bash", full, workdir, 1800);
}

}  // namespace

TEST(MakeFigures, EveryFigureIsAPngOfItsSize)
{
    if (sanitized()) GTEST_SKIP() << "needs gnuplot; run without the sanitizers";
    ScratchDir dir;
    // The tools of this build, and a coarser Dalitz grid than the default 0.01.
    setenv("PIPIDECAY_BIN_DIR", TOOLS_BIN_DIR, 1);
    setenv("PIPIDECAY_FIGURE_SPACING", "0.04", 1);
    const ProgramRun run = run_script({"figures", "--nodes", "101"}, dir.path);
    unsetenv("PIPIDECAY_BIN_DIR");
    unsetenv("PIPIDECAY_FIGURE_SPACING");
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

    const struct {
        const char* name;
        unsigned long width;
        unsigned long height;
    } figures[] = {{"dalitz_duvex.png", 720, 600}, {"dalitz_trivex.png", 720, 600},
                   {"dalitz_ratio.png", 720, 600}, {"phase_shifts.png", 720, 480},
                   {"ghat_abs.png", 720, 480},     {"ghat_arg.png", 720, 480}};
    const std::string signature = "\x89PNG\r\n\x1a\n";
    for (const auto& f : figures) {
        SCOPED_TRACE(f.name);
        const std::string bytes = read_file(dir.file(std::string("figures/") + f.name));
        ASSERT_GE(bytes.size(), 33u);
        EXPECT_EQ(bytes.substr(0, 8), signature);
        // First chunk: length 13, type IHDR, then width and height.
        EXPECT_EQ(be32(bytes, 8), 13u);
        EXPECT_EQ(bytes.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(bytes, 16), f.width);
        EXPECT_EQ(be32(bytes, 20), f.height);
        // Axes, labels and curves, not an empty canvas (a blank 720x480 PNG is ~2 kB).
        EXPECT_GT(bytes.size(), 8000u);
        EXPECT_NE(run.out.find(f.name), std::string::npos) << run.out;
    }
}

// Folder names are passed to gnuplot as data: a name built to close gnuplot's quotes
// and run a command (and names with a newline, a double quote, a backslash) leaves no
// file behind and gets its figures.
TEST(MakeFigures, HostileFolderNamesRunNoCode)
{
    if (sanitized()) GTEST_SKIP() << "needs gnuplot; run without the sanitizers";
    const std::string marker = "pwned-" + std::to_string(getpid());
    const std::vector<std::string> names = {
        "x'; system('touch " + marker + "'); y='",
        "a\nsystem('touch " + marker + "')\nb='",
        "q\"; system(\"touch " + marker + "\"); \\'",
    };
    setenv("PIPIDECAY_BIN_DIR", TOOLS_BIN_DIR, 1);
    setenv("PIPIDECAY_FIGURE_SPACING", "0.1", 1);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const ProgramRun run = run_script({name, "--nodes", "66"}, dir.path);
        EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
        for (const std::string& where : {dir.path, source_path(""), dir.file(name), std::string(".")}) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(where) / marker)) << where;
        }
        const std::string png = read_file(dir.file(name + "/phase_shifts.png"));
        EXPECT_EQ(png.substr(0, 4), "\x89PNG");
        EXPECT_EQ(read_file(dir.file(name + "/ghat_arg.png")).substr(0, 4), "\x89PNG");
        EXPECT_EQ(read_file(dir.file(name + "/dalitz_ratio.png")).substr(0, 4), "\x89PNG");
    }
    unsetenv("PIPIDECAY_BIN_DIR");
    unsetenv("PIPIDECAY_FIGURE_SPACING");
}

TEST(MakeFigures, BadCommandLinesAreRefused)
{
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "Usage: bash scripts/make_figures.sh <output-folder> [--nodes N]"},
        {{"out", "--nodes"}, "--nodes needs a value"},
        {{"out", "--nodes", "many"}, "--nodes needs an integer, not 'many'"},
        {{"out", "--colour"}, "unknown option '--colour'"},
        {{"out", "other"}, "more than one output folder"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const ProgramRun run = run_script(c.args, dir.path);
        EXPECT_EQ(run.exit_status, 1) << c.reason;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.reason;
    }
}

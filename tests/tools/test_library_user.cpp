// The core as an installed CMake package: install this build into a scratch prefix,
// configure and build examples/library_user against it, run it on a reduced grid and
// compare its amplitudes with the same precomputation done in this process.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"
#include "threebody/threebody_amp.h"
#include "tools/threebody_setup.h"
#include "twobody/param_space.h"

namespace {

bool sanitized()
{
    const char* flag = std::getenv("PIPIDECAY_SANITIZED");
    return flag != nullptr && std::string(flag) == "1";
}

// Configure, build or install step; fails the test with its output.
void run_step(const std::vector<std::string>& args, const std::string& workdir)
{
    const ProgramRun run = run_program(CMAKE_PATH, args, workdir, 1800);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    ASSERT_EQ(run.exit_status, 0) << "cmake" << line << "\n" << run.out << run.err;
}

}  // namespace

TEST(LibraryUser, BuildsAndRunsAgainstTheInstalledPackage)
{
    if (sanitized()) GTEST_SKIP() << "builds a separate project; run without the sanitizers";
    ScratchDir dir;
    const std::string prefix = dir.file("prefix");
    ASSERT_NO_FATAL_FAILURE(
        run_step({"--install", BINARY_DIR, "--prefix", prefix, "--component", "dev"}, dir.path));
    // What a user's project finds there.
    for (const char* f : {"lib/cmake/pipidecay/pipidecayConfig.cmake",
                          "lib/cmake/pipidecay/pipidecayConfigVersion.cmake",
                          "lib/cmake/pipidecay/pipidecayTargets.cmake",
                          "include/pipidecay/threebody/threebody_amp.h",
                          "include/pipidecay/threebody/solver_fast.h",
                          "include/pipidecay/pipi/pipi_amp.h",
                          "include/pipidecay/numerics/basic_funcs.h",
                          "lib/libthreebody_core.a", "lib/libbasic_funcs.a"}) {
        EXPECT_NE(read_file(dir.file(std::string("prefix/") + f)), "") << f;
    }

    ASSERT_NO_FATAL_FAILURE(run_step({"-S", source_path("examples/library_user"), "-B",
                                      dir.file("build"), "-DCMAKE_PREFIX_PATH=" + prefix,
                                      "-DCMAKE_BUILD_TYPE=Release",
                                      std::string("-DCMAKE_CXX_COMPILER=") + CXX_COMPILER},
                                     dir.path));
    ASSERT_NO_FATAL_FAILURE(run_step({"--build", dir.file("build")}, dir.path));

    const ProgramRun run = run_program(dir.file("build/library_user"), {"101"}, dir.path, 1800);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

    // Its coefficients and points, and the same precomputation on 101 nodes here.
    param3b_space a;
    a.a[0][0] = 1.0;
    a.a[0][2] = -0.2;
    a.a[1][1] = 0.6;
    a.a[2][0] = -0.35;
    a.a[2][2] = 0.05;
    static ThreebodyAmp amp;
    ASSERT_EQ(precompute_threebody(amp, 2, 2, 101), 0);

    std::istringstream out(run.out);
    std::string line;
    int points = 0;
    while (std::getline(out, line)) {
        std::istringstream words(line);
        double x, y, re, im;
        std::string rest;
        if (!(words >> x >> y >> re >> im) || (words >> rest)) continue;
        const std::complex<double> A = amp.amp_xy_3b(x, y, 1, -1, 0, 2, 2, 0.949, 0.13957,
                                                     0.13957, 0.13498, &a);
        EXPECT_NEAR(re, A.real(), 1e-10 * std::abs(A) + 1e-300) << "point " << x << " " << y;
        EXPECT_NEAR(im, A.imag(), 1e-10 * std::abs(A) + 1e-300) << "point " << x << " " << y;
        EXPECT_GT(std::abs(A), 0.0) << "point " << x << " " << y << " lies in the region";
        ++points;
    }
    EXPECT_EQ(points, 4) << run.out;
}

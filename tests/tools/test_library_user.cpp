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
#include "tests/tools/installed_package.h"
#include "threebody/threebody_amp.h"
#include "tools/threebody_setup.h"
#include "twobody/param_space.h"

TEST(LibraryUser, BuildsAndRunsAgainstTheInstalledPackage)
{
    if (sanitized()) GTEST_SKIP() << "builds a separate project; run without the sanitizers";
    ScratchDir dir;
    // What a user's project finds there.
    ASSERT_NO_FATAL_FAILURE(install_and_build(
        dir, "examples/library_user",
        {"lib/cmake/pipidecay/pipidecayConfig.cmake",
         "lib/cmake/pipidecay/pipidecayConfigVersion.cmake",
         "lib/cmake/pipidecay/pipidecayTargets.cmake",
         "include/pipidecay/threebody/threebody_amp.h", "include/pipidecay/threebody/solver_fast.h",
         "include/pipidecay/pipi/pipi_amp.h", "include/pipidecay/numerics/basic_funcs.h",
         "lib/libthreebody_core.a", "lib/libbasic_funcs.a"}));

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

// The model object as an installed CMake package: install this build into a scratch
// prefix, configure and build examples/model_user against it, run it on a reduced grid
// and compare its numbers with the same model built in this process.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/model.h"
#include "tests/e2e/run_program.h"
#include "tests/tools/installed_package.h"

TEST(ModelUser, BuildsAndRunsAgainstTheInstalledPackage)
{
    if (sanitized()) GTEST_SKIP() << "builds a separate project; run without the sanitizers";
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(install_and_build(
        dir, "examples/model_user", {"include/pipidecay/model/model.h", "lib/libmodel_core.a"}));

    const ProgramRun bad = run_program(dir.file("build/model_user"), {"3"}, dir.path, 600);
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.err.find("fit window"), std::string::npos) << bad.err;

    const ProgramRun run = run_program(dir.file("build/model_user"), {"101"}, dir.path, 1800);
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

    // Its coefficients and the same model here; the numbers are printed to 17 digits, so
    // they read back as the same doubles.
    pipidecay::ModelOptions options;
    options.nodes = 101;
    const pipidecay::Model model(options);
    std::map<std::pair<int, int>, double> own{{{0, 0}, 1.0}, {{0, 2}, -0.2}, {{1, 1}, 0.6},
                                              {{2, 0}, -0.35}, {{2, 2}, 0.05}};
    const std::vector<double> coefficients = model.coefficients(own);

    std::istringstream out(run.out);
    std::string line;
    int points = 0;
    while (std::getline(out, line)) {
        std::istringstream words(line);
        double x, y, re, im, size;
        std::string rest;
        if (!(words >> x >> y >> re >> im >> size) || (words >> rest)) continue;
        const std::complex<double> A = model.amplitude(x, y, coefficients);
        EXPECT_EQ(re, A.real()) << "point " << x << " " << y;
        EXPECT_EQ(im, A.imag()) << "point " << x << " " << y;
        double expected_size = 0;
        for (const std::complex<double>& b : model.basis(x, y)) expected_size += std::norm(b);
        EXPECT_EQ(size, expected_size) << "point " << x << " " << y;
        EXPECT_GT(std::abs(A), 0.0) << "point " << x << " " << y << " lies in the region";
        ++points;
    }
    EXPECT_EQ(points, 4) << run.out;
}

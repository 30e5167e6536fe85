// The programs' driver code as an installed CMake package: install this build into a
// scratch prefix, build a program on pipidecay::program_driver that includes the headers
// at their former twobody/ paths, and run it on a point file, a missing file and a wrong
// command line.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"
#include "tests/tools/installed_package.h"

TEST(DriverUser, BuildsAndRunsAgainstTheInstalledPackage)
{
    if (sanitized()) GTEST_SKIP() << "builds a separate project; run without the sanitizers";
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(install_and_build(
        dir, "tests/tools/driver_user",
        {"include/pipidecay/programs/command_line.h", "include/pipidecay/programs/point_loop.h",
         "include/pipidecay/programs/finish_output.h", "include/pipidecay/text/number_text.h",
         "include/pipidecay/text/text_file.h", "include/pipidecay/twobody/driver.h",
         "include/pipidecay/twobody/number_text.h", "include/pipidecay/twobody/text_file.h",
         "lib/libprogram_driver.a", "lib/libtext_io.a"}));
    // The driver code is not part of the two-body library any more.
    EXPECT_EQ(read_file(dir.file("prefix/include/pipidecay/twobody/point_loop.h")), "");

    const std::string program = dir.file("build/driver_user");
    ASSERT_TRUE(dir.write_file("pts.txt", "0.5 0.25\n-0.1 1e-7\n"));
    const ProgramRun run = run_program(program, {"2", "3", "pts.txt"}, dir.path, 60);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "bounds 3.5 3.5\n0.5 0.25 0.75 0.25\n-0.1 1e-07 -0.0999999 -0.1\n");

    const ProgramRun missing = run_program(program, {"2", "3", "none.txt"}, dir.path, 60);
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_EQ(missing.out, "bounds 3.5 3.5\nError Opening File: none.txt\n");

    const ProgramRun usage = run_program(program, {"2", "x", "pts.txt"}, dir.path, 60);
    EXPECT_EQ(usage.exit_status, 1);
    EXPECT_EQ(usage.out,
              " \n Input Imax, Lmax. \n Usage: ./driver_user <Imax>  <Lmax> <filename>. \n \n");
}

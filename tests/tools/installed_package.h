// Building an example project against this build installed into a scratch prefix, for
// the tests of the installed CMake package (CMAKE_PATH, BINARY_DIR and CXX_COMPILER are
// defined by the test targets).
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/run_program.h"

// Configure, build or install step; fails the test with its output.
inline void run_step(const std::vector<std::string>& args, const std::string& workdir)
{
    const ProgramRun run = run_program(CMAKE_PATH, args, workdir, 1800);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    ASSERT_EQ(run.exit_status, 0) << "cmake" << line << "\n" << run.out << run.err;
}

// Installs the dev component into dir/prefix (the files listed must be there), then
// configures and builds the project in the source folder project (relative to the
// source root, e.g. examples/model_user) against it in dir/build.
inline void install_and_build(const ScratchDir& dir, const std::string& project,
                              const std::vector<std::string>& installed)
{
    const std::string prefix = dir.file("prefix");
    ASSERT_NO_FATAL_FAILURE(
        run_step({"--install", BINARY_DIR, "--prefix", prefix, "--component", "dev"}, dir.path));
    for (const std::string& f : installed) {
        EXPECT_NE(read_file(dir.file("prefix/" + f)), "") << f;
    }
    ASSERT_NO_FATAL_FAILURE(run_step({"-S", source_path(project), "-B",
                                      dir.file("build"), "-DCMAKE_PREFIX_PATH=" + prefix,
                                      "-DCMAKE_BUILD_TYPE=Release",
                                      std::string("-DCMAKE_CXX_COMPILER=") + CXX_COMPILER},
                                     dir.path));
    ASSERT_NO_FATAL_FAILURE(run_step({"--build", dir.file("build")}, dir.path));
}

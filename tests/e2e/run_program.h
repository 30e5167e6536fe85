// Running a program under test in a scratch working directory, for end-to-end tests.
//
//   ScratchDir dir;
//   dir.write_file("input_params/input_fitting_params.txt", "a00 1 ...");
//   dir.write_file("points.txt", "0 0\n");
//   ProgramRun run = run_program(DUVEX_PATH, {"2", "2", "points.txt"}, dir.path);
//   EXPECT_EQ(run.exit_status, 0);  EXPECT_EQ(run.out, "...");
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

// A fresh empty directory under $TMPDIR (or /tmp), removed with all its contents when
// the object goes away. path is empty when the directory could not be made.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path;  // absolute path of the directory

    // Absolute path of rel inside the directory.
    std::string file(const std::string& rel) const;
    // Writes contents to rel (parent folders are created); false on failure.
    bool write_file(const std::string& rel, const std::string& contents) const;
    // Creates the folder rel (and its parents); false on failure.
    bool make_dir(const std::string& rel) const;
};

// Outcome of one program run.
struct ProgramRun {
    int exit_status = -1;  // exit status; -1 when the program did not exit normally
    int signal = 0;        // signal that ended the program, 0 after a normal exit
    bool started = false;  // false when no process could be started (a program that
                           // cannot be executed exits with status 127)
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

// Runs program (a path; relative to the caller's working directory) with the given
// arguments in the working directory workdir, standard input from /dev/null. When
// timeout_seconds > 0 a run that lasts longer is ended by SIGALRM (a guard against hangs,
// not a speed check; signal is then SIGALRM).
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, unsigned timeout_seconds = 0);

// Where a run's standard output goes, for the tests of failed writes.
enum class StdoutTarget {
    capture,            // a file, read back into ProgramRun::out
    dev_full,           // /dev/full: every write fails with ENOSPC
    closed,             // descriptor 1 closed
    broken_pipe,        // a pipe whose reading end is closed (SIGPIPE as inherited)
    broken_pipe_no_signal,  // the same with SIGPIPE ignored: writes fail with EPIPE
};

struct RunOptions {
    unsigned timeout_seconds = 0;
    StdoutTarget out = StdoutTarget::capture;
    unsigned long address_space_kb = 0;  // RLIMIT_AS of the run (ulimit -v); 0: none
};

// run_program with a choice of standard output and an address-space limit.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, const RunOptions& options);

// Whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Path of rel in the source tree: $PIPIDECAY_SOURCE_DIR (set for every registered test)
// joined with rel; rel alone when the variable is not set.
std::string source_path(const std::string& rel);

// True in the sanitizer build of the CI (PIPIDECAY_SANITIZED=1), where runs that need
// an address-space limit, a separate project or long solves are skipped.
inline bool sanitized()
{
    const char* flag = std::getenv("PIPIDECAY_SANITIZED");
    return flag != nullptr && std::string(flag) == "1";
}

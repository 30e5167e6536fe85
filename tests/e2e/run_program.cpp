/*
 * Runs a program in a child process and reports how it ended and what it wrote, with the scratch
 * folders and file helpers such runs need. The child points descriptors 0, 1 and 2 at their
 * targets, applies the limits, enters the working directory and executes the program. The parent
 * waits for it to end, decodes the status, then reads the two capture files and removes their
 * folder. Captures live in a folder of their own, so they do not mix with the files of the working
 * directory. Failures show as empty strings, false or the default values of ProgramRun.
 */
#include "tests/e2e/run_program.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A new directory from a mkdtemp template under the temporary folder; empty on failure.
std::string make_temp_dir(const char* stem)
{
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(stem) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X in place, so pattern holds the real directory
    // name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

}  // namespace

ScratchDir::ScratchDir() : path(make_temp_dir("pipidecay-e2e-")) {}

ScratchDir::~ScratchDir()
{
    // An empty path means the constructor made no directory, so there is nothing to remove.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string ScratchDir::file(const std::string& rel) const
{
    return (fs::path(path) / rel).string();
}

bool ScratchDir::write_file(const std::string& rel, const std::string& contents) const
{
    const fs::path target = fs::path(path) / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary);
    out << contents;
    // Closing first flushes the buffer, so an error that appears only at the flush is seen by
    // fail(). A parent folder that could not be made shows up here too, as a failed open.
    out.close();
    return !out.fail();
}

bool ScratchDir::make_dir(const std::string& rel) const
{
    std::error_code ec;
    fs::create_directories(fs::path(path) / rel, ec);
    return !ec;
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, unsigned timeout_seconds)
{
    RunOptions options;
    options.timeout_seconds = timeout_seconds;
    return run_program(program, args, workdir, options);
}

// fork, redirect the standard streams to capture files in a private folder (or standard
// output where the options say), set the limit, chdir, exec.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, const RunOptions& options)
{
    ProgramRun run;
    std::error_code ec;
    // Resolved before the fork, because the child changes to workdir before execv and a relative
    // path would then be looked up there.
    const std::string exe = fs::absolute(program, ec).string();
    const std::string capture = make_temp_dir("pipidecay-capture-");
    if (capture.empty()) return run;
    const std::string out_path = capture + "/stdout";
    const std::string err_path = capture + "/stderr";

    std::vector<std::string> argv_text;
    argv_text.push_back(exe);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv_ptr;
    // The pointers refer into argv_text, which must not change from here until execv.
    for (std::string& a : argv_text) argv_ptr.push_back(a.data());
    argv_ptr.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open("/dev/null", O_RDONLY);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int out_fd = -1;
        switch (options.out) {
        case StdoutTarget::capture:
            out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
        case StdoutTarget::dev_full:
            out_fd = open("/dev/full", O_WRONLY);
            break;
        case StdoutTarget::closed:
            // -2 asks for a closed descriptor 1, while -1 stands for a failed open and ends the
            // child with 127.
            out_fd = -2;
            break;
        case StdoutTarget::broken_pipe:
        case StdoutTarget::broken_pipe_no_signal: {
            int p[2];
            if (pipe(p) != 0) _exit(127);
            // The pipe is created after the fork, so the parent holds no copy and this close
            // leaves it without a reader.
            close(p[0]);
            out_fd = p[1];
            signal(SIGPIPE, options.out == StdoutTarget::broken_pipe ? SIG_DFL : SIG_IGN);
            break;
        }
        }
        if (in_fd < 0 || err_fd < 0 || out_fd == -1) _exit(127);
        dup2(in_fd, 0);
        dup2(err_fd, 2);
        if (out_fd >= 0) {
            dup2(out_fd, 1);
        } else {
            close(1);
        }
        if (options.address_space_kb > 0) {
            struct rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(options.address_space_kb) * 1024;
            limit.rlim_max = limit.rlim_cur;
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        if (chdir(workdir.c_str()) != 0) _exit(127);
        // A pending alarm survives execv, so it limits the program itself.
        if (options.timeout_seconds > 0) alarm(options.timeout_seconds);
        execv(exe.c_str(), argv_ptr.data());
        _exit(127);
    }
    if (pid > 0) {
        int status = 0;
        bool waited = true;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                waited = false;
                break;
            }
        }
        run.started = waited;
        // Only one of the two branches applies: a run killed by a signal keeps exit_status -1.
        if (waited && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
        if (waited && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        // For targets other than capture this file was never created, and run.out stays empty.
        run.out = read_file(out_path);
        run.err = read_file(err_path);
    }
    fs::remove_all(capture, ec);
    return run;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string source_path(const std::string& rel)
{
    const char* root = std::getenv("PIPIDECAY_SOURCE_DIR");
    if (root == nullptr || *root == '\0') return rel;
    return (fs::path(root) / rel).string();
}

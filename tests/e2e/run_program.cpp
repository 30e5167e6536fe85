#include "tests/e2e/run_program.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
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
    if (mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

}  // namespace

ScratchDir::ScratchDir() : path(make_temp_dir("pipidecay-e2e-")) {}

ScratchDir::~ScratchDir()
{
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
    out.close();
    return !out.fail();
}

bool ScratchDir::make_dir(const std::string& rel) const
{
    std::error_code ec;
    fs::create_directories(fs::path(path) / rel, ec);
    return !ec;
}

// fork, redirect the standard streams to capture files in a private folder, chdir, exec.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workdir, unsigned timeout_seconds)
{
    ProgramRun run;
    std::error_code ec;
    const std::string exe = fs::absolute(program, ec).string();
    const std::string capture = make_temp_dir("pipidecay-capture-");
    if (capture.empty()) return run;
    const std::string out_path = capture + "/stdout";
    const std::string err_path = capture + "/stderr";

    std::vector<std::string> argv_text;
    argv_text.push_back(exe);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv_ptr;
    for (std::string& a : argv_text) argv_ptr.push_back(a.data());
    argv_ptr.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (chdir(workdir.c_str()) != 0) _exit(127);
        if (timeout_seconds > 0) alarm(timeout_seconds);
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
        if (waited && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
        if (waited && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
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

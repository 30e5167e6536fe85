// scripts/deps.sh with stand-ins for dpkg-query, id and apt-get on PATH: it waits while
// another apt or dpkg holds the lock (one message, retries, a timeout) and passes other
// failures on at once.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/program_output.h"
#include "tests/e2e/run_program.h"

namespace {

// The constructor puts this text between single quotes in the generated script, so a message must
// not contain a single quote itself.
const char* const lock_message =
    "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)";

// A folder of stand-in commands: every package missing, root, and an apt-get that
// fails with message for its first fails calls (all calls when fails < 0), logging its
// arguments one call per line.
struct FakeSystem {
    ScratchDir dir;
    FakeSystem(int fails, const std::string& message, int uid = 0)
    {
        write_tool("dpkg-query", "exit 1\n");
        write_tool("id", "echo " + std::to_string(uid) + "\n");
        // Each call is a new process, so the count is kept in a file. With fails = 2, calls 1 and
        // 2 print message to stderr and exit 100; call 3 and later exit 0, whatever their
        // arguments.
        write_tool("apt-get",
                   "n=$(cat \"" + dir.file("count") + "\" 2>/dev/null || echo 0)\n"
                   "n=$((n + 1)); echo $n > \"" + dir.file("count") + "\"\n"
                   "echo \"$*\" >> \"" + dir.file("calls") + "\"\n"
                   "if [ " + std::to_string(fails) + " -lt 0 ] || [ $n -le " +
                       std::to_string(fails) + " ]; then\n"
                   "  echo '" + message + "' >&2; exit 100\nfi\nexit 0\n");
    }
    // Returns void because ASSERT_TRUE leaves the function with a plain return, which a
    // constructor or a function with a result cannot use.
    void write_tool(const std::string& name, const std::string& body)
    {
        ASSERT_TRUE(dir.write_file("bin/" + name, "#!/bin/bash\n" + body));
        chmod(dir.file("bin/" + name).c_str(), 0755);
    }
    ProgramRun run(const std::string& wait, const std::string& retry)
    {
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (dir.file("bin") + ":" + old_path).c_str(), 1);
        setenv("PIPIDECAY_APT_WAIT", wait.c_str(), 1);
        setenv("PIPIDECAY_APT_RETRY", retry.c_str(), 1);
        ProgramRun r = run_program("/bin/bash", {source_path("scripts/deps.sh"), "somepkg"},
                                   dir.path, 120);
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("PIPIDECAY_APT_WAIT");
        unsetenv("PIPIDECAY_APT_RETRY");
        return r;
    }
    std::vector<std::string> calls() const { return lines_of(read_file(dir.file("calls"))); }
};

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t k = text.find(part); k != std::string::npos; k = text.find(part, k + 1)) ++n;
    return n;
}

}  // namespace

TEST(DepsScript, WaitsForABusyPackageManager)
{
    FakeSystem fake(2, lock_message);
    const ProgramRun r = fake.run("60", "0.1");
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "Waiting for another apt or dpkg to finish"), 1u) << r.out;
    EXPECT_NE(r.out.find("lock-frontend"), std::string::npos) << r.out;
    const std::vector<std::string> calls = fake.calls();
    // Fatal, since calls[2] and calls[3] are read below. The counter runs on from update to
    // install, so install is call 4 and meets no lock.
    ASSERT_EQ(calls.size(), 4u);  // update: locked, locked, done; install: done
    for (const std::string& c : calls) {
        EXPECT_NE(c.find("-o DPkg::Lock::Timeout="), std::string::npos) << c;
    }
    EXPECT_NE(calls[2].find("update"), std::string::npos);
    EXPECT_NE(calls[3].find("install -y -qq"), std::string::npos) << calls[3];
    EXPECT_NE(calls[3].find(" somepkg"), std::string::npos) << calls[3];
}

TEST(DepsScript, GivesUpAfterTheTimeout)
{
    FakeSystem fake(-1, lock_message);
    const ProgramRun r = fake.run("3", "0.2");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("still locked by another process after 3 s"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Waiting for another apt or dpkg to finish"), std::string::npos) << r.out;
    // Two calls prove at least one retry. A 3 s wait with 0.2 s pauses gives about 15 tries, so
    // more than 30 would mean the pauses are not kept.
    EXPECT_GE(fake.calls().size(), 2u);
    EXPECT_LE(fake.calls().size(), 30u);
}

TEST(DepsScript, OtherFailuresAreNotRetried)
{
    FakeSystem fake(-1, "E: Unable to locate package somepkg");
    const ProgramRun r = fake.run("60", "0.1");
    EXPECT_EQ(r.exit_status, 100);
    EXPECT_NE(r.err.find("Unable to locate package"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Waiting"), std::string::npos) << r.out;
    EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(DepsScript, WithoutRootPrintsTheCommand)
{
    // With fails = 0 apt-get would succeed and still log its call, so the empty log below shows it
    // was never started.
    FakeSystem fake(0, "", 1000);
    const ProgramRun r = fake.run("60", "0.1");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("apt-get install -y"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("somepkg"), std::string::npos) << r.out;
    EXPECT_TRUE(fake.calls().empty());
}

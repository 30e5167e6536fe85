// Thread counts from the machine: the plan's rule, the environment values, the cgroup
// CPU quota (v2 and v1 files in a scratch tree), the running tasks of /proc/loadavg.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "numerics/threads.h"

namespace fs = std::filesystem;

// Pins the rule of plan_threads row by row. Without requests, omp is the smaller of mask and
// quota, loop is omp minus the busy CPUs but at least 1, and blas follows omp up to 8. So 15 CPUs
// with 10 busy give 15, 5 and 8.
TEST(ThreadPlan, RuleTable)
{
    struct Row {
        const char* name;
        ThreadInputs in;
        int omp, loop, blas;
    };
    // Zero stands for "not given" in the quota and the two requests, and for an idle machine in
    // busy. All five arguments are plain ints, so a swapped pair still compiles; the order is
    // mask, quota, OMP request, BLAS request, busy.
    auto inputs = [](int affinity, int quota, int omp, int blas, int busy) {
        ThreadInputs in;
        in.affinity_cpus = affinity;
        in.quota_cpus = quota;
        in.omp_request = omp;
        in.blas_request = blas;
        in.busy_cpus = busy;
        return in;
    };
    // An OMP request overrides both quota and load for omp and loop, yet is still capped at the
    // mask. The default blas keeps to the quota even then: mask 16, quota 2 and request 8 give 8,
    // 8 and 2. Only an explicit BLAS request goes past 8, as in the row with 12.
    const std::vector<Row> rows = {
        {"idle 15-core machine", inputs(15, 0, 0, 0, 0), 15, 15, 8},
        {"idle 4-core machine", inputs(4, 0, 0, 0, 0), 4, 4, 4},
        {"one core", inputs(1, 0, 0, 0, 0), 1, 1, 1},
        {"2-core cgroup quota on 64 CPUs", inputs(64, 2, 0, 0, 0), 2, 2, 2},
        {"quota above the mask", inputs(4, 16, 0, 0, 0), 4, 4, 4},
        {"busy machine: the loop on the idle CPUs, the LU not by load", inputs(15, 0, 0, 0, 10), 15, 5, 8},
        {"fully busy machine: one loop thread", inputs(15, 0, 0, 0, 40), 15, 1, 8},
        {"busy as many as CPUs", inputs(15, 0, 0, 0, 15), 15, 1, 8},
        {"busy 4-core machine", inputs(4, 0, 0, 0, 9), 4, 1, 4},
        {"OMP_NUM_THREADS wins", inputs(15, 0, 3, 0, 0), 3, 3, 3},
        {"OMP_NUM_THREADS wins on a busy machine", inputs(15, 0, 6, 0, 12), 6, 6, 6},
        {"OMP_NUM_THREADS above the quota", inputs(16, 2, 8, 0, 0), 8, 8, 2},
        {"OMP_NUM_THREADS=1 keeps the LU on one", inputs(15, 0, 1, 0, 0), 1, 1, 1},
        {"OPENBLAS_NUM_THREADS wins", inputs(15, 0, 0, 12, 14), 15, 1, 12},
        {"both given", inputs(15, 0, 4, 2, 0), 4, 4, 2},
        {"absurd requests capped at the mask", inputs(15, 0, 100000, 100000, 0), 15, 15, 15},
        {"mask beyond the maximum", inputs(100000, 0, 0, 0, 0), max_thread_count,
         max_thread_count, 8},
        {"nonsense inputs", inputs(0, -3, -1, -1, -5), 1, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ThreadPlan plan = plan_threads(r.in);
        EXPECT_EQ(plan.omp, r.omp);
        EXPECT_EQ(plan.loop, r.loop);
        EXPECT_EQ(plan.blas, r.blas);
    }
}

// Zero means no usable count. Blanks around the number are accepted and a comma list yields its
// first entry, but trailing characters, signs below zero and values too large for an int reject
// the text.
TEST(ThreadPlan, EnvironmentCounts)
{
    struct Row {
        const char* text;
        int count;
    };
    // 100000 comes back unchanged because the parser does not cap; limiting to the mask is left to
    // plan_threads.
    const std::vector<Row> rows = {
        {"4", 4}, {" 8 ", 8}, {"4,2", 4}, {"16,8,1", 16}, {"100000", 100000},
        {"0", 0}, {"-2", 0}, {"", 0}, {"abc", 0}, {"4x", 0}, {"2.5", 0}, {",4", 0},
        {"99999999999", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse_thread_count(r.text), r.count);
    }
    EXPECT_EQ(parse_thread_count(nullptr), 0);
}

// Runs on the real machine, whose size, load and environment are unknown here, so only bounds and
// the order loop <= omp can be checked.
TEST(ThreadPlan, MachineValuesAreSane)
{
    const int affinity = affinity_cpu_count();
    EXPECT_GE(affinity, 1);
    const ThreadPlan plan = default_threads();
    EXPECT_GE(plan.omp, 1);
    EXPECT_LE(plan.omp, max_thread_count);
    EXPECT_GE(plan.loop, 1);
    EXPECT_LE(plan.loop, plan.omp);
    EXPECT_GE(plan.blas, 1);
    EXPECT_LE(plan.blas, max_thread_count);
    // The thread making this call is itself running, so the count cannot be below 1.
    EXPECT_GE(own_running_threads(), 1);
}

TEST(ThreadPlan, RunningTasks)
{
    // The number before the slash in the fourth field counts running tasks, and the caller's own
    // are subtracted: 3 - 1 = 2.
    EXPECT_EQ(other_running_tasks("0.52 0.58 0.59 3/229 12345\n", 1), 2);
    EXPECT_EQ(other_running_tasks("0.52 0.58 0.59 17/229 12345\n", 5), 12);
    EXPECT_EQ(other_running_tasks("0.52 0.58 0.59 1/229 12345\n", 1), 0);
    // More own threads than reported tasks (3 - 9) must give 0, not a negative load.
    EXPECT_EQ(other_running_tasks("0.52 0.58 0.59 3/229 12345\n", 9), 0);
    // Text that cannot be read counts as no load.
    EXPECT_EQ(other_running_tasks("", 1), 0);
    EXPECT_EQ(other_running_tasks("0.5 0.5 0.5 x/229 1", 1), 0);
}

namespace {

// A scratch folder standing in for /sys/fs/cgroup.
struct CgroupTree {
    fs::path root;
    // The process id keeps parallel test processes apart, but two trees alive in one process would
    // share the folder, and the second constructor would wipe the first. Keep each tree in its own
    // scope.
    CgroupTree()
    {
        root = fs::temp_directory_path() / ("pipidecay-cgroup-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~CgroupTree()
    {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        fs::remove_all(root, ec);
    }
    // rel must not start with a slash, since joining an absolute path would discard root. Writing
    // the same rel again replaces the old text.
    void write(const std::string& rel, const std::string& text) const
    {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the tested function reads it.
        std::ofstream(p) << text;
    }
};

}  // namespace

namespace {

// A stat line of a task: state and CPU in their fields, the name with blanks and
// parentheses as a program may choose it.
std::string stat_line(int tid, const std::string& name, char state, int cpu)
{
    std::string line = std::to_string(tid) + " (" + name + ") " + state;
    // Fillers run from 28 to 266, clear of the CPU numbers used in the rows, so reading a
    // neighbouring field gives a visibly wrong result. The CPU lands in field 39, with more fields
    // after it.
    for (int field = 4; field <= 38; ++field) line += " " + std::to_string(field * 7);
    return line + " " + std::to_string(cpu) + " 0 0 0 0 0\n";
}

}  // namespace

// A task counts when it runs (state R) on one of the CPUs asked about, and is not of the
// process itself; stat lines of another form count as not running.
TEST(ThreadPlan, RunningTasksOnCpus)
{
    struct Row {
        std::string stat;
        int cpu;
    };
    // The result is the CPU, or -1 when the task does not count, because 0 is a valid CPU. The
    // names "a) R (b" and "x) S (y" hold a false state after their first closing parenthesis, so
    // the parser has to go by the last one.
    const std::vector<Row> rows = {
        {stat_line(12, "bench", 'R', 3), 3},
        {stat_line(12, "bench", 'S', 3), -1},
        {stat_line(12, "bench", 'D', 3), -1},
        {stat_line(12, "a) R (b", 'S', 5), -1},
        {stat_line(12, "x) S (y", 'R', 14), 14},
        {stat_line(12, "", 'R', 0), 0},
        {"12 (short) R 1 2 3\n", -1},
        {"no parentheses R 1 2 3", -1},
        {"", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.stat);
        EXPECT_EQ(running_task_cpu(r.stat), r.cpu);
    }

    CgroupTree proc;  // a scratch folder standing in for /proc
    proc.write("100/task/100/stat", stat_line(100, "job", 'R', 2));
    proc.write("100/task/101/stat", stat_line(101, "job", 'R', 7));
    proc.write("100/task/102/stat", stat_line(102, "job", 'S', 2));
    proc.write("200/task/200/stat", stat_line(200, "other job", 'R', 3));
    proc.write("300/task/300/stat", stat_line(300, "self", 'R', 2));
    proc.write("300/task/301/stat", stat_line(301, "self", 'R', 3));
    // Repeats task 300 under a name that is not a number. Counting it would turn the 5 of the last
    // row into 6.
    proc.write("self/task/300/stat", stat_line(300, "self", 'R', 2));
    proc.write("loadavg", "1.0 1.0 1.0 5/200 300\n");
    struct Count {
        std::vector<int> cpus;
        int own_pid;
        int running;
    };
    // own_pid drops a whole process with all its threads: for 300 on CPUs 2 and 3, tasks 100 and
    // 200 remain. Pid 999 matches nothing, so all five running tasks count.
    const std::vector<Count> counts = {
        {{2, 3}, 300, 2},
        {{2}, 300, 1},
        {{7}, 300, 1},
        {{0, 1, 4, 5, 6}, 300, 0},
        {{2, 3, 7}, 100, 3},
        {{2, 3, 7}, 999, 5},
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(testing::Message() << c.cpus.size() << " CPUs, own pid " << c.own_pid);
        EXPECT_EQ(running_tasks_on(proc.root.string(), c.cpus, c.own_pid), c.running);
    }
    // An unreadable folder gives -1, distinct from 0 for no running tasks.
    EXPECT_EQ(running_tasks_on((proc.root / "missing").string(), {2}, 300), -1);

    const std::vector<int> mine = affinity_cpus();
    EXPECT_EQ(static_cast<int>(mine.size()), affinity_cpu_count());
    EXPECT_GE(running_tasks_on("/proc", mine, static_cast<int>(::getpid())), 0);
}

TEST(ThreadPlan, CgroupQuota)
{
    // Quota over period is rounded up to whole CPUs, so 1.5 gives 2 and 0.5 gives 1. Zero means no
    // limit, and malformed text is treated the same way.
    EXPECT_EQ(cpu_max_quota("max 100000\n"), 0);
    EXPECT_EQ(cpu_max_quota("200000 100000\n"), 2);
    EXPECT_EQ(cpu_max_quota("150000 100000"), 2);
    EXPECT_EQ(cpu_max_quota("50000 100000"), 1);
    EXPECT_EQ(cpu_max_quota(""), 0);
    EXPECT_EQ(cpu_max_quota("lots"), 0);
    EXPECT_EQ(cpu_max_quota("200000 100000 7"), 0);

    {
        SCOPED_TRACE("v2, the tighter quota of a parent counts");
        CgroupTree t;
        t.write("cpu.max", "max 100000\n");
        t.write("user/cpu.max", "300000 100000\n");
        t.write("user/job/cpu.max", "max 100000\n");
        // The job itself has no limit, so the parent's 300000/100000 = 3 applies.
        EXPECT_EQ(cgroup_cpu_quota("0::/user/job\n", t.root.string()), 3);
        t.write("user/job/cpu.max", "120000 100000\n");
        // The job's own 1.2 rounds up to 2, which is now below the parent's 3.
        EXPECT_EQ(cgroup_cpu_quota("0::/user/job\n", t.root.string()), 2);
    }
    {
        SCOPED_TRACE("v2 in a cgroup namespace: the root's own file");
        CgroupTree t;
        t.write("cpu.max", "400000 100000\n");
        EXPECT_EQ(cgroup_cpu_quota("0::/\n", t.root.string()), 4);
    }
    {
        SCOPED_TRACE("v2 without a limit, or without the files");
        CgroupTree t;
        t.write("a/cpu.max", "max 100000\n");
        EXPECT_EQ(cgroup_cpu_quota("0::/a\n", t.root.string()), 0);
        EXPECT_EQ(cgroup_cpu_quota("0::/not/there\n", t.root.string()), 0);
        EXPECT_EQ(cgroup_cpu_quota("", t.root.string()), 0);
    }
    {
        SCOPED_TRACE("v1 cfs quota under cpu,cpuacct");
        CgroupTree t;
        t.write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
        t.write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
        t.write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
        t.write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
        // The memory line comes first with the same path, so the cpu controller has to be found by
        // name. Its quota of 2.5 rounds up to 3, and the -1 at the top level sets no limit.
        const std::string proc = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n";
        EXPECT_EQ(cgroup_cpu_quota(proc, t.root.string()), 3);
    }
    {
        SCOPED_TRACE("v1 without a quota");
        CgroupTree t;
        t.write("cpu/cpu.cfs_quota_us", "-1\n");
        t.write("cpu/cpu.cfs_period_us", "100000\n");
        EXPECT_EQ(cgroup_cpu_quota("3:cpu:/\n", t.root.string()), 0);
    }
}

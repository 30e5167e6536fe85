/*
 * Works out how many threads to use from what Linux reports about the process.
 * machine_thread_inputs gathers the affinity mask, cgroup CPU quotas, two environment variables
 * and the load from other tasks; plan_threads then turns those numbers into a plan without
 * touching the system, so it can be run on made-up inputs. The parsers take text or root paths as
 * arguments for the same reason. Unreadable or malformed input does not throw a parse error but
 * becomes a neutral value: 0 for no limit or no request, -1 for unknown. The one piece of shared
 * state is the pid recorded at load time.
 */
#include "numerics/threads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace {

// Process that loaded the library (set once, before main or at dlopen).
const pid_t loading_process = getpid();

int clamp_count(long n)
{
    if (n < 1) return 1;
    if (n > max_thread_count) return max_thread_count;
    return static_cast<int>(n);
}

// An unopenable file gives an empty string, which whole_integer and the field readers reject, so a
// missing file ends up as "no limit" or "not running". Streaming to the end matters because /proc
// files report a size of 0.
std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    if (!in) return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whole CPUs of quota / period (both in microseconds), rounded up; 0 when not a limit.
int quota_cpus(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) return 0;
    // Rounding up keeps a fractional quota usable: 150000 / 100000 gives 249999 / 100000 = 2, and
    // 50000 / 100000 gives 1 rather than 0, which would read as no limit.
    const long long cpus = (quota + period - 1) / period;
    return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

// A decimal integer filling the whole of text (blanks around allowed); false otherwise.
bool whole_integer(const std::string& text, long long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE would otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
    if (*end != '\0') return false;
    value = v;
    return true;
}

// The smaller of two quotas, 0 meaning none.
int tighter(int a, int b)
{
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

// cgroup path p and its parents up to the root ("/a/b" -> "/a/b", "/a", "").
std::vector<std::string> path_and_parents(std::string p)
{
    std::vector<std::string> out;
    while (!p.empty() && p.back() == '/') p.pop_back();
    // The last entry is the empty string, which appended to a mount point names the mount itself;
    // "/" gives only that entry.
    while (true) {
        out.push_back(p);
        const std::size_t cut = p.rfind('/');
        if (cut == std::string::npos || p.empty()) break;
        p = p.substr(0, cut);
    }
    return out;
}

// cgroup v1 cfs quota of the directory dir; 0 when none or unreadable.
int cfs_quota(const std::string& dir)
{
    long long quota = 0;
    long long period = 0;
    if (!whole_integer(file_text(dir + "/cpu.cfs_quota_us"), quota)) return 0;
    if (!whole_integer(file_text(dir + "/cpu.cfs_period_us"), period)) return 0;
    return quota_cpus(quota, period);
}

}  // namespace

int other_running_tasks(const std::string& loadavg, int own_running)
{
    // "0.52 0.58 0.59 3/229 12345": the fourth field counts the running tasks of the
    // machine, those of this process included.
    std::istringstream in(loadavg);
    std::string field;
    for (int k = 0; k < 4; ++k) {
        if (!(in >> field)) return 0;
    }
    const std::size_t slash = field.find('/');
    long long running = 0;
    if (slash == std::string::npos || !whole_integer(field.substr(0, slash), running)) return 0;
    // The calling thread is running while it reads, so at least one task is taken off: "3/229"
    // with own_running 1 leaves 2 others.
    const long long others = running - (own_running > 1 ? own_running : 1);
    if (others <= 0) return 0;
    return others > INT_MAX ? INT_MAX : static_cast<int>(others);
}

int own_running_threads()
{
    int running = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        // "tid (name) S ...": the state follows the last ')'.
        const std::string stat = file_text(it->path().string() + "/stat");
        // A task name may itself hold blanks and parentheses, so only the last ')' reliably ends
        // it; the state letter sits two characters on.
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R')
            ++running;
    }
    return running > 0 ? running : 1;
}

int running_task_cpu(const std::string& stat)
{
    // "tid (name) S ppid ...": the state is the first field after the last ')', the CPU
    // the 39th field of the line, the 37th after the name.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    if (!(fields >> field) || field != "R") return -1;
    // The state is field 3, so 36 more reads end on field 39.
    for (int k = 1; k < 37; ++k) {
        if (!(fields >> field)) return -1;
    }
    long long cpu = 0;
    if (!whole_integer(field, cpu) || cpu < 0 || cpu > INT_MAX) return -1;
    return static_cast<int>(cpu);
}

// Counts threads, not processes, in state R whose CPU is in cpus, leaving out own_pid. Returns -1
// only when proc_root cannot be opened; an error later in the walk ends it with the count so far.
int running_tasks_on(const std::string& proc_root, const std::vector<int>& cpus, int own_pid)
{
    std::error_code ec;
    std::filesystem::directory_iterator processes(proc_root, ec);
    if (ec) return -1;
    const std::string own = std::to_string(own_pid);
    int running = 0;
    for (std::filesystem::directory_iterator end; processes != end; processes.increment(ec)) {
        if (ec) break;
        const std::string pid = processes->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == own)
            continue;
        // Kept apart from ec so that a process exiting during the scan ends only its own task
        // listing.
        std::error_code task_ec;
        for (std::filesystem::directory_iterator it(processes->path() / "task", task_ec), stop;
             !task_ec && it != stop; it.increment(task_ec)) {
            const int cpu = running_task_cpu(file_text(it->path().string() + "/stat"));
            if (cpu >= 0 && std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) ++running;
        }
    }
    return running;
}

// Empty on failure, and then running_tasks_on matches no task and reports 0.
std::vector<int> affinity_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    return cpus;
}

// A list such as "4,2" gives its first entry, 4. Signs and letters are refused by the character
// test, "4 2" by whole_integer; 0 stands for no usable request.
int parse_thread_count(const char* text)
{
    if (text == nullptr) return 0;
    std::string first(text);
    const std::size_t comma = first.find(',');
    if (comma != std::string::npos) first = first.substr(0, comma);
    while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.erase(0, 1);
    for (char c : first) {
        if (c != ' ' && c != '\t' && (c < '0' || c > '9')) return 0;
    }
    long long value = 0;
    if (first.empty() || !whole_integer(first, value)) return 0;
    if (value < 1 || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

int affinity_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1 : n;
}

// Expects exactly two fields: "150000 100000" gives 2, "max 100000" gives 0.
int cpu_max_quota(const std::string& text)
{
    std::istringstream in(text);
    std::string quota;
    std::string period;
    std::string rest;
    if (!(in >> quota >> period) || (in >> rest)) return 0;
    if (quota == "max") return 0;
    long long q = 0;
    long long p = 0;
    if (!whole_integer(quota, q) || !whole_integer(period, p)) return 0;
    return quota_cpus(q, p);
}

// A limit on a parent group also binds its children, so the tightest quota on the whole path up to
// the root counts.
int cgroup_cpu_quota(const std::string& proc_cgroup, const std::string& root)
{
    int best = 0;
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy-id:controllers:path
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        // The cgroup v2 entry has the form "0::/path"; v1 entries name their controllers.
        if (line.substr(0, a) == "0" && controllers.empty()) {
            for (const std::string& p : path_and_parents(path)) {
                best = tighter(best, cpu_max_quota(file_text(root + p + "/cpu.max")));
            }
            continue;
        }
        bool has_cpu = false;
        std::istringstream names(controllers);
        std::string name;
        while (std::getline(names, name, ',')) has_cpu = has_cpu || name == "cpu";
        if (!has_cpu) continue;
        // A v1 controller set may be mounted under its joint name, such as "cpu,cpuacct", or as
        // plain "cpu".
        for (const std::string& mount : {root + "/" + controllers, root + "/cpu"}) {
            for (const std::string& p : path_and_parents(path)) {
                best = tighter(best, cfs_quota(mount + p));
            }
        }
    }
    return best;
}

// With affinity 16, quota 4, one busy CPU and no requests, omp is 4 and loop is 3. An explicit
// request is capped by affinity but not by quota or load: omp_request 8 there gives 8 for both.
ThreadPlan plan_threads(const ThreadInputs& in)
{
    const int affinity = clamp_count(in.affinity_cpus);
    int cpus = affinity;
    if (in.quota_cpus > 0 && in.quota_cpus < cpus) cpus = in.quota_cpus;

    ThreadPlan plan;
    const long busy = in.busy_cpus > 0 ? in.busy_cpus : 0;
    const long idle = busy < cpus ? cpus - busy : 1;
    plan.omp = in.omp_request > 0 ? clamp_count(std::min(in.omp_request, affinity)) : cpus;
    plan.loop = in.omp_request > 0 ? plan.omp : clamp_count(idle);
    if (in.blas_request > 0) {
        plan.blas = clamp_count(std::min(in.blas_request, affinity));
    } else {
        // Without its own request, BLAS stays within the quota as well as any OpenMP request.
        long blas = cpus;
        if (blas > max_default_blas_threads) blas = max_default_blas_threads;
        if (in.omp_request > 0 && blas > in.omp_request) blas = in.omp_request;
        plan.blas = clamp_count(blas);
    }
    return plan;
}

ThreadInputs machine_thread_inputs()
{
    ThreadInputs in;
    in.affinity_cpus = affinity_cpu_count();
    in.quota_cpus = cgroup_cpu_quota(file_text("/proc/self/cgroup"), "/sys/fs/cgroup");
    in.omp_request = parse_thread_count(std::getenv("OMP_NUM_THREADS"));
    in.blas_request = parse_thread_count(std::getenv("OPENBLAS_NUM_THREADS"));
    const int on_mask = running_tasks_on("/proc", affinity_cpus(), static_cast<int>(getpid()));
    // The load average covers the whole machine rather than the mask, so it serves only when /proc
    // could not be listed.
    in.busy_cpus = on_mask >= 0 ? on_mask
                                : other_running_tasks(file_text("/proc/loadavg"), own_running_threads());
    return in;
}

ThreadPlan default_threads() { return plan_threads(machine_thread_inputs()); }

// False in a forked child, which has a new pid and inherits only the thread that called fork, not
// the parent's worker threads.
bool parallel_runtime_usable() { return getpid() == loading_process; }

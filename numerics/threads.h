// Thread counts of the programs, from the machine they are given: the CPUs of the
// process's affinity mask, the CPU quota of its cgroup (v2 cpu.max, v1 cfs quota), the
// overrides OMP_NUM_THREADS and OPENBLAS_NUM_THREADS, and the rule for the dense LU.
// Everything here reads the machine or the environment and returns values: no state
// beyond the process id recorded when the library is loaded.
#pragma once

#include <string>
#include <vector>

// Largest thread count ever asked for, whatever the machine or the environment says.
const int max_thread_count = 512;

// What a thread plan is computed from.
struct ThreadInputs {
    int affinity_cpus = 1;  // CPUs the process may run on (>= 1)
    int quota_cpus = 0;     // cgroup CPU quota rounded up to whole CPUs; 0: no quota
    int omp_request = 0;    // OMP_NUM_THREADS (its first entry); 0: unset or not a count
    int blas_request = 0;   // OPENBLAS_NUM_THREADS; 0: unset or not a count
    int busy_cpus = 0;      // tasks of other processes running on its CPUs at this moment
};

// Threads of the OpenMP matrix assembly, of the point loop and of the LU (OpenBLAS).
struct ThreadPlan {
    int omp = 1;
    int loop = 1;
    int blas = 1;
};

// Largest LU thread count of the default rule. The blocked LU of OpenBLAS runs its
// threads in lock step (they spin while they wait for each other), so threads that have
// to share their cores with other processes stall each other: on a shared 15-core
// machine the factorisation (D = 3005) on 15 threads ran at 0.65x the speed of one
// thread with some 160 tasks of other processes running, where 8 threads still gave
// 5.3x (6.2x when the machine was quiet, 9.2x for 15 threads). The LU's rounding
// depends on its thread count, so the count must not follow the momentary load (the
// printed digits would change from run to run): the default is the CPUs of the mask and
// quota, at most 8 (bench/bench_threads.cpp prints the table on the machine at hand).
const int max_default_blas_threads = 8;

// The plan:
//   cpus  = affinity_cpus, reduced to quota_cpus when there is a quota;
//   omp   = omp_request when given (capped at affinity_cpus), else cpus;
//   loop  = omp_request when given (capped), else the idle CPUs cpus - busy_cpus (at
//           least 1): the point loop meets a barrier per block of points, and on a
//           busy machine its threads then wait for each other (measured on the shared
//           machine: 15 threads at 0.37x of one thread with some 160 tasks running,
//           2.9x when it was quiet);
//   blas  = blas_request when given (capped at affinity_cpus), else cpus, at most
//           max_default_blas_threads, and not above omp_request when OMP_NUM_THREADS
//           is given (OpenBLAS itself falls back on it); never the load, so that G^
//           does not change with it;
// every count between 1 and max_thread_count.
ThreadPlan plan_threads(const ThreadInputs& in);

// The inputs of this process: sched_getaffinity, /proc/self/cgroup with /sys/fs/cgroup,
// getenv, and the running tasks of other processes on the CPUs of the affinity mask
// (running_tasks_on over /proc; where /proc cannot be listed, the machine's running tasks
// from /proc/loadavg and /proc/self/task).
ThreadInputs machine_thread_inputs();

// plan_threads(machine_thread_inputs()).
ThreadPlan default_threads();

// A thread count as OpenMP and OpenBLAS write it: a positive decimal integer, for
// OMP_NUM_THREADS the first entry of a comma-separated list; surrounding blanks
// allowed. 0 for anything else (unset, empty, zero, negative, junk, too large for int).
int parse_thread_count(const char* text);

// CPUs in the affinity mask of the calling thread (at least 1).
int affinity_cpu_count();

// CPU quota of a cgroup in whole CPUs (quota / period, rounded up), 0 when there is none.
// proc_cgroup is the text of /proc/<pid>/cgroup, root the mount point of the cgroup
// file system (/sys/fs/cgroup). The smallest quota on the way from the process's cgroup
// up to the root counts; cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us, cpu.cfs_period_us
// under cpu or cpu,cpuacct) are read.
int cgroup_cpu_quota(const std::string& proc_cgroup, const std::string& root);

// Running tasks of other processes from the text of /proc/loadavg (its fourth field,
// running/total) less own_running, the running threads of this process (at least the
// caller; the LU's own threads spin for a while after they start); 0 when the text is
// not of that form.
int other_running_tasks(const std::string& loadavg, int own_running);

// The CPU a task runs on, from the text of its /proc/<pid>/task/<tid>/stat, when its
// state (the field after the name in parentheses) is R; -1 otherwise or for text that is
// not of that form.
int running_task_cpu(const std::string& stat);

// Tasks in the running state on one of cpus, from the stat files of every task of every
// process under proc_root (normally /proc) except process own_pid; -1 when proc_root
// cannot be listed. Tasks of other processes on other CPUs do not compete with this
// process's threads (a machine shared by jobs pinned to their own cores).
int running_tasks_on(const std::string& proc_root, const std::vector<int>& cpus, int own_pid);

// The CPUs of the calling thread's affinity mask.
std::vector<int> affinity_cpus();

// Threads of this process in the running state (/proc/self/task), at least 1.
int own_running_threads();

// Whole CPUs of a cgroup v2 cpu.max text ("max 100000", "150000 100000"); 0 for no limit
// or text that is not of that form.
int cpu_max_quota(const std::string& text);

// False in a process forked from the one that loaded this library. The OpenMP runtime
// keeps the threads of its pool across parallel regions; a fork copies only the calling
// thread, and a parallel region in the child waits for the others for ever. Every
// parallel region of the model and the solvers runs on one thread where this is false.
bool parallel_runtime_usable();

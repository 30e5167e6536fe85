// Benchmark of the thread defaults (not a test): the LU factorisation of trivex's
// system size (D = 3005, complex) on 1, 2, 4, 8 and all CPUs and on the count the
// default rule picks now, each against one thread in the same run; and the point loop
// of duvex on 1 thread against the default count.
//
// Usage: bench_threads [D]
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/stopwatch.h"
#include "numerics/threads.h"
#include "programs/point_loop.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

extern "C" {
void zgetrf_(const int* m, const int* n, std::complex<double>* a, const int* lda, int* ipiv,
             int* info);
void openblas_set_num_threads(int threads) __attribute__((weak));
}

namespace {

using complex = std::complex<double>;


// Best of two factorisations of a copy of a0 on the given BLAS threads, seconds.
double lu_seconds(const std::vector<complex>& a0, int D, int threads)
{
    if (openblas_set_num_threads != nullptr) openblas_set_num_threads(threads);
    std::vector<int> ipiv(D);
    double best = 1e300;
    for (int r = 0; r < 2; ++r) {
        std::vector<complex> a = a0;
        int info = 0;
        const Clock::time_point start = Clock::now();
        zgetrf_(&D, &D, a.data(), &D, ipiv.data(), &info);
        const double t = seconds_since(start);
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const int D = argc > 1 ? std::atoi(argv[1]) : 3005;
    if (D < 10) {
        std::fprintf(stderr, "bench_threads: D must be at least 10\n");
        return 1;
    }
    const ThreadInputs in = machine_thread_inputs();
    const ThreadPlan plan = plan_threads(in);
    std::printf("machine: %d CPUs in the affinity mask, cgroup quota %d (0: none), %d running\n"
                "tasks of other processes; default plan: OpenMP %d, point loop %d, LU %d\n",
                in.affinity_cpus, in.quota_cpus, in.busy_cpus, plan.omp, plan.loop, plan.blas);
    if (openblas_set_num_threads == nullptr) {
        std::printf("(the LAPACK in use is not OpenBLAS: no LU thread table)\n");
        return 0;
    }

    std::vector<complex> a0(static_cast<std::size_t>(D) * D);
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (complex& v : a0) v = complex(uni(rng), uni(rng));

    std::printf("\nLU (zgetrf) of a random complex %d x %d matrix, best of 2\n", D, D);
    std::printf("  threads   seconds   speed vs 1 thread\n");
    const double one = lu_seconds(a0, D, 1);
    std::printf("  %7d  %8.3f   %6.2fx\n", 1, one, 1.0);
    const int cpus = in.affinity_cpus;
    std::vector<int> counts = {2, 4, 8, cpus};
    for (int n : counts) {
        if (n <= 1 || n > cpus) continue;
        const double t = lu_seconds(a0, D, n);
        std::printf("  %7d  %8.3f   %6.2fx\n", n, t, one / t);
    }
    const ThreadPlan now = default_threads();
    const double t_rule = lu_seconds(a0, D, now.blas);
    std::printf("  rule %2d  %8.3f   %6.2fx   (the default picked just now; target >= 0.9x)\n",
                now.blas, t_rule, one / t_rule);

    // Point loop of duvex on the same points, 1 thread against all CPUs and the default
    // picked just now.
    TwobodyAmp amp;
    set_pipi_constants(amp);
    store_parameter_space(amp, fitting_pairs(amp, 1, -1, 0, 2, 2));
    param_space table;
    for (int I = 0; I < 3; ++I) {
        for (int L = 0; L < 3; ++L) table.a[I][L] = 0.5 - 0.1 * I + 0.2 * L;
    }
    std::ostringstream points;
    for (int i = 0; i < 200; ++i) {
        for (int j = 0; j < 200; ++j) points << -1 + 0.01 * i << ' ' << -1 + 0.01 * j << '\n';
    }
    const PointAmplitude A = [&amp, &table](double x, double y) {
        return amp.amp_xy(x, y, 1, -1, 0, 2, 2, 0.949, 0.13957, 0.13957, 0.13498, &table);
    };
    const int loop_threads[3] = {1, cpus, default_threads().loop};
    double t_loop[3] = {0.0, 0.0, 0.0};
    std::string text[3];
    for (int k = 0; k < 3; ++k) {
        PointLoopOptions options;
        options.threads = loop_threads[k];
        std::istringstream input(points.str());
        std::ostringstream output;
        const Clock::time_point start = Clock::now();
        run_point_loop(input, "points", A, output, options);
        t_loop[k] = seconds_since(start);
        text[k] = output.str();
    }
    std::printf("\npoint loop of duvex, 40000 points, blocks of 1024\n");
    std::printf("  threads   seconds   speed vs 1 thread\n");
    const char* what[3] = {"", "   (all CPUs)", "   (the default picked just now)"};
    for (int k = 0; k < 3; ++k) {
        std::printf("  %7d  %8.3f   %6.2fx%s\n", loop_threads[k], t_loop[k], t_loop[0] / t_loop[k],
                    what[k]);
    }
    std::printf("  output on every count: %s\n",
                text[0] == text[1] && text[0] == text[2] ? "identical" : "DIFFERS");
    return 0;
}

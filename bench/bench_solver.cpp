// Benchmark of the G^ precomputation of trivex (not a test): assembly, factor + solve,
// fits against a bare LAPACK solve of the same size; literal against fast path; peak
// memory of the real binary; and, for physicists, the change of the diagonal G^ between
// 601 and 1201 nodes.
//
// Usage: bench_solver <path of trivex> [--skip-literal]
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "numerics/stopwatch.h"
#include "tests/threebody/threebody_setup.h"
#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"
#include "twobody/parameter_space.h"

extern "C" {
void zgetrf_(const int* m, const int* n, std::complex<double>* a, const int* lda, int* ipiv,
             int* info);
void zgetrs_(const char* trans, const int* n, const int* nrhs, const std::complex<double>* a,
             const int* lda, const int* ipiv, std::complex<double>* b, const int* ldb, int* info,
             std::size_t trans_len);
}

namespace {

using complex = std::complex<double>;
const double M = 0.949;


// The driver's set-up without the listing: constants, grid of the given size, window,
// parameter space of (Imax, Lmax).
void setup(ThreebodyAmp& amp, int Imax, int Lmax, int nodes)
{
    setup_grid(amp, nodes);
    store_parameter_space(amp, fitting_pairs(amp, 1, -1, 0, Imax, Lmax));
}

// Peak resident memory (MB) of one run of trivex 2 2 on a small point file, in a scratch
// directory with the sample coefficient file.
double trivex_peak_rss_mb(const std::string& trivex, const std::string& source_dir)
{
    char dir_template[] = "/tmp/bench-trivex-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return -1.0;
    const std::string d(dir);
    std::system(("mkdir -p " + d + "/input_params && cp " + source_dir +
                 "/input_params/input_fitting_params.txt " + d + "/input_params/")
                    .c_str());
    std::ofstream(d + "/points.txt") << "0 0\n0.1 -0.2\n0.3 0.4\n";
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(d.c_str()) != 0) _exit(127);
        std::freopen("/dev/null", "w", stdout);
        execl(trivex.c_str(), trivex.c_str(), "2", "2", "points.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    wait4(pid, &status, 0, &usage);
    std::system(("rm -rf " + d).c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return usage.ru_maxrss / 1024.0;
}

// zgetrf + zgetrs on a random complex D x D matrix with nrhs right-hand sides, in the
// caller's buffers (a: D x D, x: D x nrhs); seconds.
double bare_solve(int D, int nrhs, std::vector<complex>& a, std::vector<complex>& x, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (complex& v : a) v = complex(uni(rng), uni(rng));
    for (complex& v : x) v = complex(uni(rng), uni(rng));
    std::vector<int> ipiv(D);
    int info = 0;
    const char trans = 'T';
    const Clock::time_point start = Clock::now();
    zgetrf_(&D, &D, a.data(), &D, ipiv.data(), &info);
    zgetrs_(&trans, &D, &nrhs, a.data(), &D, ipiv.data(), x.data(), &D, &info, 1);
    return seconds_since(start);
}

// Diagonal G^ of every channel at s, by the amplitude's interpolation in the table.
std::vector<complex> diagonal_at(const ThreebodyAmp& amp, double s)
{
    std::vector<complex> g;
    for (int k = 1; k <= amp.npar; k++) {
        const int I = amp.Ipar[k];
        const int L = amp.Lpar[k];
        g.push_back(complex(amp.enatk(svec_struct, GLvecre_struct[I][L][I][L], amp.ngauss - 2, s, 1e-31),
                            amp.enatk(svec_struct, GLvecim_struct[I][L][I][L], amp.ngauss - 2, s, 1e-31)));
    }
    return g;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: %s <path of trivex> [--skip-literal]\n", argv[0]);
        return 1;
    }
    char resolved[4096];
    const std::string trivex = realpath(argv[1], resolved) ? resolved : argv[1];
    const bool skip_literal = argc > 2 && std::strcmp(argv[2], "--skip-literal") == 0;
    const char* source_env = std::getenv("PIPIDECAY_SOURCE_DIR");
    const std::string source_dir = source_env ? source_env : ".";

    double load[1] = {0.0};
    getloadavg(load, 1);
    std::printf("threads: OpenMP %d, cores %d, load average %.1f (a loaded machine slows the\n"
                "multi-threaded factorisation; OPENBLAS_NUM_THREADS / OMP_NUM_THREADS set them)\n",
                omp_get_max_threads(), omp_get_num_procs(), load[0]);

    // --- Imax = Lmax = 2: five channels, D = 3005 ---
    ThreebodyAmp amp;
    setup(amp, 2, 2, 601);
    Channels ch = channels_of(amp);
    const int N = amp.ngauss;
    const int D = ch.n * N;
    std::vector<complex> a(static_cast<size_t>(D) * D);
    std::vector<complex> x(static_cast<size_t>(D) * ch.n, complex(0.0, 0.0));
    for (int c = 1; c <= ch.n; c++) {
        for (int j = 0; j < N; j++) x[static_cast<size_t>(c - 1) * D + (c - 1) * N + j] = 1.0;
    }
    // Bare solve once before the precomputation (also warms up the thread pools), once
    // after; the faster of the two is the reference.
    const double t_bare_before = bare_solve(D, ch.n, a, x, 12345);
    for (complex& v : x) v = 0.0;
    for (int c = 1; c <= ch.n; c++) {
        for (int j = 0; j < N; j++) x[static_cast<size_t>(c - 1) * D + (c - 1) * N + j] = 1.0;
    }
    Clock::time_point start = Clock::now();
    assemble_system_matrix(amp, ch.n, ch.I, ch.L, M, a.data());
    const double t_assembly = seconds_since(start);
    start = Clock::now();
    solve_row_major(D, a.data(), ch.n, x.data());
    const double t_solve = seconds_since(start);
    start = Clock::now();
    for (int c = 1; c <= ch.n; c++) {
        store_ghat(amp, ch.I[c], ch.L[c], ch.n, ch.I, ch.L, x.data() + static_cast<size_t>(c - 1) * D);
    }
    amp.fitGit(1, -1, 0, 2, 2);
    const double t_fits = seconds_since(start);

    const double t_bare_after = bare_solve(D, ch.n, a, x, 54321);
    const double t_bare = t_bare_before < t_bare_after ? t_bare_before : t_bare_after;
    const int nrhs = ch.n;
    a.clear();
    a.shrink_to_fit();

    const double t_total = t_assembly + t_solve + t_fits;
    std::printf("\nImax = Lmax = 2: %d channels, D = %d\n", ch.n, D);
    std::printf("  matrix assembly        %8.3f s\n", t_assembly);
    std::printf("  factor + solve         %8.3f s\n", t_solve);
    std::printf("  store + fits           %8.3f s\n", t_fits);
    std::printf("  bare zgetrf + zgetrs   %8.3f s   (random complex D x D, %d right-hand sides;\n"
                "                                    %.3f s before, %.3f s after the precomputation)\n",
                t_bare, nrhs, t_bare_before, t_bare_after);
    std::printf("  precomputation / bare  %8.2f     (target <= 2)\n", t_total / t_bare);

    const double rss = trivex_peak_rss_mb(trivex, source_dir);
    const double budget = 16.0 * D * static_cast<double>(D) / (1024.0 * 1024.0) + 64.0;
    std::printf("  peak RSS of trivex 2 2 %8.1f MB  (target <= 16 D^2 + 64 MB = %.1f MB)\n", rss,
                budget);

    // --- literal against fast path, Imax = 2, Lmax = 1 ---
    if (!skip_literal) {
        ThreebodyAmp small;
        setup(small, 2, 1, 601);
        start = Clock::now();
        GhatSolveAll(small, 2, 1, M);
        const double t_fast = seconds_since(start);
        start = Clock::now();
        for (int k = 1; k <= small.npar; k++) small.GhatLinv(2, 1, small.Ipar[k], small.Lpar[k], M);
        const double t_literal = seconds_since(start);
        std::printf("\nImax = 2, Lmax = 1: %d channels, D = %d\n", small.npar, small.npar * 601);
        std::printf("  fast path              %8.3f s\n", t_fast);
        std::printf("  literal (LINPACK) path %8.3f s\n", t_literal);
        std::printf("  literal / fast         %8.1f     (target >= 50)\n", t_literal / t_fast);
    }

    // --- discretisation: 601 against 1201 nodes ---
    const double probes[] = {0.05, 0.15, 0.3, 0.45, 0.6};
    std::vector<std::vector<complex>> coarse;
    setup(amp, 2, 2, 601);
    GhatSolveAll(amp, 2, 2, M);
    for (double s : probes) coarse.push_back(diagonal_at(amp, s));
    ThreebodyAmp fine;
    setup(fine, 2, 2, 1201);
    GhatSolveAll(fine, 2, 2, M);
    std::printf("\nRelative change |G(1201) - G(601)| / |G(1201)| of the diagonal G^\n");
    std::printf("  s        ");
    for (int k = 1; k <= fine.npar; k++) std::printf("   (%d,%d)    ", fine.Ipar[k], fine.Lpar[k]);
    std::printf("\n");
    for (size_t p = 0; p < sizeof probes / sizeof probes[0]; p++) {
        const std::vector<complex> g = diagonal_at(fine, probes[p]);
        std::printf("  %-6.2f ", probes[p]);
        for (size_t k = 0; k < g.size(); k++) std::printf("  %10.2e", std::abs(g[k] - coarse[p][k]) / std::abs(g[k]));
        std::printf("\n");
    }
    return 0;
}

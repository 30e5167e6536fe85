// Benchmark of the point loop (not a test): the per-point cost of the basis amplitudes
// and of the programs against the cost of only printing four numbers per line, the
// scaling of the basis with threads, the cost of changing the coefficients, and the whole
// trivex run on many points against its precomputation. All ratios are measured in one run.
//
// Usage: bench_points <duvex> <trivex> [points]      (points of the program runs, 1e6)
// Each program run is repeated three times and the fastest counts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "numerics/stopwatch.h"
#include "model/model.h"
#include "pipi/pipi_amp.h"
#include "programs/point_loop.h"

namespace {

using complex = std::complex<double>;


// Points uniform inside the plot, as a fit or a histogram asks for them.
void sample(std::size_t n, std::vector<double>& x, std::vector<double>& y)
{
    pipidecay::ModelOptions o;
    o.rescattering = "two-body";
    const pipidecay::Model plot(o);
    std::mt19937_64 gen(2026);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    x.clear();
    y.clear();
    while (x.size() < n) {
        const double a = d(gen);
        const double b = d(gen);
        if (!plot.inside(a, b)) continue;
        x.push_back(a);
        y.push_back(b);
    }
}

// Seconds per line of printf("%g %g %g %g\n") of four doubles to /dev/null (best of
// three).
double printf_floor(const std::vector<double>& x, const std::vector<double>& y)
{
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
        FILE* out = std::fopen("/dev/null", "w");
        const Clock::time_point start = Clock::now();
        for (std::size_t p = 0; p < x.size(); ++p) {
            std::fprintf(out, "%g %g %g %g\n", x[p], y[p], x[p] * y[p], x[p] - y[p]);
        }
        std::fclose(out);
        best = std::min(best, seconds_since(start));
    }
    return best / x.size();
}

// Writes n points inside the plot to path as the programs read them.
void write_points(const std::string& path, std::size_t n)
{
    std::vector<double> x;
    std::vector<double> y;
    sample(n, x, y);
    std::ofstream pts(path);
    char line[64];
    for (std::size_t p = 0; p < n; ++p) {
        std::snprintf(line, sizeof line, "%.6f %.6f\n", x[p], y[p]);
        pts << line;
    }
}

// Seconds of the programs' point loop (run_point_loop on the point file, the amplitude
// per block, the lines to /dev/null) on threads; best of three.
double loop_time(const BlockAmplitude& block, const std::string& points, int threads)
{
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
        std::ifstream in(points);
        std::ofstream out("/dev/null");
        PointLoopOptions options;
        options.threads = threads;
        const Clock::time_point start = Clock::now();
        run_point_loop(in, "points", block, out, options);
        out.flush();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Seconds per point of the basis on the model's threads (best of three).
double basis_time(const pipidecay::Model& built, const std::vector<double>& x,
                  const std::vector<double>& y)
{
    std::vector<complex> out(x.size() * built.channels().size());
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
        const Clock::time_point start = Clock::now();
        built.basis(x.data(), y.data(), x.size(), out.data());
        best = std::min(best, seconds_since(start));
    }
    return best / x.size();
}

// Wall time and peak resident memory (MB) of one run of a program in a scratch folder
// with the sample coefficient file and n random points; the environment gets env.
struct Run {
    double seconds;
    double peak_mb;
    int status;
};

Run run_program(const std::string& program, const std::string& source_dir, std::size_t n,
                const std::vector<std::string>& env, const std::string& args)
{
    char dir_template[] = "/tmp/bench-points-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return {0, 0, -1};
    const std::string d(dir);
    std::system(("mkdir -p " + d + "/input_params && cp " + source_dir +
                 "/input_params/input_fitting_params.txt " + d + "/input_params/")
                    .c_str());
    write_points(d + "/points.txt", n);
    sync();  // the file's write-back does not run on the program's CPUs while it is timed
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir) != 0) _exit(127);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        const std::string cmd = "exec " + program + " " + args + " points.txt > /dev/null";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double seconds = seconds_since(start);
    std::system(("rm -rf " + d).c_str());
    return {seconds, usage.ru_maxrss / 1024.0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The fastest of repeats runs (the run-to-run spread of the precomputation is of the
// order of the loop's time on many threads); the peak memory is the largest seen.
Run best_run(const std::string& program, const std::string& source_dir, std::size_t n,
             const std::vector<std::string>& env, const std::string& args, int repeats = 3)
{
    Run best = run_program(program, source_dir, n, env, args);
    for (int r = 1; r < repeats; ++r) {
        const Run next = run_program(program, source_dir, n, env, args);
        if (next.seconds < best.seconds) best.seconds = next.seconds;
        if (next.peak_mb > best.peak_mb) best.peak_mb = next.peak_mb;
        if (next.status != 0) best.status = next.status;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_points <duvex> <trivex> [points]\n");
        return 1;
    }
    char path[4096];
    const std::string duvex = realpath(argv[1], path) != nullptr ? path : argv[1];
    const std::string trivex = realpath(argv[2], path) != nullptr ? path : argv[2];
    const std::size_t big = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    const char* src = std::getenv("PIPIDECAY_SOURCE_DIR");
    const std::string source_dir = src != nullptr ? src : ".";
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);

    std::vector<double> x;
    std::vector<double> y;
    sample(200000, x, y);
    const double floor = printf_floor(x, y);
    std::printf("printf floor (four %%g per line)          %8.3f us/line\n", floor * 1e6);

    std::printf("\nBasis amplitudes, Imax = Lmax = 2, one thread:\n");
    pipidecay::ModelOptions two;
    two.rescattering = "two-body";
    two.threads = 1;
    pipidecay::ModelOptions three;
    three.threads = 1;
    const pipidecay::Model m2(two);
    const pipidecay::Model m3(three);
    const double t2 = basis_time(m2, x, y);
    const double t3 = basis_time(m3, x, y);
    std::printf("  two-body   %8.3f us/point = %5.2f x floor\n", t2 * 1e6, t2 / floor);
    std::printf("  three-body %8.3f us/point = %5.2f x floor\n", t3 * 1e6, t3 / floor);

    // What the two-body basis cannot shed: the fifteen reduced pi-pi amplitudes of the
    // five waves at s, t and u of each point (their arithmetic stays as it is).
    {
        PipiAmp pipi;
        set_pipi_constants(pipi);
        std::vector<double> inv;
        for (std::size_t p = 0; p < x.size(); ++p) {
            const pipidecay::Mandelstam v = m2.stu(x[p], y[p]);
            inv.push_back(v.s);
            inv.push_back(v.t);
            inv.push_back(v.u);
        }
        const int I[5] = {0, 1, 0, 2, 2}, L[5] = {0, 1, 2, 0, 2};
        // One wave at a time, and the five at once (the roots of s shared, as the
        // per-point path does).
        for (bool together : {false, true}) {
            double best = 1e300;
            complex sum(0.0, 0.0);
            complex out[5];
            for (int r = 0; r < 3; ++r) {
                const Clock::time_point start = Clock::now();
                for (double s : inv) {
                    if (together) {
                        pipi.thatIL_many(s, I, L, 5, out);
                        for (const complex& v : out) sum += v;
                    } else {
                        for (int k = 0; k < 5; ++k) sum += pipi.thatIL(s, I[k], L[k]);
                    }
                }
                best = std::min(best, seconds_since(start));
            }
            const double tp = best / x.size();
            std::printf("  pi-pi t^_IL alone (5 waves x s, t, u), %-12s %6.3f us/point = %5.2f x floor"
                        " (checksum %.3g)\n", together ? "all at once" : "one by one", tp * 1e6,
                        tp / floor, std::abs(sum));
        }
    }

    std::printf("\nThree-body basis on N threads (speed-up / N; goal >= 0.8):\n");
    for (int threads : {1, 2, 4, 8}) {
        if (threads > cores) break;
        pipidecay::ModelOptions o = three;
        o.threads = threads;
        const pipidecay::Model m(o);
        const double t = basis_time(m, x, y);
        std::printf("  %2d threads %8.3f us/point  speed-up %5.2f  per thread %5.2f\n", threads,
                    t * 1e6, t3 / t, t3 / t / threads);
    }

    // A change of the coefficients on a stored basis: one matrix-vector product.
    {
        const std::size_t nch = m3.channels().size();
        std::vector<complex> b(x.size() * nch);
        m3.basis(x.data(), y.data(), x.size(), b.data());
        const std::vector<double> a{1.0, 0.1, -0.3, 0.2, 0.05};
        std::vector<complex> A(x.size());
        const Clock::time_point start = Clock::now();
        for (std::size_t p = 0; p < x.size(); ++p) {
            complex s(0.0, 0.0);
            for (std::size_t k = 0; k < nch; ++k) s = s + a[k] * b[p * nch + k];
            A[p] = s;
        }
        const double tm = seconds_since(start) / x.size();
        std::printf("\nNew coefficients on a stored basis: %.4f us/point = %.4f x the basis\n",
                    tm * 1e6, tm / t3);
    }

    std::printf("\nPrograms on %zu random points (one thread: OMP_NUM_THREADS=1, "
                "OPENBLAS_NUM_THREADS=1):\n", big);
    const std::vector<std::string> one{"OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"};
    const Run d0 = best_run(duvex, source_dir, 0, one, "2 2");
    const Run d1 = best_run(duvex, source_dir, big, one, "2 2");
    const Run v0 = best_run(trivex, source_dir, 0, one, "2 2");
    const Run v1 = best_run(trivex, source_dir, big, one, "2 2");
    const double pd = (d1.seconds - d0.seconds) / big;
    const double pv = (v1.seconds - v0.seconds) / big;
    std::printf("  duvex  %8.3f us/point = %5.2f x floor (goal <= 3)   status %d\n", pd * 1e6,
                pd / floor, d1.status);
    std::printf("  trivex %8.3f us/point = %5.2f x floor (goal <= 8)   status %d\n", pv * 1e6,
                pv / floor, v1.status);

    std::printf("\nThe programs' point loop with the three-body model, %zu points, on N threads"
                " (speed-up / N, goal >= 0.7):\n", big);
    {
        char file_template[] = "/tmp/bench-points-loop-XXXXXX";
        const int fd = mkstemp(file_template);
        if (fd >= 0) close(fd);
        write_points(file_template, big);
        sync();
        // The loop's own work on one thread: reading, converting, formatting and writing,
        // with the numbers of the floor in place of the amplitude.
        const BlockAmplitude plain = [](const double* x, const double* y, std::size_t n,
                                        complex* out) {
            for (std::size_t k = 0; k < n; ++k) out[k] = complex(x[k] * y[k], x[k] - y[k]);
        };
        const double io = loop_time(plain, file_template, 1) / big;
        std::printf("  the loop alone (no amplitude), one thread %.3f us/point = %.2f x floor\n",
                    io * 1e6, io / floor);
        double first = 0;
        for (int threads : {1, 2, 4, 8}) {
            if (threads > cores) break;
            pipidecay::ModelOptions o = three;
            o.threads = threads;
            const pipidecay::Model m(o);
            const std::vector<double> a{1.0, 0.1, -0.3, 0.2, 0.05};
            const BlockAmplitude block = [&m, &a](const double* x, const double* y, std::size_t n,
                                                  complex* out) { m.amplitude(x, y, n, a, out); };
            const double t = loop_time(block, file_template, threads);
            if (threads == 1) first = t;
            std::printf("  %2d threads  loop %7.3f s  speed-up %5.2f  per thread %5.2f\n", threads,
                        t, first / t, first / t / threads);
        }
        std::remove(file_template);
    }

    std::printf("\ntrivex 2 2 run with points less the run without, on N threads (OMP_NUM_THREADS=N,"
                " LU on one; the precomputation's spread of some 0.1 s enters the difference):\n");
    double loop1 = 0;
    for (int threads : {1, 2, 4, 8}) {
        if (threads > cores) break;
        const std::string omp = "OMP_NUM_THREADS=" + std::to_string(threads);
        const std::vector<std::string> env{omp, "OPENBLAS_NUM_THREADS=1"};
        const Run r0 = best_run(trivex, source_dir, 0, env, "2 2");
        const Run r1 = best_run(trivex, source_dir, big, env, "2 2");
        const double loop = r1.seconds - r0.seconds;
        if (threads == 1) loop1 = loop;
        std::printf("  %2d threads  loop %7.3f s  speed-up %5.2f  per thread %5.2f\n", threads,
                    loop, loop1 / loop, loop1 / loop / threads);
    }

    std::printf("\ntrivex 2 2 with the default threads:\n");
    const Run w0 = best_run(trivex, source_dir, 0, {}, "2 2");
    const Run w1 = best_run(trivex, source_dir, big, {}, "2 2");
    const Run w2 = best_run(trivex, source_dir, big / 10, {}, "2 2");
    std::printf("  precomputation alone %.3f s; %zu points in all %.3f s = %.2f x the "
                "precomputation (goal <= 3)\n", w0.seconds, big, w1.seconds, w1.seconds / w0.seconds);
    std::printf("  peak memory: %zu points %.1f MB, %zu points %.1f MB, none %.1f MB (goal: flat)\n", big / 10,
                w2.peak_mb, big, w1.peak_mb, w0.peak_mb);
    return 0;
}

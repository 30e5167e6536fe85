#include "twobody/driver.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <vector>

#include "numerics/threads.h"
#include "twobody/text_file.h"

int Imax = 0;
int Lmax = 0;

namespace {

// A bound: optional sign and decimal digits filling the whole argument; clamped to the
// range of int. false for anything else.
bool integer_argument(const char* text, int& value)
{
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return false;
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') return false;
    }
    const int saved = errno;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    const bool overflow = errno == ERANGE;
    errno = saved;
    if (overflow || v > INT_MAX) {
        value = *text == '-' ? INT_MIN : INT_MAX;
    } else if (v < INT_MIN) {
        value = INT_MIN;
    } else {
        value = static_cast<int>(v);
    }
    return true;
}

void print_usage(const char* program)
{
    std::cout << " " << std::endl;
    std::cout << " Input Imax, Lmax. " << std::endl;
    std::cout << " Usage: ./" << program << " <Imax>  <Lmax> <filename>. " << std::endl;
    std::cout << " " << std::endl;
}

enum class BlockEnd { more, end, bad };

// Reads up to max_pairs pairs into x, y. Once a block holds a pair, reading stops where
// the input has no more characters at hand; a pair is always completed. bad: a token
// that is not a number, or a lone number at the end of the input (the pairs before it
// stay in x, y).
BlockEnd read_block(std::streambuf& in, std::size_t max_pairs, std::vector<double>& x,
                    std::vector<double>& y, std::string& token)
{
    x.clear();
    y.clear();
    while (x.size() < max_pairs) {
        const TokenRead rx = read_token(in, token, x.empty());
        if (rx == TokenRead::waiting) return BlockEnd::more;
        if (rx == TokenRead::end) return BlockEnd::end;
        double vx = 0.0;
        if (!parse_number_token(token, vx)) return BlockEnd::bad;
        if (read_token(in, token, true) != TokenRead::token) return BlockEnd::bad;
        double vy = 0.0;
        if (!parse_number_token(token, vy)) return BlockEnd::bad;
        x.push_back(vx);
        y.push_back(vy);
    }
    return BlockEnd::more;
}

int loop(std::istream& input, const std::string& name, const BlockAmplitude& amplitude,
         std::ostream& out, const PointLoopOptions& options)
{
    std::streambuf* in = input.rdbuf();
    if (in == nullptr || !out) return 1;
    const std::size_t max_pairs = options.block_pairs > 0 ? options.block_pairs : 1;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<std::complex<double>> A;
    std::string token;
    while (true) {
        const BlockEnd end = read_block(*in, max_pairs, x, y, token);
        A.assign(x.size(), std::complex<double>(0.0, 0.0));
        if (!x.empty()) amplitude(x.data(), y.data(), x.size(), A.data());
        for (std::size_t k = 0; k < x.size(); ++k) {
            out << x[k] << " " << y[k] << " " << A[k].real() << " " << A[k].imag() << '\n';
            if (options.flush_lines) out.flush();
        }
        if (end == BlockEnd::bad) out << "Error Reading File: " << name << '\n';
        out.flush();
        if (!out) return 1;
        if (end == BlockEnd::end) return 0;
        if (end == BlockEnd::bad) return 1;
    }
}

// The per-point amplitude over a block, points shared out dynamically among the
// threads; an exception thrown by the amplitude is passed on after the block.
BlockAmplitude parallel_block(const PointAmplitude& amplitude, int threads)
{
    return [&amplitude, threads](const double* x, const double* y, std::size_t n,
                                 std::complex<double>* out) {
        std::exception_ptr failure;
        const long count = static_cast<long>(n);
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads) if (threads > 1 && count > 1)
        for (long k = 0; k < count; ++k) {
            try {
                out[k] = amplitude(x[k], y[k]);
            } catch (...) {
#pragma omp critical(point_loop_failure)
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    };
}

}  // namespace

bool read_command_line(int argc, char** argv, const char* program, std::string& points)
{
    int I = 0;
    int L = 0;
    if (argc != 4 || !integer_argument(argv[1], I) || !integer_argument(argv[2], L)) {
        print_usage(program);
        return false;
    }
    Imax = I;
    Lmax = L;
    points = argv[3];
    return true;
}

void print_banner(int flag3b, int c1, int c2, int c3)
{
    std::cout << std::endl;
    std::cout << "****************************************************" << std::endl;
    std::cout << "Inputs are: Imax=" << Imax << ", Lmax=" << Lmax << ", 3b=" << flag3b
              << ", process is: pi[" << c1 << "]+pi[" << c2 << "]+pi[" << c3 << "]."
              << std::endl;
    std::cout << "****************************************************" << std::endl;
    std::cout << std::endl;
}

int run_point_loop(std::istream& in, const std::string& name, const BlockAmplitude& amplitude,
                   std::ostream& out, const PointLoopOptions& options)
{
    return loop(in, name, amplitude, out, options);
}

int run_point_loop(std::istream& in, const std::string& name, const PointAmplitude& amplitude,
                   std::ostream& out, const PointLoopOptions& options)
{
    const int threads = options.threads > 0 ? options.threads : default_threads().loop;
    return loop(in, name, parallel_block(amplitude, threads), out, options);
}

namespace {

// The loop on the point file with standard output flushed per line on a terminal.
template <class Amplitude>
int run_point_file(const std::string& points, const Amplitude& amplitude)
{
    std::ifstream in;
    if (!open_text_file(points, in)) {
        std::cout << "Error Opening File: " << points << std::endl;
        return 1;
    }
    PointLoopOptions options;
    options.flush_lines = isatty(STDOUT_FILENO) == 1;
    return run_point_loop(in, points, amplitude, std::cout, options);
}

}  // namespace

int run_point_loop(const std::string& points, const PointAmplitude& amplitude)
{
    return run_point_file(points, amplitude);
}

int run_point_loop(const std::string& points, const BlockAmplitude& amplitude)
{
    return run_point_file(points, amplitude);
}

int finish_output(int status)
{
    const bool stream_failed = !std::cout.flush();
    int error = 0;
    if (std::fflush(stdout) != 0) error = errno;
    const bool lost = stream_failed || std::ferror(stdout) != 0;
    if (lost && error == 0) {
        // The failed write's data was dropped and its errno is gone: one newline written
        // straight to the descriptor shows the reason again (it cannot harm output that
        // is already incomplete).
        if (write(STDOUT_FILENO, "\n", 1) < 0) error = errno;
    }
    if (std::fclose(stdout) != 0 && error == 0) error = errno;
    if (!lost && error == 0) return status;
    if (error == EPIPE) return 1;
    std::cerr << "Error writing output: "
              << (error != 0 ? std::strerror(error) : "the output stream failed") << std::endl;
    return 1;
}

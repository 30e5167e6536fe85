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

// Characters a number token can hold; a token with any other is refused at once.
bool number_characters(const std::string& token)
{
    for (const char c : token) {
        const bool allowed = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                             c == 'e' || c == 'E';
        if (!allowed) return false;
    }
    return !token.empty();
}

// Reads up to max_pairs pairs into x, y. Once a block holds a pair, reading stops where
// the input has no more characters at hand; a pair is always completed. bad: a token
// that is not a number, or a lone number at the end of the input (the pairs before it
// stay in x, y). The tokens are collected first and converted on threads afterwards.
BlockEnd read_block(std::streambuf& in, std::size_t max_pairs, std::vector<double>& x,
                    std::vector<double>& y, int threads, std::vector<std::string>& tokens)
{
    x.clear();
    y.clear();
    std::size_t pairs = 0;
    BlockEnd end = BlockEnd::more;
    while (pairs < max_pairs) {
        if (tokens.size() < 2 * pairs + 2) tokens.resize(2 * pairs + 2);
        const TokenRead rx = read_token(in, tokens[2 * pairs], pairs == 0);
        if (rx == TokenRead::waiting) break;
        if (rx == TokenRead::end) {
            end = BlockEnd::end;
            break;
        }
        if (!number_characters(tokens[2 * pairs])) {
            end = BlockEnd::bad;
            tokens[2 * pairs + 1] = "x";  // the pair is refused by its first token
            ++pairs;
            break;
        }
        if (read_token(in, tokens[2 * pairs + 1], true) != TokenRead::token) {
            end = BlockEnd::bad;
            tokens[2 * pairs + 1].clear();
            ++pairs;
            break;
        }
        ++pairs;
    }
    std::vector<double> value(2 * pairs);
    std::vector<char> ok(2 * pairs);
    const long count = static_cast<long>(2 * pairs);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && count > 256)
    for (long k = 0; k < count; ++k) ok[k] = parse_number_token(tokens[k], value[k]);
    for (std::size_t p = 0; p < pairs; ++p) {
        if (!ok[2 * p] || !ok[2 * p + 1]) return BlockEnd::bad;
        x.push_back(value[2 * p]);
        y.push_back(value[2 * p + 1]);
    }
    return end;
}

// Result lines of a block: line k is text[start[k] .. start[k + 1]).
struct BlockLines {
    std::vector<char> text;
    std::vector<std::size_t> start;
};

// Longest line "x y Re Im\n" in "%g" format: four numbers of at most 13 characters.
const std::size_t max_line = 64;

void format_lines(const std::vector<double>& x, const std::vector<double>& y,
                  const std::vector<std::complex<double>>& A, int threads, BlockLines& lines)
{
    const long n = static_cast<long>(x.size());
    lines.text.resize(static_cast<std::size_t>(n) * max_line);
    std::vector<int> length(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1 && n > 64)
    for (long k = 0; k < n; ++k) {
        char* line = lines.text.data() + static_cast<std::size_t>(k) * max_line;
        length[k] = std::snprintf(line, max_line, "%g %g %g %g\n", x[k], y[k], A[k].real(),
                                  A[k].imag());
    }
    // Close the gaps between the lines.
    lines.start.assign(static_cast<std::size_t>(n) + 1, 0);
    std::size_t at = 0;
    for (long k = 0; k < n; ++k) {
        lines.start[k] = at;
        std::memmove(lines.text.data() + at, lines.text.data() + static_cast<std::size_t>(k) * max_line,
                     static_cast<std::size_t>(length[k]));
        at += static_cast<std::size_t>(length[k]);
    }
    lines.start[n] = at;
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
    // A stream in its default state writes a double as printf's "%g" does (six
    // significant digits): the lines are then formatted in parallel.
    const bool default_format = out.flags() == (std::ios_base::dec | std::ios_base::skipws)
                                && out.precision() == 6 && out.width() == 0;
    const int threads = options.threads > 0 ? options.threads : default_threads().loop;
    BlockLines lines;
    std::vector<std::string> tokens;
    while (true) {
        const BlockEnd end = read_block(*in, max_pairs, x, y, threads, tokens);
        A.assign(x.size(), std::complex<double>(0.0, 0.0));
        if (!x.empty()) amplitude(x.data(), y.data(), x.size(), A.data());
        if (default_format) {
            format_lines(x, y, A, threads, lines);
            for (std::size_t k = 0; k < x.size(); ++k) {
                if (options.flush_lines) {
                    out.write(lines.text.data() + lines.start[k], lines.start[k + 1] - lines.start[k]);
                    out.flush();
                }
            }
            if (!options.flush_lines) out.write(lines.text.data(), lines.start[x.size()]);
        } else {
            for (std::size_t k = 0; k < x.size(); ++k) {
                out << x[k] << " " << y[k] << " " << A[k].real() << " " << A[k].imag() << '\n';
                if (options.flush_lines) out.flush();
            }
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

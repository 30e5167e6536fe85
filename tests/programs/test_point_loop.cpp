// The programs' point loop on streams, pipes and files.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "programs/point_loop.h"
#include "tests/e2e/program_output.h"
#include "tests/e2e/run_program.h"
#include "tests/twobody/stdout_capture.h"
#include "text/text_file.h"
#include "twobody/twobody_amp.h"

namespace {

// A stand-in amplitude that shows which (x, y) reached it.
std::complex<double> probe(double x, double y) { return {x + y, x - y}; }

struct LoopRun {
    int status;
    std::string output;
};

// The loop over text held in memory, with the per-point or the block form of an amplitude.
template <class Amplitude>
LoopRun loop_on(const std::string& text, const Amplitude& amplitude, int threads, std::size_t block)
{
    PointLoopOptions options;
    options.threads = threads;
    options.block_pairs = block;
    std::istringstream in(text);
    std::ostringstream out;
    const int status = run_point_loop(in, "pts.txt", amplitude, out, options);
    return {status, out.str()};
}

struct LoopRow {
    const char* name;
    std::string text;
    std::string output;
    int status;
};

const std::string bad = "Error Reading File: pts.txt\n";

const std::vector<LoopRow> loop_rows = {
    {"empty", "", "", 0},
    {"only whitespace", " \n\t \n\n", "", 0},
    {"one pair", "0 0\n", "0 0 0 0\n", 0},
    {"last pair without newline", "0 0", "0 0 0 0\n", 0},
    {"second pair without newline", "1 2\n3 4", "1 2 3 -1\n3 4 7 -1\n", 0},
    {"last pair with trailing blank", "1 2 ", "1 2 3 -1\n", 0},
    {"two pairs on one line", "0 0 0.1 -0.2\n", "0 0 0 0\n0.1 -0.2 -0.1 0.3\n", 0},
    {"pair split across lines", "0.5\n\n0.25\n", "0.5 0.25 0.75 0.25\n", 0},
    {"CRLF line ends", "1 2\r\n3 4\r\n", "1 2 3 -1\n3 4 7 -1\n", 0},
    {"tabs, vertical tab, form feed", "1\t2\v3\f4", "1 2 3 -1\n3 4 7 -1\n", 0},
    {"sign, exponent and point forms", "+1.5 -.5 1e-1 2E+0 5. -0\n",
     "1.5 -0.5 1 2\n0.1 2 2.1 -1.9\n5 -0 5 5\n", 0},
    {"underflow reads as zero", "1e-400 0\n", "0 0 0 0\n", 0},
    {"six significant digits", "0.123456789 -1e-7\n",
     "0.123457 -1e-07 0.123457 0.123457\n", 0},
    {"lone number after a pair", "1 2\n3\n", "1 2 3 -1\n" + bad, 1},
    {"lone number, no newline", "0.1 0.2 0.3", "0.1 0.2 0.3 -0.1\n" + bad, 1},
    {"lone number only", "7", bad, 1},
    {"word after a pair", "1 2\nabc 3\n", "1 2 3 -1\n" + bad, 1},
    {"word in place of y", "1 abc\n", bad, 1},
    {"word at the start", "x 1 2\n", bad, 1},
    {"two numbers glued by a sign", "0.2-0.3 1\n", bad, 1},
    {"glued pair after a good one", "1 2 0.2-0.3 1\n", "1 2 3 -1\n" + bad, 1},
    {"number with a word tail", "0.2abc 1\n", bad, 1},
    {"y with a word tail", "1 2x 3\n", bad, 1},
    {"comma separator", "1,2\n", bad, 1},
    {"lone sign at the end", "1 2\n3 -", "1 2 3 -1\n" + bad, 1},
    {"number out of range", "1e999 0\n", bad, 1},
    {"hexadecimal", "0x1p3 0\n", bad, 1},
    {"infinity", "inf 0\n", bad, 1},
    {"NaN", "1 2 nan 0\n", "1 2 3 -1\n" + bad, 1},
    {"NUL inside a token", std::string("1 2\n3\0004 5\n", 10), "1 2 3 -1\n" + bad, 1},
    {"byte order mark", "\xEF\xBB\xBF" "1 2\n", bad, 1},
    {"exponent without digits", "1e 2\n", bad, 1},
};

}  // namespace

// Every row with blocks of 1, 2 and 1024 pairs, on 1 and 4 threads, for the per-point
// and the block form of the amplitude: the same output.
TEST(PointLoop, StreamTable)
{
    const BlockAmplitude block_probe = [](const double* x, const double* y, std::size_t n,
                                          std::complex<double>* out) {
        for (std::size_t k = 0; k < n; ++k) out[k] = probe(x[k], y[k]);
    };
    for (const LoopRow& r : loop_rows) {
        for (std::size_t block : {std::size_t(1), std::size_t(2), std::size_t(1024)}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << r.name << ", block " << block << ", threads "
                                                << threads);
                const LoopRun point = loop_on(r.text, PointAmplitude(probe), threads, block);
                EXPECT_EQ(point.status, r.status);
                EXPECT_EQ(point.output, r.output);
                const LoopRun whole = loop_on(r.text, block_probe, threads, block);
                EXPECT_EQ(whole.status, r.status);
                EXPECT_EQ(whole.output, r.output);
            }
        }
    }
}

namespace {

// Input that arrives in pieces of a few characters, as from a pipe whose writer sends
// them one by one: what is at hand is the rest of the current piece, the next comes only
// when it is read.
class PieceBuf : public std::streambuf {
public:
    PieceBuf(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}

protected:
    int_type underflow() override
    {
        if (at_ >= text_.size()) return traits_type::eof();
        const std::size_t n = std::min(piece_, text_.size() - at_);
        char* begin = &text_[at_];
        setg(begin, begin, begin + n);
        at_ += n;
        return traits_type::to_int_type(*begin);
    }
    std::streamsize showmanyc() override { return at_ >= text_.size() ? -1 : 0; }

private:
    std::string text_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

}  // namespace

// The table again with the input arriving in pieces of 1, 2, 3 and 5 characters: tokens
// and pairs cut between reads give the same lines and status.
TEST(PointLoop, InputInPieces)
{
    for (const LoopRow& r : loop_rows) {
        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(5)}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << r.name << ", pieces of " << piece << ", threads "
                                                << threads);
                PointLoopOptions options;
                options.threads = threads;
                PieceBuf buf(r.text, piece);
                std::istream in(&buf);
                std::ostringstream out;
                EXPECT_EQ(run_point_loop(in, "pts.txt", probe, out, options), r.status);
                EXPECT_EQ(out.str(), r.output);
            }
        }
    }
    // An unpaired number, then more blanks than one thread splits, then its partner in a
    // later read: the number waits in the buffer and is read once.
    const std::string blanks = "1 2 3" + std::string(300000, ' ') + "4\n";
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        PointLoopOptions options;
        options.threads = threads;
        PieceBuf buf(blanks, 200000);
        std::istream in(&buf);
        std::ostringstream out;
        EXPECT_EQ(run_point_loop(in, "pts.txt", probe, out, options), 0);
        EXPECT_EQ(out.str(), "1 2 3 -1\n3 4 7 -1\n");
    }
}

namespace {

// A point file of several megabytes (more than the loop reads at once, in many pieces
// per thread): mixed separators, numbers of every length, a few beyond 19 digits.
std::string large_point_text(std::size_t pairs)
{
    std::mt19937_64 gen(5);
    const char* separators[] = {" ", "\n", "\t", "\r\n", "   ", "\n\n"};
    std::string text;
    char number[64];
    for (std::size_t k = 0; k < 2 * pairs; ++k) {
        const double v = std::ldexp(static_cast<double>(gen() >> 11), -53) * 2.0 - 1.0;
        switch (gen() % 8) {
        case 0: std::snprintf(number, sizeof number, "%.17g", v); break;
        case 1: std::snprintf(number, sizeof number, "%.3e", v); break;
        case 2: std::snprintf(number, sizeof number, "%.30f", v); break;
        default: std::snprintf(number, sizeof number, "%.6f", v); break;
        }
        text += number;
        text += k % 2 == 0 ? separators[gen() % 3] : separators[1 + gen() % 5];
    }
    return text;
}

// What the loop prints for text by a plain reading: strtod on each token, printf of
// each line; bad_token is the index of a token that is not a number (or none).
std::string plain_output(const std::string& text, std::size_t bad_token, bool lone)
{
    std::istringstream in(text);
    std::string a;
    std::string b;
    std::string out;
    char line[128];
    for (std::size_t k = 0; in >> a >> b; k += 2) {
        if (k + 1 >= bad_token) break;
        const double x = std::strtod(a.c_str(), nullptr);
        const double y = std::strtod(b.c_str(), nullptr);
        const std::complex<double> A = probe(x, y);
        std::snprintf(line, sizeof line, "%g %g %g %g\n", x, y, A.real(), A.imag());
        out += line;
    }
    if (bad_token != std::string::npos || lone) out += "Error Reading File: pts.txt\n";
    return out;
}

}  // namespace

// Megabytes of pairs, read in chunks and split on 1 or 8 threads: the lines of a plain
// reading in file order; a bad token deep inside stops the output at the pair before it,
// a lone number at the end after the last pair.
TEST(PointLoop, LargeInputAsPlainReading)
{
    const std::size_t pairs = 50000;
    const std::string clean = large_point_text(pairs);
    // Token 2 * 40001 + 1 (the y of pair 40001, beyond the first megabyte) spoilt.
    std::string spoilt = clean;
    {
        std::istringstream in(clean);
        std::string token;
        std::size_t at = 0;
        for (std::size_t k = 0; k <= 2 * 40001 + 1; ++k) {
            in >> token;
            at = static_cast<std::size_t>(in.tellg()) - token.size();
        }
        spoilt.replace(at, token.size(), token.substr(0, token.size() / 2) + "x");
        ASSERT_GT(at, std::size_t(1) << 20);
    }
    ASSERT_GT(clean.size(), std::size_t(5) << 18);
    struct Case {
        const char* name;
        std::string text;
        std::string output;
        int status;
    };
    std::string without_end = clean;
    while (is_text_space(without_end.back())) without_end.pop_back();
    const std::vector<Case> cases = {
        {"clean", clean, plain_output(clean, std::string::npos, false), 0},
        {"no final line end", without_end, plain_output(clean, std::string::npos, false), 0},
        {"bad token", spoilt, plain_output(clean, 2 * 40001 + 1, false), 1},
        {"lone number at the end", clean + "0.5\n", plain_output(clean, std::string::npos, true), 1},
    };
    for (const Case& c : cases) {
        for (int threads : {1, 8}) {
            const std::size_t block = threads == 1 ? 1024 : 333;
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads, block "
                                            << block);
            const LoopRun run = loop_on(c.text, PointAmplitude(probe), threads, block);
            EXPECT_EQ(run.status, c.status);
            EXPECT_TRUE(run.output == c.output)
                << lines_of(run.output).size() << " lines, expected " << lines_of(c.output).size();
        }
    }
}

namespace {

// Output buffer that counts its flushes and can be made to fail after a number of
// characters (as a full disk does).
class CountingBuf : public std::stringbuf {
public:
    int syncs = 0;
    std::size_t fail_after = std::string::npos;

protected:
    int sync() override
    {
        ++syncs;
        return str().size() > fail_after ? -1 : 0;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (str().size() + static_cast<std::size_t>(n) > fail_after) return 0;
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override
    {
        if (str().size() + 1 > fail_after) return traits_type::eof();
        return std::stringbuf::overflow(c);
    }
};

std::string grid_points(int n)
{
    std::ostringstream text;
    for (int i = 0; i < n; ++i) text << -0.9 + 1.8 * i / n << " " << 0.7 - 1.6 * (i % 37) / 37.0 << "\n";
    return text.str();
}

}  // namespace

// Flushes: one per line for a terminal, one per block otherwise.
TEST(PointLoop, FlushPerLineOrPerBlock)
{
    const std::string text = grid_points(10);
    for (bool per_line : {true, false}) {
        SCOPED_TRACE(per_line);
        PointLoopOptions options;
        options.block_pairs = 4;
        options.threads = 2;
        options.flush_lines = per_line;
        std::istringstream in(text);
        CountingBuf buf;
        std::ostream out(&buf);
        EXPECT_EQ(run_point_loop(in, "pts.txt", probe, out, options), 0);
        EXPECT_EQ(lines_of(buf.str()).size(), 10u);
        // Blocks of 4, 4, 2 pairs and the end of the input: 3 or 4 block flushes.
        if (per_line) {
            EXPECT_GE(buf.syncs, 10);
        } else {
            EXPECT_GE(buf.syncs, 3);
            EXPECT_LE(buf.syncs, 4);
        }
    }
}

// A failed write ends the loop: status 1, no pair of a later block is evaluated.
TEST(PointLoop, StopsWhenTheOutputFails)
{
    const std::string text = grid_points(50);
    std::atomic<int> calls(0);
    const PointAmplitude counting = [&calls](double x, double y) {
        ++calls;
        return probe(x, y);
    };
    PointLoopOptions options;
    options.block_pairs = 5;
    options.threads = 2;
    std::istringstream in(text);
    CountingBuf buf;
    buf.fail_after = 30;
    std::ostream out(&buf);
    EXPECT_EQ(run_point_loop(in, "pts.txt", counting, out, options), 1);
    EXPECT_EQ(calls.load(), 5);
    EXPECT_TRUE(out.bad());
}

// The real two-body amplitude on 1 and on 8 threads: byte for byte the same lines, in
// file order, with blocks that split the file unevenly.
TEST(PointLoop, OutputIndependentOfTheThreadCount)
{
    TwobodyAmp amp;
    set_pipi_constants(amp);
    {
        StdoutCapture quiet;
        amp.parameterspace(1, -1, 0, 2, 2);
    }
    param_space table;
    for (int I = 0; I < 3; ++I) {
        for (int L = 0; L < 3; ++L) table.a[I][L] = 0.3 * (I + 1) - 0.2 * L;
    }
    const PointAmplitude A = [&amp, &table](double x, double y) {
        return amp.amp_xy(x, y, 1, -1, 0, 2, 2, 0.949, 0.13957, 0.13957, 0.13498, &table);
    };
    const std::string text = grid_points(700);
    std::string reference;
    for (int threads : {1, 8}) {
        for (std::size_t block : {std::size_t(1), std::size_t(97), std::size_t(1024)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, block " << block);
            PointLoopOptions options;
            options.threads = threads;
            options.block_pairs = block;
            std::istringstream in(text);
            std::ostringstream out;
            ASSERT_EQ(run_point_loop(in, "pts.txt", A, out, options), 0);
            if (reference.empty()) reference = out.str();
            EXPECT_EQ(out.str(), reference);
        }
    }
    const std::vector<std::string> lines = lines_of(reference);
    ASSERT_EQ(lines.size(), 700u);
    int nonzero = 0;
    for (const std::string& line : lines) nonzero += line.substr(line.size() - 4) != " 0 0";
    EXPECT_GT(nonzero, 100);
}

// The lines formatted in parallel are those of the stream's own formatting of the same
// doubles: signed zeros, subnormal and huge numbers, rounding carries, NaN and infinities
// in the amplitude; and a stream with another precision keeps its own format.
TEST(PointLoop, LinesAreTheStreamsFormat)
{
    const double values[] = {0.0,    -0.0,      1e-310, -2.5e-320, 1e300, -1.7976931348623157e308,
                             0.1,    9.999995,  999999.5, 1234567, 0.000123456789, -1e-5,
                             1.0 / 3, 2.0 / 3,  100000,  1e6,     5e-5, 7.352355e-05};
    const double special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0, -0.0};
    std::string text;
    std::vector<std::pair<double, double>> points;
    for (double a : values) {
        for (double b : values) {
            points.emplace_back(a, b);
            std::ostringstream pair;
            pair << std::setprecision(17) << a << " " << b << "\n";
            text += pair.str();
        }
    }
    const PointAmplitude A = [&special](double x, double y) {
        const int k = static_cast<int>(std::fabs(x * 1e3 + y)) % 6;
        return std::complex<double>(x == y ? special[k] : x * y, special[(k + 1) % 6] + y);
    };
    for (int precision : {6, 9}) {
        for (int threads : {1, 8}) {
            SCOPED_TRACE(testing::Message() << "precision " << precision << ", " << threads
                                            << " threads");
            PointLoopOptions options;
            options.threads = threads;
            std::istringstream in(text);
            std::ostringstream out;
            out.precision(precision);
            ASSERT_EQ(run_point_loop(in, "pts.txt", A, out, options), 0);
            std::ostringstream expected;
            expected.precision(precision);
            // 17 digits read back give the same doubles.
            for (const auto& p : points) {
                const std::complex<double> a = A(p.first, p.second);
                expected << p.first << " " << p.second << " " << a.real() << " " << a.imag() << '\n';
            }
            EXPECT_EQ(out.str(), expected.str());
        }
    }
}

// Input from a pipe: a pair is answered before the writer sends the next one (the
// block ends where the pipe has nothing more at hand), so a writer that waits for each
// result does not dead-lock; a word is refused as soon as it is whole, without waiting
// for a partner that may never come.
TEST(PointLoop, PipeInputIsAnsweredPairByPair)
{
    struct Exchange {
        const char* name;
        std::vector<const char*> writes;  // each waits for one more line of output
        std::string output;
        int status;
    };
    const std::vector<Exchange> exchanges = {
        {"two pairs", {"1 2\n", "3 4\n"}, "1 2 3 -1\n3 4 7 -1\n", 0},
        {"a pair, then a word", {"1 2\n", "abc "}, "1 2 3 -1\nError Reading File: pipe\n", 1},
    };
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::ifstream in("/dev/fd/" + std::to_string(fds[0]));
        ASSERT_TRUE(in.is_open());
        close(fds[0]);

        std::mutex m;
        std::condition_variable changed;
        std::string seen;
        class SignallingBuf : public std::stringbuf {
        public:
            SignallingBuf(std::mutex& m, std::condition_variable& c, std::string& s)
                : m_(m), c_(c), s_(s) {}

        protected:
            int sync() override
            {
                std::lock_guard<std::mutex> lock(m_);
                s_ = str();
                c_.notify_all();
                return 0;
            }

        private:
            std::mutex& m_;
            std::condition_variable& c_;
            std::string& s_;
        } buf(m, changed, seen);
        std::ostream out(&buf);

        int status = -1;
        std::thread loop([&] {
            PointLoopOptions options;
            options.threads = 2;
            status = run_point_loop(in, "pipe", probe, out, options);
        });
        bool answered = true;
        std::size_t expected_lines = 0;
        for (const char* text : e.writes) {
            const ssize_t length = static_cast<ssize_t>(std::strlen(text));
            answered = answered && write(fds[1], text, std::strlen(text)) == length;
            ++expected_lines;
            std::unique_lock<std::mutex> lock(m);
            answered = answered && changed.wait_for(lock, std::chrono::seconds(20), [&] {
                return lines_of(seen).size() >= expected_lines;
            });
        }
        close(fds[1]);
        loop.join();
        EXPECT_TRUE(answered) << seen;
        EXPECT_EQ(status, e.status);
        EXPECT_EQ(buf.str(), e.output);
    }
}

TEST(PointLoop, FileOpening)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.write_file("pts.txt", "0.5 0.5\n"));
    ASSERT_TRUE(dir.make_dir("folder"));
    {
        StdoutCapture out;
        EXPECT_EQ(run_point_loop(dir.file("pts.txt"), probe), 0);
        EXPECT_EQ(out.text(), "0.5 0.5 1 0\n");
    }
    for (const std::string& name : {dir.file("missing.txt"), dir.file("folder")}) {
        SCOPED_TRACE(name);
        StdoutCapture out;
        EXPECT_EQ(run_point_loop(name, probe), 1);
        EXPECT_EQ(out.text(), "Error Opening File: " + name + "\n");
    }
}

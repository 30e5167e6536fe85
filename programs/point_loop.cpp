// The programs' point loop: (x, y) pairs read in chunks, amplitudes in blocks, lines in order.
#include "programs/point_loop.h"

#include <unistd.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "numerics/threads.h"
#include "text/number_text.h"
#include "text/text_file.h"

namespace {

using traits = std::streambuf::traits_type;

// Characters of the input read ahead of the evaluation: the amount is bounded, so memory
// does not grow with the number of points (only a single token longer than this makes
// the buffer grow to hold it).
const std::size_t chunk_bytes = std::size_t(1) << 20;

// Characters a number token can hold; a token with any other is refused at once.
bool number_characters(const char* text, std::size_t length)
{
    for (std::size_t k = 0; k < length; ++k) {
        const char c = text[k];
        const bool allowed = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                             c == 'e' || c == 'E';
        if (!allowed) return false;
    }
    return length > 0;
}

// The input's characters in a buffer: text[0, size) not yet consumed, then room. The
// reader takes what the input has at hand and waits only when asked to.
class InputBuffer {
public:
    explicit InputBuffer(std::streambuf& in) : in_(in), text_(chunk_bytes) {}

    const char* data() const { return text_.data(); }
    std::size_t size() const { return size_; }
    bool ended() const { return ended_; }

    // Appends what the input has at hand, up to the buffer's room; with wait, first waits
    // for at least one character (or the end of the input). Returns the count appended.
    std::size_t fill(bool wait)
    {
        if (ended_) return 0;
        if (size_ == text_.size()) text_.resize(2 * text_.size());
        std::streamsize at_hand = in_.in_avail();
        if (at_hand <= 0) {
            if (!wait) return 0;
            if (traits::eq_int_type(in_.sgetc(), traits::eof())) {
                ended_ = true;
                return 0;
            }
            at_hand = in_.in_avail();
            if (at_hand <= 0) at_hand = 1;
        }
        const std::size_t room = text_.size() - size_;
        const std::size_t want = static_cast<std::size_t>(at_hand) < room
                                     ? static_cast<std::size_t>(at_hand)
                                     : room;
        const std::streamsize got = in_.sgetn(text_.data() + size_, static_cast<std::streamsize>(want));
        if (got <= 0) {
            if (traits::eq_int_type(in_.sgetc(), traits::eof())) ended_ = true;
            return 0;
        }
        size_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
    }

    // Reads what is at hand until the buffer's first chunk is full or nothing more is.
    void fill_at_hand()
    {
        while (size_ < chunk_bytes && fill(false) > 0) {
        }
    }

    // Drops text[0, n).
    void consume(std::size_t n)
    {
        std::memmove(text_.data(), text_.data() + n, size_ - n);
        size_ -= n;
    }

private:
    std::streambuf& in_;
    std::vector<char> text_;
    std::size_t size_ = 0;
    bool ended_ = false;
};

// Whether text[0, n) decides a block on its own: two whole tokens (a token is whole when
// whitespace or the end of the input follows it), a whole first token with characters no
// number has (refused without waiting for its partner), or the end of the input.
bool block_decided(const char* text, std::size_t n, bool ended)
{
    if (ended) return true;
    std::size_t at = 0;
    for (int k = 0; k < 2; ++k) {
        while (at < n && is_text_space(text[at])) ++at;
        const std::size_t begin = at;
        while (at < n && !is_text_space(text[at])) ++at;
        if (at == n) return false;
        if (k == 0 && !number_characters(text + begin, at - begin)) return true;
    }
    return true;
}

// Start of the text after the last whitespace of text[0, n) (0 when there is none): the
// tokens before it are whole.
std::size_t whole_tokens_end(const char* text, std::size_t n)
{
    while (n > 0 && !is_text_space(text[n - 1])) --n;
    return n;
}

// The tokens of one piece of the text, read by one thread.
struct PieceTokens {
    std::vector<double> value;            // its numbers up to its first bad token
    bool bad = false;                     // a token that is not a number ends the piece
    std::size_t last_begin = 0;           // where its last token starts in the text
};

// The numbers of a run of whole tokens, converted on threads: the text is cut into one
// piece per thread at whitespace, each piece is split and converted on its own, and a
// prefix count over the pieces gives every token its place (x for an even index, y for
// an odd one).
struct Tokens {
    std::size_t count = 0;       // tokens up to the first one that is not a number
    bool bad = false;            // such a token ends them
    std::size_t last_begin = 0;  // start of the last token counted (when not bad)
    std::vector<PieceTokens> pieces;
    std::vector<std::size_t> first;  // index of the first token of each piece
};

// Splits text[0, n) (whole tokens only) into x, y: the complete pairs of the tokens
// before the first bad one.
void split_tokens(const char* text, std::size_t n, int threads, Tokens& tokens,
                  std::vector<double>& x, std::vector<double>& y)
{
    const std::size_t per_piece = std::size_t(1) << 15;
    std::size_t pieces = n / per_piece + 1;
    if (pieces > static_cast<std::size_t>(threads)) pieces = static_cast<std::size_t>(threads);
    if (tokens.pieces.size() < pieces) tokens.pieces.resize(pieces);
    tokens.first.assign(pieces + 1, 0);
    const long count = static_cast<long>(pieces);
#pragma omp parallel num_threads(threads) if (count > 1)
    {
#pragma omp for schedule(static, 1)
        for (long p = 0; p < count; ++p) {
            PieceTokens& piece = tokens.pieces[static_cast<std::size_t>(p)];
            piece.value.clear();
            piece.bad = false;
            const std::size_t lo = n * static_cast<std::size_t>(p) / pieces;
            const std::size_t hi = n * static_cast<std::size_t>(p + 1) / pieces;
            std::size_t at = lo;
            // A token that starts before lo belongs to the piece before.
            if (lo > 0 && !is_text_space(text[lo - 1])) {
                while (at < n && !is_text_space(text[at])) ++at;
            }
            while (true) {
                while (at < hi && is_text_space(text[at])) ++at;
                if (at >= hi) break;
                piece.last_begin = at;
                double v = 0.0;
                bool ok = false;
                at = static_cast<std::size_t>(scan_decimal(text + at, text + n, v, ok) - text);
                if (!ok) {
                    piece.bad = true;
                    break;
                }
                piece.value.push_back(v);
            }
        }
#pragma omp single
        {
            tokens.count = 0;
            tokens.bad = false;
            std::size_t p = 0;
            for (; p < pieces && !tokens.bad; ++p) {
                const PieceTokens& piece = tokens.pieces[p];
                tokens.first[p] = tokens.count;
                tokens.count += piece.value.size();
                if (!piece.value.empty()) tokens.last_begin = piece.last_begin;
                tokens.bad = piece.bad;
            }
            // Pieces after a bad token place nothing.
            for (; p <= pieces; ++p) tokens.first[p] = tokens.count;
            x.resize(tokens.count / 2);
            y.resize(tokens.count / 2);
        }
#pragma omp for schedule(static, 1)
        for (long p = 0; p < count; ++p) {
            const PieceTokens& piece = tokens.pieces[static_cast<std::size_t>(p)];
            const std::size_t end = tokens.first[p + 1] < 2 * x.size() ? tokens.first[p + 1]
                                                                       : 2 * x.size();
            for (std::size_t g = tokens.first[p]; g < end; ++g) {
                (g % 2 == 0 ? x : y)[g / 2] = piece.value[g - tokens.first[p]];
            }
        }
    }
}

// Result lines of a block, formatted on threads: thread piece p holds lines
// [line_begin[p], line_begin[p + 1]) as text[piece_begin(p) .. piece_end[p]), line k
// has length[k] characters.
struct BlockLines {
    std::vector<char> text;
    std::vector<unsigned char> length;
    std::vector<std::size_t> line_begin;
    std::vector<std::size_t> piece_end;
};

// Longest line "x y Re Im\n" in "%g" format: four numbers of at most 13 characters.
const std::size_t max_line = 64;

char* format_line(double x, double y, std::complex<double> A, char* p)
{
    p += format_g(x, p);
    *p++ = ' ';
    p += format_g(y, p);
    *p++ = ' ';
    p += format_g(A.real(), p);
    *p++ = ' ';
    p += format_g(A.imag(), p);
    *p++ = '\n';
    return p;
}

void format_lines(const double* x, const double* y, const std::complex<double>* A,
                  std::size_t n, int threads, BlockLines& lines)
{
    std::size_t pieces = threads > 1 && n > 64 ? static_cast<std::size_t>(threads) : 1;
    if (pieces > n) pieces = n > 0 ? n : 1;
    lines.text.resize(n * max_line);
    lines.length.resize(n);
    lines.line_begin.resize(pieces + 1);
    lines.piece_end.resize(pieces);
    for (std::size_t p = 0; p <= pieces; ++p) lines.line_begin[p] = n * p / pieces;
    const long count = static_cast<long>(pieces);
#pragma omp parallel for schedule(static, 1) num_threads(threads) if (count > 1)
    for (long p = 0; p < count; ++p) {
        const std::size_t begin = lines.line_begin[p];
        char* const start = lines.text.data() + begin * max_line;
        char* at = start;
        for (std::size_t k = begin; k < lines.line_begin[p + 1]; ++k) {
            char* const next = format_line(x[k], y[k], A[k], at);
            lines.length[k] = static_cast<unsigned char>(next - at);
            at = next;
        }
        lines.piece_end[p] = static_cast<std::size_t>(at - lines.text.data());
    }
}

void write_lines(const BlockLines& lines, bool flush_lines, std::ostream& out)
{
    const std::size_t pieces = lines.piece_end.size();
    for (std::size_t p = 0; p < pieces; ++p) {
        const char* at = lines.text.data() + lines.line_begin[p] * max_line;
        if (!flush_lines) {
            out.write(at, static_cast<std::streamsize>(lines.text.data() + lines.piece_end[p] - at));
            continue;
        }
        for (std::size_t k = lines.line_begin[p]; k < lines.line_begin[p + 1]; ++k) {
            out.write(at, lines.length[k]);
            out.flush();
            at += lines.length[k];
        }
    }
}

int loop(std::istream& input, const std::string& name, const BlockAmplitude& amplitude,
         std::ostream& out, const PointLoopOptions& options)
{
    std::streambuf* in = input.rdbuf();
    if (in == nullptr || !out) return 1;
    const std::size_t max_pairs = options.block_pairs > 0 ? options.block_pairs : 1;
    // A stream in its default state writes a double as printf's "%g" does (six
    // significant digits): the lines are then formatted in parallel.
    const bool default_format = out.flags() == (std::ios_base::dec | std::ios_base::skipws)
                                && out.precision() == 6 && out.width() == 0;
    const int threads = options.threads > 0 ? options.threads : default_threads().loop;
    InputBuffer buffer(*in);
    Tokens tokens;
    std::vector<double> x_all;
    std::vector<double> y_all;
    std::vector<std::complex<double>> A;
    BlockLines lines;
    while (true) {
        // The characters at hand; wait for more only while they hold no whole pair.
        buffer.fill_at_hand();
        while (!block_decided(buffer.data(), buffer.size(), buffer.ended())) buffer.fill(true);
        const bool ended = buffer.ended();
        const std::size_t whole = ended ? buffer.size() : whole_tokens_end(buffer.data(), buffer.size());
        split_tokens(buffer.data(), whole, threads, tokens, x_all, y_all);
        const std::size_t pairs = x_all.size();
        // An unpaired last number waits for its partner in the buffer; at the end of the
        // input it is an error, as is a token that is not a number.
        const bool bad = tokens.bad || (ended && tokens.count % 2 == 1);
        const std::size_t used = tokens.count % 2 == 1 && !bad ? tokens.last_begin : whole;
        for (std::size_t at = 0; at < pairs || (pairs == 0 && at == 0); at += max_pairs) {
            const std::size_t n = pairs - at < max_pairs ? pairs - at : max_pairs;
            const double* x = x_all.data() + at;
            const double* y = y_all.data() + at;
            A.assign(n, std::complex<double>(0.0, 0.0));
            if (n > 0) amplitude(x, y, n, A.data());
            if (default_format) {
                format_lines(x, y, A.data(), n, threads, lines);
                write_lines(lines, options.flush_lines, out);
            } else {
                for (std::size_t k = 0; k < n; ++k) {
                    out << x[k] << " " << y[k] << " " << A[k].real() << " " << A[k].imag() << '\n';
                    if (options.flush_lines) out.flush();
                }
            }
            const bool last = at + max_pairs >= pairs;
            if (last && bad) out << "Error Reading File: " << name << '\n';
            if (n > 0 || last) out.flush();
            if (!out) return 1;
            if (pairs == 0) break;
        }
        if (bad) return 1;
        if (ended) return 0;
        buffer.consume(used);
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

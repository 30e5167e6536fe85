// Point loop of duvex and trivex: (x, y) pairs from a file or stream, "x y Re Im" lines.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

// Amplitude at a Dalitz point (x, y). The point loop calls it from several OpenMP
// threads at once: it must only read shared data.
using PointAmplitude = std::function<std::complex<double>(double, double)>;

// Amplitudes of n points at once, out[k] at (x[k], y[k]); called from one thread.
using BlockAmplitude = std::function<void(const double* x, const double* y, std::size_t n,
                                          std::complex<double>* out)>;

struct PointLoopOptions {
    int threads = 0;              // threads of a block (PointAmplitude), of the splitting
                                  // of the input and of the formatting; 0: the loop
                                  // default of numerics/threads.h (idle CPUs of the
                                  // affinity mask and quota; OMP_NUM_THREADS honoured)
    std::size_t block_pairs = 4096;  // most pairs evaluated and written at once
    bool flush_lines = false;     // flush after every line (a terminal), else per block
};

// Reads (x, y) pairs and prints "x y Re Im" per pair in file order (six significant
// digits). The input is read in chunks of what it has at hand (at most a megabyte; a
// pipe or terminal gives what its writer has sent, and the loop waits for more only
// while the chunk holds no whole pair), so a writer that waits for the results of the
// pairs it has sent gets them. A chunk is split into tokens and converted on threads,
// its pairs are evaluated (in parallel for a PointAmplitude), formatted on threads and
// written in order in blocks of at most block_pairs; the output does not depend on the
// number of threads. Every token must be a number as parse_number_token reads it.
// Returns the exit status:
//   0  the input ended after a complete pair (or held none);
//   1  a token is not a number, or a number is left without its partner at the end:
//      the results of every pair before it, then "Error Reading File: " + name;
//   1  a write to out failed (the loop stops there; nothing more is written).
int run_point_loop(std::istream& in, const std::string& name, const PointAmplitude& amplitude,
                   std::ostream& out, const PointLoopOptions& options = PointLoopOptions());
int run_point_loop(std::istream& in, const std::string& name, const BlockAmplitude& amplitude,
                   std::ostream& out, const PointLoopOptions& options = PointLoopOptions());

// The loop on the point file, writing to standard output: "Error Opening File: " + name
// and status 1 when it cannot be opened; flushed per line when standard output is a
// terminal, per block otherwise; default threads.
int run_point_loop(const std::string& points, const PointAmplitude& amplitude);
// The same with a block function (which may use threads of its own).
int run_point_loop(const std::string& points, const BlockAmplitude& amplitude);

// Command line, banner and point loop shared by duvex and trivex.
#pragma once

#include <complex>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

// Truncation of the isospin and partial-wave sums, from the command line.
extern int Imax;
extern int Lmax;

// Checks the argument count (usage block naming ./program and false on a wrong one),
// reads Imax and Lmax with leading-integer parsing (leading blanks and a sign allowed,
// "2x" reads as 2, "abc" as 0, values beyond int clamped to its range) and returns the
// point-file name in points.
bool read_command_line(int argc, char** argv, const char* program, std::string& points);

// The five banner lines; flag3b is 0 for duvex, 1 for trivex.
void print_banner(int flag3b, int c1, int c2, int c3);

// Amplitude at a Dalitz point (x, y).
using PointAmplitude = std::function<std::complex<double>(double, double)>;

// Reads (x, y) pairs from the point file, prints "x y Re Im" per pair in file order,
// each line flushed. Returns the exit status: 0 at end of file (a pair completed only
// by the end of the file is not evaluated), 1 when the file cannot be opened
// ("Error Opening File: " + name) or a token is not a number ("Error Reading File: " +
// name, after the results read so far).
int run_point_loop(const std::string& points, const PointAmplitude& amplitude);

// The loop itself on a stream, result and error lines written to out; name is the file
// name for the error line.
int run_point_loop(std::istream& in, const std::string& name, const PointAmplitude& amplitude,
                   std::ostream& out);

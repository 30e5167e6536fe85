// Command line, banner and point loop shared by duvex and trivex.
#pragma once

#include <complex>
#include <functional>
#include <string>

// Truncation of the isospin and partial-wave sums, from the command line.
extern int Imax;
extern int Lmax;

// Checks the argument count (usage block and false on a wrong one), reads Imax and
// Lmax with leading-integer parsing and returns the point-file name in points.
bool read_command_line(int argc, char** argv, const char* program, std::string& points);

// The five banner lines; flag3b is 0 for duvex, 1 for trivex.
void print_banner(int flag3b, int c1, int c2, int c3);

// Reads (x, y) pairs from the point file, prints "x y Re Im" per pair in file order.
// Returns the exit status: 0 at end of file, 1 when the file cannot be opened or a
// token is not a number (after the results read so far).
int run_point_loop(const std::string& points,
                   const std::function<std::complex<double>(double, double)>& amplitude);

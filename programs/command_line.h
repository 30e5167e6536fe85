// Command line and banner of duvex and trivex: the bounds Imax, Lmax and the point file.
#pragma once

#include <string>

// Truncation of the isospin and partial-wave sums, from the command line.
extern int Imax;
extern int Lmax;

// Checks the argument count and reads Imax and Lmax; returns the point-file name in
// points. A bound is a decimal integer with an optional sign and nothing else (no blanks,
// no "2x", "2.5" or empty text); values beyond int are clamped to its range. On a wrong
// count or a bound that is not an integer: the usage block naming ./program, Imax and
// Lmax untouched, false.
bool read_command_line(int argc, char** argv, const char* program, std::string& points);

// The five banner lines; flag3b is 0 for duvex, 1 for trivex.
void print_banner(int flag3b, int c1, int c2, int c3);

// What duvex and trivex print, and the splitting of their output, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

// The coefficient file below the programs' working directory.
extern const char* const parameter_path;

// A coefficient file of nine label/value lines, a00 .. a22, holding coefficient_values.
extern const std::string coefficient_file;
extern const double coefficient_values[3][3];

// The five banner lines; flag3b is 0 for duvex, 1 for trivex.
std::string banner_text(int flag3b, const std::string& Imax, const std::string& Lmax);

// The parameter-space listing of the process pi[1]+pi[-1]+pi[0], one line per entry
// "I][L" (as in a[I][L]).
std::string listing(const std::vector<std::string>& entries);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// The numbers of a line, read until the first token that is not one.
std::vector<double> numbers_of(const std::string& line);

// Fitting-parameter space a[I][L] of a process and the coefficient file; shared by
// duvex (4 x 4 table) and trivex (10 x 10 table).
#pragma once

#include <string>
#include <vector>

#include "numerics/basic_funcs.h"

struct ParamEntry {
    int I;
    int L;
};

// Pairs (I, L), 0 <= I <= Imax, 0 <= L <= Lmax, with I + L even and a non-zero
// isospin coefficient in one of the three cyclic charge orders; enumeration order
// (I outer, L inner). Nothing for negative bounds.
std::vector<ParamEntry> fitting_pairs(const BasicFuncs& f, int c1, int c2, int c3, int Imax,
                                      int Lmax);

// Header, one line " a[I][L] " per entry, closing asterisks.
void print_parameter_space(const std::vector<ParamEntry>& pairs, int c1, int c2, int c3);

// Empty when the list fits max_entries entries and a table of table_size x table_size
// cells; otherwise the one-line reason for refusing the run.
std::string parameter_space_refusal(const std::vector<ParamEntry>& pairs, int max_entries,
                                    int table_size);

enum class CoefficientRead { ok, cannot_open, malformed };

// Reads the nine label/value pairs a[I][L], I, L = 0..2, into cells[I * row_length + L].
CoefficientRead read_coefficients(const std::string& path, double* cells, int row_length);

// What the programs do with the result of read_coefficients: on failure the error line
// ("Error Opening File: " or "Error Reading File: " and the path) and exit status 1.
void read_coefficients_or_exit(const std::string& path, double* cells, int row_length);

// Fitting-parameter space a[I][L] of a process and the coefficient file; shared by
// duvex (4 x 4 table) and trivex (10 x 10 table).
#pragma once

#include <cmath>
#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "numerics/basic_funcs.h"

struct ParamEntry {
    int I;
    int L;
};

// Selection rule of a pair of isospin-1 pions: I + L even. Tested as the integer part
// of (-1)^(I+L) + 1 being non-zero.
inline bool even_pair(int I, int L)
{
    return static_cast<int>(std::pow(-1.0, I + L) + 1) != 0;
}

// Capacity of a parameter-space list (Ipar, Lpar hold entries 1..9).
const int max_parameter_entries = 9;

// Pairs (I, L), 0 <= I <= Imax, 0 <= L <= Lmax, with I + L even and a non-zero
// isospin coefficient in one of the three cyclic charge orders (a NaN counts as
// non-zero); enumeration order (I outer, L inner). Nothing for negative bounds.
// A pair of isospin-1 pions has I <= 2 (the 3j triangle rule makes IS_coef vanish
// above), so larger I are not visited; the enumeration stops after
// max_parameter_entries + 1 pairs, so that any bound is cheap and an oversize space
// is still recognised by parameter_space_refusal.
std::vector<ParamEntry> fitting_pairs(const BasicFuncs& f, int c1, int c2, int c3, int Imax,
                                      int Lmax);

// Stores the list in the members npar, Ipar[1..npar], Lpar[1..npar] of an amplitude
// object; entries beyond the capacity of the lists are not stored.
template <class Amp>
void store_parameter_space(Amp& amp, const std::vector<ParamEntry>& pairs)
{
    amp.npar = 0;
    for (const ParamEntry& p : pairs) {
        if (amp.npar == max_parameter_entries) break;
        amp.npar = amp.npar + 1;
        amp.Ipar[amp.npar] = p.I;
        amp.Lpar[amp.npar] = p.L;
    }
}

// Header, one line " a[I][L] " per entry, closing asterisks.
void print_parameter_space(const std::vector<ParamEntry>& pairs, int c1, int c2, int c3);

// The list that parameterspace and parameterspace3b keep: the pairs of fitting_pairs,
// printed with print_parameter_space; none when parameter_space_refusal(pairs,
// max_parameter_entries, table_size) refuses them, its reason printed before the
// (empty) listing.
std::vector<ParamEntry> listed_parameter_space(const BasicFuncs& f, int c1, int c2, int c3,
                                               int Imax, int Lmax, int table_size);

// Empty when the list fits max_entries entries and a table of table_size x table_size
// cells; otherwise the one-line reason for refusing the run.
std::string parameter_space_refusal(const std::vector<ParamEntry>& pairs, int max_entries,
                                    int table_size);

// Empty when Imax and Lmax are both at most max_bound, or when one of them is negative
// (empty sums); otherwise the one-line reason for refusing the run (trivex: tables of
// 8 isospins and 8 partial waves, max_bound = 7).
std::string sum_bounds_refusal(int Imax, int Lmax, int max_bound);

enum class CoefficientRead { ok, cannot_open, malformed, too_large };

// Reads the nine label/value pairs a[I][L], I, L = 0..2, into cells[I * row_length + L]
// (row_length >= 3), by position. A label is any whitespace-free word; one of the form
// aIL (the letter a, two digits) must name its own position. Line structure does not
// matter; anything after the eighteenth token is ignored. malformed when a value is not
// a number as parse_number_token reads it (the whole token), a label aIL stands at
// another position (a permuted file), or the tokens run out; then no cell is written.
CoefficientRead read_coefficients(std::istream& in, double* cells, int row_length);
// The same from a file; cannot_open also for a directory.
CoefficientRead read_coefficients(const std::string& path, double* cells, int row_length);

// Longest stretch of a coefficient file read_coefficients_bounded looks at: nine labelled
// values take a few hundred bytes.
const std::size_t max_coefficient_bytes = std::size_t(1) << 20;

// read_coefficients of a file that reads at most max_coefficient_bytes of it: the same
// result for every file whose eighteen tokens end within them, too_large for the others
// (a device such as /dev/zero, or a token running past the limit); malformed also for a
// path holding a NUL character (which the file system would cut off).
CoefficientRead read_coefficients_bounded(const std::string& path, double* cells, int row_length);

// read_coefficients for library callers: on failure std::invalid_argument whose text is
// the programs' error line ("Error Opening File: " or "Error Reading File: " and the path).
void read_coefficients_or_throw(const std::string& path, double* cells, int row_length);

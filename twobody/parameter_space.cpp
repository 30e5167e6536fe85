#include "twobody/parameter_space.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <iostream>
#include <sstream>

#include "text/text_file.h"

namespace {

// Whether isospin I of the pair couples in one of the three cyclic charge orders; the
// later orders are evaluated only while the earlier ones vanish.
bool isospin_couples(const BasicFuncs& f, int I, int c1, int c2, int c3)
{
    if (f.IS_coef(I, c1, c2, c3) != 0) return true;
    if (f.IS_coef(I, c2, c3, c1) != 0) return true;
    return f.IS_coef(I, c3, c1, c2) != 0;
}

// Highest isospin of two isospin-1 pions.
const int highest_pair_isospin = 2;

}  // namespace

// Entries of the fitting-parameter space in enumeration order, cut after one more than
// a list can hold.
std::vector<ParamEntry> fitting_pairs(const BasicFuncs& f, int c1, int c2, int c3, int Imax,
                                      int Lmax)
{
    std::vector<ParamEntry> pairs;
    const int Itop = Imax < highest_pair_isospin ? Imax : highest_pair_isospin;
    for (int I = 0; I <= Itop; ++I) {
        if (Lmax < 0 || !isospin_couples(f, I, c1, c2, c3)) continue;
        for (int L = 0; L <= Lmax; ++L) {
            if (!even_pair(I, L)) continue;
            pairs.push_back(ParamEntry{I, L});
            if (static_cast<int>(pairs.size()) > max_parameter_entries) return pairs;
        }
    }
    return pairs;
}

void print_parameter_space(const std::vector<ParamEntry>& pairs, int c1, int c2, int c3)
{
    std::cout << "****************************************************" << std::endl;
    std::cout << " Determing fitting parameters space a[I][L] for process: " << std::endl;
    std::cout << " eta -> pi[" << c1 << "]+pi[" << c2 << "]+pi[" << c3 << "]." << std::endl;
    std::cout << " non-zero a[I][L] are: " << std::endl;
    std::cout << std::endl;
    for (const ParamEntry& p : pairs) {
        std::cout << " a[" << p.I << "][" << p.L << "] " << std::endl;
    }
    std::cout << std::endl;
    std::cout << "************************************************" << std::endl;
}

std::vector<ParamEntry> listed_parameter_space(const BasicFuncs& f, int c1, int c2, int c3,
                                               int Imax, int Lmax, int table_size)
{
    std::vector<ParamEntry> pairs = fitting_pairs(f, c1, c2, c3, Imax, Lmax);
    const std::string refusal = parameter_space_refusal(pairs, max_parameter_entries, table_size);
    if (!refusal.empty()) {
        std::cout << refusal << std::endl;
        pairs.clear();
    }
    print_parameter_space(pairs, c1, c2, c3);
    return pairs;
}

std::string parameter_space_refusal(const std::vector<ParamEntry>& pairs, int max_entries,
                                    int table_size)
{
    std::ostringstream why;
    if (static_cast<int>(pairs.size()) > max_entries) {
        why << "Imax, Lmax refused: the parameter space a[I][L] has more than " << max_entries
            << " entries.";
        return why.str();
    }
    for (const ParamEntry& p : pairs) {
        if (p.I < 0 || p.L < 0 || p.I >= table_size || p.L >= table_size) {
            why << "Imax, Lmax refused: a[" << p.I << "][" << p.L << "] lies outside the "
                << table_size << " x " << table_size << " coefficient table.";
            return why.str();
        }
    }
    return std::string();
}

std::string sum_bounds_refusal(int Imax, int Lmax, int max_bound)
{
    if (Imax <= max_bound && Lmax <= max_bound) return std::string();
    if (Imax < 0 || Lmax < 0) return std::string();
    std::ostringstream why;
    why << "Imax, Lmax refused: Imax=" << Imax << ", Lmax=" << Lmax << " exceed " << max_bound
        << ", the largest bound of the tables.";
    return why.str();
}

namespace {

// A label "aIL" (the letter a and two digits) names the cell (I, L); any other word is a
// free label. False when it names a cell other than (I, L).
bool label_fits(const std::string& label, int I, int L)
{
    const bool names_cell = label.size() == 3 && label[0] == 'a' && label[1] >= '0' &&
                            label[1] <= '9' && label[2] >= '0' && label[2] <= '9';
    if (!names_cell) return true;
    return label[1] - '0' == I && label[2] - '0' == L;
}

}  // namespace

// Nine label/value pairs; the values go to a scratch table first, so a malformed file
// leaves the caller's cells as they were.
CoefficientRead read_coefficients(std::istream& in, double* cells, int row_length)
{
    double value[3][3];
    std::string label;
    std::string number;
    for (int I = 0; I <= 2; ++I) {
        for (int L = 0; L <= 2; ++L) {
            if (!(in >> label) || !label_fits(label, I, L)) return CoefficientRead::malformed;
            if (!(in >> number) || !parse_number_token(number, value[I][L]))
                return CoefficientRead::malformed;
        }
    }
    for (int I = 0; I <= 2; ++I) {
        for (int L = 0; L <= 2; ++L) cells[I * row_length + L] = value[I][L];
    }
    return CoefficientRead::ok;
}

CoefficientRead read_coefficients(const std::string& path, double* cells, int row_length)
{
    std::ifstream in;
    if (!open_text_file(path, in)) return CoefficientRead::cannot_open;
    return read_coefficients(in, cells, row_length);
}

CoefficientRead read_coefficients_bounded(const std::string& path, double* cells, int row_length)
{
    if (path.find('\0') != std::string::npos) return CoefficientRead::malformed;
    std::ifstream in;
    if (!open_text_file(path, in)) return CoefficientRead::cannot_open;
    std::string text(max_coefficient_bytes, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    text.resize(got);
    std::istringstream head(text);
    const CoefficientRead result = read_coefficients(head, cells, row_length);
    // A read that needed the end of a full buffer may have cut its last token: too large.
    if (got == max_coefficient_bytes && (result != CoefficientRead::ok || head.eof()))
        return CoefficientRead::too_large;
    return result;
}

void read_coefficients_or_throw(const std::string& path, double* cells, int row_length)
{
    const CoefficientRead result = read_coefficients(path, cells, row_length);
    if (result == CoefficientRead::ok) return;
    if (result == CoefficientRead::cannot_open) {
        throw std::invalid_argument("Error Opening File: " + path);
    }
    throw std::invalid_argument("Error Reading File: " + path);
}

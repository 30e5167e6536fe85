// Coefficient file: arbitrary bytes into both table shapes. Only the nine cells
// a[0..2][0..2] may change, and only after a complete read; a read succeeds exactly
// when the first eighteen tokens are nine label/value pairs whose values are whole
// numbers and whose labels of the form aIL name their own position.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "twobody/parameter_space.h"

namespace {

const double untouched = -4242.0;

bool is_number(const std::string& t, double& v)
{
    if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return false;
    return v - v == 0;
}

// Whether the text should read, and the nine values it holds then.
bool expected(const std::string& text, double* values)
{
    std::istringstream in(text);
    std::string t;
    for (int k = 0; k < 9; ++k) {
        if (!(in >> t)) return false;
        const bool cell_label = t.size() == 3 && t[0] == 'a' && t[1] >= '0' && t[1] <= '9' &&
                                t[2] >= '0' && t[2] <= '9';
        if (cell_label && ((t[1] - '0') * 3 + (t[2] - '0') != k || t[1] > '2' || t[2] > '2'))
            return false;
        if (!(in >> t) || !is_number(t, values[k])) return false;
    }
    return true;
}

void check(const std::string& text, int row_length)
{
    double cells[100];
    for (double& c : cells) c = untouched;
    std::istringstream in(text);
    const CoefficientRead result = read_coefficients(in, cells, row_length);
    if (result == CoefficientRead::cannot_open) __builtin_trap();
    double values[9];
    const bool should_read = expected(text, values);
    if ((result == CoefficientRead::ok) != should_read) __builtin_trap();
    for (int I = 0; I < row_length; ++I) {
        for (int L = 0; L < row_length; ++L) {
            const double c = cells[I * row_length + L];
            const bool supplied = I <= 2 && L <= 2 && result == CoefficientRead::ok;
            if (!supplied && c != untouched) __builtin_trap();
            if (supplied && !std::isfinite(c)) __builtin_trap();
            if (supplied && c != values[I * 3 + L]) __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, 4);
    check(text, 10);
    return 0;
}

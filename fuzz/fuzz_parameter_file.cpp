// Coefficient file: arbitrary bytes into both table shapes. Only the nine cells
// a[0..2][0..2] may change, and only after a complete read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "twobody/parameter_space.h"

namespace {

const double untouched = -4242.0;

void check(const std::string& text, int row_length)
{
    double cells[100];
    for (double& c : cells) c = untouched;
    std::istringstream in(text);
    const CoefficientRead result = read_coefficients(in, cells, row_length);
    if (result == CoefficientRead::cannot_open) __builtin_trap();
    for (int I = 0; I < row_length; ++I) {
        for (int L = 0; L < row_length; ++L) {
            const double c = cells[I * row_length + L];
            const bool supplied = I <= 2 && L <= 2 && result == CoefficientRead::ok;
            if (!supplied && c != untouched) __builtin_trap();
            if (supplied && !std::isfinite(c)) __builtin_trap();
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

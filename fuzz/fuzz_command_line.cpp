// Command line: the bytes before and after the first newline as the Imax and Lmax
// arguments. An argument is accepted exactly when it is an optional sign and decimal
// digits; parsing, the bounded enumeration and the refusal must finish quickly for any
// value, and an accepted space must fit the list with I + L even.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "programs/command_line.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\n');
    std::string Iarg = text.substr(0, cut);
    std::string Larg = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    Iarg = Iarg.c_str();  // an argument ends at its first NUL
    Larg = Larg.c_str();
    std::string program = "duvex";
    std::string points = "points.txt";
    std::vector<char*> argv = {program.data(), Iarg.data(), Larg.data(), points.data()};

    auto integer = [](const std::string& a) {
        const std::size_t digits = a.find_first_not_of("+-") == 1 ? 1 : 0;
        return a.size() > digits && a.find_first_not_of("0123456789", digits) == std::string::npos;
    };
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    std::string name;
    const bool accepted = read_command_line(4, argv.data(), "duvex", name);
    if (accepted != (integer(Iarg) && integer(Larg))) __builtin_trap();
    if (!accepted) {
        std::cout.rdbuf(saved);
        return 0;
    }
    TwobodyAmp amp;
    const std::vector<ParamEntry> pairs = fitting_pairs(amp, 1, -1, 0, Imax, Lmax);
    const std::string refusal = parameter_space_refusal(pairs, max_parameter_entries, 4);
    amp.parameterspace(1, -1, 0, Imax, Lmax);
    std::cout.rdbuf(saved);

    if (amp.npar < 0 || amp.npar > max_parameter_entries) __builtin_trap();
    if (refusal.empty() && amp.npar != static_cast<int>(pairs.size())) __builtin_trap();
    for (int k = 1; k <= amp.npar; ++k) {
        const int I = amp.Ipar[k];
        const int L = amp.Lpar[k];
        if (I < 0 || L < 0 || I > Imax || L > Lmax || (I + L) % 2 != 0) __builtin_trap();
    }
    return 0;
}

// Point file: arbitrary bytes through the point loop and the two-body amplitude. The
// loop must end, every whole-number token pair before the first bad token must give
// one result line with its x and y, a bad token or a lone last number must give the
// error line (status 1) and nothing after it, and the output must not depend on the
// block size or the thread count. The amplitude must never hand GSL a cosine outside
// [-1, 1] (its error handler aborts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "programs/point_loop.h"
#include "twobody/twobody_amp.h"

namespace {

struct Setup {
    TwobodyAmp amp;
    param_space table;
    Setup()
    {
        set_pipi_constants(amp);
        std::streambuf* saved = std::cout.rdbuf(nullptr);
        amp.parameterspace(1, -1, 0, 2, 3);
        std::cout.rdbuf(saved);
        const double a[3][4] = {{1.0, 0.0, 0.35, 0.0}, {0.0, 0.8, 0.0, 0.2},
                                {-0.45, 0.0, 0.12, 0.0}};
        for (int I = 0; I < 3; ++I) {
            for (int L = 0; L < 4; ++L) table.a[I][L] = a[I][L];
        }
    }
};

// The rule, written out independently: tokens split at the six whitespace bytes; a
// number is made of digits, signs, points and exponent letters only, and strtod reads
// all of it to a finite value.
bool is_number(const std::string& t, double& v)
{
    if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return false;
    return v - v == 0;  // finite
}

// Expected (x, y) pairs and whether the input holds a reading error.
bool expected_pairs(const std::string& text, std::vector<double>& xy)
{
    std::string token;
    std::vector<std::string> tokens;
    for (char c : text) {
        if (std::strchr(" \t\n\v\f\r", c) != nullptr && c != '\0') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) tokens.push_back(token);
    for (std::size_t k = 0; k < tokens.size(); k += 2) {
        double x = 0.0;
        double y = 0.0;
        if (k + 1 >= tokens.size() || !is_number(tokens[k], x) || !is_number(tokens[k + 1], y))
            return true;
        xy.push_back(x);
        xy.push_back(y);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup setup;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const PointAmplitude A = [](double x, double y) {
        return setup.amp.amp_xy(x, y, 1, -1, 0, 2, 3, 0.949, 0.13957, 0.13957, 0.13498,
                                &setup.table);
    };
    std::string first;
    int first_status = -1;
    for (std::size_t block : {std::size_t(1), std::size_t(3), std::size_t(1024)}) {
        PointLoopOptions options;
        options.block_pairs = block;
        options.threads = block == 3 ? 2 : 1;
        std::istringstream in(text);
        std::ostringstream out;
        const int status = run_point_loop(in, "points", A, out, options);
        if (first_status < 0) {
            first_status = status;
            first = out.str();
        } else if (status != first_status || out.str() != first) {
            __builtin_trap();
        }
    }

    std::vector<double> xy;
    const bool bad = expected_pairs(text, xy);
    if (first_status != (bad ? 1 : 0)) __builtin_trap();
    std::istringstream lines(first);
    std::string line;
    std::size_t k = 0;
    while (std::getline(lines, line)) {
        if (k == xy.size()) {
            if (!bad || line != "Error Reading File: points" || std::getline(lines, line))
                __builtin_trap();
            return 0;
        }
        std::ostringstream head;
        head << xy[k] << " " << xy[k + 1] << " ";
        if (line.compare(0, head.str().size(), head.str()) != 0) __builtin_trap();
        k += 2;
    }
    if (k != xy.size() || bad) __builtin_trap();
    return 0;
}

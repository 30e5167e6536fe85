// Point file: arbitrary bytes through the point loop and the two-body amplitude. The
// loop must end (at end of file or on a token that is not a number) and the amplitude
// must never hand GSL a cosine outside [-1, 1] (its error handler aborts).
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "twobody/driver.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup setup;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    const int status = run_point_loop(in, "points", [](double x, double y) {
        return setup.amp.amp_xy(x, y, 1, -1, 0, 2, 3, 0.949, 0.13957, 0.13957, 0.13498,
                                &setup.table);
    }, out);
    if (status != 0 && status != 1) __builtin_trap();
    const std::string text = out.str();
    const bool reported = text.find("Error Reading File: points\n") != std::string::npos;
    if ((status == 1) != reported) __builtin_trap();
    return 0;
}

// pipi_table: phase shifts (degrees), inelasticities and reduced amplitudes t^_IL of
// the five pi-pi waves on a grid in s from just above the two-pion threshold to
// sqrt(s) = 1.42 GeV, one row per s, for plotting and for a user's own fits.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <string>

#include "pipi/pipi_amp.h"
#include "tools/tool_args.h"

namespace {

const char* const program = "pipi_table";

// A wave (I, L) with its phase-shift and inelasticity methods (named L first).
struct PipiWave {
    int I;
    int L;
    double (PipiAmp::*delta)(double) const;
    double (PipiAmp::*eta)(double) const;
};

// The five waves in the order of the parameter space: (0,0), (1,1), (0,2), (2,0), (2,2).
const PipiWave waves[5] = {
    {0, 0, &PipiAmp::delta00, &PipiAmp::eta00},
    {1, 1, &PipiAmp::delta11, &PipiAmp::eta11},
    {0, 2, &PipiAmp::delta20, &PipiAmp::eta20},
    {2, 0, &PipiAmp::delta02, &PipiAmp::eta02},
    {2, 2, &PipiAmp::delta22, &PipiAmp::eta22},
};

void print_usage()
{
    std::cout
        << "Usage: pipi_table [--step DS]\n"
           "Phase shift, inelasticity and reduced amplitude t^_IL of the pi-pi waves\n"
           "(I, L) = (0,0), (1,1), (0,2), (2,0), (2,2), one row per s, at\n"
           "s = 4 mpi^2 + k DS (k = 1, 2, ...) up to sqrt(s) = 1.42 GeV, mpi = 0.13804 GeV.\n"
           "  --step DS   grid step in GeV^2, 1e-6 <= DS <= 1.9 (default 0.005)\n"
           "  --help      this text\n"
           "Columns: s [GeV^2], sqrt(s) [GeV], then per wave delta [degrees], eta,\n"
           "Re t^, Im t^ (t^_IL = t_IL / q^(2L), S-waves with their zero moved to sA0, sA2).\n"
           "The header line starts with '#'.\n";
}

}  // namespace

int tool_main(int argc, char** argv)
{
    CommandLine cl;
    std::string reason = split_command_line(argc, argv, {"--step"}, cl);
    if (!reason.empty()) return refuse(program, reason);
    if (cl.help) {
        print_usage();
        return 0;
    }
    if (!cl.positional.empty())
        return refuse(program, "unexpected argument '" + cl.positional[0] + "'");
    double step = 0.005;
    reason = real_option(cl, "--step", 1e-6, 1.9, step);
    if (!reason.empty()) return refuse(program, reason);

    PipiAmp amp;
    set_pipi_constants(amp);
    const double s_threshold = 4 * amp.mpi * amp.mpi;

    std::cout << "# s[GeV^2] sqrt_s[GeV]";
    for (const PipiWave& w : waves) {
        const std::string tag = "_I" + std::to_string(w.I) + "L" + std::to_string(w.L);
        std::cout << " delta" << tag << "[deg] eta" << tag << " that" << tag << "_re that"
                  << tag << "_im";
    }
    std::cout << '\n' << std::setprecision(10);

    // s_k computed afresh from k (no accumulated rounding); the last row has
    // sqrt(s) <= 1.42, the same test as the formulas' upper end.
    for (long k = 1;; ++k) {
        const double s = s_threshold + static_cast<double>(k) * step;
        if (!(std::sqrt(s) <= 1.42)) break;
        std::cout << s << ' ' << std::sqrt(s);
        for (const PipiWave& w : waves) {
            const std::complex<double> that = amp.thatIL(s, w.I, w.L);
            std::cout << ' ' << (amp.*w.delta)(s) << ' ' << (amp.*w.eta)(s) << ' '
                      << that.real() << ' ' << that.imag();
        }
        std::cout << '\n';
    }
    return 0;
}

int main(int argc, char** argv) { return run_tool(program, tool_main, argc, argv); }

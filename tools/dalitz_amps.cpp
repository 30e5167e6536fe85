// dalitz_amps: the decay amplitude with two-body rescattering (as duvex) and with
// three-body rescattering (as trivex, on a grid of a chosen number of nodes, or with the
// converged solver) at every point (x, y) of a point file, side by side, for Dalitz-plot
// maps.
#include <cmath>
#include <complex>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/text_file.h"
#include "threebody/solver_fast.h"
#include "threebody/amplitude_converged.h"
#include "threebody/solver_converged.h"
#include "tools/threebody_setup.h"
#include "tools/tool_args.h"
#include "twobody/dalitz.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

namespace {

const char* const program = "dalitz_amps";

// Masses of the process pi[1]+pi[-1]+pi[0], GeV, as the drivers pass them.
const double M = process_M;
const double m1 = process_m1;
const double m2 = process_m2;
const double m3 = process_m3;

void print_usage()
{
    std::cout
        << "Usage: dalitz_amps [--solver literal|converged] [--nodes N] [--order n]\n"
           "                   [--params FILE] <Imax> <Lmax> <points-file>\n"
           "Evaluates, at every pair x y of the point file, the amplitude of duvex (two-body\n"
           "rescattering) and that of trivex (three-body rescattering, its integral equation\n"
           "solved on N nodes) for the process pi[1]+pi[-1]+pi[0], M = 0.949 GeV.\n"
           "  --solver S     three-body solver: literal (default, as trivex) or converged\n"
           "                 (graded panels, product integration; a second '#' line gives\n"
           "                 its order, node count and error estimate)\n"
           "  --nodes N      literal: Gauss-Legendre nodes of the three-body grid (default\n"
           "                 601, as trivex; at least 66)\n"
           "  --order n      converged: nodes per panel, 6..40 (default 8)\n"
           "  --params FILE  coefficient file a[I][L] (default\n"
           "                 ./input_params/input_fitting_params.txt, as the programs)\n"
           "  --help         this text\n"
           "Imax, Lmax: integers 0..7. Columns: x y s[GeV^2] t[GeV^2] u[GeV^2] inside\n"
           "re_A2 im_A2 abs2_A2 re_A3 im_A3 abs2_A3; inside is 1 within the decay region (s, t\n"
           "and u between their two-pion thresholds and (M - m_spectator)^2, G > 0).\n"
           "The header line starts with '#'.\n";
}

}  // namespace

int tool_main(int argc, char** argv)
{
    CommandLine cl;
    std::string reason = split_command_line(argc, argv, {"--nodes", "--params", "--solver", "--order"}, cl);
    if (!reason.empty()) return refuse(program, reason);
    if (cl.help) {
        print_usage();
        return 0;
    }
    if (cl.positional.size() != 3)
        return refuse(program, "expected the three arguments <Imax> <Lmax> <points-file>, got " +
                                   std::to_string(cl.positional.size()));
    int nodes = 601;
    int Imax = 0;
    int Lmax = 0;
    SolverChoice solver;
    reason = threebody_arguments(cl, nodes, Imax, Lmax);
    if (reason.empty()) reason = solver_arguments(cl, solver);
    if (!reason.empty()) return refuse(program, reason);
    std::string params = "./input_params/input_fitting_params.txt";
    for (const auto& option : cl.options) {
        if (option.first == "--params") params = option.second;
    }
    const std::string points = cl.positional[2];

    // Coefficients, read into both table shapes; cells the file does not supply stay 0.
    param_space a2;
    param3b_space a3;
    const CoefficientRead read = read_coefficients_bounded(params, &a2.a[0][0], 4);
    if (read == CoefficientRead::too_large)
        return refuse(program, "the coefficient file '" + params + "' does not hold its nine "
                               "labelled values within its first " +
                                   std::to_string(max_coefficient_bytes) + " bytes");
    if (read != CoefficientRead::ok ||
        read_coefficients_bounded(params, &a3.a[0][0], 10) != CoefficientRead::ok)
        return refuse(program, "cannot read the coefficient file '" + params + "'");

    // All pairs first, so that a bad file is refused before the precomputation.
    std::ifstream in(points);
    if (!in) return refuse(program, "cannot open the point file '" + points + "'");
    // Every whitespace-separated token must be a number as a whole (the rule of the
    // programs' point files).
    std::vector<double> xy;
    std::string token;
    while (true) {
        const BoundedToken got = read_bounded_token(*in.rdbuf(), token);
        if (got == BoundedToken::end) break;
        if (got == BoundedToken::too_long)
            return refuse(program, "'" + points + "': value " + std::to_string(xy.size() + 1) +
                                       " is longer than " + std::to_string(max_token_length) +
                                       " characters");
        double value = 0.0;
        if (!parse_number_token(token, value))
            return refuse(program, "'" + points + "': value " + std::to_string(xy.size() + 1) +
                                       " is not a number");
        xy.push_back(value);
    }
    if (xy.size() % 2 != 0)
        return refuse(program, "'" + points + "' holds an odd number of values");

    static TwobodyAmp amp2;
    set_pipi_constants(amp2);
    store_parameter_space(amp2, fitting_pairs(amp2, 1, -1, 0, Imax, Lmax));

    static ThreebodyAmp amp3;
    set_solver_threads(0);  // threads of the machine, OMP_NUM_THREADS capped
    std::unique_ptr<ConvergedGhat> conv;
    const std::string failure = precompute_solver(amp3, solver, Imax, Lmax, nodes, conv);
    if (!failure.empty()) {
        std::cerr << program << ": " << failure << std::endl;
        return 1;
    }

    std::cout << "# x y s[GeV^2] t[GeV^2] u[GeV^2] inside re_A2 im_A2 abs2_A2 re_A3 im_A3 "
                 "abs2_A3\n"
              << std::setprecision(10);
    if (conv)
        std::cout << "# converged solver: order " << conv->order() << ", " << conv->node_count()
                  << " nodes per channel, error estimate " << std::setprecision(3)
                  << conv->error_estimate() << std::setprecision(10) << '\n';
    for (std::size_t k = 0; k + 1 < xy.size(); k += 2) {
        const double x = xy[k];
        const double y = xy[k + 1];
        const Invariants v = dalitz_map(x, y, M, m1, m2, m3);
        const int inside =
            kibble(v.s, v.t, v.u, M, m1, m2, m3) > 0 && in_invariant_ranges(v, M, m1, m2, m3) ? 1 : 0;
        const std::complex<double> A2 =
            amp2.amp_xy(x, y, 1, -1, 0, Imax, Lmax, M, m1, m2, m3, &a2);
        const std::complex<double> A3 =
            conv ? converged_amp_xy(amp3, *conv, x, y, Imax, Lmax, M, m1, m2, m3, a3)
                 : amp3.amp_xy_3b(x, y, 1, -1, 0, Imax, Lmax, M, m1, m2, m3, &a3);
        std::cout << x << ' ' << y << ' ' << v.s << ' ' << v.t << ' ' << v.u << ' ' << inside
                  << ' ' << A2.real() << ' ' << A2.imag() << ' ' << std::norm(A2) << ' '
                  << A3.real() << ' ' << A3.imag() << ' ' << std::norm(A3) << '\n';
    }
    return 0;
}

int main(int argc, char** argv) { return run_tool(program, tool_main, argc, argv); }

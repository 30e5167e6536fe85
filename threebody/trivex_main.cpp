// trivex: decay amplitude M -> pi[1] pi[-1] pi[0] with three-body rescattering on the
// Dalitz plot. Solves the integral equation for G^ of every channel and fits its tail
// before any input file is read, then evaluates the amplitude at every point.
#include <iostream>
#include <string>

#include "threebody/precompute.h"
#include "threebody/solver_fast.h"
#include "threebody/threebody_amp.h"
#include "twobody/dalitz.h"
#include "twobody/driver.h"
#include "twobody/param_space.h"
#include "twobody/parameter_space.h"

int main(int argc, char** argv)
{
    std::string points;
    if (!read_command_line(argc, argv, "trivex", points)) return 1;

    // Refused before the banner and the precomputation: bounds beyond the G^ tables
    // (first four indices 0..7) or a parameter space beyond its 9 slots.
    ThreebodyAmp amp;
    std::string refusal = sum_bounds_refusal(Imax, Lmax, 7);
    if (refusal.empty()) {
        refusal = parameter_space_refusal(fitting_pairs(amp, 1, -1, 0, Imax, Lmax),
                                          max_parameter_entries, 10);
    }
    if (!refusal.empty()) {
        std::cout << refusal << std::endl;
        return 1;
    }

    print_banner(1, 1, -1, 0);
    trivex_setup(amp, Imax, Lmax);
    set_solver_threads(0);
    if (trivex_precompute(amp, Imax, Lmax) != 0) {
        // Bounds were checked above: only the memory of the solve can be missing here.
        std::cout << " Not enough memory for the system matrix of " << amp.npar
                  << " channels." << std::endl;
        return 1;
    }

    param3b_space table;
    amp.parameters_ini_3b(std::string("./input_params/input_fitting_params.txt"), 1, -1, 0,
                          Imax, Lmax, &table);
    return finish_output(run_point_loop(points, [&amp, &table](double x, double y) {
        return amp.amp_xy_3b(x, y, 1, -1, 0, Imax, Lmax, process_M, process_m1, process_m2,
                             process_m3, &table);
    }));
}

// duvex: the M -> pi[1]+pi[-1]+pi[0] decay amplitude with pi-pi rescattering at the
// Dalitz-plot points of a file.
#include <iostream>
#include <string>
#include <vector>

#include "twobody/dalitz.h"
#include "twobody/driver.h"
#include "twobody/parameter_space.h"
#include "twobody/twobody_amp.h"

int main(int argc, char** argv)
{
    std::string points;
    // Fills the globals Imax and Lmax that the calls below pass on, so it must come first; on
    // false the usage text is already printed.
    if (!read_command_line(argc, argv, "duvex", points)) return 1;

    TwobodyAmp amp;
    const std::vector<ParamEntry> pairs = fitting_pairs(amp, 1, -1, 0, Imax, Lmax);
    const std::string refusal = parameter_space_refusal(pairs, max_parameter_entries, 4);
    if (!refusal.empty()) {
        std::cout << refusal << std::endl;
        return 1;
    }

    print_banner(0, 1, -1, 0);
    set_pipi_constants(amp);
    amp.parameterspace(1, -1, 0, Imax, Lmax);
    param_space table;
    amp.parameters_ini("./input_params/input_fitting_params.txt", 1, -1, 0, Imax, Lmax, &table);

    // The two-argument lambda selects the PointAmplitude overload, so several OpenMP threads share
    // amp and table by reference, and both must be fully set up before this call. finish_output
    // closes standard output, so nothing may print after it.
    return finish_output(run_point_loop(points, [&](double x, double y) {
        return amp.amp_xy(x, y, 1, -1, 0, Imax, Lmax, process_M, process_m1, process_m2, process_m3,
                          &table);
    }));
}

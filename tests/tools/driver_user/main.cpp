// driver_user <Imax> <Lmax> <point file>: the programs' command line and point loop on a
// stand-in amplitude x + y + i (x - y), with the installed headers at their former paths;
// the line before the points is Imax + Lmax / 2 as "%g" text read back as a number token.
#include <complex>
#include <iostream>
#include <string>

#include "twobody/driver.h"
#include "twobody/number_text.h"
#include "twobody/text_file.h"

int main(int argc, char** argv)
{
    std::string points;
    if (!read_command_line(argc, argv, "driver_user", points)) return finish_output(1);
    char text[max_g_length];
    const std::string bound(text, format_g(Imax + 0.5 * Lmax, text));
    double value = 0;
    if (!parse_number_token(bound, value)) return finish_output(1);
    std::cout << "bounds " << bound << " " << value << "\n";
    const PointAmplitude amplitude = [](double x, double y) {
        return std::complex<double>(x + y, x - y);
    };
    return finish_output(run_point_loop(points, amplitude));
}

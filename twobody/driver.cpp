#include "twobody/driver.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "twobody/text_file.h"

int Imax = 0;
int Lmax = 0;

namespace {

// Leading integer of an argument as "%d" reads it; 0 when there is none, clamped to the
// range of int when it is too long.
int leading_int(const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) return 0;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void print_usage(const char* program)
{
    std::cout << " " << std::endl;
    std::cout << " Input Imax, Lmax. " << std::endl;
    std::cout << " Usage: ./" << program << " <Imax>  <Lmax> <filename>. " << std::endl;
    std::cout << " " << std::endl;
}

enum class NumberRead { ok, end, bad };

// One number of the point file: end when only whitespace is left, bad when the next
// token does not begin with a number.
NumberRead read_number(std::istream& in, double& value)
{
    in >> std::ws;
    if (in.eof()) return NumberRead::end;
    if (!(in >> value)) return NumberRead::bad;
    return NumberRead::ok;
}

}  // namespace

bool read_command_line(int argc, char** argv, const char* program, std::string& points)
{
    if (argc != 4) {
        print_usage(program);
        return false;
    }
    Imax = leading_int(argv[1]);
    Lmax = leading_int(argv[2]);
    points = argv[3];
    return true;
}

void print_banner(int flag3b, int c1, int c2, int c3)
{
    std::cout << std::endl;
    std::cout << "****************************************************" << std::endl;
    std::cout << "Inputs are: Imax=" << Imax << ", Lmax=" << Lmax << ", 3b=" << flag3b
              << ", process is: pi[" << c1 << "]+pi[" << c2 << "]+pi[" << c3 << "]."
              << std::endl;
    std::cout << "****************************************************" << std::endl;
    std::cout << std::endl;
}

int run_point_loop(std::istream& in, const std::string& name, const PointAmplitude& amplitude,
                   std::ostream& out)
{
    double x = 0;
    double y = 0;
    while (!in.eof()) {
        const NumberRead rx = read_number(in, x);
        if (rx == NumberRead::end) break;
        const NumberRead ry = rx == NumberRead::ok ? read_number(in, y) : rx;
        if (ry == NumberRead::end) break;
        if (ry == NumberRead::bad) {
            out << "Error Reading File: " << name << std::endl;
            return 1;
        }
        if (in.eof()) break;
        const std::complex<double> A = amplitude(x, y);
        out << x << " " << y << " " << A.real() << " " << A.imag() << std::endl;
    }
    return 0;
}

int run_point_loop(const std::string& points, const PointAmplitude& amplitude)
{
    std::ifstream in;
    if (!open_text_file(points, in)) {
        std::cout << "Error Opening File: " << points << std::endl;
        return 1;
    }
    return run_point_loop(in, points, amplitude, std::cout);
}

// Command line of duvex and trivex (the bounds Imax, Lmax and the point file) and banner.
#include "programs/command_line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

int Imax = 0;
int Lmax = 0;

namespace {

// A bound: optional sign and decimal digits filling the whole argument; clamped to the
// range of int. false for anything else.
bool integer_argument(const char* text, int& value)
{
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (*p == '\0') return false;
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') return false;
    }
    const int saved = errno;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    const bool overflow = errno == ERANGE;
    errno = saved;
    if (overflow || v > INT_MAX) {
        value = *text == '-' ? INT_MIN : INT_MAX;
    } else if (v < INT_MIN) {
        value = INT_MIN;
    } else {
        value = static_cast<int>(v);
    }
    return true;
}

void print_usage(const char* program)
{
    std::cout << " " << std::endl;
    std::cout << " Input Imax, Lmax. " << std::endl;
    std::cout << " Usage: ./" << program << " <Imax>  <Lmax> <filename>. " << std::endl;
    std::cout << " " << std::endl;
}

}  // namespace

bool read_command_line(int argc, char** argv, const char* program, std::string& points)
{
    int I = 0;
    int L = 0;
    if (argc != 4 || !integer_argument(argv[1], I) || !integer_argument(argv[2], L)) {
        print_usage(program);
        return false;
    }
    Imax = I;
    Lmax = L;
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

// Three-body decay amplitude of M -> pi+ pi- pi0 (M = 0.949 GeV) with coefficients
// a[I][L] of one's own, on the installed pipidecay core: the precomputation of the
// trivex driver (constants, parameter space, grid, solve for G^, tail fits), then the
// amplitude at a few Dalitz-plot points.
// Usage: library_user [nodes]   Gauss-Legendre nodes in s, 66..4099 (default 601)
#include <complex>
#include <cstdlib>
#include <iostream>
#include <string>

#include "threebody/solver_fast.h"
#include "threebody/threebody_amp.h"
#include "twobody/param_space.h"

int main(int argc, char** argv)
{
    int nodes = 601;
    if (argc > 2) {
        std::cerr << "usage: library_user [nodes]" << std::endl;
        return 1;
    }
    if (argc == 2) {
        char* end = nullptr;
        const long n = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || n < 66 || n > 4099) {
            std::cerr << "library_user: nodes must be an integer in 66..4099" << std::endl;
            return 1;
        }
        nodes = static_cast<int>(n);
    }
    const int Imax = 2;
    const int Lmax = 2;
    const double M = 0.949, m1 = 0.13957, m2 = 0.13957, m3 = 0.13498;

    // The object holds the grid (two arrays of 8100 doubles): static, not on the stack.
    static ThreebodyAmp amp;
    set_pipi_constants(amp);
    amp.ngauss = nodes;
    amp.ssub = 0.0255;
    amp.nfit = 5;
    amp.parameterspace3b(1, -1, 0, Imax, Lmax);  // lists the a[I][L] that take part
    amp.gaulegf(0.005, 0.6576461215999999, amp.xgauss, amp.wgauss, amp.ngauss);
    const int status = GhatSolveAll(amp, Imax, Lmax, M);
    if (status != 0) {  // 1: no memory for the system matrix, 2: bounds refused
        std::cerr << "library_user: the solve failed with status " << status << std::endl;
        return 1;
    }
    amp.sfitmax = 0.6477209999999999;
    amp.sfitmin = 0.6077209999999998;
    amp.fitGit(1, -1, 0, Imax, Lmax);

    // One's own coefficients, element [I][L]; the others stay zero.
    param3b_space a;
    a.a[0][0] = 1.0;
    a.a[0][2] = -0.2;
    a.a[1][1] = 0.6;
    a.a[2][0] = -0.35;
    a.a[2][2] = 0.05;

    const double points[4][2] = {{0.0, 0.0}, {0.3, -0.2}, {-0.5, 0.4}, {0.1, -0.9}};
    std::cout << "x y Re(A) Im(A)" << std::endl;
    std::cout.precision(12);
    for (const auto& p : points) {
        const std::complex<double> A =
            amp.amp_xy_3b(p[0], p[1], 1, -1, 0, Imax, Lmax, M, m1, m2, m3, &a);
        std::cout << p[0] << ' ' << p[1] << ' ' << A.real() << ' ' << A.imag() << std::endl;
    }
    return 0;
}

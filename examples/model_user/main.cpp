// Three-body decay amplitude of M -> pi+ pi- pi0 (M = 0.949 GeV) on the installed model
// object: options in, the precomputation in the constructor, then the basis and the
// amplitude for coefficients a[I][L] of one's own at a few Dalitz-plot points.
// Usage: model_user [nodes]   Gauss-Legendre nodes in s (default 601)
#include <complex>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "model/model.h"

int main(int argc, char** argv)
{
    pipidecay::ModelOptions options;  // Imax = Lmax = 2, three-body rescattering
    if (argc > 2) {
        std::cerr << "usage: model_user [nodes]" << std::endl;
        return 1;
    }
    if (argc == 2) {
        char* end = nullptr;
        const long n = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || n < 1 || n > 100000) {
            std::cerr << "model_user: nodes must be a positive integer" << std::endl;
            return 1;
        }
        options.nodes = static_cast<int>(n);
    }
    try {
        const pipidecay::Model model(options);  // refuses bad options with the reason

        // One's own coefficients, row I, column L; cells that are not channels are ignored.
        const double table[3][3] = {{1.0, 0.0, -0.2}, {0.0, 0.6, 0.0}, {-0.35, 0.0, 0.05}};
        const std::vector<double> a = model.coefficients(&table[0][0], 3, 3);

        const double points[4][2] = {{0.0, 0.0}, {0.3, -0.2}, {-0.5, 0.4}, {0.1, -0.9}};
        std::cout << "x y Re(A) Im(A) sum_k|B_k|^2" << std::endl;
        std::cout.precision(17);
        for (const auto& p : points) {
            const std::complex<double> A = model.amplitude(p[0], p[1], a);
            double size = 0;
            for (const std::complex<double>& b : model.basis(p[0], p[1])) size += std::norm(b);
            std::cout << p[0] << ' ' << p[1] << ' ' << A.real() << ' ' << A.imag() << ' '
                      << size << std::endl;
        }
    } catch (const std::invalid_argument& e) {
        std::cerr << "model_user: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

// ghat_table: the three-body rescattering functions G^ of every (source, component)
// pair of the parameter space, as solved on the Gauss-Legendre grid (origin "grid")
// and as given by the tail-fit polynomial from sfitmin to (M - m_pi0)^2 (origin "fit").
#include <complex>
#include <iomanip>
#include <iostream>
#include <string>

#include "threebody/tables.h"
#include "threebody/solver_fast.h"
#include "tools/threebody_setup.h"
#include "tools/tool_args.h"

namespace {

const char* const program = "ghat_table";

// Equal intervals of the fit rows between sfitmin and (M - m_pi0)^2.
const int fit_intervals = 50;

void print_usage()
{
    std::cout
        << "Usage: ghat_table [--nodes N] <Imax> <Lmax>\n"
           "Solves the three-body integral equation as trivex does (M = 0.949 GeV) for\n"
           "every channel (I, L) of the parameter space (0 <= I <= Imax, 0 <= L <= Lmax,\n"
           "I + L even) and prints G^ of every (source, component) pair: the solution at\n"
           "the N grid nodes in s (origin grid), then the tail-fit polynomial at 51 points\n"
           "from sfitmin = 0.607721 to (M - m_pi0)^2 = 0.662686 GeV^2 (origin fit).\n"
           "  --nodes N   Gauss-Legendre nodes on [0.005, 0.657646] GeV^2 (default 601,\n"
           "              as trivex); the fit window must hold at least 7 of them (N >= 66)\n"
           "  --help      this text\n"
           "Imax, Lmax: integers 0..7. Columns: source_I source_L comp_i comp_j s[GeV^2]\n"
           "re_G im_G origin (G^ is dimensionless). The header line starts with '#'.\n";
}

void print_row(int I, int L, int i, int j, double s, double re, double im, const char* origin)
{
    std::cout << I << ' ' << L << ' ' << i << ' ' << j << ' ' << s << ' ' << re << ' ' << im
              << ' ' << origin << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    CommandLine cl;
    std::string reason = split_command_line(argc, argv, {"--nodes"}, cl);
    if (!reason.empty()) return refuse(program, reason);
    if (cl.help) {
        print_usage();
        return 0;
    }
    if (cl.positional.size() != 2)
        return refuse(program, "expected the two arguments <Imax> <Lmax>, got " +
                                   std::to_string(cl.positional.size()));
    int nodes = 601;
    int Imax = 0;
    int Lmax = 0;
    reason = threebody_arguments(cl, nodes, Imax, Lmax);
    if (!reason.empty()) return refuse(program, reason);

    static ThreebodyAmp amp;
    set_solver_threads(0);  // threads of the machine, OMP_NUM_THREADS capped
    const int status = precompute_threebody(amp, Imax, Lmax, nodes);
    if (status != 0) {
        std::cerr << program << ": " << precompute_failure(status) << std::endl;
        return 1;
    }

    std::cout << "# source_I source_L comp_i comp_j s[GeV^2] re_G im_G origin\n"
              << std::setprecision(10);
    for (int a = 1; a <= amp.npar; ++a) {
        const int I = amp.Ipar[a];
        const int L = amp.Lpar[a];
        for (int b = 1; b <= amp.npar; ++b) {
            const int i = amp.Ipar[b];
            const int j = amp.Lpar[b];
            for (int k = 1; k <= amp.ngauss; ++k) {
                print_row(I, L, i, j, svec_struct[k], GLvecre_struct[I][L][i][j][k],
                          GLvecim_struct[I][L][i][j][k], "grid");
            }
            for (int k = 0; k <= fit_intervals; ++k) {
                const double s = amp.sfitmin + (ghat_s_end - amp.sfitmin) * k / fit_intervals;
                const std::complex<double> G = amp.GILfit(I, L, i, j, s);
                print_row(I, L, i, j, s, G.real(), G.imag(), "fit");
            }
        }
    }
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}

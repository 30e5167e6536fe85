// ghat_table: the three-body rescattering functions G^ of every (source, component)
// pair of the parameter space. Literal solver: as solved on the Gauss-Legendre grid
// (origin "grid") and as given by the tail-fit polynomial from sfitmin to (M - m_pi0)^2
// (origin "fit"). Converged solver: at its nodes (origin "grid") and by its analytic
// continuation from the top of the grid to (M - m_pi0)^2 (origin "continued"). With --at,
// also G^ as the amplitude uses it at the s values of a file (origin "at").
#include <complex>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "threebody/solver_converged.h"
#include "threebody/tables.h"
#include "threebody/solver_fast.h"
#include "tools/threebody_setup.h"
#include "tools/tool_args.h"

namespace {

// Solves the equation once and prints the solution as rows of source, component, s, G^ and origin.
// tool_main checks the options and reads the --at file first, so the costly solve starts only with
// usable input. Whether precompute_solver leaves an object in conv then splits the output into two
// separate paths; the second reads the global tables and the fit through amp. Both go through the
// components of one source before the next, and print the --at rows last, after the other rows of
// all pairs.
const char* const program = "ghat_table";

// Equal intervals of the fit rows between sfitmin and (M - m_pi0)^2.
const int fit_intervals = 50;

void print_usage()
{
    // The numbers in this text are typed by hand and must follow the code: 51 points is
    // fit_intervals + 1, and 601 is the starting value of nodes in tool_main.
    std::cout
        << "Usage: ghat_table [--solver literal|converged] [--nodes N] [--order n] [--at S-FILE]\n"
           "                  <Imax> <Lmax>\n"
           "Solves the three-body integral equation (M = 0.949 GeV) for every channel (I, L)\n"
           "of the parameter space (0 <= I <= Imax, 0 <= L <= Lmax, I + L even) and prints\n"
           "G^ of every (source, component) pair. Literal solver (as trivex): the solution\n"
           "at the N grid nodes in s (origin grid), then the tail-fit polynomial at 51 points\n"
           "from sfitmin = 0.607721 to (M - m_pi0)^2 = 0.662686 GeV^2 (origin fit).\n"
           "Converged solver: the solution at its nodes (origin grid), then its analytic\n"
           "continuation at 51 points from the top of the grid 0.657646 to (M - m_pi0)^2\n"
           "(origin continued), after a second '#' line with the order, the node count and\n"
           "the error estimate max |G_n - G_(n-2)|.\n"
           "  --solver S  literal (default, the equation on one Gauss-Legendre grid, a tail\n"
           "              fit above sfitmin) or converged (graded panels, product integration)\n"
           "  --nodes N   literal: Gauss-Legendre nodes on [0.005, 0.657646] GeV^2 (default\n"
           "              601, as trivex); the fit window must hold at least 7 of them (N >= 66)\n"
           "  --order n   converged: nodes per panel, 6..40 (default 8)\n"
           "  --at FILE   also print, with origin at, G^ as the amplitude uses it at the s\n"
           "              values of FILE (whitespace-separated numbers, GeV^2)\n"
           "  --help      this text\n"
           "Imax, Lmax: integers 0..7. Columns: source_I source_L comp_i comp_j s[GeV^2]\n"
           "re_G im_G origin (G^ is dimensionless). The header line starts with '#'.\n";
}

// The number of digits comes from the precision tool_main sets on std::cout. Rows end in a plain
// newline without a flush, which matters for the volume: 4 channels on 601 nodes give 16 pairs of
// 601 + 51 rows, 10432 lines.
void print_row(int I, int L, int i, int j, double s, double re, double im, const char* origin)
{
    std::cout << I << ' ' << L << ' ' << i << ' ' << j << ' ' << s << ' ' << re << ' ' << im
              << ' ' << origin << '\n';
}

}  // namespace

int tool_main(int argc, char** argv)
{
    CommandLine cl;
    std::string reason =
        split_command_line(argc, argv, {"--nodes", "--solver", "--order", "--at"}, cl);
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
    SolverChoice solver;
    reason = threebody_arguments(cl, nodes, Imax, Lmax);
    if (reason.empty()) reason = solver_arguments(cl, solver);
    if (!reason.empty()) return refuse(program, reason);
    std::vector<double> at;
    bool with_at = false;
    for (const auto& option : cl.options) {
        if (option.first != "--at") continue;
        with_at = true;
        const std::string why = read_number_file(option.second, at);
        if (!why.empty()) {
            std::cerr << program << ": " << why << std::endl;
            return 1;
        }
    }

    static ThreebodyAmp amp;
    set_solver_threads(0);  // threads of the machine, OMP_NUM_THREADS capped
    std::unique_ptr<ConvergedGhat> conv;
    const std::string failure = precompute_solver(amp, solver, Imax, Lmax, nodes, conv);
    if (!failure.empty()) {
        std::cerr << program << ": " << failure << std::endl;
        return 1;
    }

    std::cout << "# source_I source_L comp_i comp_j s[GeV^2] re_G im_G origin\n"
              << std::setprecision(10);
    if (conv) {
        // Three digits serve the estimate only; 10 is restored because the setting stays on the
        // stream for the later rows.
        std::cout << "# converged solver: order " << conv->order() << ", " << conv->node_count()
                  << " nodes per channel, error estimate " << std::setprecision(3)
                  << conv->error_estimate() << std::setprecision(10) << '\n';
        const int n = conv->channel_count();
        const std::vector<ParamEntry>& ch = conv->channels();
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
                for (double s : conv->nodes()) {
                    // ghat takes the source index before the component index, both counted from 0;
                    // swapped, the values would be printed under the labels of the transposed
                    // pair.
                    const std::complex<double> G = conv->ghat(s, a, b);
                    print_row(ch[a].I, ch[a].L, ch[b].I, ch[b].L, s, G.real(), G.imag(), "grid");
                }
                for (int k = 0; k <= fit_intervals; ++k) {
                    // Both ends are included: k = 0 gives s_high, k = 25 the midpoint and k = 50
                    // ghat_s_end.
                    const double s = conv->s_high() + (ghat_s_end - conv->s_high()) * k / fit_intervals;
                    const std::complex<double> G = conv->ghat(s, a, b);
                    print_row(ch[a].I, ch[a].L, ch[b].I, ch[b].L, s, G.real(), G.imag(), "continued");
                }
            }
        }
        if (with_at) {
            for (int a = 0; a < n; ++a)
                for (int b = 0; b < n; ++b)
                    for (double s : at) {
                        const std::complex<double> G = conv->ghat(s, a, b);
                        print_row(ch[a].I, ch[a].L, ch[b].I, ch[b].L, s, G.real(), G.imag(), "at");
                    }
        }
        // Leaving here keeps the two outputs apart: without it the rows of the literal path would
        // follow under the same header.
        return 0;
    }
    for (int a = 1; a <= amp.npar; ++a) {
        const int I = amp.Ipar[a];
        const int L = amp.Lpar[a];
        for (int b = 1; b <= amp.npar; ++b) {
            const int i = amp.Ipar[b];
            const int j = amp.Lpar[b];
            // Nodes and channels count from 1 in this path; element 0 holds no node and would add
            // a false row at s = 0.
            for (int k = 1; k <= amp.ngauss; ++k) {
                // These are the stored solutions without interpolation, also at nodes above
                // sfitmin, where the amplitude uses the fit instead. The grid and fit rows
                // therefore overlap there and show how well the polynomial follows the solution.
                print_row(I, L, i, j, svec_struct[k], GLvecre_struct[I][L][i][j][k],
                          GLvecim_struct[I][L][i][j][k], "grid");
            }
            for (int k = 0; k <= fit_intervals; ++k) {
                const double s = amp.sfitmin + (ghat_s_end - amp.sfitmin) * k / fit_intervals;
                // GILfit is called directly because GhatIL would not give the polynomial over the
                // whole range: at s = sfitmin it still interpolates, and at or above (M -
                // 0.13498)^2 it returns 0.
                const std::complex<double> G = amp.GILfit(I, L, i, j, s);
                print_row(I, L, i, j, s, G.real(), G.imag(), "fit");
            }
        }
    }
    if (with_at) {
        for (int a = 1; a <= amp.npar; ++a)
            for (int b = 1; b <= amp.npar; ++b)
                for (double s : at) {
                    // GhatIL takes the component (b) before the source (a), the reverse of ghat
                    // above. It picks its branch by s: with sfitmin = 0.607721, s = 0.5 is
                    // interpolated and s = 0.62 comes from the fit, while an s at or below the
                    // first node gives zeros.
                    const std::complex<double> G =
                        amp.GhatIL(s, amp.Ipar[b], amp.Lpar[b], amp.Ipar[a], amp.Lpar[a], process_M);
                    print_row(amp.Ipar[a], amp.Lpar[a], amp.Ipar[b], amp.Lpar[b], s, G.real(),
                              G.imag(), "at");
                }
    }
    return 0;
}

int main(int argc, char** argv) { return run_tool(program, tool_main, argc, argv); }

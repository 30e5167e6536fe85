/*
 * Decides whether a three-body request can be computed and then carries it out with one of two
 * solvers. The parsed command line passes through range checks to precompute_refusal, which counts
 * channels and grid nodes before the large system is built. precompute_solver then sets the
 * constants, stores the channel list and solves, in that order, for either solver. Reasons travel
 * as strings, and an empty one means success.
 */
#include "tools/threebody_setup.h"

#include <new>
#include <stdexcept>
#include <vector>

#include "threebody/precompute.h"
#include "twobody/parameter_space.h"

int nodes_in_fit_window(int nodes)
{
    if (nodes < 1) return 0;
    // The nodes come back in x[1] to x[nodes], so the arrays hold one element more and index 0
    // goes unused; the early return above keeps a negative count from becoming a huge size.
    std::vector<double> x(static_cast<std::size_t>(nodes) + 1);
    std::vector<double> w(static_cast<std::size_t>(nodes) + 1);
    BasicFuncs().gaulegf(grid_s_low, grid_s_high, x.data(), w.data(), nodes);
    int inside = 0;
    for (int k = 1; k <= nodes; ++k) {
        if (fit_window_high > x[k] && x[k] > fit_window_low) ++inside;
    }
    return inside;
}

std::string precompute_refusal(int Imax, int Lmax, int nodes)
{
    if (Imax < 0 || Imax > 7) return "Imax " + std::to_string(Imax) + " is out of range 0..7";
    if (Lmax < 0 || Lmax > 7) return "Lmax " + std::to_string(Lmax) + " is out of range 0..7";
    if (nodes < 1 || nodes > 4099)
        return "--nodes " + std::to_string(nodes) + " is out of range 1..4099";
    // These arguments must match the calls in precompute_threebody and precompute_solver, or the
    // size checked here is not the size solved.
    const std::vector<ParamEntry> pairs = fitting_pairs(BasicFuncs(), 1, -1, 0, Imax, Lmax);
    const std::string list_reason = parameter_space_refusal(pairs, max_parameter_entries, 10);
    if (!list_reason.empty()) return list_reason;
    // At 601 nodes 13 channels give 7813 and pass the limit of 8192, while 14 give 8414 and are
    // refused; at 4099 nodes only a single channel fits.
    const long dimension = static_cast<long>(pairs.size()) * nodes;
    if (dimension > max_system_dimension)
        return std::to_string(pairs.size()) + " channels x " + std::to_string(nodes) +
               " nodes give a system of dimension " + std::to_string(dimension) +
               ", above the limit " + std::to_string(max_system_dimension);
    const int window = nodes_in_fit_window(nodes);
    if (window < fit_terms + 2)
        return "--nodes " + std::to_string(nodes) + " puts " + std::to_string(window) +
               " nodes in the fit window (0.607721, 0.647721) GeV^2, at least " +
               std::to_string(fit_terms + 2) + " are needed";
    return "";
}

std::string threebody_arguments(const CommandLine& cl, int& nodes, int& Imax, int& Lmax)
{
    nodes = trivex_nodes;
    Imax = 0;
    Lmax = 0;
    if (cl.positional.size() < 2) return "expected the arguments <Imax> <Lmax>";
    std::string reason = int_option(cl, "--nodes", 1, 4099, nodes);
    // Each check runs only while reason is empty, so the first failure is the one reported and
    // precompute_refusal sees only parsed numbers.
    if (reason.empty()) reason = int_argument(cl.positional[0], "Imax", 0, 7, Imax);
    if (reason.empty()) reason = int_argument(cl.positional[1], "Lmax", 0, 7, Lmax);
    if (reason.empty()) reason = precompute_refusal(Imax, Lmax, nodes);
    return reason;
}

// The set-up of the trivex driver with nodes grid nodes and the parameter-space list
// filled without its listing; then the driver's own precomputation.
int precompute_threebody(ThreebodyAmp& amp, int Imax, int Lmax, int nodes)
{
    trivex_constants(amp, nodes);
    store_parameter_space(amp, fitting_pairs(amp, 1, -1, 0, Imax, Lmax));
    return trivex_precompute(amp, Imax, Lmax);
}

std::string precompute_failure(int status)
{
    if (status == 1) return "not enough memory for the system matrix";
    return "the solver refused the parameter space (status " + std::to_string(status) + ")";
}

std::string solver_arguments(const CommandLine& cl, SolverChoice& choice)
{
    choice = SolverChoice();
    bool nodes = false, order = false;
    for (const auto& option : cl.options) {
        if (option.first == "--solver") {
            if (option.second == "literal") {
                choice.converged = false;
            } else if (option.second == "converged") {
                choice.converged = true;
            } else {
                return "--solver takes literal or converged, not '" + option.second + "'";
            }
        }
        if (option.first == "--nodes") nodes = true;
        if (option.first == "--order") order = true;
    }
    // Tested after the loop so that the order of the options does not matter: --order 10 --solver
    // converged is accepted, --order 10 alone is refused because literal is the default.
    if (choice.converged && nodes) return "--nodes applies to --solver literal only";
    if (!choice.converged && order) return "--order applies to --solver converged only";
    std::string reason = int_option(cl, "--order", 6, 40, choice.order);
    return reason;
}

std::string precompute_solver(ThreebodyAmp& amp, const SolverChoice& solver, int Imax, int Lmax,
                              int nodes, std::unique_ptr<ConvergedGhat>& conv)
{
    if (!solver.converged) {
        const int status = precompute_threebody(amp, Imax, Lmax, nodes);
        return status == 0 ? std::string() : precompute_failure(status);
    }
    trivex_constants(amp, nodes);
    const std::vector<ParamEntry> channels = fitting_pairs(amp, 1, -1, 0, Imax, Lmax);
    store_parameter_space(amp, channels);
    ConvergedOptions options;
    options.order = solver.order;
    try {
        // The pointer is replaced only once the constructor has succeeded, so conv keeps its
        // former content when an exception becomes a reason.
        conv.reset(new ConvergedGhat(amp, channels, process_M, options));
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return "not enough memory for the system of the converged solver";
    }
    return std::string();
}

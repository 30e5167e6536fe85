// Three-body precomputation for the companion tools: the steps of the trivex driver
// (constants, parameter space, Gauss-Legendre grid, solve for G^, tail fits) on a grid
// of a chosen number of nodes, without the driver's listing on standard output.
#pragma once

#include <memory>
#include <string>

#include "threebody/precompute.h"
#include "threebody/solver_converged.h"
#include "threebody/threebody_amp.h"
#include "tools/tool_args.h"
#include "twobody/dalitz.h"

// Grid, fit window and fit terms: those of the trivex driver (threebody/precompute.h).
// Upper end of the s range where the amplitude reads G^: (M - m_pi0)^2.
const double ghat_s_end = (process_M - process_m3) * (process_M - process_m3);

// Largest system dimension (channels x nodes) the tools accept: 16 D^2 bytes, ~1 GB.
const int max_system_dimension = 8192;

// Nodes of the n-node grid that lie strictly inside the fit window.
int nodes_in_fit_window(int nodes);

// Empty when (Imax, Lmax, nodes) can be precomputed, else the one-line reason: bounds
// of the tables (Imax, Lmax 0..7, nodes 1..4099), of the parameter-space list, of the
// system size, and a fit window holding at least nfit + 2 nodes.
std::string precompute_refusal(int Imax, int Lmax, int nodes);

// The --nodes option (default 601) and the first two positional arguments Imax, Lmax
// (integers 0..7) of a three-body tool, checked with precompute_refusal. Returns an
// empty string, or the reason for refusing them (also when there are fewer than two
// positional arguments; the tools check their exact count first).
std::string threebody_arguments(const CommandLine& cl, int& nodes, int& Imax, int& Lmax);

// Runs the precomputation into amp and the global tables. Returns 0, or the status of
// the solve (1: the system matrix cannot be allocated, 2: bounds refused). Call only with
// arguments precompute_refusal accepts.
int precompute_threebody(ThreebodyAmp& amp, int Imax, int Lmax, int nodes);

// One-line reason for a non-zero status of precompute_threebody.
std::string precompute_failure(int status);

// Solver of the three-body tools: --solver literal|converged (default literal), --order n
// (converged only, 6..40, default 8: the error estimate solves with n - 2 >= 4). --nodes
// applies to the literal solver only. Empty string or the reason for refusing the options.
struct SolverChoice {
    bool converged = false;
    int order = 8;
};
std::string solver_arguments(const CommandLine& cl, SolverChoice& choice);

// The precomputation of the chosen solver: the literal one into amp and the global
// tables (precompute_threebody), or the converged one into conv (amp then carries the
// constants and the parameter space). Returns an empty string or the one-line reason
// for the failure.
std::string precompute_solver(ThreebodyAmp& amp, const SolverChoice& solver, int Imax, int Lmax,
                              int nodes, std::unique_ptr<ConvergedGhat>& conv);

// Converged solution of the integral equation for the rescattering functions G^.
//
// The equation is the one of the grid solver (threebody/solver_fast.h): for the source
// channel c and every channel k,
//     G_k(s) = delta_kc + sum_k' int_{s_lo}^{s_hi} dt 2 c_kk'(t) [K_kk'(s, t) - K_kk'(ssub, t)] G_k'(t),
// c_kk'(t) = beta[I_k][I_k'] t^_k'(t) / 4^L_k, K the Adler-zero corrected kernel. It is
// discretised so that it converges:
//  - composite Gauss-Legendre panels in t between the ends s_lo, s_hi with breakpoints
//    where G^ is not smooth: the two-pion threshold 4m^2 (square-root cusp of t^ and of
//    G^), t0 = m (m + M) (corner of the decay region), (M^2 - m^2)/2 (where the moving
//    singular points leave the threshold) and the two points next to t0 where the upper
//    end t+(s) of the angular integration crosses s_hi; panels graded geometrically
//    towards each breakpoint (fewer levels on short intervals), none longer than
//    max_panel; on the intervals next to 4m^2, and on the top one below the branch point
//    A = (M - m)^2, the panels use the variable sqrt(|s - branch point|), in which G^ is
//    smooth; `order` nodes per panel;
//  - product integration: for each s the kernel has a logarithmic singularity and a jump
//    at the ends t*(s) of the angular integration (complex, near the axis, below 4m^2 and
//    above A = (M - m)^2) and for s > A a jump where s3(t) = s. On every panel closer to
//    such a point than its length (half of it from order 10 on) the integral of K(s, t)
//    against the Lagrange basis of the panel is computed by tanh-sinh quadrature split at
//    the point; t^ G^ is represented by its interpolant;
//  - off the nodes G^ is the integral equation itself evaluated at s (Nystrom formula),
//    with no fitted tail; above the grid, up to (M - m_neutral)^2, G^ is continued
//    analytically through the pseudo-threshold A (see `ghat`);
//  - the rows L1 = 2 of the kernel are evaluated in long double and double-double near
//    t0, where their pieces have poles that cancel, and in double-double for s near A
//    (from 1e-2 below to 1e-4 above), where their partial fractions in s do
//    (threebody/kernel_stable.h);
//  - the system is solved by a two-grid iteration: the coarse system on the same panels
//    with 4 nodes each (interpolation between the node sets within each panel) is
//    factorised, the full one enters only through products with the unknowns (falls back
//    to the LU of the full system if the iteration does not converge);
//  - error estimate: the same panels with order - 2 nodes; the largest difference of G^
//    between the two orders at the nodes of the lower one (the higher order interpolated
//    there), between the nodes and on the continuation above the grid, i.e. the error of
//    order - 2 wherever G^ is returned, an upper estimate for the result.
//
// The object owns everything it computes (no global tables, no process-wide state); all
// const members are thread-safe. The matrix assembly runs on OpenMP threads.
#pragma once

#include <complex>
#include <memory>
#include <vector>

#include "numerics/interrupt.h"
#include "twobody/parameter_space.h"

class ThreebodyAmp;

struct ConvergedOptions {
    int order = 8;                // Gauss-Legendre nodes per panel, 4 .. 40
    int levels = 5;               // graded panels on each side of every breakpoint, 0 .. 40
    double grading = 0.3;         // size ratio of neighbouring graded panels, (0, 1)
    double max_panel = 0.025;     // longest panel, GeV^2 (longer ones are split), 0.001 .. 1
    double m_neutral = 0.13498;   // G^ is 0 at and above (M - m_neutral)^2
    bool estimate_error = true;   // also solve with order - 2 nodes (order >= 6)
    bool direct = false;          // LU of the whole system instead of the two-grid iteration
    StopCheck stop;               // asked within the long loops and between the stages
                                  // (thread-safe, cheap); true: ComputationInterrupted
};

// Where the precomputation's time went: wall-clock seconds of its steps and, within the
// row assembly, thread-seconds of its parts (summed over the threads).
struct ConvergedTimings {
    double nodes = 0;          // kernel pieces of t at the nodes, couplings, subtraction terms
    double assembly = 0;       // the rows of the system
    double rows_regular = 0;   //   thread-seconds: kernel at the nodes of the ordinary panels
    double rows_special = 0;   //   product integration next to the singular points
    double rows_assemble = 0;  //   the rows from the weights (couplings, subtraction)
    double coarse = 0;         // the coarse system of the two-grid iteration
    double solve = 0;          // LU factorisation and solve (the coarse or the whole system)
    double iterate = 0;        // the two-grid iteration
    int iterations = 0;        // its steps (0: direct solve; < 0: did not converge, LU used)
    int iterations_estimate = 0;  // the same for the order - 2 system of the estimate
                                  // (its times are in `estimate`)
    double table = 0;          // the interpolation table and the continuation above the grid
    double estimate = 0;       // the order - 2 system and the comparison (0 without)
    double total = 0;          // the whole constructor
};

class ConvergedGhat {
public:
    using complex = std::complex<double>;

    // Solves for every channel of the list (I-major, as fitting_pairs returns them) as
    // source; M is the decay mass. The pi-pi constants come from amp (a copy is kept).
    // Throws std::invalid_argument for options out of range, an empty or oversize
    // channel list, a channel with I outside 0..2 or L outside 0..7, or M <= 3 mpi.
    ConvergedGhat(const ThreebodyAmp& amp, const std::vector<ParamEntry>& channels, double M,
                  const ConvergedOptions& options);
    ~ConvergedGhat();
    ConvergedGhat(ConvergedGhat&&) noexcept;
    ConvergedGhat& operator=(ConvergedGhat&&) noexcept;
    ConvergedGhat(const ConvergedGhat&) = delete;
    ConvergedGhat& operator=(const ConvergedGhat&) = delete;

    // G^ of component `target` for source `source` (indices into the channel list) at s, as
    // the amplitude uses it (before the product with t^): 0 for s <= s_low() and for
    // s >= s_end(); on the grid the barycentric interpolant of the solution on the panel
    // holding s, which agrees with ghat_nystrom to ~1e-9 relative at order 10. From
    // s_high() to s_end() (across A = (M - m)^2, where the kernel's pions reach the end of
    // their decay region) the analytic continuation of G^: the Chebyshev interpolant of
    // degree continuation_degree of the solution on [continuation_low(), s_high()],
    // shifted to meet it at s_high() (continuous there, the slope to ~1e-5). Tested
    // by continuing from a window ending the same distance below: ~1e-9 at order 12.
    // No allocation. Throws std::invalid_argument for a bad index.
    complex ghat(double s, int source, int target) const;
    // All pairs at once: out[source * n + target], n = channel count.
    void ghat_all(double s, complex* out) const;

    // The Nystrom formula at s (the integral equation evaluated at s): exact for the
    // discretisation, slower (one row of the system per call). Same range rule as ghat.
    // Above A the formula, with the kernel's continuation to real s > A, is not the
    // continuation of G^ (its P- and D-wave rows have poles at A); `ghat` is.
    complex ghat_nystrom(double s, int source, int target) const;
    void ghat_nystrom_all(double s, complex* out) const;

    // The discretised integral of the kernel entry NewDeltaL1L2(L1, L2, s, t) over t on
    // [s_low, s_high] (product-integration weights summed; L1, L2 in 0..2), for checks.
    complex kernel_integral(double s, int L1, int L2) const;

    // max |G_order - G_(order-2)| over all pairs, at the nodes of order - 2, at 2 order + 1
    // points spread over every panel (the interpolants of both) and at 64 points from
    // s_high() to s_end() (the continuations of both): the error of order - 2 wherever
    // ghat returns a value, an upper estimate for the result. -1 when not estimated.
    double error_estimate() const;
    // Where the constructor's time went.
    const ConvergedTimings& timings() const;

    int channel_count() const;
    const std::vector<ParamEntry>& channels() const;
    // Index of the channel (I, L) in the list, -1 when it is not a channel.
    int channel_index(int I, int L) const;
    int order() const;
    // Unknowns per channel (panels x order) and the nodes in s of the solution.
    int node_count() const;
    const std::vector<double>& nodes() const;
    // Panel ends of the solution, ascending (first s_low, last s_high).
    const std::vector<double>& panel_ends() const;
    double s_low() const;
    double s_high() const;
    double s_end() const;
    // Lower end of the window the continuation above s_high() is built from.
    double continuation_low() const;
    static constexpr int continuation_degree = 8;
    static constexpr double continuation_window = 0.1;   // GeV^2, at most

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

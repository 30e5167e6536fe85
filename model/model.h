// Decay amplitude model M -> pi pi pi on the Dalitz plot: options in, all precomputation
// in the constructor, immutable state, const queries that are safe from many threads.
//
//     pipidecay::ModelOptions o;            // Imax = Lmax = 2, three-body, 601 nodes
//     pipidecay::Model m(o);                // solves for G^ and fits its tails
//     std::vector<double> a = m.coefficients(table, 3, 3);   // a[I][L], row-major
//     std::complex<double> A = m.amplitude(0.1, -0.2, a);
//
// The amplitude is linear in the coefficients: amplitude(x, y, a) = sum_k a_k basis_k(x, y)
// over the channels (I, L) in the order of channels(), so a fit evaluates the basis once
// per event and a change of the coefficients costs one matrix-vector product.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "numerics/interrupt.h"

namespace pipidecay {

using complex = std::complex<double>;

// A channel: isospin I and partial wave L of a pion pair (I + L even).
struct Channel {
    int I;
    int L;
};

inline bool operator==(Channel a, Channel b) { return a.I == b.I && a.L == b.L; }
inline bool operator!=(Channel a, Channel b) { return !(a == b); }

// Progress of the precomputation: fraction done in [0, 1] and what is being done.
using Progress = std::function<void(double fraction, const std::string& stage)>;

struct ModelOptions {
    int imax = 2;                               // highest isospin of the sums
    int lmax = 2;                               // highest partial wave
    std::string rescattering = "three-body";    // "two-body" or "three-body"
    int nodes = 601;                            // Gauss-Legendre nodes of the literal solver
    double M = 0.949;                           // decaying meson, GeV
    double m_charged = 0.13957;                 // charged pion, GeV
    double m_neutral = 0.13498;                 // neutral pion, GeV
    std::array<int, 3> charges{{1, -1, 0}};     // (1, -1, 0) or (0, 0, 0)
    std::string solver = "literal";             // three-body solver: "literal" or "converged"
    int order = 8;                              // nodes per panel of the converged solver
    int threads = 0;                            // points evaluated in parallel; 0: machine default
    std::map<int, double> pipi_shifts;          // entry n (0..13) of the pi-pi table moved by k
                                                // of its uncertainties: {n: k}
    Progress progress;                          // optional; called from the constructor's thread
    StopCheck stop;                             // optional; asked between the stages and within
                                                // the long loops, from any of the threads of the
                                                // precomputation (thread-safe and cheap): true
                                                // ends the constructor with Interrupted. The LU
                                                // factorisation of the literal solver, once
                                                // started, runs to its end.
};

// The exception of a constructor stopped by ModelOptions::stop.
using Interrupted = ComputationInterrupted;

// Invariants s = (p1 + p2)^2, t = (p2 + p3)^2, u = (p1 + p3)^2, GeV^2.
struct Mandelstam {
    double s, t, u;
};

class Model {
public:
    // Validates the options (std::invalid_argument with the reason) and precomputes
    // everything: pi-pi table with its shifts, for three-body rescattering the solution G^
    // of the integral equation for every channel as source and its tail fits.
    explicit Model(const ModelOptions& options);
    ~Model();
    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelOptions& options() const;
    bool three_body() const;
    // Contributing channels in I-major order: the order of every coefficient vector.
    const std::vector<Channel>& channels() const;
    // Pion masses m1, m2, m3 of the process (by charge), GeV.
    std::array<double, 3> masses() const;

    // One complex amplitude per channel at each point: out[p * channels().size() + k].
    // Zero outside the plot. OpenMP over the points; results do not depend on the threads.
    void basis(const double* x, const double* y, std::size_t n, complex* out) const;
    std::vector<complex> basis(double x, double y) const;
    // sum_k a[k] basis_k at each point; a aligned with channels().
    void amplitude(const double* x, const double* y, std::size_t n, const std::vector<double>& a,
                   complex* out) const;
    complex amplitude(double x, double y, const std::vector<double>& a) const;
    // Whether (x, y) lies in the decay region: s, t and u each between their two-pion
    // threshold and (M - m_spectator)^2 and the Kibble function G >= 0 (G > 0 for two-body
    // rescattering, as the amplitude counts the boundary). False for NaN.
    bool inside(double x, double y) const;
    Mandelstam stu(double x, double y) const;
    // G^ of the component target for the source channel source at s, as the amplitude's
    // term of a[source] uses it in channel target before the product with t^_IL (two-body
    // rescattering: 1 for target == source, else 0); 0 outside (s_1, (M - m_neutral)^2)
    // and for pairs that are not channels.
    complex ghat(double s, Channel source, Channel target) const;

    // Coefficient vector aligned with channels() from: a vector of that length; a row-major
    // table a[I][L] of rows x cols cells covering every channel (other cells ignored); a map
    // (I, L) -> value (a missing channel counts as 0, a key that is not a channel is an
    // error). std::invalid_argument with the reason otherwise.
    std::vector<double> coefficients(const std::vector<double>& aligned) const;
    std::vector<double> coefficients(const double* table, int rows, int cols) const;
    std::vector<double> coefficients(const std::map<std::pair<int, int>, double>& by_channel) const;

    // --- geometry of the plot, for quadratures ---
    // Range of y on the plot (from -1 at the top of s to the bottom, s = (m1 + m2)^2)
    // and, at fixed y, the range of x on the plot ({0, 0} for y outside y_range()).
    std::pair<double, double> y_range() const;
    std::pair<double, double> x_range(double y) const;
    // Values of s, t or u across which |A|^2 is not smooth inside the plot: the two-pion
    // threshold 4 mpi^2 (cusp of t^) and, for the literal three-body solver, sfitmin (the
    // switch from the interpolated table to the tail fit); for the converged solver the
    // top of its grid, where its G^ passes on to the continuation (continuous, the slope
    // off by ~1e-8).
    std::vector<double> kinks() const;
    // Literal three-body solver: grid ends, subtraction point and fit window in use.
    double grid_low() const;
    double grid_high() const;
    double subtraction_point() const;
    double sfitmin() const;
    double sfitmax() const;
    // Converged solver: estimated error of G^ (difference of order n and n - 2); 0 otherwise.
    double error_estimate() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Empty when the options are valid, else the reason the constructor would throw.
std::string option_refusal(const ModelOptions& options);

// The nine coefficients a[I][L], I, L = 0..2, of a coefficient file, read as the programs
// read it from its first megabyte (a coefficient file takes a few hundred bytes);
// std::invalid_argument("Error Opening File: <path>" or "Error Reading File: <path>",
// with the reason when the values do not lie within that megabyte) otherwise, and for a
// path holding a NUL character.
std::array<std::array<double, 3>, 3> read_coefficient_file(const std::string& path);

}  // namespace pipidecay

// Precomputed state of a Model and the per-point evaluation of its basis amplitudes.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "model/model.h"
#include "pipi/pipi_params.h"
#include "threebody/solver_converged.h"
#include "threebody/threebody_amp.h"

namespace pipidecay {

// Interpolation of a row of G^ at one s: the table positions and Lagrange weights of the
// Aitken-Neville interpolation of the literal amplitude (the same ten nearest entries of
// the table that starts with the point (0, 0)), shared by every (source, component) row.
struct Interpolation {
    int count = 0;
    int index[10];
    double weight[10];
};

struct Model::State {
    ModelOptions options;               // as given, without the progress callback
    bool three_body = false;
    std::array<double, 3> m{};          // m1, m2, m3 of the process
    double M = 0;
    std::array<int, 3> c{};             // charges
    int threads = 1;
    PipiTable pipi{};                   // this model's pi-pi table (shifts applied)
    std::unique_ptr<ThreebodyAmp> amp;  // pi-pi constants (reading pipi), kernel, grid
    std::vector<Channel> channels;
    std::vector<std::array<double, 3>> is;  // IS_coef of channel k in the s, t, u orders
    double s_cut = 0;                   // (M - m_neutral)^2: G^ terms vanish from here on

    // Literal three-body solution: nodes svec[1..N] (svec[0] = 0), rows of G^ per
    // (source a, component b) with element 0 zero, tail-fit coefficients per row.
    int N = 0;
    double grid = 0, grid_top = 0, sfitmin = 0, sfitmax = 0;
    int nfit = 0;
    std::vector<double> svec, re, im, fre, fim;
    // The same rows node-major, [k][a][b], k = 0..N: the interpolation of every row at one
    // s runs over contiguous memory.
    std::vector<double> node_re, node_im;

    // Converged solver (solver "converged"): G^ from its panels instead of the rows.
    std::unique_ptr<ConvergedGhat> conv;
    bool converged() const { return options.solver == "converged"; }
    size_t row(size_t a, size_t b) const { return (a * channels.size() + b) * (static_cast<size_t>(N) + 1); }
    double* row_re(size_t a, size_t b) { return re.data() + row(a, b); }
    double* row_im(size_t a, size_t b) { return im.data() + row(a, b); }
    int index_of(Channel ch) const
    {
        for (size_t k = 0; k < channels.size(); ++k) {
            if (channels[k] == ch) return static_cast<int>(k);
        }
        return -1;
    }
    // s_1 < s < (M - m_neutral)^2, where the three-body terms are non-zero.
    bool in_range(double s) const
    {
        if (conv) return s > conv->s_low() && s < conv->s_end();
        return s > svec[1] && s < s_cut;
    }
    // G^ of row (a, b) at s in range: the tail polynomial above sfitmin, else the
    // interpolation w (computed for this s).
    complex ghat_at(double s, const Interpolation& w, size_t a, size_t b) const;
};

// Positions and weights of the interpolation at s (s <= sfitmin).
Interpolation interpolation_weights(const Model::State& st, double s);

// Per-thread work space of point_basis.
struct PointScratch {
    explicit PointScratch(const Model::State& st);
    std::vector<double> f;      // [orientation][component]: IS * threshold factor
    std::vector<complex> that;  // [orientation][component]: t^_IL
    std::vector<complex> T;     // [orientation][source][component]: t^ G^ (three-body)
    std::vector<double> gre, gim;  // [source][component]: G^ at one invariant
    std::vector<complex> g;        // the same from the converged solver
    std::vector<double> sign;      // (-1)^I of each channel
    std::vector<int> wave_I, wave_L;  // the channels' (I, L), for t^ of all at once
};

// Basis amplitudes of every channel at (x, y) into out[0..channels-1]: term for term
// the arithmetic of the programs' amplitude (TwobodyAmp::totamp, ThreebodyAmp::totamp3b),
// with what several terms share computed once per point.
void point_basis(const Model::State& st, double x, double y, PointScratch& scratch,
                 complex* out);

}  // namespace pipidecay

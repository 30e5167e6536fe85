// Shared set-up of the three-body tests and the solver benchmark: an amplitude object on
// a reduced or full grid and helpers for the global G^ tables.
#pragma once

#include <complex>
#include <cstdlib>
#include <vector>

#include "threebody/solver_fast.h"
#include "threebody/tables.h"
#include "threebody/threebody_amp.h"

// Threads of the solver in the tests: ctest runs several test processes at once, and
// the factorisation's busy-waiting threads slow down badly when cores are oversubscribed.
const int test_threads = 2;

// Pi-pi constants, ssub, nfit, nodes Gauss-Legendre nodes on the driver's interval and
// the fit window of the driver; the parameter space is left to the caller.
inline void setup_grid(ThreebodyAmp& amp, int nodes)
{
    set_pipi_constants(amp);
    amp.ngauss = nodes;
    amp.ssub = 0.0255;
    amp.nfit = 5;
    amp.gaulegf(0.005, 0.6576461215999999, amp.xgauss, amp.wgauss, amp.ngauss);
    amp.sfitmax = 0.6477209999999999;
    amp.sfitmin = 0.6077209999999998;
}

// setup_grid and the parameter space of (Imax, Lmax) (its listing printed);
// test_threads threads.
inline void setup_amp(ThreebodyAmp& amp, int Imax, int Lmax, int nodes)
{
    set_solver_threads(test_threads);
    setup_grid(amp, nodes);
    amp.parameterspace3b(1, -1, 0, Imax, Lmax);
}

// Zeroes svec_struct, the fit tables and the G^ rows of sources and components with
// isospin 0..2 (the only ones the tests write).
inline void clear_tables()
{
    for (double& x : svec_struct) x = 0.0;
    for (int I = 0; I <= 2; I++) {
        for (int L = 0; L <= 7; L++) {
            for (int i = 0; i <= 2; i++) {
                for (int j = 0; j <= 7; j++) {
                    for (int k = 0; k < 4100; k++) {
                        GLvecre_struct[I][L][i][j][k] = 0.0;
                        GLvecim_struct[I][L][i][j][k] = 0.0;
                    }
                    for (int p = 0; p < 10; p++) {
                        grefitparam[I][L][i][j][p] = 0.0;
                        gimfitparam[I][L][i][j][p] = 0.0;
                    }
                }
            }
        }
    }
}

// The driver's grid (601 nodes) and parameter space of Imax = Lmax = 2, every table
// zero but svec_struct, which holds the nodes as after the solve.
inline void setup_driver_grid_tables(ThreebodyAmp& amp)
{
    setup_amp(amp, 2, 2, 601);
    clear_tables();
    for (int k = 1; k <= amp.ngauss; k++) svec_struct[k] = amp.xgauss[k];
}

// The channel list of the parameter space, 1-based, as the solver takes it.
struct Channels {
    int n = 0;
    int I[20] = {};
    int L[20] = {};
};

inline Channels channels_of(const ThreebodyAmp& amp)
{
    Channels ch;
    ch.n = amp.npar;
    for (int k = 1; k <= amp.npar; k++) {
        ch.I[k] = amp.Ipar[k];
        ch.L[k] = amp.Lpar[k];
    }
    return ch;
}

// Row [I][L][i][j] of the G^ tables, nodes 0..N, as complex numbers.
inline std::vector<std::complex<double>> ghat_row(int I, int L, int i, int j, int N)
{
    std::vector<std::complex<double>> row(static_cast<size_t>(N) + 1);
    for (int k = 0; k <= N; k++) {
        row[k] = std::complex<double>(GLvecre_struct[I][L][i][j][k], GLvecim_struct[I][L][i][j][k]);
    }
    return row;
}

// True under the sanitizer build of the CI (slow: reduced work there).
inline bool sanitized_build()
{
    const char* flag = std::getenv("PIPIDECAY_SANITIZED");
    return flag != nullptr && flag[0] == '1';
}

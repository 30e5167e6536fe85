/*
 * Prepares the amplitude object in a fixed order: constants and parameter space first, then grid,
 * solution for G^ and tail fits, which rely on ngauss and npar being set.
 */
#include "threebody/precompute.h"

#include "threebody/solver_fast.h"
#include "threebody/threebody_amp.h"
#include "twobody/dalitz.h"

void trivex_constants(ThreebodyAmp& amp, int nodes)
{
    set_pipi_constants(amp);
    amp.ngauss = nodes;
    amp.ssub = subtraction_point;
    amp.nfit = fit_terms;
}

void trivex_setup(ThreebodyAmp& amp, int Imax, int Lmax)
{
    trivex_constants(amp, trivex_nodes);
    amp.parameterspace3b(1, -1, 0, Imax, Lmax);
}

int trivex_precompute(ThreebodyAmp& amp, int Imax, int Lmax)
{
    amp.gaulegf(grid_s_low, grid_s_high, amp.xgauss, amp.wgauss, amp.ngauss);
    if (amp.npar > 0) {
        const int status = GhatSolveAll(amp, Imax, Lmax, process_M);
        // A failed solve returns before the fit window is set or a fit made.
        if (status != 0) return status;
    }
    amp.sfitmax = fit_window_high;
    amp.sfitmin = fit_window_low;
    amp.fitGit(1, -1, 0, Imax, Lmax);
    return 0;
}

#include "threebody/precompute.h"

#include "threebody/solver_fast.h"
#include "threebody/threebody_amp.h"

void trivex_setup(ThreebodyAmp& amp, int Imax, int Lmax)
{
    set_pipi_constants(amp);
    amp.ngauss = 601;
    amp.ssub = 0.0255;
    amp.nfit = 5;
    amp.parameterspace3b(1, -1, 0, Imax, Lmax);
}

// The grid ends 1e-5 GeV^2 below (M - mpi)^2; the fit window lies 0.01 to 0.05 GeV^2
// below (M - 0.138)^2, both written as their double values.
int trivex_precompute(ThreebodyAmp& amp, int Imax, int Lmax)
{
    amp.gaulegf(0.005, 0.6576461215999999, amp.xgauss, amp.wgauss, amp.ngauss);
    if (amp.npar > 0) {
        const int status = GhatSolveAll(amp, Imax, Lmax, 0.949);
        if (status != 0) return status;
    }
    amp.sfitmax = 0.6477209999999999;
    amp.sfitmin = 0.6077209999999998;
    amp.fitGit(1, -1, 0, Imax, Lmax);
    return 0;
}

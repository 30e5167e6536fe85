// Kernel entries for the converged solver, stable near t0 = m (m + M).
//
// The pieces Delta1t (simple pole) and Delta4t (third-order pole) of the D-wave rows
// L1 = 2 cancel at t0; in double precision the rows carry rounding noise growing like
// |t - t0|^-3. Inside a window around t0 these rows are evaluated in extended precision
// (the formula routines of kernel_formulas.h instantiated for a wider type); outside
// it, and for the rows L1 = 0, 1, the values are those of new_delta_l1l2.
#pragma once

#include "threebody/kernel_fast.h"

// Extended-precision pieces of the node t (only inside the window; otherwise unused).
struct StableT {
    bool active = false;
};

StableT stable_t(const ThreebodyAmp& amp, double t, double M);

// NewDeltaL1L2 for L1, L2 = 0..2 at (s, t), with the rows L1 = 2 stable near t0.
KernelL1L2 kernel_values(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt,
                         const StableT& st);

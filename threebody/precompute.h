// Set-up of the trivex amplitude object and the precomputation of G^ and its tail fits,
// shared by the driver and the companion tools.
#pragma once

class ThreebodyAmp;

// The nine pi-pi constants, ngauss = 601, ssub = 0.0255, nfit = 5, then the parameter
// space of (Imax, Lmax) for the process pi[1]+pi[-1]+pi[0] (prints its listing).
void trivex_setup(ThreebodyAmp& amp, int Imax, int Lmax);

// Gauss-Legendre grid of amp.ngauss nodes on [0.005, 0.6576461215999999], G^ for every
// parameter-space entry as source (fast path), the fit window and the tail fits.
// Silent. Returns 0, or the non-zero code of GhatSolveAll (1: the system matrix cannot
// be allocated; 2: bounds refused).
int trivex_precompute(ThreebodyAmp& amp, int Imax, int Lmax);

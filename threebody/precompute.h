// Set-up of the trivex amplitude object and the precomputation of G^ and its tail fits,
// shared by the driver and the companion tools.
#pragma once

class ThreebodyAmp;

// Grid of trivex in s, GeV^2: it ends 1e-5 GeV^2 below (M - mpi)^2 (written as its
// double value).
const double grid_s_low = 0.005;
const double grid_s_high = 0.6576461215999999;
// Fit window (exclusive ends), 0.05 to 0.01 GeV^2 below (M - 0.138)^2 (double values).
const double fit_window_low = 0.6077209999999998;
const double fit_window_high = 0.6477209999999999;
// Subtraction point of the kernel, GeV^2.
const double subtraction_point = 0.0255;
// Number of grid nodes of trivex and of polynomial terms of the tail fits.
const int trivex_nodes = 601;
const int fit_terms = 5;

// The nine pi-pi constants, ngauss = nodes, ssub = 0.0255, nfit = 5; the parameter space
// is left to the caller.
void trivex_constants(ThreebodyAmp& amp, int nodes);

// trivex_constants with ngauss = 601, then the parameter space of (Imax, Lmax) for the
// process pi[1]+pi[-1]+pi[0] (prints its listing).
void trivex_setup(ThreebodyAmp& amp, int Imax, int Lmax);

// Gauss-Legendre grid of amp.ngauss nodes on [0.005, 0.6576461215999999], G^ for every
// parameter-space entry as source (fast path), the fit window and the tail fits.
// Prints nothing, except fitGit's one line when the window holds fewer than nfit + 2
// nodes (not at 601 nodes; the tools refuse such grids). Returns 0, or the non-zero
// code of GhatSolveAll (1: the system matrix cannot be allocated; 2: bounds refused).
int trivex_precompute(ThreebodyAmp& amp, int Imax, int Lmax);

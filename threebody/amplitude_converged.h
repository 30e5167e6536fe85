// Decay amplitude with three-body rescattering from the converged G^
// (threebody/solver_converged.h) in place of the tables and tail fits: the same channel
// sum as ThreebodyAmp::amp_xy_3b, with t^_ij(s) G^_ij(s) from ConvergedGhat::ghat.
#pragma once

#include <complex>

#include "threebody/solver_converged.h"
#include "threebody/threebody_amp.h"
#include "twobody/param_space.h"

// Sum over the channels of g (the sources) of a[I][L] times their channel sum at the
// Dalitz point (x, y), for the process pi[1]+pi[-1]+pi[0] with masses M, m1, m2, m3;
// points outside the decay region give 0. amp supplies the pi-pi amplitudes t^ and the
// isospin coefficients; components (i, j) that are not channels of g contribute 0.
std::complex<double> converged_amp_xy(const ThreebodyAmp& amp, const ConvergedGhat& g,
                                      double x, double y, int Imax, int Lmax, double M,
                                      double m1, double m2, double m3, const param3b_space& a);

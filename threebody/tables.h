// Global tables of the three-body rescattering function G^ and its tail fits.
// Index order: [I][L] source entry, [i][j] solution component, last index node k = 1..N
// (element 0 stays zero) or power p of the fit polynomial. Zero at program start;
// pages are only made resident where they are written.
#pragma once

extern double svec_struct[4100];
extern double GLvecre_struct[8][8][8][8][4100];
extern double GLvecim_struct[8][8][8][8][4100];
extern double grefitparam[8][8][8][8][10];
extern double gimfitparam[8][8][8][8][10];

// s-to-t isospin crossing matrix of pi-pi scattering, [I][I'].
extern const double Isobeta[3][3];

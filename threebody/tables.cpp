// Global tables of the rescattering function and its fits: static storage, zero at
// program start, so only the pages that are written become resident.
#include "threebody/tables.h"

double svec_struct[4100];
double GLvecre_struct[8][8][8][8][4100];
double GLvecim_struct[8][8][8][8][4100];
double grefitparam[8][8][8][8][10];
double gimfitparam[8][8][8][8][10];

const double Isobeta[3][3] = {
    {0.3333333333333333, 1, 1.6666666666666667},
    {0.3333333333333333, 0.5, -0.8333333333333334},
    {0.3333333333333333, -0.5, 0.16666666666666666},
};

#include "pipi/pipi_amp.h"

// The pi-pi constants common to both programs: masses in GeV, zeros in GeV^2.
// sZ0 = mpi^2/2 and sZ2 = 2 mpi^2 for mpi = 0.13804.
void set_pipi_constants(PipiAmp& amp)
{
    amp.iunit = PipiAmp::complex(0.0, 1.0);
    amp.mpi = 0.13804;
    amp.mK = 0.496;
    amp.mrho = 0.7736;
    amp.mf2 = 1.2754;
    amp.sA0 = 0.023838839925125196;
    amp.sZ0 = 0.0095275208;
    amp.sA2 = 0.05153332107743136;
    amp.sZ2 = 0.0381100832;
}

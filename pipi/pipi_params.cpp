#include "pipi/pipi_params.h"

namespace {

// Defaults of the fit parameters b0 .. b13 and of their uncertainties.
const double kDefaultValue[14] = {7.26,  -25.3, -33.1, -26.6, 1.055, 0.15,  -80.4,
                                  -73.6, 12.47, 10.12, 2400,  7800,  23700, 0.196};
const double kDefaultError[14] = {0.23,  0.5,  1.2,  2.3,  0.011, 0.05, 2.8,
                                  10.5,  0.12, 0.16, 500,  1000,  4200, 0.025};

}  // namespace

PipiTable default_pipi_table()
{
    PipiTable t{};
    for (int n = 0; n < 14; ++n) {
        t.value[n] = kDefaultValue[n];
        t.error[n] = kDefaultError[n];
    }
    return t;
}

double PipiAmp_Params::arraypipi[50] = {7.26,  -25.3, -33.1, -26.6, 1.055, 0.15,  -80.4,
                                        -73.6, 12.47, 10.12, 2400,  7800,  23700, 0.196};
double PipiAmp_Params::darraypipi[50] = {0.23,  0.5,  1.2,  2.3,  0.011, 0.05, 2.8,
                                         10.5,  0.12, 0.16, 500,  1000,  4200, 0.025};

// Shift entry n up by one standard uncertainty; repeated calls accumulate.
void PipiAmp_Params::setarraypipi(int n) { arraypipi[n] = arraypipi[n] + darraypipi[n]; }

// Shift entry n by x (x is added to the old value).
void PipiAmp_Params::setarraypipi(int n, double x) { arraypipi[n] = x + arraypipi[n]; }

// Restore the fit parameters and their uncertainties; spare entries 14..49 are kept.
void PipiAmp_Params::setarraypipidefault()
{
    for (int n = 0; n < 14; ++n) {
        arraypipi[n] = kDefaultValue[n];
        darraypipi[n] = kDefaultError[n];
    }
}

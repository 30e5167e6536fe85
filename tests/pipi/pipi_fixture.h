// Fixture for the pi-pi tests: an amplitude object with the drivers' constants, and
// the process-wide parameter table saved before and restored after every test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

#include "pipi/pipi_amp.h"

class PipiTest : public ::testing::Test {
protected:
    using complex = std::complex<double>;

    void SetUp() override
    {
        set_pipi_constants(amp);
        std::memcpy(saved_value, PipiAmp_Params::arraypipi, sizeof saved_value);
        std::memcpy(saved_error, PipiAmp_Params::darraypipi, sizeof saved_error);
    }
    void TearDown() override
    {
        std::memcpy(PipiAmp_Params::arraypipi, saved_value, sizeof saved_value);
        std::memcpy(PipiAmp_Params::darraypipi, saved_error, sizeof saved_error);
    }

    double threshold() const { return 4.0 * amp.mpi * amp.mpi; }
    double sKK() const { return 4.0 * amp.mK * amp.mK; }
    double sigma(double s) const { return std::sqrt(1.0 - 4.0 * amp.mpi * amp.mpi / s); }

    PipiAmp amp;

private:
    double saved_value[50];
    double saved_error[50];
};

inline bool is_finite(std::complex<double> z)
{
    return std::isfinite(z.real()) && std::isfinite(z.imag());
}

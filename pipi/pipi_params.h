// Process-wide table of the pi-pi low-energy fit parameters and their uncertainties.
#pragma once

class PipiAmp_Params {
public:
    static double arraypipi[50];   // parameter values b0 .. b13, entries 14..49 spare
    static double darraypipi[50];  // uncertainty of the entry with the same index

    double getarraypipi(int n) const;
    double getdarraypipi(int n) const;
    // Move entry n up by one uncertainty.
    void setarraypipi(int n);
    // Add x to entry n (the entry is not replaced).
    void setarraypipi(int n, double x);
    // Restore entries 0..13 of both arrays to their defaults; 14..49 are kept.
    void setarraypipidefault();
};

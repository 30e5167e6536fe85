// Process-wide table of the pi-pi low-energy fit parameters and their uncertainties.
#pragma once

// Values and uncertainties of the table owned by one object instead of the process.
struct PipiTable {
    double value[50];
    double error[50];
};

class PipiAmp_Params {
public:
    static double arraypipi[50];   // parameter values b0 .. b13, entries 14..49 spare
    static double darraypipi[50];  // uncertainty of the entry with the same index

    // When set, getarraypipi and getdarraypipi read this table (owned by the caller, e.g.
    // a model with shifted entries) instead of the process-wide one; the set... members
    // still change the process-wide table only.
    const PipiTable* own_table = nullptr;

    // Entry n of the parameter table as it stands now, and its uncertainty (inline: the
    // partial waves read them at every point).
    double getarraypipi(int n) const { return own_table != nullptr ? own_table->value[n] : arraypipi[n]; }
    double getdarraypipi(int n) const { return own_table != nullptr ? own_table->error[n] : darraypipi[n]; }
    // Move entry n up by one uncertainty.
    void setarraypipi(int n);
    // Add x to entry n (the entry is not replaced).
    void setarraypipi(int n, double x);
    // Restore entries 0..13 of both arrays to their defaults; 14..49 are kept.
    void setarraypipidefault();
};

// The default table b0 .. b13 and uncertainties (entries 14..49 zero).
PipiTable default_pipi_table();

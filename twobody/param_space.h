// Coefficient tables a[I][L] of the decay amplitude; cells the parameter file
// does not supply stay zero.
#pragma once

struct param_space {
    double a[4][4] = {};     // duvex: row I, column L
};

struct param3b_space {
    double a[10][10] = {};   // trivex: row I, column L
};

// duvex: the M -> pi[1]+pi[-1]+pi[0] decay amplitude with pi-pi rescattering at the
// Dalitz-plot points of a file.
#include "programs/model_program.h"

int main(int argc, char** argv) { return run_model_program(argc, argv, "duvex", false); }

// trivex: decay amplitude M -> pi[1] pi[-1] pi[0] with three-body rescattering on the
// Dalitz plot. Solves the integral equation for G^ of every channel and fits its tail
// before any input file is read, then evaluates the amplitude at every point.
#include "programs/model_program.h"

int main(int argc, char** argv) { return run_model_program(argc, argv, "trivex", true); }

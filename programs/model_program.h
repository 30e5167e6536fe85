// The run of duvex and trivex on the model object: command line, refusal of bounds,
// banner and listing, precomputation, coefficient file, point loop.
#pragma once

// three_body selects trivex (three-body rescattering, 601 nodes) over duvex. Returns the
// exit status.
int run_model_program(int argc, char** argv, const char* program, bool three_body);

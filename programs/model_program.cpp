#include "programs/model_program.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "model/model.h"
#include "programs/command_line.h"
#include "programs/finish_output.h"
#include "programs/point_loop.h"
#include "threebody/solver_fast.h"
#include "twobody/parameter_space.h"

namespace {

const char* const coefficient_file = "./input_params/input_fitting_params.txt";

// Refusal of the bounds before any work, as the programs word it: trivex's tables hold
// 8 isospins and partial waves and 10 x 10 coefficients, duvex's coefficients 4 x 4.
std::string bounds_refusal(const std::vector<ParamEntry>& pairs, bool three_body)
{
    if (three_body) {
        const std::string why = sum_bounds_refusal(Imax, Lmax, 7);
        if (!why.empty()) return why;
        return parameter_space_refusal(pairs, max_parameter_entries, 10);
    }
    return parameter_space_refusal(pairs, max_parameter_entries, 4);
}

}  // namespace

int run_model_program(int argc, char** argv, const char* program, bool three_body)
{
    std::string points;
    if (!read_command_line(argc, argv, program, points)) return 1;

    const BasicFuncs f;
    const std::vector<ParamEntry> pairs = fitting_pairs(f, 1, -1, 0, Imax, Lmax);
    const std::string refusal = bounds_refusal(pairs, three_body);
    if (!refusal.empty()) {
        std::cout << refusal << std::endl;
        return 1;
    }

    print_banner(three_body ? 1 : 0, 1, -1, 0);
    print_parameter_space(pairs, 1, -1, 0);

    pipidecay::ModelOptions options;
    options.imax = Imax;
    options.lmax = Lmax;
    options.rescattering = three_body ? "three-body" : "two-body";
    std::unique_ptr<pipidecay::Model> model;
    set_solver_threads(0);
    try {
        model.reset(new pipidecay::Model(options));
    } catch (const std::bad_alloc&) {
        std::cout << " Not enough memory for the system matrix of " << pairs.size()
                  << " channels." << std::endl;
        // OpenBLAS pool threads that could not map their work buffers retry for ever, and
        // the library's shutdown at exit waits for them: end the process without it, once
        // the output is written.
        const int status = finish_output(1);
        std::_Exit(status);
    }

    // a[I][L] for I, L = 0..2 from the file; channels beyond count with coefficient 0.
    double cells[9] = {};
    const CoefficientRead read = read_coefficients(coefficient_file, cells, 3);
    if (read != CoefficientRead::ok) {
        std::cout << (read == CoefficientRead::cannot_open ? "Error Opening File: "
                                                           : "Error Reading File: ")
                  << coefficient_file << std::endl;
        return 1;
    }
    std::vector<double> a;
    for (const pipidecay::Channel& c : model->channels()) {
        a.push_back(c.I <= 2 && c.L <= 2 ? cells[c.I * 3 + c.L] : 0.0);
    }

    // Blocks of points are evaluated by the model on its threads (the machine's default
    // for the point loop).
    const pipidecay::Model& m = *model;
    const BlockAmplitude block = [&m, &a](const double* x, const double* y, std::size_t n,
                                          std::complex<double>* out) {
        m.amplitude(x, y, n, a, out);
    };
    return finish_output(run_point_loop(points, block));
}

/*
 * Builds the banner and channel listing expected from the programs, supplies a coefficient file as
 * text and as numbers, and splits captured output into lines and numbers for comparison.
 */
#include "tests/e2e/program_output.h"

#include <sstream>

// Relative, so it resolves against the working directory of the process that uses it.
const char* const parameter_path = "input_params/input_fitting_params.txt";

const std::string coefficient_file =
    "a00 1.0\na01 0.0\na02 0.35\na10 0.0\na11 0.8\na12 0.0\na20 -0.45\na21 0.0\na22 0.12\n";
// Same numbers as coefficient_file, indexed [I][L]: a20 -0.45 is [2][0]. Change both together.
const double coefficient_values[3][3] = {{1.0, 0.0, 0.35}, {0.0, 0.8, 0.0}, {-0.45, 0.0, 0.12}};

std::string banner_text(int flag3b, const std::string& Imax, const std::string& Lmax)
{
    return "\n****************************************************\n"
           "Inputs are: Imax=" + Imax + ", Lmax=" + Lmax + ", 3b=" + std::to_string(flag3b) +
           ", process is: pi[1]+pi[-1]+pi[0].\n"
           "****************************************************\n\n";
}

std::string listing(const std::vector<std::string>& entries)
{
    std::string text =
        "****************************************************\n"
        " Determing fitting parameters space a[I][L] for process: \n"
        " eta -> pi[1]+pi[-1]+pi[0].\n"
        " non-zero a[I][L] are: \n"
        "\n";
    for (const std::string& e : entries) text += " a[" + e + "] \n";
    return text + "\n************************************************\n";
}

std::vector<std::string> lines_of(const std::string& text)
{
    // A final newline adds no empty entry, but blank lines inside are kept: "a\n\nb\n" gives "a",
    // "", "b".
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<double> numbers_of(const std::string& line)
{
    std::istringstream in(line);
    std::vector<double> v;
    // Stops at the first token that is not a number: "1 2 x 3" gives 1 and 2.
    for (double d; in >> d;) v.push_back(d);
    return v;
}

// Reading the tables the companion tools print: one header line starting with '#'
// that names the columns, then rows of whitespace-separated fields.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

struct ToolTable {
    bool has_header = false;
    std::vector<std::string> columns;            // names from the header line, '#' dropped
    std::vector<std::vector<std::string>> rows;  // fields of every other non-empty line
};

ToolTable parse_tool_table(const std::string& text);

// Whole field as a finite number (strtod; NaN and infinities are refused).
bool field_number(const std::string& field, double& value);

// Index of a column name, -1 when absent.
int column_index(const ToolTable& table, const std::string& name);

// Number of lines of text (newline-terminated or not).
int line_count(const std::string& text);

// The LU's thread count changes G^ by rounding (at a point near the edge of the plot the
// amplitude moves by some 1e-9 between one and two threads): the tools a test starts run
// with the LU on one thread (their defaults follow the environment). Returns 1, the
// count for the test's own precomputation (set_solver_threads).
inline int tools_lu_on_one_thread()
{
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    return 1;
}

// Command lines of the companion tools: "--name value" or "--name=value" options,
// --help, positional arguments; values are parsed strictly (the whole argument must
// be the number) and every refusal comes back as a one-line reason.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

struct CommandLine {
    bool help = false;
    std::vector<std::pair<std::string, std::string>> options;  // (name, value), in order
    std::vector<std::string> positional;
};

// Splits argv[1..argc-1]; known lists the option names that take a value ("--step").
// A word starting with '-' followed by a digit or '.' is a (negative) positional number.
// Returns an empty string, or the reason: unknown option, option without its value.
std::string split_command_line(int argc, char** argv, const std::vector<std::string>& known,
                               CommandLine& cl);

// Finite decimal number, nothing else in the text (no NaN, no infinity, no overflow, no
// NUL character).
bool parse_real(const std::string& text, double& value);

// Decimal integer, nothing else in the text, within the range of int.
bool parse_int(const std::string& text, int& value);

// Value of option name (last occurrence) as a real in [lo, hi]; leaves value alone when
// the option is absent. Returns an empty string or the reason for refusing it.
std::string real_option(const CommandLine& cl, const std::string& name, double lo, double hi,
                        double& value);

// The same for an integer option in [lo, hi].
std::string int_option(const CommandLine& cl, const std::string& name, int lo, int hi,
                       int& value);

// Positional argument as an integer in [lo, hi]; what names it in the message.
std::string int_argument(const std::string& text, const std::string& what, int lo, int hi,
                         int& value);

// Prints "<program>: <reason> (see <program> --help)" on standard error; returns 1,
// the exit status of a refused command line.
int refuse(const char* program, const std::string& reason);

// Longest token of the tools' input files: a number in full takes a few dozen characters.
const std::size_t max_token_length = 1000;

enum class BoundedToken { token, end, too_long };

// Skips whitespace (is_text_space), then reads the next token of in, up to whitespace or
// the end: too_long, with the first max_token_length characters in token, when it runs
// on beyond them.
BoundedToken read_bounded_token(std::streambuf& in, std::string& token);

// Reads whitespace-separated numbers from a file; every token must parse completely as a
// finite number (parse_real). Returns an empty string, or the one-line reason: the file
// cannot be opened or read, or the first token that is not a number (with its position).
std::string read_number_file(const std::string& path, std::vector<double>& values);

// Runs body(argc, argv) as a tool's main: a std::bad_alloc it throws becomes
// "<program>: not enough memory", any other std::exception "<program>: <what>", exit
// status 1; then the end of the output as the programs end theirs (finish_output: lost
// output gives "Error writing output: <reason>" on standard error and status 1).
int run_tool(const char* program, int (*body)(int, char**), int argc, char** argv);

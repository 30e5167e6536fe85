// Opening and reading of the programs' input files: whitespace-separated tokens, and the
// rule for a token that is a number.
#pragma once

#include <fstream>
#include <streambuf>
#include <string>

// Opens path for reading as text; false when it cannot be opened or is a directory
// (which the stream would open and then read as an empty file).
bool open_text_file(const std::string& path, std::ifstream& in);

// Whitespace of the input files: blank, tab, newline, vertical tab, form feed, carriage
// return (so CRLF files read as LF files).
inline bool is_text_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole token as a number: strtod reads all of it, in decimal notation (digits, sign,
// point, exponent; no hexadecimal, infinity or NaN forms), and it does not overflow. An
// underflowing number reads as strtod rounds it (0 or a subnormal). value is written only
// on success.
bool parse_number_token(const std::string& token, double& value);

enum class TokenRead { token, end, waiting };

// Skips whitespace, then reads the next token (up to whitespace or the end of the input)
// into token. end: only whitespace was left. With wait false, returns waiting instead of
// blocking when the input has no more characters at hand (a pipe or terminal whose
// writer has not sent them yet); the whitespace skipped so far stays consumed.
TokenRead read_token(std::streambuf& in, std::string& token, bool wait);

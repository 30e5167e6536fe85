// Numbers as text in the input and output files: a decimal token to a double, correctly
// rounded as strtod rounds it, and a double to the characters of printf's "%g" (six
// significant digits). Both take a short exact path for the common case and hand
// everything else to the C library, so their results are those of strtod and printf for
// every input.
#pragma once

#include <cstddef>

// Longest "%g" text of a double (sign, six digits, point, exponent), with room to spare.
const std::size_t max_g_length = 16;

// The token text[0 .. length) as a number: the whole of it must be read by strtod in
// decimal notation (digits, sign, point, exponent; no hexadecimal, infinity or NaN
// forms) without overflow; an underflowing number reads as strtod rounds it. value is
// written only on success.
bool parse_decimal(const char* text, std::size_t length, double& value);

// The token that starts at text (not whitespace) and runs to the first whitespace (as
// is_text_space has it) or end: returns its end and sets ok and value as parse_decimal
// does for it, in one pass over the characters for the common case.
const char* scan_decimal(const char* text, const char* end, double& value, bool& ok);

// Writes printf("%g", v) to out (no terminating NUL) and returns its length. out must
// have room for max_g_length characters: the characters after the text may be
// overwritten.
std::size_t format_g(double v, char* out);

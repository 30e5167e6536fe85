/*
 * Turns input text into numbers in separate steps: opening a file, cutting whitespace-separated
 * words from a stream buffer, and converting a word only if all of it is a number.
 */
#include "twobody/text_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

bool open_text_file(const std::string& path, std::ifstream& in)
{
    // With an error code, a failed lookup yields false instead of throwing, and open then decides.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    in.open(path);
    return in.is_open();
}

bool parse_number_token(const std::string& token, double& value)
{
    if (token.empty()) return false;
    // Keeps out inf, nan and hexadecimal forms, which strtod would accept.
    for (const char c : token) {
        const bool allowed = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
                             c == 'e' || c == 'E';
        if (!allowed) return false;
    }
    const char* begin = token.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const double v = std::strtod(begin, &end);
    // 1e999 is refused; an underflow such as 1e-999 passes, even if it sets ERANGE.
    const bool overflow = errno == ERANGE && std::isinf(v);
    errno = saved;
    // For 1e5-2 strtod stops at the minus, so value stays untouched.
    if (end != begin + token.size() || overflow) return false;
    value = v;
    return true;
}

TokenRead read_token(std::streambuf& in, std::string& token, bool wait)
{
    using traits = std::streambuf::traits_type;
    token.clear();
    while (true) {
        if (!wait && in.in_avail() <= 0) return TokenRead::waiting;
        const int c = in.sgetc();
        if (traits::eq_int_type(c, traits::eof())) return TokenRead::end;
        if (!is_text_space(c)) break;
        in.sbumpc();
    }
    // The whitespace ending the token is only peeked at and stays in the buffer.
    for (int c = in.sgetc(); !traits::eq_int_type(c, traits::eof()) && !is_text_space(c);
         c = in.snextc()) {
        token.push_back(traits::to_char_type(c));
    }
    return TokenRead::token;
}

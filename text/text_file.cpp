// Input files as text: opening a file, whitespace, tokens and the number-token rule.
#include "text/text_file.h"

#include <filesystem>
#include <system_error>

#include "text/number_text.h"

bool open_text_file(const std::string& path, std::ifstream& in)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    in.open(path);
    return in.is_open();
}

bool parse_number_token(const std::string& token, double& value)
{
    return parse_decimal(token.data(), token.size(), value);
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
    for (int c = in.sgetc(); !traits::eq_int_type(c, traits::eof()) && !is_text_space(c);
         c = in.snextc()) {
        token.push_back(traits::to_char_type(c));
    }
    return TokenRead::token;
}

#include "tools/tool_args.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>

#include "programs/finish_output.h"
#include "text/text_file.h"

std::string split_command_line(int argc, char** argv, const std::vector<std::string>& known,
                               CommandLine& cl)
{
    for (int k = 1; k < argc; ++k) {
        const std::string word = argv[k];
        if (word == "--help" || word == "-h") {
            cl.help = true;
            continue;
        }
        const bool negative_number =
            word.size() > 1 && word[0] == '-' &&
            ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
        if (word.empty() || word[0] != '-' || negative_number) {
            cl.positional.push_back(word);
            continue;
        }
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        bool is_known = false;
        for (const std::string& option : known) {
            if (option == name) is_known = true;
        }
        if (!is_known) return "unknown option '" + name + "'";
        if (eq != std::string::npos) {
            cl.options.emplace_back(name, word.substr(eq + 1));
        } else if (k + 1 < argc) {
            cl.options.emplace_back(name, argv[++k]);
        } else {
            return "option " + name + " needs a value";
        }
    }
    return "";
}

bool parse_real(const std::string& text, double& value)
{
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin || end != begin + text.size() || errno == ERANGE || !std::isfinite(v))
        return false;
    // strtod also takes leading blanks and hexadecimal forms; only plain decimals here.
    if (text.find_first_of(" \t\n\vxXpP") != std::string::npos) return false;
    value = v;
    return true;
}

bool parse_int(const std::string& text, int& value)
{
    if (text.empty() || text.find_first_of(" \t\n\v") != std::string::npos) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || end != begin + text.size() || errno == ERANGE || v < INT_MIN ||
        v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

namespace {

// Value of the last occurrence of option name, nullptr when it is absent.
const std::string* last_value(const CommandLine& cl, const std::string& name)
{
    const std::string* found = nullptr;
    for (const auto& option : cl.options) {
        if (option.first == name) found = &option.second;
    }
    return found;
}

// A bound for a message: fixed notation without trailing zeros.
std::string number_text(double x)
{
    std::string text = std::to_string(x);
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::string real_option(const CommandLine& cl, const std::string& name, double lo, double hi,
                        double& value)
{
    const std::string* text = last_value(cl, name);
    if (text == nullptr) return "";
    double v = 0.0;
    if (!parse_real(*text, v)) return name + " needs a number, not '" + *text + "'";
    if (!(v >= lo && v <= hi))
        return name + " " + *text + " is out of range [" + number_text(lo) + ", " +
               number_text(hi) + "]";
    value = v;
    return "";
}

std::string int_option(const CommandLine& cl, const std::string& name, int lo, int hi,
                       int& value)
{
    const std::string* text = last_value(cl, name);
    if (text == nullptr) return "";
    return int_argument(*text, name, lo, hi, value);
}

std::string int_argument(const std::string& text, const std::string& what, int lo, int hi,
                         int& value)
{
    int v = 0;
    if (!parse_int(text, v)) return what + " needs an integer, not '" + text + "'";
    if (v < lo || v > hi)
        return what + " " + text + " is out of range " + std::to_string(lo) + ".." +
               std::to_string(hi);
    value = v;
    return "";
}

int refuse(const char* program, const std::string& reason)
{
    std::cerr << program << ": " << reason << " (see " << program << " --help)" << std::endl;
    return 1;
}

BoundedToken read_bounded_token(std::streambuf& in, std::string& token)
{
    using traits = std::streambuf::traits_type;
    token.clear();
    int c = in.sgetc();
    while (!traits::eq_int_type(c, traits::eof()) && is_text_space(c)) c = in.snextc();
    if (traits::eq_int_type(c, traits::eof())) return BoundedToken::end;
    for (; !traits::eq_int_type(c, traits::eof()) && !is_text_space(c); c = in.snextc()) {
        if (token.size() == max_token_length) return BoundedToken::too_long;
        token.push_back(traits::to_char_type(c));
    }
    return BoundedToken::token;
}

namespace {

// token with every control character (a NUL among them) shown as '?', for messages.
std::string printable(std::string token)
{
    for (char& c : token) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return token;
}

}  // namespace

std::string read_number_file(const std::string& path, std::vector<double>& values)
{
    values.clear();
    std::ifstream in(path);
    if (!in) return "cannot open '" + path + "'";
    std::string token;
    while (true) {
        const BoundedToken got = read_bounded_token(*in.rdbuf(), token);
        if (got == BoundedToken::end) break;
        if (got == BoundedToken::too_long)
            return "'" + path + "': value " + std::to_string(values.size() + 1) +
                   " is longer than " + std::to_string(max_token_length) + " characters";
        double v = 0.0;
        if (!parse_real(token, v))
            return "'" + path + "': value " + std::to_string(values.size() + 1) + " '" +
                   printable(token) + "' is not a finite number";
        values.push_back(v);
    }
    if (in.bad()) return "cannot read '" + path + "'";
    return "";
}

int run_tool(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    int status = 1;
    try {
        status = body(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cerr << program << ": not enough memory" << std::endl;
        status = 1;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        status = 1;
    }
    return finish_output(status);
}
